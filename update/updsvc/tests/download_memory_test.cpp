// A chunked download is streamed to its file: a 100 MB body passes through
// the update service's download in constant memory (the peak resident size
// is logged and bounded), and a body over the cap is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/resident_size.h"
#include "update/updsvc/http_helper.h"
#include "update/updsvc/tests/http_test_server.h"

namespace fs = std::filesystem;
using updsvc_test::HttpTestServer;

namespace {

// The process's peak resident size (VmHWM) in KiB.
long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

class ChunkedDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/updsvc_chunked_XXXXXX";
    dir = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(ChunkedDownloadTest, HundredMegabytesInConstantMemory) {
  constexpr size_t kSize = 100u << 20;
  HttpTestServer server;
  HttpTestServer::Reply reply;
  reply.generated = kSize;
  server.set("/files/pkg", reply);
  const std::string target = (dir / "pkg.exe").string();
  ASSERT_TRUE(HttpHelper::DownloadToFile(server.base() + "files/pkg", target));
  const long peak = peak_resident_kib();
  std::printf("peak resident size after a %zu-byte chunked download: %ld KiB\n", kSize, peak);
  if (resident_test::kResidentSizeIsMeaningful) {
    EXPECT_LT(peak, 64 * 1024);
  }
  ASSERT_EQ(fs::file_size(target), kSize);
  std::ifstream in(target, std::ios::binary);
  for (size_t at : {size_t(0), size_t(65535), size_t(65536), kSize / 2 + 7, kSize - 1}) {
    in.seekg(std::streamoff(at));
    EXPECT_EQ(char(in.get()), HttpTestServer::pattern_byte(at)) << at;
  }
}

TEST_F(ChunkedDownloadTest, BodyOverTheCapIsRefused) {
  HttpTestServer server;
  HttpTestServer::Reply reply;
  reply.generated = 300000;
  server.set("/files/pkg", reply);
  const std::string target = (dir / "pkg.exe").string();
  EXPECT_FALSE(HttpHelper::DownloadToFile(server.base() + "files/pkg", target, 200000));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(HttpHelper::DownloadToFile(server.base() + "files/pkg", target, 300000));
  EXPECT_EQ(fs::file_size(target), 300000u);
}

}  // namespace
