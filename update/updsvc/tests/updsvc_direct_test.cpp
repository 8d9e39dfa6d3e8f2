// UpdSvc started by the test with two upgrade servers, and a player
// stand-in on the message model that sends from the player's port or from
// another one: the first answer wins, failures give one "no update", the
// optional update is announced with its paths, and 1003/1004 are taken
// only from the player's port and for the version offered.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <filesystem>
#include <functional>
#include <optional>
#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "update/updsvc/service_instance.h"
#include "base/testing/file_size_limit.h"
#include "corekit/tests/wait_until.h"
#include "evmodel/include/ev_model.h"
#include "evmodel/include/msg_preprocessor.h"
#include "evmodel/include/session.h"
#include "evmodel/tests/evmodel_test_config.h"
#include "evmodel/tests/net_test_support.h"
#include "platform/instance_lock.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "update/launchpatch/launch_config.h"
#include "update/launchpatch/package_download.h"
#include "update/updsvc/tests/http_test_server.h"
#include "update/updsvc/tests/signing_support.h"
#include "update/updsvc/tests/tls_test_support.h"
#include "update/updsvc/tests/update_test_support.h"
#include "update/updsvc/upd_messages.h"

namespace fs = std::filesystem;
using updsvc_test::HttpTestServer;
using updsvc_test::kFailingUpdater;
using updsvc_test::kStubUpdater;
using updsvc_test::serve_signed;
using updsvc_test::TestSigner;
using updsvc_test::read_file;
using updsvc_test::version_reply;

namespace {

// Waits up to `ms` for `condition`: the cadence of the player's resends, not
// an assertion about time.
template <typename Condition>
bool holds_within(Condition condition, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct Arrival {
  uint32_t id;
  std::vector<uint8_t> body;
};

// Receives what UpdSvc sends to session 0 and sends as the player would.
class PlayerStandIn : public Session, public IOMsgPreprocessor {
 public:
  PlayerStandIn() : Session(false, true) {}
  std::vector<Arrival> arrivals() {
    std::lock_guard<std::mutex> guard(lock_);
    return arrivals_;
  }
  size_t count(uint32_t id) {
    size_t n = 0;
    for (const Arrival& a : arrivals()) n += a.id == id;
    return n;
  }
  // To session `dst_sid` of the service (0: the one its preprocessor picks).
  void send(uint16_t from, uint16_t to, uint32_t id, const std::vector<uint8_t>& body, uint64_t dst_sid = 0) {
    GMAddrEx dst(to), src(from);
    dst.ipv4 = src.ipv4 = 0x7F000001;
    GMBUF buf{uint32_t(body.size()), const_cast<char*>(reinterpret_cast<const char*>(body.data()))};
    post_remote_msg(MsgDest(dst_sid, ConnID(dst, dst), AM_PROTOCOL_UDP), id, buf, POST_NOTIFY_NEVER,
                    MSG_PRIORITY_NORMAL, {}, 0, src, AM_SIP_GIVEN, AM_SPORT_GIVEN);
  }
  int preprocess(uint64_t dst_sid, uint64_t, uint32_t, const char*, int32_t, GMEmbedSmartPtr<Sender>,
                 GMEmbedSmartPtr<Session>& session) override {
    if (dst_sid != 0) return 0;
    session = GMEmbedSmartPtr<Session>(this);
    return kDeliver;
  }

 protected:
  void on_msg(unsigned int msg_id, GMEmbedSmartPtr<ArrivedMsg>& msg, const GMEmbedSmartPtr<Sender>&) override {
    const auto* p = reinterpret_cast<const uint8_t*>(msg->body());
    std::lock_guard<std::mutex> guard(lock_);
    arrivals_.push_back({msg_id, std::vector<uint8_t>(p, p + msg->length())});
  }

 private:
  std::mutex lock_;
  std::vector<Arrival> arrivals_;  // guarded by lock_
};

class UpdSvcDirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern_text = (std::filesystem::temp_directory_path() / "updsvc_direct_XXXXXX").string();
    char* pattern = pattern_text.data();
    root = mkdtemp(pattern);
    for (const char* dir : {"cfg", "data", "run", "UserData/setting"}) fs::create_directories(root / dir);
    fs::permissions(root / "run", fs::perms::owner_all);
    std::ofstream(root / "UserData/setting/setting.xml") << "<setting><macimei>SN9</macimei></setting>";
    std::ofstream(root / "evmodel.xml") << evmodel_test::config_text(2);
    updsvc_test::install_key(signer, root / "cfg");
    setenv("REPLAYER_DATA_DIR", (root / "data").c_str(), 1);
    setenv("REPLAYER_RUNTIME_DIR", (root / "run").c_str(), 1);

    player = new PlayerStandIn();
    ASSERT_EQ(reg_preprocessor(player.get()), AM_SUCCESS);
    ASSERT_EQ(start_ev_model(root.c_str()), 0);
    ASSERT_EQ(player->start(Session::kNoLifeTime), AM_SUCCESS);
    player_port = evmodel_test::free_port(SOCK_DGRAM);
    other_port = evmodel_test::free_port(SOCK_DGRAM);
    for (uint16_t port : {player_port, other_port}) {
      GMAddrEx listen(port);
      listen.ipv4 = 0x7F000001;
      ASSERT_EQ(add_listen_addr(&listen, AM_NET_PROTOCOL_UDP, nullptr, nullptr, 4, false), AM_SUCCESS);
    }
  }
  void TearDown() override {
    updmsg::end_running_service(service_path, 10000);
    if (player) player->terminate(0);
    stop_ev_model();
    unreg_preprocessor(player.get());
    player = GMEmbedSmartPtr<PlayerStandIn>();
    fs::remove_all(root);
  }

  // The service binds its port for UDP and TCP and reports its start once
  // both are bound. Tests beside this one make and drop loopback connections
  // all the time (the network fuzz targets), so a port free a moment ago may
  // be taken for TCP by then: the next one is tried, as the player does.
  // `short_waits` runs the service's test copy whose intervals (its idle
  // delay among them) last 1/20, for it alone: the player code the later
  // tests run here keeps its own. A test that goes over TLS runs the
  // program itself: a handshake shares the connect and read bounds, which
  // shortened leave a loaded machine no time for it.
  // `inherited` is more of the service's environment, as a person's shell
  // or the player may hand it.
  void start_service(const std::string& servers, bool short_waits = true,
                     const std::vector<std::string>& inherited = {}) {
    const std::string cfg = (root / "cfg").string() + "/";
    service_path = short_waits ? UPDSVC_FAST_PATH : UPDSVC_PATH;
    plat::SpawnOptions options;
    options.env = inherited;
    plat::Error error;
    for (int attempt = 0; attempt < 20; ++attempt) {
      service_port = evmodel_test::free_port(SOCK_DGRAM);
      const std::vector<std::string> args = {std::to_string(service_port), std::to_string(player_port), servers,
                                             "1000", "pc", "1.0", "Play", "Demo", cfg, cfg};
      if (plat::spawn_and_confirm(service_path, args, options, 20000, error) > 0) return;
    }
    FAIL() << "the update service did not start: " << error.message;
  }
  // 1000 from the player's port until `n` answers 1001 are in.
  void query_until(size_t n) {
    const auto body = updmsg::build_texts({"Demo", "Play", "1.0"}, updmsg::kPlayerBodySize);
    ASSERT_TRUE(wait_until([&] {
      if (player->count(updmsg::kQueryResult) >= n) return true;
      player->send(player_port, service_port, updmsg::kVersionQuery, body);
      return holds_within([&] { return player->count(updmsg::kQueryResult) >= n; }, 300);
    }));
  }
  updmsg::QueryResultMsg result(size_t index) {
    size_t seen = 0;
    updmsg::QueryResultMsg msg;
    for (const Arrival& a : player->arrivals()) {
      if (a.id == updmsg::kQueryResult && seen++ == index) {
        EXPECT_EQ(updmsg::read_query_result(a.body.data(), a.body.size(), msg), 0);
      }
    }
    return msg;
  }

  bool service_running() { return updmsg::service_running(); }

  fs::path root;
  TestSigner signer;
  GMEmbedSmartPtr<PlayerStandIn> player;
  uint16_t player_port = 0, other_port = 0, service_port = 0;
  std::string service_path = UPDSVC_FAST_PATH;  // the program the last start ran
};

TEST_F(UpdSvcDirectTest, TwoServersGiveOneAnswer) {
  struct Case {
    const char* what;
    HttpTestServer::Reply first, second;
  } cases[] = {
      {"both fail", {500, "", false}, {500, "", false}},
      {"one says no update, one fails", {200, R"({"result":{"rc":0,"rd":"no"}})", false}, {500, "", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpTestServer a, b;
    a.set("/UpgradeService/callService", c.first);
    b.set("/UpgradeService/callService", c.second);
    start_service(a.base() + "|" + b.base());
    query_until(1);
    EXPECT_EQ(result(0).has_new, 0);
    // Both servers were asked once; the next query is answered on its own,
    // with no second answer to the first one in between.
    query_until(2);
    EXPECT_EQ(player->count(updmsg::kQueryResult), 2u);
    EXPECT_GE(a.requests().size(), 1u);
    EXPECT_GE(b.requests().size(), 1u);
    updmsg::end_running_service(service_path, 10000);
    TearDown();
    SetUp();
  }
}

TEST_F(UpdSvcDirectTest, OptionalUpdateAnnouncedThenInstalled) {
  HttpTestServer a;
  a.set("/UpgradeService/callService", {200, version_reply(1, 1, a.base()), false});
  serve_signed(a, signer, "/files/Setup", kStubUpdater);
  serve_signed(a, signer, "/files/pkg", "package bytes", true, update_signature::Role::kPackage);
  start_service(a.base());
  query_until(1);
  ASSERT_TRUE(wait_until([&] { return player->count(updmsg::kOptimizeNotice) == 1; }));
  const updmsg::QueryResultMsg first = result(0);
  EXPECT_EQ(first.has_new, 0);
  EXPECT_EQ(first.version, "2.0.1");
  const fs::path dir = root / "data/updator/2.0.1";
  std::string texts[3];
  for (const Arrival& arrival : player->arrivals()) {
    if (arrival.id == updmsg::kOptimizeNotice) {
      ASSERT_EQ(updmsg::read_texts_strict(arrival.body.data(), arrival.body.size(), 3, texts), 0);
    }
  }
  EXPECT_EQ(texts[0], "2.0.1");
  EXPECT_EQ(texts[1], (dir / "updator/Setup.exe").string());
  EXPECT_EQ(texts[2], (dir / "pkg/pkg.exe").string());
  EXPECT_EQ(read_file(dir / "pkg/pkg.exe"), "package bytes");

  // A 1003 from another port, or for another version, starts nothing.
  player->send(other_port, service_port, updmsg::kOptimizeUpdate, updmsg::build_texts({"2.0.1"}, 300));
  player->send(player_port, service_port, updmsg::kOptimizeUpdate, updmsg::build_texts({"../2.0.1"}, 300));
  query_until(2);  // answered after both: they were handled and dropped
  EXPECT_FALSE(fs::exists(dir / "updator/Setup.exe.args"));
  player->send(player_port, service_port, updmsg::kOptimizeUpdate, updmsg::build_texts({"2.0.1"}, 300));
  ASSERT_TRUE(wait_until([&] { return read_file(dir / "updator/Setup.exe.args").size() > 0; }));
  EXPECT_EQ(read_file(dir / "updator/Setup.exe.args"), "1\ndefault\n" + (dir / "pkg/pkg.exe").string() + "\n");
}

// Whatever session id a 1004 names, only the player's port counts: the
// service's session is 1, and a foreign port reaches it neither by id 0
// nor by its own id.
TEST_F(UpdSvcDirectTest, ForcedUpdateOnlyFromThePlayerForTheOfferedVersion) {
  HttpTestServer a;
  a.set("/UpgradeService/callService", {200, version_reply(1, 0, a.base()), false});
  serve_signed(a, signer, "/files/Setup", kStubUpdater);
  start_service(a.base());
  query_until(1);
  ASSERT_EQ(result(0).has_new, 1);
  ASSERT_EQ(result(0).version, "2.0.1");
  const fs::path updater = root / "data/updator/2.0.1/updator/Setup.exe";
  const fs::path args = updater.string() + ".args";
  const auto force = updmsg::build_texts({"2.0.1", "http://x/y"}, 300);
  // The package URL in the message is not the one used.
  player->send(other_port, service_port, updmsg::kForceUpdate, force);
  player->send(other_port, service_port, updmsg::kForceUpdate, force, 1);
  player->send(player_port, service_port, updmsg::kForceUpdate, updmsg::build_texts({"9.9", "http://x/y"}, 300));
  query_until(2);
  EXPECT_FALSE(fs::exists(args));
  EXPECT_TRUE(service_running());
  player->send(player_port, service_port, updmsg::kForceUpdate, force, 1);
  ASSERT_TRUE(wait_until([&] { return read_file(args).size() > 0; }));
  EXPECT_EQ(read_file(args), "0\n" + a.base() + "files/pkg\n" + (root / "data/updator/2.0.1/pkg/pkg").string() + "\n");
  // UpdSvc ends once the updater said it runs (after it wrote its files).
  ASSERT_TRUE(wait_until([this] { return !service_running(); }));
  // UpdSvc blocks SIGTERM for its waiting thread; the updater must not.
  EXPECT_EQ(read_file(updater.string() + ".sigblk"), "SigBlk:\t0000000000000000\n");
}

// A download that is not exactly what the key signed never runs: the file
// and its folders are removed, the player hears "no update", and the
// service stays.
TEST_F(UpdSvcDirectTest, UnverifiedUpdaterRunsNothing) {
  TestSigner stranger;
  // The stub updater at /files/Setup, its manifest signed as `change` says.
  const auto serve_as = [&](HttpTestServer& a, auto change) {
    TestSigner::Identity id = signer.identity;
    change(id);
    a.set("/files/Setup", {200, kStubUpdater, false});
    a.set("/files/Setup.sig", {200, signer.sign(kStubUpdater, id), false});
  };
  const auto older_reply = [](HttpTestServer& a) {
    std::string reply = version_reply(1, 0, a.base());
    reply.replace(reply.find("v2.0.1"), 6, "v0.0.1");
    return reply;
  };
  std::string tampered = kStubUpdater;
  tampered[tampered.size() / 2] ^= 0x01;
  struct Case {
    const char* what;
    std::function<void(HttpTestServer& a, HttpTestServer& elsewhere)> serve;
  } cases[] = {
      {"one byte changed on the way",
       [&](HttpTestServer& a, HttpTestServer&) {
         a.set("/files/Setup", {200, tampered, false});
         a.set("/files/Setup.sig", {200, signer.sign(kStubUpdater), false});
       }},
      {"signed with another key", [&](HttpTestServer& a, HttpTestServer&) { serve_signed(a, stranger, "/files/Setup", kStubUpdater); }},
      {"no signature", [&](HttpTestServer& a, HttpTestServer&) { a.set("/files/Setup", {200, kStubUpdater, false}); }},
      {"truncated signature",
       [&](HttpTestServer& a, HttpTestServer&) {
         a.set("/files/Setup", {200, kStubUpdater, false});
         a.set("/files/Setup.sig", {200, signer.sign(kStubUpdater).substr(0, 40), false});
       }},
      // A file signed once is no key to any other offer.
      {"signed for another version",
       [&](HttpTestServer& a, HttpTestServer&) { serve_as(a, [](auto& id) { id.version = "1.5"; }); }},
      {"signed under another name",
       [&](HttpTestServer& a, HttpTestServer&) { serve_as(a, [](auto& id) { id.name = "Other"; }); }},
      {"signed as the package",
       [&](HttpTestServer& a, HttpTestServer&) {
         serve_as(a, [](auto& id) { id.role = update_signature::Role::kPackage; });
       }},
      // A man in the middle of the query offers an old release, signed
      // as what it is: it is not newer than the running 1.0.
      {"an older release",
       [&](HttpTestServer& a, HttpTestServer&) {
         a.set("/UpgradeService/callService", {200, older_reply(a), false});
         serve_as(a, [](auto& id) { id.version = "0.0.1"; });
       }},
      {"redirected to another host",
       [&](HttpTestServer& a, HttpTestServer& elsewhere) {
         serve_signed(elsewhere, signer, "/files/Setup", kStubUpdater);
         a.set("/files/Setup", {302, "", false, 7, -1, elsewhere.base() + "files/Setup"});
         a.set("/files/Setup.sig", {302, "", false, 7, -1, elsewhere.base() + "files/Setup.sig"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpTestServer a, elsewhere;
    a.set("/UpgradeService/callService", {200, version_reply(1, 0, a.base()), false});
    c.serve(a, elsewhere);
    start_service(a.base());
    query_until(1);
    EXPECT_EQ(result(0).has_new, 0);
    // Nothing of the refused download stays, not even the version's folder.
    EXPECT_FALSE(fs::exists(root / "data/updator/2.0.1"));
    EXPECT_FALSE(fs::exists(root / "data/updator/0.0.1"));
    EXPECT_TRUE(service_running());
    updmsg::end_running_service(service_path, 10000);
    TearDown();
    SetUp();
  }
}

// Every road a download takes, failing every way it can, leaves no file of
// it and no folder that holds nothing verified: UpdSvc's updater (the
// version's folder goes), UpdSvc's package after its verified updater, and
// the updater's own package download (both leave the updater's folder
// only). A download cut off by the service's end (the player's cancel) is
// removed as it ends; one cut off by a kill or a crash, of the service or
// of the updater, by the next service's start.
TEST_F(UpdSvcDirectTest, FailedDownloadsLeaveNothing) {
  enum class Road { kUpdater, kPackage, kUpdatersPackage };
  enum class Failure { kNotFound, kNoManifest, kCutBody, kWronglySigned, kWriteFails, kServiceEnds, kKilled };
  const std::string package = std::string(40000, 'p');
  // What the failing file at `path` is served as.
  const auto serve_failing = [&](HttpTestServer& a, const std::string& path, const std::string& body,
                                 update_signature::Role role, Failure failure) {
    serve_signed(a, signer, path, body, false, role);
    switch (failure) {
      case Failure::kNotFound: a.set(path, {404, "gone", false}); break;
      case Failure::kNoManifest: a.set(path + ".sig", {404, "gone", false}); break;
      case Failure::kCutBody: a.set(path, {200, body, false, 7, (long long)body.size() + 1000}); break;
      case Failure::kWronglySigned: a.set(path, {200, body + "x", false}); break;
      case Failure::kWriteFails: break;
      case Failure::kServiceEnds:
      case Failure::kKilled: {
        // Under way until the service ends.
        HttpTestServer::Reply slow;
        slow.generated = size_t(64) << 20;
        slow.part_size = 4096;
        slow.part_pause_ms = 20;
        a.set(path, slow);
        break;
      }
    }
  };
  struct Case {
    Road road;
    Failure failure;
  };
  std::vector<Case> cases;
  for (Road road : {Road::kUpdater, Road::kPackage, Road::kUpdatersPackage})
    for (Failure failure : {Failure::kNotFound, Failure::kNoManifest, Failure::kCutBody, Failure::kWronglySigned,
                            Failure::kWriteFails, Failure::kServiceEnds, Failure::kKilled}) {
      // The service's file writes cannot be limited from here (it ends on
      // the signal of a limit), and the updater has no service to end.
      if (failure == Failure::kWriteFails && road != Road::kUpdatersPackage) continue;
      if (failure == Failure::kServiceEnds && road == Road::kUpdatersPackage) continue;
      cases.push_back({road, failure});
    }
  // Everything under the updater root, as paths relative to it.
  // (The service may change it meanwhile: a read that fails says so.)
  const auto left = [&] {
    const fs::path top = root / "data/updator";
    std::vector<std::string> names;
    std::error_code error;
    for (fs::recursive_directory_iterator it(top, error), end; !error && it != end; it.increment(error))
      names.push_back(it->path().lexically_relative(top).string());  // no look at the disk: it may be gone
    if (error) names.push_back("(unreadable: " + error.message() + ")");
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> updater_kept = {"2.0.1", "2.0.1/updator", "2.0.1/updator/Setup.exe",
                                                 "2.0.1/updator/Setup.exe.sig"};
  for (const Case& c : cases) {
    static const char* const kRoads[] = {"UpdSvc's updater", "UpdSvc's package", "the updater's package"};
    static const char* const kFailures[] = {"not found", "no manifest",   "body cut off", "wrongly signed",
                                            "write fails", "service ends", "killed"};
    SCOPED_TRACE(std::string(kRoads[int(c.road)]) + ", " + kFailures[int(c.failure)]);
    HttpTestServer a;
    fs::create_directories(root / "data/updator");
    const fs::path version = root / "data/updator/2.0.1";  // the root is new each time
    const fs::path folder = version / (c.road == Road::kUpdater ? "updator" : "pkg");
    if (c.road == Road::kUpdatersPackage) {
      // As UpdSvc leaves it for the updater it started.
      fs::create_directories(version / "updator");
      std::ofstream(version / "updator/Setup.exe") << kStubUpdater;
      std::ofstream(version / "updator/Setup.exe.sig") << signer.sign(kStubUpdater);
      fs::create_directories(folder);
      serve_failing(a, "/files/pkg", package, update_signature::Role::kPackage, c.failure);
      if (c.failure == Failure::kKilled) {
        // What an updater ended mid-download leaves; the next service
        // start clears it.
        std::ofstream(folder / "tmpfile.tmp") << package.substr(0, 1000);
        std::ofstream(folder / "pkg.exe.part.sig") << "manifest";
        start_service(a.base());
      } else {
        signer.identity.role = update_signature::Role::kPackage;
        std::optional<base_test::FileSizeLimit> limit;
        if (c.failure == Failure::kWriteFails) limit.emplace(20000);
        EXPECT_EQ(DownloadPackage(a.base() + "files/pkg", (folder / "pkg.exe").string(),
                                  GetFreeDiskSpaceMB((folder / "pkg.exe").string()), nullptr,
                                  (root / "cfg/update_key.pem").string(), PackageExpected("pkg", "2.0.1")),
                  launch_result::kDownloadFailed);
        signer.identity.role = update_signature::Role::kUpdater;
      }
      EXPECT_EQ(left(), updater_kept);
    } else {
      if (c.road == Road::kUpdater) {
        a.set("/UpgradeService/callService", {200, version_reply(1, 0, a.base()), false});
        serve_failing(a, "/files/Setup", kStubUpdater, update_signature::Role::kUpdater, c.failure);
      } else {
        a.set("/UpgradeService/callService", {200, version_reply(1, 1, a.base()), false});
        serve_signed(a, signer, "/files/Setup", kStubUpdater);
        serve_failing(a, "/files/pkg", package, update_signature::Role::kPackage, c.failure);
      }
      start_service(a.base());
      const bool cut_off = c.failure == Failure::kServiceEnds || c.failure == Failure::kKilled;
      const std::vector<std::string> kept = c.road == Road::kUpdater ? std::vector<std::string>{} : updater_kept;
      if (c.road == Road::kUpdater && cut_off) {
        // Answered only once the updater is in: asked until it comes.
        const auto body = updmsg::build_texts({"Demo", "Play", "1.0"}, updmsg::kPlayerBodySize);
        ASSERT_TRUE(wait_until([&] {
          if (fs::exists(folder / "tmpfile.tmp")) return true;
          player->send(player_port, service_port, updmsg::kVersionQuery, body);
          return holds_within([&] { return fs::exists(folder / "tmpfile.tmp"); }, 300);
        })) << ::testing::PrintToString(left()) << ::testing::PrintToString(a.requests());
      } else {
        query_until(1);
      }
      if (cut_off) {
        ASSERT_TRUE(wait_until([&] { return fs::exists(folder / "tmpfile.tmp"); })) << ::testing::PrintToString(left());
        if (c.failure == Failure::kServiceEnds) {
          // As the player's cancel ends it.
          ::kill(updmsg::running_service(), SIGTERM);
          ASSERT_TRUE(plat::InstanceLock::wait_free(updmsg::kServiceInstanceName, 10000));
        } else {
          updmsg::end_running_service(service_path, 10000);
          start_service(a.base());
        }
      } else if (c.road == Road::kPackage) {
        // The package's download was asked for (its folder made before),
        // and its failure is handled on the service's own time.
        ASSERT_TRUE(wait_until([&] {
          for (const std::string& request : a.requests())
            if (request.rfind("GET /files/pkg", 0) == 0) return true;
          return false;
        }));
        EXPECT_TRUE(wait_until([&] { return left() == kept; }));
      }
      EXPECT_EQ(left(), kept);
    }
    updmsg::end_running_service(service_path, 10000);
    TearDown();
    SetUp();
  }
}

// An updater file found under its name is checked again: a changed one is
// removed and fetched afresh before it is offered.
TEST_F(UpdSvcDirectTest, ChangedUpdaterOnDiskIsFetchedAgain) {
  HttpTestServer a;
  a.set("/UpgradeService/callService", {200, version_reply(1, 0, a.base()), false});
  serve_signed(a, signer, "/files/Setup", kStubUpdater);
  const fs::path folder = root / "data/updator/2.0.1/updator";
  fs::create_directories(folder);
  std::ofstream(folder / "Setup.exe") << "#!/bin/sh\necho planted\n";
  std::ofstream(folder / "Setup.exe.sig") << signer.sign(kStubUpdater);
  start_service(a.base());
  query_until(1);
  EXPECT_EQ(result(0).has_new, 1);
  EXPECT_EQ(read_file(folder / "Setup.exe"), kStubUpdater);
  size_t fetched = 0;
  for (const std::string& request : a.requests()) fetched += request.rfind("GET /files/Setup\n", 0) == 0;
  EXPECT_EQ(fetched, 1u);
}

// An updater that ends before it runs is a failed update: the player is
// told ("no update" after its 1004) and the service keeps running.
TEST_F(UpdSvcDirectTest, UpdaterThatDoesNotStartIsReported) {
  HttpTestServer a;
  a.set("/UpgradeService/callService", {200, version_reply(1, 0, a.base()), false});
  serve_signed(a, signer, "/files/Setup", kFailingUpdater);
  start_service(a.base());
  query_until(1);
  ASSERT_EQ(result(0).has_new, 1);
  player->send(player_port, service_port, updmsg::kForceUpdate, updmsg::build_texts({"2.0.1", ""}, 300));
  ASSERT_TRUE(wait_until([&] { return player->count(updmsg::kQueryResult) == 2; }));
  EXPECT_EQ(result(1).has_new, 0);
  EXPECT_TRUE(service_running());
}

// The upgrade service reached over https names https addresses for the
// updater and the package: with the settings' CA file they are fetched and
// checked as over http, and the updater is handed the CA file.
TEST_F(UpdSvcDirectTest, ForcedUpdateOverHttps) {
  static constexpr char kCaStubUpdater[] =
      "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n"
      "printf '%s' \"$REPLAYER_UPDATE_CA\" > \"$0.ca\"\n"
      "printf x > /proc/self/fd/$REPLAYER_READY_FD\n";
  updsvc_test::TestCa ca;
  ca.write_pem((root / "cfg/ca.pem").string());
  std::ofstream(root / "cfg/player_update.cfg") << "<cfg updateKey=\"update_key.pem\" updateCaFile=\"ca.pem\"/>";
  updsvc_test::ServerContext context(ca.issue());
  HttpTestServer a(context.context);
  ASSERT_EQ(a.base().rfind("https://", 0), 0u);
  a.set("/UpgradeService/callService", {200, version_reply(1, 0, a.base()), false});
  serve_signed(a, signer, "/files/Setup", kCaStubUpdater);
  start_service(a.base(), false);
  query_until(1);
  ASSERT_EQ(result(0).has_new, 1);
  ASSERT_EQ(result(0).version, "2.0.1");
  const fs::path updater = root / "data/updator/2.0.1/updator/Setup.exe";
  EXPECT_EQ(read_file(updater), kCaStubUpdater);
  player->send(player_port, service_port, updmsg::kForceUpdate, updmsg::build_texts({"2.0.1", ""}, 300), 1);
  // UpdSvc ends once the updater said it runs, after the stub wrote both
  // files: the arguments alone may be there before the CA file's name.
  ASSERT_TRUE(wait_until([this] { return !service_running(); }));
  EXPECT_EQ(read_file(updater.string() + ".args"),
            "0\n" + a.base() + "files/pkg\n" + (root / "data/updator/2.0.1/pkg/pkg").string() + "\n");
  EXPECT_EQ(read_file(updater.string() + ".ca"), (root / "cfg/ca.pem").string());
}

// What the updater is handed comes from the service's settings alone: a
// CA file, key or version in the service's own environment does not reach
// it, and without a CA setting it gets none.
TEST_F(UpdSvcDirectTest, UpdaterEnvironmentIsTheServicesOwn) {
  static constexpr char kEnvStubUpdater[] =
      "#!/bin/sh\nprintf '%s|%s|%s' \"${REPLAYER_UPDATE_CA-unset}\" \"$REPLAYER_UPDATE_KEY\" "
      "\"$REPLAYER_UPDATE_VERSION\" > \"$0.env\"\n"
      "printf x > /proc/self/fd/$REPLAYER_READY_FD\n";
  HttpTestServer a;
  a.set("/UpgradeService/callService", {200, version_reply(1, 0, a.base()), false});
  serve_signed(a, signer, "/files/Setup", kEnvStubUpdater);
  start_service(a.base(), true,
                {"REPLAYER_UPDATE_CA=/inherited/ca.pem", "REPLAYER_UPDATE_KEY=/inherited/key.pem",
                 "REPLAYER_UPDATE_VERSION=9.9.9"});
  query_until(1);
  ASSERT_EQ(result(0).has_new, 1);
  const fs::path updater = root / "data/updator/2.0.1/updator/Setup.exe";
  player->send(player_port, service_port, updmsg::kForceUpdate, updmsg::build_texts({"2.0.1", ""}, 300), 1);
  ASSERT_TRUE(wait_until([this] { return !service_running(); }));
  const std::string handed = read_file(updater.string() + ".env");
  EXPECT_EQ(handed.substr(0, handed.find('|')), "unset") << handed;
  EXPECT_EQ(handed.find("/inherited/"), std::string::npos) << handed;
  EXPECT_NE(handed.find("|2.0.1"), std::string::npos) << handed;
}

// An https updater address whose server fails the certificate check is a
// failed download: "no update", nothing kept, nothing asked of it.
TEST_F(UpdSvcDirectTest, HttpsUpdaterWithExpiredCertificateRunsNothing) {
  updsvc_test::TestCa ca;
  ca.write_pem((root / "cfg/ca.pem").string());
  std::ofstream(root / "cfg/player_update.cfg") << "<cfg updateKey=\"update_key.pem\" updateCaFile=\"ca.pem\"/>";
  updsvc_test::CertSpec expired;
  expired.valid_from_s = -7 * 86400;
  expired.valid_to_s = -86400;
  updsvc_test::ServerContext context(ca.issue(expired));
  HttpTestServer files(context.context);
  serve_signed(files, signer, "/files/Setup", kStubUpdater);
  HttpTestServer a;
  a.set("/UpgradeService/callService", {200, version_reply(1, 0, files.base()), false});
  start_service(a.base(), false);
  query_until(1);
  EXPECT_EQ(result(0).has_new, 0);
  const fs::path folder = root / "data/updator/2.0.1/updator";
  EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder));
  EXPECT_TRUE(files.requests().empty());
  EXPECT_TRUE(service_running());
}

}  // namespace
