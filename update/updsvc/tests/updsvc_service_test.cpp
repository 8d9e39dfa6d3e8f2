// The update road on loopback with real parts: the player's update link
// (PlayerUpdate on the message model) starts the real UpdSvc through our
// parameter service, UpdSvc asks our upgrade servers, downloads a stub
// updater that records its argument vector, and the two ends exchange
// 1000..1004 byte for byte. Intervals are shortened, the player's resend
// step only where the service is not to answer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "update/updsvc/service_instance.h"
#include "base/gmhelper/gm_interval.h"
#include "corekit/tests/wait_until.h"
#include "evmodel/include/ev_model.h"
#include "evmodel/include/msg_preprocessor.h"
#include "evmodel/include/session.h"
#include "evmodel/tests/evmodel_test_config.h"
#include "platform/process.h"
#include "player/update/player_update.h"
#include "update/updsvc/tests/http_test_server.h"
#include "update/updsvc/tests/signing_support.h"
#include "update/updsvc/tests/tls_test_support.h"
#include "update/updsvc/tests/update_test_support.h"
#include "update/updsvc/upd_messages.h"

namespace fs = std::filesystem;
using updsvc_test::HttpTestServer;
using updsvc_test::kStubUpdater;
using updsvc_test::read_file;
using updsvc_test::version_reply;

namespace {

class UpdateRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern_text = (std::filesystem::temp_directory_path() / "updsvc_test_XXXXXX").string();
    char* pattern = pattern_text.data();
    root = mkdtemp(pattern);
    fs::create_directories(root / "prog");
    std::ofstream(root / "prog/evmodel.xml") << evmodel_test::config_text(2);
    fs::create_directories(root / "data");
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    setenv("REPLAYER_DATA_DIR", (root / "data").c_str(), 1);
    setenv("REPLAYER_RUNTIME_DIR", (root / "run").c_str(), 1);
    // UpdSvc takes its serial number from the settings beside its folder.
    fs::create_directories(root / "UserData/setting");
    std::ofstream(root / "UserData/setting/setting.xml") << "<setting><macimei>SN123</macimei></setting>";
    gm::testing::set_interval_scale(0.05);
    // UpdSvc answers a version query once the updater is downloaded and
    // synced to disk: on a busy disk its syncs took seconds, longer than
    // four shortened steps (600 ms), and the player gave up. Where it must
    // answer it has the shipped 12 s; its answer ends the wait. The tests of
    // a service that never answers shorten the step.
    gm::testing::replace_interval(player_update::kResendInterval.name(), player_update::kResendInterval.nominalMs());
  }
  // Four steps of 150 ms until "no answer".
  static void short_resends() { gm::testing::replace_interval(player_update::kResendInterval.name(), 150); }
  void TearDown() override {
    stop_ev_model();  // first: the model calls the link's preprocessor while it runs
    update.reset();
    updmsg::end_running_service(UPDSVC_PATH, 10000);
    gm::testing::reset_intervals();
    fs::remove_all(root);
  }

  // `extra`: more attributes for the root element.
  void write_config(const std::string& nps, const std::string& extra = "") {
    std::ofstream(root / "prog/player_update.cfg")
        << "<cfg version=\"1.0.2\" npsAddr=\"" << nps
        << "\" terminalType=\"pc\" projectName=\"Demo\" productName=\"Play\" devModel=\"M\" requestParam=\"R\" "
           "serialNumber=\"S\" updateKey=\"update_key.pem\"" << extra << "/>";
    signer.write_public_key((root / "prog/update_key.pem").string());
  }
  // The parameter service answers with the upgrade server's address.
  void serve_parameters(HttpTestServer& nps, const HttpTestServer& upgrade) {
    nps.set("/parameter/getServiceParameters",
            {200, "a:b:c:d:ht=127.0.0.1:" + std::to_string(upgrade.port()) + "/UpgradeService", false});
  }
  void make_update(const std::string& nps_base, const std::string& extra = "") {
    write_config(nps_base.substr(0, nps_base.size() - 1), extra);
    update = std::make_unique<PlayerUpdate>((root / "prog").string(), UPDSVC_PATH);
  }

  fs::path root;
  updsvc_test::TestSigner signer;
  std::unique_ptr<PlayerUpdate> update;
};

TEST_F(UpdateRoadTest, ForcedUpdateEndToEnd) {
  HttpTestServer nps, upgrade;
  serve_parameters(nps, upgrade);
  upgrade.set("/UpgradeService/callService", {200, version_reply(1, 0, upgrade.base()), true});
  updsvc_test::serve_signed(upgrade, signer, "/files/Setup", kStubUpdater);
  make_update(nps.base());
  ASSERT_TRUE(update->config_ok());

  ASSERT_EQ(update->check_player_update(), player_update::kForced);
  EXPECT_GE(update->player_port(), 41000);
  EXPECT_GT(update->service_port(), update->player_port());
  // The parameter request and the version query went out as expected.
  const auto nps_requests = nps.requests();
  ASSERT_EQ(nps_requests.size(), 1u);
  EXPECT_EQ(nps_requests[0],
            "POST /parameter/getServiceParameters\nparams={\"devModel\":\"M\",\"requestParam\":\"R\",\"serialNumber\":\"S\"}");
  const auto requests = upgrade.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_NE(requests[0].find("\"sn\":\"SN123\""), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("\"project\":\"Demo\""), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("\"version\":\"v1.0.2\""), std::string::npos) << requests[0];

  // Confirming starts the downloaded updater with its argument vector, and
  // UpdSvc ends.
  ASSERT_EQ(update->start_player_update(player_update::kForced), 0);
  const fs::path updater = root / "data/updator/2.0.1/updator/Setup.exe";
  ASSERT_TRUE(wait_until([&] { return fs::exists(updater.string() + ".args"); }));
  ASSERT_TRUE(wait_until([&] { return read_file(updater.string() + ".args").find("/pkg/pkg\n") != std::string::npos; }));
  EXPECT_EQ(read_file(updater.string() + ".args"),
            "0\n" + upgrade.base() + "files/pkg\n" + (root / "data/updator/2.0.1/pkg/pkg").string() + "\n");
  EXPECT_TRUE(wait_until([] { return !updmsg::service_running(); }));
}

// An https parameter service is asked over TLS, trusted through the
// settings' CA file; without it the server is not trusted and not asked.
// The upgrade service it names is then asked over https too.
TEST_F(UpdateRoadTest, ParameterServiceOverHttps) {
  updsvc_test::TestCa ca;
  ca.write_pem((root / "prog/ca.pem").string());
  updsvc_test::ServerContext context(ca.issue());
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "CA file named" : "no CA file");
    HttpTestServer nps(context.context), upgrade(context.context);
    serve_parameters(nps, upgrade);
    upgrade.set("/UpgradeService/callService", {200, version_reply(1, 0, upgrade.base()), true});
    updsvc_test::serve_signed(upgrade, signer, "/files/Setup", kStubUpdater);
    make_update(nps.base("localhost"), trusted ? " updateCaFile=\"ca.pem\"" : "");
    ASSERT_TRUE(update->config_ok());
    EXPECT_EQ(update->config().caFile, trusted ? (root / "prog/ca.pem").string() : "");
    EXPECT_EQ(update->check_player_update(), trusted ? player_update::kForced : player_update::kFailed);
    EXPECT_EQ(nps.requests().size(), trusted ? 1u : 0u);
    stop_ev_model();
    update.reset();
    updmsg::end_running_service(UPDSVC_PATH, 10000);
  }
}

// The player learns that a confirmed update could not be started and stays:
// start_player_update fails while UpdSvc keeps running.
TEST_F(UpdateRoadTest, UpdaterThatDoesNotStartKeepsThePlayer) {
  HttpTestServer nps, upgrade;
  serve_parameters(nps, upgrade);
  upgrade.set("/UpgradeService/callService", {200, version_reply(1, 0, upgrade.base()), true});
  updsvc_test::serve_signed(upgrade, signer, "/files/Setup", updsvc_test::kFailingUpdater);
  make_update(nps.base());
  ASSERT_EQ(update->check_player_update(), player_update::kForced);
  EXPECT_EQ(update->start_player_update(player_update::kForced), -1);
  EXPECT_TRUE(updmsg::service_running());
}

// An updater held before it reports its start: a cancel or a signal ends
// the confirmation's wait, UpdSvc gives the start up (the updater ends) and
// ends as no started update; released afterwards, nothing runs.
TEST_F(UpdateRoadTest, ConfirmationEndsOnCancelOrTheServiceEnd) {
  // Says where it is and waits for its release; then it reports and runs.
  const std::string held =
      "#!/bin/sh\necho $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0.pid\"\n"
      "while [ ! -e \"$0.release\" ]; do sleep 0.02; done\n"
      "printf x > /proc/self/fd/$REPLAYER_READY_FD\necho ran > \"$0.ran\"\n";
  enum class End { kCancel, kServiceEnds };
  struct Case {
    const char* what;
    End end;
    int outcome;
  } cases[] = {
      // UpdSvc's exit on SIGTERM once read as "the updater runs".
      {"the service ended by a signal", End::kServiceEnds, -1},
      // A cancel once ended the wait only: UpdSvc went on to start the
      // updater as soon as it reported.
      {"cancelled", End::kCancel, player_update::kUpdateCancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path updater = root / "data/updator/2.0.1/updator/Setup.exe";
    HttpTestServer nps, upgrade;
    serve_parameters(nps, upgrade);
    upgrade.set("/UpgradeService/callService", {200, version_reply(1, 0, upgrade.base()), true});
    updsvc_test::serve_signed(upgrade, signer, "/files/Setup", held);
    make_update(nps.base());
    ASSERT_EQ(update->check_player_update(), player_update::kForced);
    int outcome = 1;
    std::thread confirmation([&] { outcome = update->start_player_update(player_update::kForced); });
    // The updater is held in its start: the confirmation waits.
    EXPECT_TRUE(wait_until([&] { return fs::exists(updater.string() + ".pid"); }));
    const pid_t pid = pid_t(std::atol(read_file(updater.string() + ".pid").c_str()));
    if (c.end == End::kCancel) {
      update->cancel_update();
    } else {
      // As the system would: a signal, nobody else reaping it.
      const pid_t service = updmsg::running_service();
      EXPECT_GT(service, 0);
      if (service > 0) ::kill(service, SIGTERM);
    }
    confirmation.join();
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_FALSE(updmsg::service_running());
    // UpdSvc ended (and reaped) the updater before it ended itself.
    ASSERT_GT(pid, 0);
    const bool gone = ::kill(pid, 0) != 0;
    EXPECT_TRUE(gone) << "the updater runs on";
    // Released, an updater left running would report and run.
    std::ofstream(updater.string() + ".release") << "go";
    if (!gone) {
      wait_until([&] { return fs::exists(updater.string() + ".ran") || ::kill(pid, 0) != 0; });
      ::kill(pid, SIGKILL);
    }
    EXPECT_FALSE(fs::exists(updater.string() + ".ran"));
    TearDown();
    SetUp();
  }
}

TEST_F(UpdateRoadTest, NoUpdateAndFailedServer) {
  struct Case {
    const char* what;
    HttpTestServer::Reply reply;
    int expect;
  } cases[] = {
      {"no newer version", {200, R"({"result":{"rc":0,"rd":"none"}})", false}, player_update::kNoUpdate},
      {"upgrade server fails", {500, "", false}, player_update::kNoUpdate},
      {"reply not JSON", {200, "<html>", false}, player_update::kNoUpdate},
  };
  for (const Case& c : cases) {
    HttpTestServer nps, upgrade;
    serve_parameters(nps, upgrade);
    upgrade.set("/UpgradeService/callService", c.reply);
    make_update(nps.base());
    EXPECT_EQ(update->check_player_update(), c.expect) << c.what;
    stop_ev_model();  // first: the model calls the link's preprocessor while it runs
    update.reset();
    updmsg::end_running_service(UPDSVC_PATH, 10000);
  }
}

TEST_F(UpdateRoadTest, NoParameterServiceFailsAtOnce) {
  HttpTestServer nps;  // answers 404 to everything
  make_update(nps.base());
  EXPECT_EQ(update->check_player_update(), player_update::kFailed);
  EXPECT_FALSE(updmsg::service_running());
}

// An update service that starts (it reports so, as UpdSvc does once its
// ports are bound) and never answers: 1000 goes out four times on the
// resend timer and the wait ends with "no answer".
TEST_F(UpdateRoadTest, SilentServiceGivesNoAnswer) {
  HttpTestServer nps, upgrade;
  serve_parameters(nps, upgrade);
  const fs::path silent = root / "prog/SilentSvc";
  std::ofstream(silent) << "#!/bin/sh\nprintf x >&3\nexec 3>&-\nexec sleep 2\n";
  fs::permissions(silent, fs::perms::owner_all);
  write_config(nps.base().substr(0, nps.base().size() - 1));
  short_resends();
  update = std::make_unique<PlayerUpdate>((root / "prog").string(), silent.string());
  EXPECT_EQ(update->check_player_update(), player_update::kNoAnswer);
  // The result stays: a second check does not wait again.
  EXPECT_EQ(update->check_player_update(), player_update::kNoAnswer);
}

// A service that ends before it reports (its port was taken between the
// player's look and its bind) is started again on the next port.
TEST_F(UpdateRoadTest, AServiceThatEndsBeforeItsStartIsStartedOnTheNextPort) {
  HttpTestServer nps, upgrade;
  serve_parameters(nps, upgrade);
  const fs::path flaky = root / "prog/FlakySvc";
  std::ofstream(flaky) << "#!/bin/sh\nif [ ! -e \"$0.tried\" ]; then : > \"$0.tried\"; exit 1; fi\n"
                          "printf '%s\\n' \"$1\" > \"$0.port\"\nprintf x >&3\nexec 3>&-\nexec sleep 2\n";
  fs::permissions(flaky, fs::perms::owner_all);
  write_config(nps.base().substr(0, nps.base().size() - 1));
  short_resends();
  update = std::make_unique<PlayerUpdate>((root / "prog").string(), flaky.string());
  EXPECT_EQ(update->check_player_update(), player_update::kNoAnswer);
  ASSERT_GT(update->player_port(), 0);
  EXPECT_GT(update->service_port(), update->player_port() + 1) << "the first port was given up";
  std::ifstream port_file(flaky.string() + ".port");
  int port = 0;
  port_file >> port;
  EXPECT_EQ(port, update->service_port()) << "the started service got the port the player talks to";
}

// A peer as the model describes it to the link's preprocessor.
class FakeSender : public Sender {
 public:
  FakeSender(AM_PROTOCOL protocol, uint32_t ipv4, uint16_t port) : protocol_(protocol) {
    remote_.ipv4 = ipv4;
    remote_.port = port;
  }
  AM_PROTOCOL protocol() const override { return protocol_; }
  bool valid() const override { return true; }
  GMAddrEx local_addr() const override { return GMAddrEx(); }
  GMAddrEx remote_addr() const override { return remote_; }

 private:
  AM_PROTOCOL protocol_;
  GMAddrEx remote_;
};

// The player's link decides by what a message is, whatever session it
// names: the session's local requests never come from the network, and the
// answers only as UDP from the update service's address and port.
class PlayerUpdateLink : public UpdateRoadTest {};

TEST_F(PlayerUpdateLink, MessagesFromElsewhereAreDropped) {
  HttpTestServer nps, upgrade;
  serve_parameters(nps, upgrade);
  upgrade.set("/UpgradeService/callService", {200, R"({"result":{"rc":0,"rd":"none"}})", true});
  make_update(nps.base());
  ASSERT_TRUE(update->start());
  const uint16_t service = update->service_port();
  const uint16_t other = uint16_t(service + 1);
  constexpr uint32_t kLoopback = 0x7F000001;
  struct Case {
    const char* what;
    uint64_t dst_sid;
    uint32_t msg_id;
    AM_PROTOCOL protocol;
    uint32_t ipv4;
    uint16_t port;
    int verdict;
  } cases[] = {
      {"an answer from the service", 0, updmsg::kQueryResult, AM_PROTOCOL_UDP, kLoopback, service,
       IOMsgPreprocessor::kDeliver},
      {"a notice from the service", 0, updmsg::kOptimizeNotice, AM_PROTOCOL_UDP, kLoopback, service,
       IOMsgPreprocessor::kDeliver},
      {"an answer from another port", 0, updmsg::kQueryResult, AM_PROTOCOL_UDP, kLoopback, other,
       IOMsgPreprocessor::kDrop},
      {"an answer from another address", 0, updmsg::kQueryResult, AM_PROTOCOL_UDP, 0x7F000002, service,
       IOMsgPreprocessor::kDrop},
      {"an answer over TCP from the service's port", 0, updmsg::kQueryResult, AM_PROTOCOL_TCP, kLoopback, service,
       IOMsgPreprocessor::kDrop},
      {"a forced-update request from the network", 0, 2001, AM_PROTOCOL_UDP, kLoopback, service,
       IOMsgPreprocessor::kDrop},
      {"a version-query request to a session id", 7, 2000, AM_PROTOCOL_UDP, kLoopback, service,
       IOMsgPreprocessor::kDrop},
      {"another message for another session", 5, 42, AM_PROTOCOL_UDP, kLoopback, other, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GMEmbedSmartPtr<Session> session;
    GMEmbedSmartPtr<Sender> sender(new FakeSender(c.protocol, c.ipv4, c.port));
    EXPECT_EQ(update->preprocess(c.dst_sid, 9, c.msg_id, nullptr, 0, sender, session), c.verdict);
    EXPECT_EQ(bool(session), c.verdict == IOMsgPreprocessor::kDeliver);
  }
}

// The upgrade service is asked with the scheme of the settings, by default
// the parameter service's.
TEST(PlayerUpdateConfig, UpgradeServiceScheme) {
  const fs::path dir = fs::path(mkdtemp((fs::temp_directory_path() / "player_cfg_XXXXXX").string().data()));
  struct Case {
    const char* what;
    const char* nps;
    const char* setting;  // updateScheme="..."; null: none
    const char* address;  // null: the settings are refused
  } cases[] = {
      {"http by default", "http://10.0.0.1:8090", nullptr, "http://10.1.2.3:8080/"},
      {"https after an https parameter service", "HTTPS://nps.example:443", nullptr, "https://10.1.2.3:8080/"},
      {"https asked for", "http://10.0.0.1:8090", "https", "https://10.1.2.3:8080/"},
      {"http asked for", "https://nps.example", "http", "http://10.1.2.3:8080/"},
      {"anything else", "http://10.0.0.1:8090", "ftp", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(dir / "player_update.cfg")
        << "<cfg version=\"1.0\" npsAddr=\"" << c.nps
        << "\" terminalType=\"pc\" projectName=\"D\" productName=\"P\" devModel=\"M\" requestParam=\"R\" "
           "serialNumber=\"S\""
        << (c.setting ? std::string(" updateScheme=\"") + c.setting + "\"" : std::string()) << "/>";
    player_update::UpdateConfig config;
    ASSERT_EQ(player_update::parse_player_update_cfg((dir / "player_update.cfg").string(), config),
              c.address != nullptr);
    if (c.address == nullptr) continue;
    EXPECT_EQ(player_update::derive_update_service_address("a:b:c:d:ht=10.1.2.3:8080/UpgradeService",
                                                           config.updateScheme),
              c.address);
  }
  fs::remove_all(dir);
}

// While a confirmed update waits, UpdSvc may still send the 1001 of a
// periodic check it ran before; only its "nothing could be started"
// answer may end the wait as a refusal.
TEST(PlayerUpdateAnswers, OnlyANoUpdateWithoutVersionRefusesAnUpdate) {
  updmsg::QueryResultMsg forced;
  forced.has_new = 1;
  forced.version = "2.0.1";
  forced.package_url = "http://127.0.0.1:8080/files/Setup";
  updmsg::QueryResultMsg optional_downloaded = forced;  // its updater fetched: "no update" with the version
  optional_downloaded.has_new = 0;
  optional_downloaded.update_type = 1;
  const std::vector<uint8_t> refusal = updmsg::build_query_result(updmsg::QueryResultMsg());
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    bool refusal;
  } cases[] = {
      {"nothing could be started", refusal, true},
      {"a periodic check's forced update", updmsg::build_query_result(forced), false},
      {"a periodic check's optional update", updmsg::build_query_result(optional_downloaded), false},
      {"a cut answer", std::vector<uint8_t>(refusal.begin(), refusal.begin() + 3), false},
      {"an empty answer", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(player_update::is_update_refusal(c.body.data(), c.body.size()), c.refusal) << c.what;
  }
}

TEST_F(UpdateRoadTest, UnknownUpdateTypeSendsNothing) {
  HttpTestServer nps;
  make_update(nps.base());
  EXPECT_EQ(update->start_player_update(5), -1);
}

}  // namespace
