// The package download against a loopback server, plain and over TLS: what
// lands on disk, what the progress sink hears, and the code for every way
// it can fail.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "update/launchpatch/launch_config.h"
#include "update/launchpatch/package_download.h"
#include "update/launchpatch/tests/launch_test_support.h"
#include "update/updsvc/tests/http_test_server.h"
#include "update/updsvc/tests/signing_support.h"
#include "update/updsvc/tests/tls_test_support.h"
#include "update/updsvc/tests/update_test_support.h"

namespace fs = std::filesystem;
using updsvc_test::CertSpec;
using updsvc_test::HttpTestServer;
using updsvc_test::ServerContext;
using updsvc_test::TestCa;
using updsvc_test::read_file;
using updsvc_test::TestSigner;

namespace {

// Keeps the values of both calls in arrival order, so a test can check the whole sequence and not
// just the last value. The two lists are separate: how OnTotal and OnReceived calls interleave is
// not recorded.
class RecordingSink : public downcallinterface {
 public:
  void OnTotal(int32_t total) override { totals.push_back(total); }
  void OnReceived(int32_t received) override { received_counts.push_back(received); }
  std::vector<int32_t> totals;
  std::vector<int32_t> received_counts;
};

// The length is also the seed, so a given size yields the same bytes on every run and a failure
// can be repeated. It also means two calls with one size return equal strings; a test that needs
// different bytes has to change them itself, as the tampered package below does.
std::string random_bytes(size_t n) {
  std::mt19937 random{uint32_t(n)};
  std::string bytes(n, '\0');
  for (char& c : bytes) c = char(random());
  return bytes;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // DownloadPackage reads the public key from this path, so the file must exist before a test
    // body runs. scratch_ has made the folder by then.
    signer_.write_public_key(key_);
    // The role is part of what a signature vouches for: package_ is accepted under kPackage, and
    // the "signed as the updater" case shows another role refused.
    signer_.identity.role = update_signature::Role::kPackage;
  }
  // The package and its signature.
  void serve(HttpTestServer::Reply reply) {
    // The signature is made before the reply is moved from on the next line; in the other order it
    // would cover a moved-from body. It is served with status 200 whatever the package reply says,
    // so a failing package is not mistaken for a missing signature.
    server_.set("/pkg/Setup.sig", {200, signer_.sign(reply.body), false});
    server_.set("/pkg/Setup", std::move(reply));
  }

  // Declared first because members are initialised in order: dir_ refers into this object and key_
  // is built from dir_.
  launch_test::ScratchDir scratch_{"download"};
  const fs::path& dir_ = scratch_.path();
  const std::string key_ = (dir_ / "key.pem").string();
  // What the package at /pkg/Setup is offered as.
  const update_signature::Expected package_ = PackageExpected("Setup", "2.0.1");
  TestSigner signer_;
  HttpTestServer server_;
};

}  // namespace

TEST_F(DownloadTest, BodyArrivesWholeWithProgressInOrder) {
  struct Case {
    const char* what;
    size_t size;
    bool chunked;
    size_t chunk_size;
  };
  // The steps tested below are 1024 bytes. 300017 is 292 * 1024 + 1009, so the last piece is a
  // short one. Chunks of 333 bytes put the 1024 mark inside the fourth chunk (999 to 1332), and
  // chunks of 4000 must be split over several pieces.
  const Case cases[] = {
      {"length-delimited, not a multiple of the piece size", 300000 + 17, false, 7},
      {"chunked, chunks that straddle the pieces", 70001, true, 333},
      {"chunked, chunks larger than a piece", 70001, true, 4000},
      {"chunked, one byte chunks", 3000, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = random_bytes(c.size);
    HttpTestServer::Reply reply;
    reply.body = body;
    reply.chunked = c.chunked;
    reply.chunk_size = c.chunk_size;
    serve(reply);
    // Nothing here creates the folder pkg. GetFreeDiskSpaceMB does, and as an argument it is
    // evaluated before the download starts.
    const fs::path target = dir_ / "pkg" / "Setup.exe";
    RecordingSink sink;
    ASSERT_EQ(DownloadPackage(server_.base() + "pkg/Setup", target.string(), GetFreeDiskSpaceMB(target.string()), &sink,
                              key_, package_),
              launch_result::kInstalled);
    // Compared inside EXPECT_TRUE so that a mismatch does not print up to 300017 random bytes.
    EXPECT_TRUE(read_file(target) == body);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries. What remains must be exactly
    // read, write and execute for the owner and nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0700u);  // the installer is run next
    EXPECT_FALSE(fs::exists(dir_ / "pkg" / "tmpfile.tmp"));
    EXPECT_FALSE(fs::exists(dir_ / "pkg" / "Setup.exe.part"));
    // The signature is kept beside the installer. Comparing it with a second sign() call relies on
    // the signer giving the same text for the same body and identity.
    EXPECT_EQ(read_file(target.string() + ".sig"), signer_.sign(body));
    // A chunked body tells its length only at its end.
    ASSERT_EQ(sink.totals, c.chunked ? std::vector<int32_t>{} : std::vector<int32_t>{int32_t(c.size)});
    // Running totals in steps of at most 1024 bytes, up to the whole body.
    ASSERT_FALSE(sink.received_counts.empty());
    // Starting at 0 with a strict comparison also rejects a first report of 0 bytes and repeated
    // counts.
    int32_t before = 0;
    for (int32_t count : sink.received_counts) {
      EXPECT_GT(count, before);
      EXPECT_LE(count - before, 1024);
      before = count;
    }
    EXPECT_EQ(sink.received_counts.back(), int32_t(c.size));
    // Without this the next case could pass on the installer of the previous one. The .sig stays,
    // so a later case with another body has to replace it.
    fs::remove(target);
  }
}

TEST_F(DownloadTest, FailuresLeaveTheOldFileAndGiveTheirCode) {
  const std::string old_installer = "#!/bin/sh\nexit 0\n";
  struct Case {
    const char* what;
    int status;
    std::string body;
    // The length the server claims, independent of the body: 10000 over a five byte body makes the
    // transfer end early, and -2 is the reply without a length.
    long long declared;
    // Handed to DownloadPackage in place of a measured value, so no disk has to be full. -1 means
    // unknown, which is also what GetFreeDiskSpaceMB returns on failure.
    int64_t free_mb;
    int code;
  };
  // 104857600 bytes, for which the rule below gives 100 + 1 = 101: neither 90 nor 101 free is
  // enough, 102 is. The server still sends a single byte, so a case that passes the space check
  // ends as a broken transfer, and kDownloadFailed instead of kNoDiskSpace tells that it got that
  // far.
  const long long mib100 = 100ll << 20;
  const Case cases[] = {
      {"no length", 200, "abc", -2, -1, launch_result::kDownloadFailed},
      {"not found", 404, "gone", -1, -1, launch_result::kDownloadFailed},
      {"body breaks off", 200, "short", 10000, -1, launch_result::kDownloadFailed},
      // Space: length / 2^20 + 1 must be below the free megabytes.
      {"100 MiB with 90 MiB free", 200, "x", mib100, 90, launch_result::kNoDiskSpace},
      {"100 MiB with 101 MiB free", 200, "x", mib100, 101, launch_result::kNoDiskSpace},
      {"100 MiB with 102 MiB free goes on (then breaks off)", 200, "x", mib100, 102,
       launch_result::kDownloadFailed},
      {"unknown free space goes on (then breaks off)", 200, "x", mib100, -1, launch_result::kDownloadFailed},
      {"no free space at all", 200, "x", -1, 0, launch_result::kNoDiskSpace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpTestServer::Reply reply;
    reply.status = c.status;
    reply.body = c.body;
    reply.declared = c.declared;
    // The signature covers exactly the bytes that are sent, so "short" or "gone" would verify if
    // it were accepted. The refusal therefore has to come from the status, the length or the
    // space.
    serve(reply);
    // Written afresh for each case; the braces close the stream, so the text is on disk before the
    // download looks at the folder.
    const fs::path target = dir_ / "Setup.exe";
    { std::ofstream(target) << old_installer; }
    RecordingSink sink;
    EXPECT_EQ(DownloadPackage(server_.base() + "pkg/Setup", target.string(), c.free_mb, &sink, key_, package_), c.code);
    EXPECT_EQ(read_file(target), old_installer);
    // The space check comes before the sink is told a total, so a refused package starts no
    // progress display.
    if (c.code == launch_result::kNoDiskSpace) {
      EXPECT_TRUE(sink.totals.empty());
    }
  }
}

TEST_F(DownloadTest, PathsThatCannotTakeTheBodyGive6000) {
  HttpTestServer::Reply reply;
  // A good package with a good signature: the first two failures below can come only from the
  // target path.
  reply.body = "installer";
  serve(reply);
  // No folder in the path.
  EXPECT_EQ(DownloadPackage(server_.base() + "pkg/Setup", "Setup.exe", -1, nullptr, key_, package_),
            launch_result::kDownloadFailed);
  // A bare name would have landed in the working directory, not in the scratch folder.
  EXPECT_FALSE(fs::exists("Setup.exe"));
  // The target is a folder with something in it: the rename fails.
  const fs::path target = dir_ / "Setup.exe";
  fs::create_directories(target / "inside");
  EXPECT_EQ(DownloadPackage(server_.base() + "pkg/Setup", target.string(), -1, nullptr, key_, package_),
            launch_result::kDownloadFailed);
  // The folder was not cleared away to make room for the installer.
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  // No server behind the address.
  EXPECT_EQ(DownloadPackage("http://127.0.0.1:1/pkg/Setup", (dir_ / "a.exe").string(), -1, nullptr, key_, package_),
            launch_result::kDownloadFailed);
  EXPECT_EQ(DownloadPackage("https://127.0.0.1:1/pkg/Setup", (dir_ / "a.exe").string(), -1, nullptr, key_, package_),
            launch_result::kDownloadFailed);
  // Neither http nor https.
  EXPECT_EQ(DownloadPackage("ftp://127.0.0.1/pkg/Setup", (dir_ / "a.exe").string(), -1, nullptr, key_, package_),
            launch_result::kDownloadFailed);
  // One check for the three calls above, which share this target.
  EXPECT_FALSE(fs::exists(dir_ / "a.exe"));
}

// An https package from a server whose certificate our CA file vouches for
// under the name asked: downloaded, progress told, and still installed only
// when signed.
TEST_F(DownloadTest, HttpsPackageFromACheckedServer) {
  TestCa ca;
  const std::string ca_file = (dir_ / "ca.pem").string();
  ca.write_pem(ca_file);
  // Declared before the server that uses it, so it is destroyed after it.
  ServerContext context(ca.issue());
  HttpTestServer tls(context.context);
  const std::string body = random_bytes(100000);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "length-delimited");
    tls.set("/pkg/Setup", {200, body, chunked, 4000});
    tls.set("/pkg/Setup.sig", {200, signer_.sign(body), false});
    const fs::path target = dir_ / "pkg" / "Setup.exe";
    RecordingSink sink;
    ASSERT_EQ(DownloadPackage(tls.base("localhost") + "pkg/Setup", target.string(), GetFreeDiskSpaceMB(target.string()),
                              &sink, key_, package_, ca_file),
              launch_result::kInstalled);
    EXPECT_TRUE(read_file(target) == body);
    EXPECT_EQ(read_file(target.string() + ".sig"), signer_.sign(body));
    ASSERT_FALSE(sink.received_counts.empty());
    EXPECT_EQ(sink.received_counts.back(), int32_t(body.size()));
    // Makes the second round prove its own download instead of finding the file of the first.
    fs::remove(target);
  }
  // Bytes the key did not sign are refused over https as over http.
  tls.set("/pkg/Setup.sig", {200, signer_.sign(body + "x"), false});
  const fs::path target = dir_ / "Setup.exe";
  { std::ofstream(target) << "old"; }
  // The same CA file as in the rounds above, so the connection is accepted and the signature is
  // what fails. The package reply is still the chunked one of the last round.
  EXPECT_EQ(DownloadPackage(tls.base() + "pkg/Setup", target.string(), -1, nullptr, key_, package_, ca_file),
            launch_result::kDownloadFailed);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_FALSE(fs::exists(target.string() + ".part"));
}

// A server that fails a check gets no request; the download fails, says
// on the standard error which URL and why, and leaves the old file alone
// with nothing beside it.
TEST_F(DownloadTest, HttpsChecksThatFailKeepNothing) {
  TestCa ca, stranger("Stranger CA");
  const std::string ca_file = (dir_ / "ca.pem").string();
  ca.write_pem(ca_file);
  const std::string body = random_bytes(5000);
  // Holds a complete, correctly signed package, so a client that followed the redirect to it would
  // succeed. The redirect case can fail only because the step from https to http is refused.
  HttpTestServer plain;
  plain.set("/pkg/Setup", {200, body, false});
  plain.set("/pkg/Setup.sig", {200, signer_.sign(body), false});
  struct Case {
    const char* what;
    updsvc_test::TlsIdentity identity;
    std::string host;
    std::string reason;
    bool redirect_to_http = false;
  };
  // Each certificate has one fault. A server asked for by address is checked against the
  // certificate's addresses, so one that names just localhost fails for 127.0.0.1. The expired one
  // is valid from seven days ago until one day ago, in seconds. The first four reasons are
  // OpenSSL's own verification texts and would change with the TLS library.
  Case cases[] = {
      {"untrusted certificate", stranger.issue(), "127.0.0.1", "unable to get local issuer certificate"},
      {"wrong host name", ca.issue(CertSpec{{"update.example"}, {}}), "localhost", "hostname mismatch"},
      {"wrong address", ca.issue(CertSpec{{"localhost"}, {}}), "127.0.0.1", "IP address mismatch"},
      {"expired certificate", ca.issue(CertSpec{{"localhost"}, {"127.0.0.1"}, -7 * 86400, -86400}), "127.0.0.1",
       "certificate has expired"},
      {"redirect to http", ca.issue(), "127.0.0.1", "redirect from https to a URL that is not https refused", true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server per case, so its request list holds this case's requests alone.
    ServerContext context(c.identity);
    HttpTestServer tls(context.context);
    if (c.redirect_to_http) {
      tls.set("/pkg/Setup", {302, "", false, 7, -1, plain.base() + "pkg/Setup"});
      tls.set("/pkg/Setup.sig", {302, "", false, 7, -1, plain.base() + "pkg/Setup.sig"});
    } else {
      tls.set("/pkg/Setup", {200, body, false});
      tls.set("/pkg/Setup.sig", {200, signer_.sign(body), false});
    }
    const fs::path target = dir_ / "Setup.exe";
    { std::ofstream(target) << "old"; }
    const std::string url = tls.base(c.host) + "pkg/Setup";
    ::testing::internal::CaptureStderr();
    const int code = DownloadPackage(url, target.string(), -1, nullptr, key_, package_, ca_file);
    const std::string told = ::testing::internal::GetCapturedStderr();
    // Capturing swallowed the text; printing it again keeps it in the test log.
    std::printf("%s", told.c_str());
    EXPECT_EQ(code, launch_result::kDownloadFailed);
    EXPECT_NE(told.find(url), std::string::npos) << told;
    // All cases share one return code, so the reason text is what shows that the intended check
    // failed and not some other one.
    EXPECT_NE(told.find(c.reason), std::string::npos) << told;
    EXPECT_EQ(read_file(target), "old");
    for (const char* left : {"Setup.exe.part", "Setup.exe.part.sig", "tmpfile.tmp"})
      EXPECT_FALSE(fs::exists(dir_ / left)) << left;
    // Only the redirect's server was asked anything.
    EXPECT_EQ(tls.requests().size(), c.redirect_to_http ? 1u : 0u);
  }
  // Checked after all cases: the redirect was refused before the plain server was asked for
  // anything.
  EXPECT_TRUE(plain.requests().empty());
}

// The variable is read on each call, not remembered: three values in one process give three
// answers. A relative path counts as none, since its meaning would depend on the working
// directory.
TEST(UpdateCaFile, HandedOverByUpdSvc) {
  unsetenv("REPLAYER_UPDATE_CA");
  EXPECT_EQ(UpdateCaFile(), "");
  setenv("REPLAYER_UPDATE_CA", "/etc/replayer/ca.pem", 1);
  EXPECT_EQ(UpdateCaFile(), "/etc/replayer/ca.pem");
  setenv("REPLAYER_UPDATE_CA", "relative.pem", 1);
  EXPECT_EQ(UpdateCaFile(), "");
  unsetenv("REPLAYER_UPDATE_CA");
}

// Only the bytes signed with the installed key, as the package of the
// version the updater was started for, take the installer's name;
// the old file stays and nothing half-checked is left beside it.
TEST_F(DownloadTest, PackagesThatDoNotVerifyGive6000) {
  const std::string body = random_bytes(5000);
  std::string tampered = body;
  // Flips one bit in the middle and leaves the length at 5000, so a length check cannot notice it;
  // the signature has to.
  tampered[2500] ^= 0x01;
  TestSigner stranger;
  // Serves the right bytes with the right signature, so this case is refused for the redirect and
  // not for its content.
  HttpTestServer elsewhere;
  elsewhere.set("/pkg/Setup", {200, body, false});
  elsewhere.set("/pkg/Setup.sig", {200, signer_.sign(body), false});
  // Copies of the good identity with one field changed each. Key and body stay right, so these
  // cases show that role and version are checked as well: 1.9 is correctly signed but package_
  // expects 2.0.1.
  TestSigner::Identity as_updater = signer_.identity;
  as_updater.role = update_signature::Role::kUpdater;
  TestSigner::Identity other_version = signer_.identity;
  other_version.version = "1.9";
  struct Case {
    const char* what;
    HttpTestServer::Reply package, signature;
  } cases[] = {
      {"one byte changed", {200, tampered, true}, {200, signer_.sign(body), false}},
      {"signed as the updater", {200, body, false}, {200, signer_.sign(body, as_updater), false}},
      {"signed for another version", {200, body, false}, {200, signer_.sign(body, other_version), false}},
      {"another key", {200, body, false}, {200, stranger.sign(body), false}},
      {"no signature", {200, body, false}, {404, "", false}},
      {"redirected to another host", {302, "", false, 7, -1, elsewhere.base() + "pkg/Setup"},
       {302, "", false, 7, -1, elsewhere.base() + "pkg/Setup.sig"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set directly and not through serve(), which would put a matching signature beside every
    // package.
    server_.set("/pkg/Setup", c.package);
    server_.set("/pkg/Setup.sig", c.signature);
    const fs::path target = dir_ / "Setup.exe";
    { std::ofstream(target) << "old"; }
    EXPECT_EQ(DownloadPackage(server_.base() + "pkg/Setup", target.string(), -1, nullptr, key_, package_),
              launch_result::kDownloadFailed);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_FALSE(fs::exists(target.string() + ".part"));
    EXPECT_FALSE(fs::exists(target.string() + ".part.sig"));
  }
}

TEST_F(DownloadTest, FreeSpaceMakesTheFolderAndReadsIt) {
  const fs::path deep = dir_ / "a" / "b" / "c";
  // Takes the path of the file to come, not of the folder; all three missing levels above it are
  // created.
  const int64_t free_mb = GetFreeDiskSpaceMB((deep / "Setup.exe").string());
  EXPECT_TRUE(fs::is_directory(deep));
  // space.available is in bytes and the shift turns it into MiB, the unit of free_mb: 5368709120
  // becomes 5120.
  const fs::space_info space = fs::space(deep);
  // Other programs write to the same disk meanwhile.
  EXPECT_NEAR(double(free_mb), double(space.available >> 20), 256.0);
  // A folder that cannot be made.
  { std::ofstream(dir_ / "file") << "x"; }
  // A regular file stands where a folder would be needed, so creation fails. The result is -1,
  // which DownloadPackage takes as unknown and not as a full disk.
  EXPECT_EQ(GetFreeDiskSpaceMB((dir_ / "file" / "sub" / "Setup.exe").string()), -1);
}
