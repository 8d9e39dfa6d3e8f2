// A confirmed forced update with the real programs, on loopback and the
// test display: the player's update link starts UpdSvc; UpdSvc downloads
// the real LaunchPatch (signed) from our upgrade server into its download
// folder and starts it there, away from the installed libraries; only once
// LaunchPatch says it runs does UpdSvc end and the player's request
// succeed. LaunchPatch downloads the signed test package, installs it
// silently and restarts a stand-in player (found through its desktop
// entry) with the parameters of its last start, a password with a blank
// among them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "update/updsvc/service_instance.h"
#include "base/gmhelper/gm_interval.h"
#include "corekit/tests/wait_until.h"
#include "evmodel/include/ev_model.h"
#include "evmodel/tests/evmodel_test_config.h"
#include "platform/process.h"
#include "player/update/player_update.h"
#include "update/updsvc/tests/http_test_server.h"
#include "update/updsvc/tests/signing_support.h"
#include "update/updsvc/tests/update_test_support.h"

namespace fs = std::filesystem;
using updsvc_test::HttpTestServer;
using updsvc_test::read_file;
using updsvc_test::serve_signed;
using updsvc_test::version_reply;

namespace {

void write_program(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

class BootstrapRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "bootstrap_road_XXXXXX").string();
    root = mkdtemp(pattern.data());
    for (const char* dir : {"prog", "data", "run", "UserData/setting"}) fs::create_directories(root / dir);
    fs::permissions(root / "run", fs::perms::owner_all);
    updater = root / "data/updator/2.0.1/updator/Setup.exe";
    std::ofstream(root / "prog/evmodel.xml") << evmodel_test::config_text(2);
    std::ofstream(root / "UserData/setting/setting.xml") << "<setting><macimei>SN1</macimei></setting>";
    signer.write_public_key((root / "prog/update_key.pem").string());
    // The installed player: a stand-in that records its arguments and the
    // signals it was started with blocked.
    player = root / "installed/bin/replayer";
    write_program(player,
                  "#!/bin/sh\n" UPDSVC_TEST_WRITE_SIGBLK("\"$0.sigblk\"")
                  "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args.tmp\"\nmv \"$0.args.tmp\" \"$0.args\"\n");
    const fs::path entry = root / "share/applications/Tessaplay/replayer.desktop";
    fs::create_directories(entry.parent_path());
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=" << player.string() << " %U\n";
    fs::permissions(entry, fs::perms::owner_read | fs::perms::owner_write);
    // The parameters of the player's last start, as it writes them.
    const fs::path params = root / "data/params_temp.txt";
    std::ofstream(params) << "V2.0/h/m p%20w uu 127.0.0.1:9\n";
    fs::permissions(params, fs::perms::owner_read | fs::perms::owner_write);

    setenv("REPLAYER_DATA_DIR", (root / "data").c_str(), 1);
    setenv("REPLAYER_RUNTIME_DIR", (root / "run").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "share").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root / "none").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // UpdSvc and LaunchPatch run as their test copies whose fixed waits
    // (the bootstrap's pauses) last 1/4; the player's resends here keep
    // their cadence.
  }
  void TearDown() override {
    stop_ev_model();  // first: the model calls the link's preprocessor while it runs
    update.reset();
    updmsg::end_running_service(UPDSVC_PATH, 10000);
    for (pid_t pid : plat::own_processes_running(updater.string())) plat::end_own_process(pid, updater.string());
    gm::testing::reset_intervals();
    fs::remove_all(root);
  }

  fs::path root, player;
  fs::path updater;  // where UpdSvc puts the downloaded LaunchPatch
  updsvc_test::TestSigner signer;
  std::unique_ptr<PlayerUpdate> update;
};

TEST_F(BootstrapRoadTest, ForcedUpdateInstallsAndRestartsThePlayer) {
  HttpTestServer nps, upgrade;
  nps.set("/parameter/getServiceParameters",
          {200, "a:b:c:d:ht=127.0.0.1:" + std::to_string(upgrade.port()) + "/UpgradeService", false});
  upgrade.set("/UpgradeService/callService", {200, version_reply(1, 0, upgrade.base()), false});
  std::ifstream launchpatch(LAUNCHPATCH_PATH, std::ios::binary);
  std::stringstream bytes;
  bytes << launchpatch.rdbuf();
  serve_signed(upgrade, signer, "/files/Setup", bytes.str());
  serve_signed(upgrade, signer, "/files/pkg", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.ran\"\n", true,
               update_signature::Role::kPackage);
  const std::string nps_base = nps.base().substr(0, nps.base().size() - 1);
  std::ofstream(root / "prog/player_update.cfg")
      << "<cfg version=\"1.0.2\" npsAddr=\"" << nps_base
      << "\" terminalType=\"pc\" projectName=\"Demo\" productName=\"Play\" devModel=\"M\" requestParam=\"R\" "
         "serialNumber=\"S\" updateKey=\"update_key.pem\"/>";
  update = std::make_unique<PlayerUpdate>((root / "prog").string(), UPDSVC_PATH);

  ASSERT_EQ(update->check_player_update(), player_update::kForced);
  // Returns once LaunchPatch runs from the download folder and UpdSvc ended.
  ASSERT_EQ(update->start_player_update(player_update::kForced), 0);
  EXPECT_FALSE(updmsg::service_running());

  const fs::path version = root / "data/updator/2.0.1";
  ASSERT_TRUE(wait_until([&] { return fs::exists(player.string() + ".args"); }));
  EXPECT_EQ(read_file(version / "pkg/pkg.ran"), "/S\n");  // installed silently
  EXPECT_FALSE(fs::exists(version / "pkg/pkg"));           // and the installer went
  EXPECT_EQ(read_file(player.string() + ".args"), "V2.0/h/m\np w\nuu\n127.0.0.1:9\n");
  EXPECT_EQ(read_file(player.string() + ".sigblk"), "SigBlk:\t0000000000000000\n");
  EXPECT_TRUE(wait_until([&] { return plat::own_processes_running(updater.string()).empty(); }));
}

}  // namespace
