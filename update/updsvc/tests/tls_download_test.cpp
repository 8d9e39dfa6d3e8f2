// https through the HTTP client and the update service's HTTP helper,
// against a loopback TLS server with certificates made by the test: a
// server that the CA file vouches for, under the name asked, is fetched
// (query and signed download); an untrusted, wrongly named, expired or not
// yet valid certificate, a plain server, an unusable CA file and a
// redirect off https each fail naming the URL and the reason, with nothing
// kept; the reply deadline and the size cap hold over TLS as over plain
// HTTP.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/gmhelper/gm_clock.h"
#include "storage/provider/http_client.h"
#include "update/updsvc/auto_update_mgr.h"
#include "update/updsvc/http_helper.h"
#include "update/updsvc/tests/http_test_server.h"
#include "update/updsvc/tests/signing_support.h"
#include "update/updsvc/tests/tls_test_support.h"
#include "update/updsvc/tests/update_test_support.h"

namespace fs = std::filesystem;
using updsvc_test::CertSpec;
using updsvc_test::HttpTestServer;
using updsvc_test::read_file;
using updsvc_test::ServerContext;
using updsvc_test::TestCa;
using updsvc_test::TestSigner;

namespace {

const long kDay = 86400;

class TlsDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "updsvc_tls_XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    ca_file_ = (dir_ / "ca.pem").string();
    key_ = (dir_ / "key.pem").string();
    ca_.write_pem(ca_file_);
    signer_.write_public_key(key_);
    signer_.identity.role = update_signature::Role::kPackage;
    signer_.identity.name = "pkg";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The signed package at /files/pkg (and its signature) on `server`.
  void serve_package(HttpTestServer& server, bool chunked = false) {
    updsvc_test::serve_signed(server, signer_, "/files/pkg", package_, chunked, update_signature::Role::kPackage);
  }
  // Nothing of a download to `target` is left in its folder.
  void expect_nothing_kept(const fs::path& target) {
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(target.string() + ".part"));
    EXPECT_FALSE(fs::exists(target.string() + ".part.sig"));
    EXPECT_FALSE(fs::exists(target.parent_path() / "tmpfile.tmp"));
  }

  fs::path dir_;
  TestCa ca_;
  std::string ca_file_;  // our CA's certificate, the client's CA setting
  TestSigner signer_;
  std::string key_;  // the signer's public key
  const std::string package_ = std::string(70000, 'p') + "end";
  // What the package at /files/pkg is offered as.
  const update_signature::Expected expected_{update_signature::Role::kPackage, "2.0.1", "pkg", "1.0"};
};

TEST_F(TlsDownloadTest, TrustedCertificateUnderItsNameIsFetched) {
  ServerContext context(ca_.issue());
  HttpTestServer server(context.context);
  serve_package(server);
  server.set("/UpgradeService/callService", {200, R"({"result":{"rc":0,"rd":"none"}})", true});
  // The certificate names both: the address is checked against its IP
  // names, the name (with SNI) against its DNS names.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const fs::path target = dir_ / "pkg.exe";
    ASSERT_TRUE(HttpHelper::DownloadSigned(server.base(host) + "files/pkg", target.string(), key_, expected_, ca_file_));
    EXPECT_EQ(read_file(target), package_);
    EXPECT_EQ(read_file(target.string() + ".sig"), signer_.sign(package_));
    EXPECT_FALSE(fs::exists(target.string() + ".part"));
    fs::remove(target);

    std::string reply;
    ASSERT_TRUE(HttpHelper::PostForm(server.base(host) + "UpgradeService/callService", "service=x", reply, ca_file_));
    EXPECT_EQ(reply, R"({"result":{"rc":0,"rd":"none"}})");
  }
  EXPECT_EQ(server.requests().back(), "POST /UpgradeService/callService\nservice=x");
}

// The signature is checked over https as over http.
TEST_F(TlsDownloadTest, UnsignedBytesOverHttpsAreRefused) {
  ServerContext context(ca_.issue());
  HttpTestServer server(context.context);
  server.set("/files/pkg", {200, package_, false});
  server.set("/files/pkg.sig", {200, signer_.sign(package_ + "x"), false});
  const fs::path target = dir_ / "pkg.exe";
  EXPECT_FALSE(HttpHelper::DownloadSigned(server.base() + "files/pkg", target.string(), key_, expected_, ca_file_));
  expect_nothing_kept(target);
}

TEST_F(TlsDownloadTest, FailedChecksNameTheUrlAndTheReason) {
  TestCa stranger("Stranger CA");
  struct Case {
    const char* what;
    updsvc_test::TlsIdentity identity;
    std::string host;
    std::string ca_file;
    std::string reason;
  };
  Case cases[] = {
      {"signed by a CA nobody trusts", stranger.issue(), "127.0.0.1", ca_file_,
       "certificate verify failed: unable to get local issuer certificate"},
      {"our CA, but not named as trusted", ca_.issue(), "127.0.0.1", "",
       "certificate verify failed: unable to get local issuer certificate"},
      {"another address", ca_.issue(CertSpec{{"other.example"}, {"127.0.0.2"}}), "127.0.0.1", ca_file_,
       "certificate verify failed: IP address mismatch"},
      {"another name", ca_.issue(CertSpec{{"other.example"}, {"127.0.0.1"}}), "localhost", ca_file_,
       "certificate verify failed: hostname mismatch"},
      {"expired", ca_.issue(CertSpec{{"localhost"}, {"127.0.0.1"}, -2 * kDay, -kDay}), "127.0.0.1", ca_file_,
       "certificate verify failed: certificate has expired"},
      {"not yet valid", ca_.issue(CertSpec{{"localhost"}, {"127.0.0.1"}, kDay, 2 * kDay}), "127.0.0.1", ca_file_,
       "certificate verify failed: certificate is not yet valid"},
      {"CA file missing", ca_.issue(), "127.0.0.1", (dir_ / "none.pem").string(),
       "CA file " + (dir_ / "none.pem").string() + " unusable"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerContext context(c.identity);
    HttpTestServer server(context.context);
    serve_package(server);
    const std::string url = server.base(c.host) + "files/pkg";

    HttpClientLimits limits;
    limits.ca_file = c.ca_file;
    GMHttpClient client(limits);
    EXPECT_FALSE(client.connect(url.c_str()));
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(client.lastError().rfind(url + ": ", 0), 0u) << client.lastError();
    EXPECT_NE(client.lastError().find(c.reason), std::string::npos) << client.lastError();
    // The request never went out.
    EXPECT_EQ(client.openUrl(url.c_str(), false, 0, 0, nullptr), http_result::kNotConnected);

    const fs::path target = dir_ / "pkg.exe";
    EXPECT_FALSE(HttpHelper::DownloadSigned(url, target.string(), key_, expected_, c.ca_file));
    expect_nothing_kept(target);
    std::string reply;
    EXPECT_FALSE(HttpHelper::PostForm(url, "service=x", reply, c.ca_file));
    EXPECT_TRUE(reply.empty());
    EXPECT_TRUE(server.requests().empty());
  }
}

// A plain HTTP server behind an https address: it answers the TLS hello
// with an HTTP reply, and the handshake fails at once.
TEST_F(TlsDownloadTest, PlainServerBehindHttpsFails) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::thread plain([listener] {
    for (int served = 0; served < 2; ++served) {
      pollfd probe{listener, POLLIN, 0};
      if (::poll(&probe, 1, 5000) <= 0) return;
      const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      const char reply[] = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
      (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  });
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/files/pkg";
  HttpClientLimits limits;
  limits.ca_file = ca_file_;
  GMHttpClient client(limits);
  const uint64_t start = GMMonotonicMs();
  EXPECT_FALSE(client.connect(url.c_str()));
  EXPECT_LT(GMMonotonicMs() - start, 3000u);
  EXPECT_EQ(client.lastError().rfind(url + ": TLS handshake", 0), 0u) << client.lastError();
  std::printf("%s\n", client.lastError().c_str());
  const fs::path target = dir_ / "pkg.exe";
  EXPECT_FALSE(HttpHelper::DownloadSigned(url, target.string(), key_, expected_, ca_file_));
  expect_nothing_kept(target);
  plain.join();
  ::close(listener);
}

// Redirects stay on https, and on the host and port asked; nothing is
// asked of the place redirected to.
TEST_F(TlsDownloadTest, RedirectsStayOnHttpsAndTheOriginAsked) {
  ServerContext context(ca_.issue());
  HttpTestServer server(context.context), other(context.context);
  HttpTestServer plain;
  serve_package(plain);
  serve_package(other);
  serve_package(server);
  struct Case {
    const char* what;
    std::string location;
    const char* reason;
  } cases[] = {
      {"to http on the same host and port",
       "http://127.0.0.1:" + std::to_string(server.port()) + "/files/pkg",
       "redirect from https to a URL that is not https refused: http://"},
      {"to http elsewhere", plain.base() + "files/pkg", "redirect from https to a URL that is not https refused: http://"},
      {"to https on another port", other.base() + "files/pkg", "redirect to another scheme, host or port refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.set("/moved/pkg", {302, "", false, 7, -1, c.location});
    server.set("/moved/pkg.sig", {302, "", false, 7, -1, c.location + ".sig"});
    const std::string url = server.base() + "moved/pkg";

    HttpClientLimits limits;
    limits.ca_file = ca_file_;
    GMHttpClient client(limits);
    ASSERT_TRUE(client.connect(url.c_str())) << client.lastError();
    // Even without the same-origin rule, https is never left.
    if (c.location.rfind("http://", 0) == 0) {
      EXPECT_EQ(client.openUrl(url.c_str(), false, 0, 0, nullptr), http_result::kRedirectFailed);
      EXPECT_EQ(client.lastError().rfind(url + ": " + c.reason, 0), 0u) << client.lastError();
    }
    client.close();

    const fs::path target = dir_ / "pkg.exe";
    EXPECT_FALSE(HttpHelper::DownloadSigned(url, target.string(), key_, expected_, ca_file_));
    expect_nothing_kept(target);
  }
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_TRUE(other.requests().empty());

  // A redirect within the server asked is followed.
  server.set("/moved/pkg", {302, "", false, 7, -1, server.base() + "files/pkg"});
  server.set("/moved/pkg.sig", {302, "", false, 7, -1, server.base() + "files/pkg.sig"});
  const fs::path target = dir_ / "pkg.exe";
  ASSERT_TRUE(HttpHelper::DownloadSigned(server.base() + "moved/pkg", target.string(), key_, expected_, ca_file_));
  EXPECT_EQ(read_file(target), package_);
}

// The connection is checked for one origin: a request for another URL
// does not travel over it.
TEST_F(TlsDownloadTest, ConnectionServesOnlyItsOrigin) {
  ServerContext context(ca_.issue());
  HttpTestServer server(context.context);
  serve_package(server);
  HttpClientLimits limits;
  limits.ca_file = ca_file_;
  GMHttpClient client(limits);
  ASSERT_TRUE(client.connect((server.base() + "files/pkg").c_str())) << client.lastError();
  const std::string plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/files/pkg";
  EXPECT_EQ(client.openUrl(plain.c_str(), false, 0, 0, nullptr), http_result::kNotConnected);
  EXPECT_EQ(client.openUrl((server.base("localhost") + "files/pkg").c_str(), false, 0, 0, nullptr),
            http_result::kNotConnected);
  EXPECT_TRUE(server.requests().empty());
}

// The limits of plain HTTP hold over TLS: the whole reply's deadline, the
// caps of a collected body and of a download, and chunked bodies.
TEST_F(TlsDownloadTest, LimitsHoldOverTls) {
  ServerContext context(ca_.issue());
  HttpTestServer server(context.context);
  HttpTestServer::Reply slow;
  slow.body = "late";
  slow.hold_ms = 1500;
  server.set("/slow", slow);
  server.set("/big", {200, std::string(5000, 'b'), true, 100});
  server.set("/chunked", {200, std::string(3000, 'c'), true, 1});
  const std::string base = server.base();

  HttpClientLimits limits;
  limits.ca_file = ca_file_;
  limits.reply_timeout_ms = 300;
  {
    GMHttpClient client(limits);
    ASSERT_TRUE(client.connect((base + "slow").c_str())) << client.lastError();
    const uint64_t start = GMMonotonicMs();
    EXPECT_EQ(client.openUrl((base + "slow").c_str(), false, 0, 0, nullptr), http_result::kTimedOut);
    EXPECT_LT(GMMonotonicMs() - start, 1200u);
    EXPECT_EQ(client.lastError(), base + "slow: no reply in time");
  }
  limits.reply_timeout_ms = 5000;
  limits.body_cap = 4000;
  {
    GMHttpClient client(limits);
    ASSERT_TRUE(client.connect((base + "big").c_str())) << client.lastError();
    EXPECT_EQ(client.openUrl((base + "big").c_str(), false, 0, 0, nullptr), http_result::kBodyTooLarge);
  }
  {
    GMHttpClient client(limits);
    ASSERT_TRUE(client.connect((base + "chunked").c_str())) << client.lastError();
    ASSERT_EQ(client.openUrl((base + "chunked").c_str(), false, 0, 0, nullptr), http_result::kOk);
    EXPECT_TRUE(client.isChunked());
    std::string body(3000, '\0');
    EXPECT_EQ(client.read(body.data(), 3000), 3000u);
    EXPECT_EQ(body, std::string(3000, 'c'));
  }
  const fs::path target = dir_ / "big.bin";
  EXPECT_FALSE(HttpHelper::DownloadToFile(base + "big", target.string(), 4999, ca_file_));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(HttpHelper::DownloadToFile(base + "big", target.string(), 5000, ca_file_));
  EXPECT_EQ(fs::file_size(target), 5000u);
}

TEST(UpdateCaFile, ReadFromTheSettings) {
  std::string pattern = (fs::temp_directory_path() / "updsvc_ca_cfg_XXXXXX").string();
  const fs::path dir = mkdtemp(pattern.data());
  EXPECT_EQ(AutoUpdateMgr::CaFilePath(dir.string()), "");
  std::ofstream(dir / "player_update.cfg") << "<cfg updateKey=\"k.pem\"/>";
  EXPECT_EQ(AutoUpdateMgr::CaFilePath(dir.string()), "");
  std::ofstream(dir / "player_update.cfg") << "<cfg updateKey=\"k.pem\" updateCaFile=\"certs/ca.pem\"/>";
  EXPECT_EQ(AutoUpdateMgr::CaFilePath(dir.string() + "/"), (dir / "certs/ca.pem").string());
  std::ofstream(dir / "player_update.cfg") << "<cfg updateCaFile=\"/etc/replayer/ca.pem\"/>";
  EXPECT_EQ(AutoUpdateMgr::CaFilePath(dir.string()), "/etc/replayer/ca.pem");
  fs::remove_all(dir);
}

}  // namespace
