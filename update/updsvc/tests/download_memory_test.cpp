// A chunked download is streamed to its file: a 100 MB body passes through
// the update service's download in constant memory, over plain HTTP and
// over TLS (the peak resident size is logged and bounded), and a body over
// the cap is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/gmhelper/gm_interval.h"
#include "base/testing/resident_size.h"
#include "update/updsvc/http_helper.h"
#include "update/updsvc/tests/http_test_server.h"
#include "update/updsvc/tests/tls_test_support.h"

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
    std::string pattern = (fs::temp_directory_path() / "updsvc_chunked_XXXXXX").string();
    dir = mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

// Downloads a generated chunked body of `size` bytes from `server` and
// checks its size and a few of its bytes.
void download_generated(HttpTestServer& server, size_t size, const fs::path& dir, const std::string& ca_file = {}) {
  HttpTestServer::Reply reply;
  reply.generated = size;
  server.set("/files/pkg", reply);
  const std::string target = (dir / "pkg.exe").string();
  ASSERT_TRUE(HttpHelper::DownloadToFile(server.base() + "files/pkg", target, HttpHelper::kMaxDownload, ca_file));
  ASSERT_EQ(fs::file_size(target), size);
  std::ifstream in(target, std::ios::binary);
  for (size_t at : {size_t(0), size_t(65535), size_t(65536), size / 2 + 7, size - 1}) {
    in.seekg(std::streamoff(at));
    EXPECT_EQ(char(in.get()), HttpTestServer::pattern_byte(at)) << at;
  }
  fs::remove(target);
}

// A chunked body that takes longer in all than one read may wait is still
// downloaded: each read has the bound, not the whole body (a download over
// a slow link broke off once the time from its header ran out).
TEST_F(ChunkedDownloadTest, ASlowChunkedBodyIsBoundedPerRead) {
  gm::testing::replace_interval("updsvc.download_read", 2000);
  HttpTestServer server;
  HttpTestServer::Reply reply;
  reply.generated = 12 * 1024;
  reply.part_size = 1024;
  reply.part_pause_ms = 250;  // three seconds in all, never 2 s for one read
  server.set("/files/pkg", reply);
  const std::string target = (dir / "pkg.exe").string();
  const bool downloaded = HttpHelper::DownloadToFile(server.base() + "files/pkg", target);
  gm::testing::reset_intervals();
  ASSERT_TRUE(downloaded);
  EXPECT_EQ(fs::file_size(target), reply.generated);
}

TEST_F(ChunkedDownloadTest, HundredMegabytesInConstantMemory) {
  constexpr size_t kSize = 100u << 20;
  HttpTestServer server;
  download_generated(server, kSize, dir);
  const long peak = peak_resident_kib();
  std::printf("peak resident size after a %zu-byte chunked download: %ld KiB\n", kSize, peak);
  if (resident_test::kResidentSizeIsMeaningful) {
    EXPECT_LT(peak, 64 * 1024);
  }
}

// The same over TLS: the TLS layer lies beneath the same streaming reader.
TEST_F(ChunkedDownloadTest, HundredMegabytesOverTlsInConstantMemory) {
  constexpr size_t kSize = 100u << 20;
  updsvc_test::TestCa ca;
  const std::string ca_file = (dir / "ca.pem").string();
  ca.write_pem(ca_file);
  updsvc_test::ServerContext context(ca.issue());
  HttpTestServer server(context.context);
  download_generated(server, kSize, dir, ca_file);
  const long peak = peak_resident_kib();
  std::printf("peak resident size after a %zu-byte chunked download over TLS: %ld KiB\n", kSize, peak);
  if (resident_test::kResidentSizeIsMeaningful) {
    EXPECT_LT(peak, 64 * 1024);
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

// A download that fails leaves nothing in its folder: no partial bytes
// under the temporary name (they were once left there, executable).
TEST_F(ChunkedDownloadTest, FailedDownloadLeavesNothing) {
  struct Case {
    const char* what;
    size_t body;
    long long declared;   // as Reply::declared
    size_t generated;     // as Reply::generated
  } cases[] = {
      {"chunked body over the cap", 0, -1, 300000},
      {"body broken off", 5000, 90000, 0},
      {"length over the cap", 250000, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpTestServer server;
    HttpTestServer::Reply reply;
    reply.body = std::string(c.body, 'x');
    reply.declared = c.declared;
    reply.generated = c.generated;
    server.set("/files/pkg", reply);
    EXPECT_FALSE(HttpHelper::DownloadToFile(server.base() + "files/pkg", (dir / "pkg.exe").string(), 200000));
    EXPECT_TRUE(fs::is_empty(dir));
  }
}

}  // namespace
