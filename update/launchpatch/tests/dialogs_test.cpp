// The install and result dialogs driving the real work: a package from a
// loopback server, stub installers that exit as told, dummy old processes
// and a stub player that records how it was restarted. Intervals are
// scaled down; the program's end is a hook the test watches.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QProgressBar>
#include <QScreen>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/gmhelper/gm_interval.h"
#include "update/launchpatch/launch_dialogs.h"
#include "update/launchpatch/tests/launch_test_support.h"
#include "update/updsvc/tests/http_test_server.h"
#include "update/updsvc/tests/signing_support.h"
#include "update/updsvc/tests/update_test_support.h"

namespace fs = std::filesystem;
using updsvc_test::HttpTestServer;
using updsvc_test::read_file;

namespace {

// A cap that only stops a broken test.
constexpr int kCapMs = 60000;

void save_picture(const QPixmap& picture, const std::string& name) {
  QDir().mkpath(QStringLiteral(LAUNCHPATCH_PICTURE_DIR));
  const QString path = QStringLiteral(LAUNCHPATCH_PICTURE_DIR "/") + QString::fromStdString(name) + ".png";
  EXPECT_TRUE(picture.save(path)) << path.toStdString();
}

// A stub installer: copies itself (so the test can compare what arrived),
// records its arguments, waits for `release` when given, exits with `code`.
// Padded with comment lines to `size` bytes.
std::string stub_installer(int code, size_t size, const std::string& release = "") {
  std::string text = "#!/bin/sh\ncp \"$0\" \"$0.copy\"\nprintf '%s\\n' \"$@\" > \"$0.args\"\n";
  if (!release.empty()) text += "while [ ! -e '" + release + "' ]; do sleep 0.05; done\n";
  text += "exit " + std::to_string(code) + "\n";
  while (text.size() < size) text += "# " + std::string(std::min<size_t>(76, size - text.size()), 'p') + "\n";
  return text;
}

class DialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "bin");
    // The stub player records its arguments and the time it was started.
    player_ = dir_ / "bin" / "replayer";
    { std::ofstream(player_) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args.tmp\"\n"
                             << "mv \"$0.args.tmp\" \"$0.args\"\n"; }
    fs::permissions(player_, fs::perms::owner_all);
    context_.programs.player = player_.string();
    context_.programs.updsvc = (dir_ / "bin" / "UpdSvc").string();
    context_.data_dir = (dir_ / "data").string();
    context_.key_path = (dir_ / "key.pem").string();
    signer_.write_public_key(context_.key_path);
    context_.update_version = "2.0.1";
    signer_.identity.role = update_signature::Role::kPackage;
    signer_.identity.name = "pkg";
    context_.exit_process = [this](int code) {
      std::lock_guard<std::mutex> guard(lock_);
      exit_codes_.push_back(code);
    };
  }

  void write_params(const std::string& line) {
    const fs::path file = dir_ / "data" / "params_temp.txt";
    { std::ofstream(file) << line << "\n"; }
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  }
  std::vector<int> exit_codes() {
    std::lock_guard<std::mutex> guard(lock_);
    return exit_codes_;
  }
  bool wait_exit() {
    return QTest::qWaitFor([&] { return !exit_codes().empty(); }, kCapMs);
  }
  // The restarted player runs on its own: its arguments file comes when it
  // has run, which may be after this process has asked to exit.
  bool wait_restarted() {
    return QTest::qWaitFor([&] { return fs::exists(player_.string() + ".args"); }, kCapMs);
  }
  pid_t start_dummy(const fs::path& path) { return children_.start_dummy(path); }

  gm::testing::ScopedIntervalScale fast_{0.01};
  launch_test::ScratchDir scratch_{"dialogs"};
  const fs::path& dir_ = scratch_.path();
  fs::path player_;
  LaunchContext context_;
  updsvc_test::TestSigner signer_;
  HttpTestServer server_;
  std::mutex lock_;
  std::vector<int> exit_codes_;  // guarded by lock_
  launch_test::Children children_;
};

}  // namespace

TEST_F(DialogsTest, ResultTextsForEveryKindOfCode) {
  const std::pair<int, const char*> cases[] = {
      {launch_result::kInstalled, "升级完成，即将重启程序，请稍候！"},
      {launch_result::kDownloadFailed, "网络故障导致升级终止，即将重新启动!"},
      {launch_result::kNoDiskSpace, "下载安装包失败，本地磁盘空间不足！"},
      {launch_result::kInstallerNotStarted, "升级结束，但没有成功(6001)，请稍候联系客服！"},
      {launch_result::kWaitFailed, "升级结束，但没有成功(6003)，请稍候联系客服！"},
      {launch_result::kInstallerExit + 2, "升级结束，但没有成功(8002)，请稍候联系客服！"},
  };
  for (const auto& [code, text] : cases) {
    context_.exit_process = nullptr;
    CRestartDisplay dialog(code, context_);
    EXPECT_EQ(dialog.status_text().toStdString(), text);
  }
}

// Mode 0: the package arrives with its length and signature, the bar
// follows it in kilobytes, the installer runs with "/S", its exit code 2 is
// shown as 8002, and the player is restarted with the parameters of its
// last start (a password with a blank and a "%" among them).
TEST_F(DialogsTest, DownloadInstallShowsTheInstallersCodeAndRestarts) {
  const std::string package = stub_installer(2, 200 * 1024 + 300);
  HttpTestServer::Reply reply;
  reply.body = package;
  server_.set("/files/pkg", reply);
  server_.set("/files/pkg.sig", {200, signer_.sign(package), false});
  const std::string params = "V2.0/127.0.0.1:2181/m/123/a/b p%20w%25 uu 127.0.0.1:9000";
  write_params(params);
  const fs::path installer = dir_ / "updator" / "2.0.1" / "pkg" / "pkg.exe";

  CMyInstall dialog({launch_mode::kDownloadAndInstall, server_.base() + "files/pkg", installer.string()}, context_);
  std::vector<int> maxima;  // the bar's maximum at each move
  std::vector<int> positions;
  QObject::connect(dialog.progress(), &QProgressBar::valueChanged, [&](int value) {
    positions.push_back(value);
    maxima.push_back(dialog.progress()->maximum());
  });
  dialog.show();
  dialog.Start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.result_dialog() != nullptr; }, kCapMs));
  save_picture(dialog.grab(), "launchpatch_install_done");
  save_picture(dialog.result_dialog()->grab(), "launchpatch_result_8002");
  EXPECT_EQ(dialog.result_dialog()->code(), launch_result::kInstallerExit + 2);
  EXPECT_EQ(dialog.result_dialog()->status_text().toStdString(), "升级结束，但没有成功(8002)，请稍候联系客服！");
  EXPECT_EQ(dialog.status_text().toStdString(), "正在安装升级文件...");
  EXPECT_EQ(dialog.note_text().toStdString(), "升级过程中,请不要进行其它操作,请勿断电或关机！");

  // What arrived is what was served; the installer ran silently and went.
  EXPECT_TRUE(read_file(installer.string() + ".copy") == package);
  EXPECT_EQ(read_file(installer.string() + ".args"), "/S\n");
  EXPECT_FALSE(fs::exists(installer));

  // The bar: the download's range in kilobytes ((total + 512) / 1024) with
  // the received kilobytes, then the install's 0..1000 up to its end.
  const auto install_start = std::find(positions.begin(), positions.end(), 1);
  ASSERT_NE(install_start, positions.end());
  const size_t install_at = size_t(install_start - positions.begin());
  ASSERT_GT(install_at, 0u);
  EXPECT_EQ(maxima.front(), int((package.size() + 512) / 1024));
  EXPECT_EQ(maxima[install_at - 1], int((package.size() + 512) / 1024));
  EXPECT_EQ(maxima[install_at], 1000);
  const std::vector<int> download(positions.begin(), install_start);
  ASSERT_FALSE(download.empty());
  EXPECT_TRUE(std::is_sorted(download.begin(), download.end()));
  EXPECT_EQ(download.back(), int(package.size() / 1024));
  EXPECT_EQ(positions.back(), 1000);
  EXPECT_NE(std::find(install_start, positions.end(), 898), positions.end());  // 1 + 299 × 3

  ASSERT_TRUE(wait_exit());
  EXPECT_EQ(exit_codes(), std::vector<int>{0});
  ASSERT_TRUE(wait_restarted());
  EXPECT_EQ(read_file(player_.string() + ".args"), "V2.0/127.0.0.1:2181/m/123/a/b\np w%\nuu\n127.0.0.1:9000\n");
  EXPECT_FALSE(fs::exists(dir_ / "data" / "params_temp.txt"));
}

// A download that fails never installs, also when an older installer lies
// at the path; the player is still restarted.
TEST_F(DialogsTest, FailedDownloadInstallsNothing) {
  const fs::path installer = dir_ / "pkg" / "pkg.exe";
  fs::create_directories(installer.parent_path());
  { std::ofstream(installer) << stub_installer(0, 10); }
  fs::permissions(installer, fs::perms::owner_all);
  struct Case {
    const char* what;
    std::string url;
    std::string path;
  };
  const Case cases[] = {
      {"not found", server_.base() + "files/none", installer.string()},
      {"no folder in the path", server_.base() + "files/none", "pkg.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> guard(lock_);
      exit_codes_.clear();
    }
    fs::remove(player_.string() + ".args");
    CMyInstall dialog({launch_mode::kDownloadAndInstall, c.url, c.path}, context_);
    dialog.show();
    dialog.Start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.result_dialog() != nullptr; }, kCapMs));
    EXPECT_EQ(dialog.result_dialog()->code(), launch_result::kDownloadFailed);
    ASSERT_TRUE(wait_exit());
    EXPECT_TRUE(wait_restarted());  // restarted all the same
    EXPECT_EQ(read_file(player_.string() + ".args"), "");  // no parameter file: no arguments
  }
  EXPECT_FALSE(fs::exists(installer.string() + ".args"));  // never run
  EXPECT_TRUE(fs::exists(installer));
}

// Mode 1 from the backdrop: the old processes go, the installer runs (the
// dialog is photographed while it does), its success is shown, the player
// restarted.
TEST_F(DialogsTest, InstallOnlyFromTheBackdrop) {
  const pid_t old_player = start_dummy(dir_ / "bin" / "replayer.dummy");
  context_.programs.player = (dir_ / "bin" / "replayer.dummy").string();
  write_params("0");  // the restarted dummy sleeps 0 s
  const pid_t old_updsvc = start_dummy(dir_ / "bin" / "UpdSvc");
  const pid_t stranger = start_dummy(dir_ / "bin" / "UpdSvc2");
  const fs::path release = dir_ / "release";
  const fs::path installer = dir_ / "pkg" / "pkg.exe";
  fs::create_directories(installer.parent_path());
  { std::ofstream(installer) << stub_installer(0, 10, release.string()); }
  fs::permissions(installer, fs::perms::owner_all);
  signer_.sign_file(installer.string());

  CLaunchPatchDlg backdrop({launch_mode::kInstallOnly, "default", installer.string()}, context_);
  backdrop.show();
  backdrop.Start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return backdrop.install_dialog() != nullptr; }, kCapMs));
  CMyInstall& dialog = *backdrop.install_dialog();
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.progress()->value() > 300; }, kCapMs));
  // Ended and, as children of this process, reaped; the other program runs.
  EXPECT_NE(::kill(old_player, 0), 0);
  EXPECT_NE(::kill(old_updsvc, 0), 0);
  EXPECT_EQ(::waitpid(stranger, nullptr, WNOHANG), 0);
  QTest::qWait(50);  // let the window system draw what Qt painted
  if (QScreen* screen = QGuiApplication::primaryScreen()) save_picture(screen->grabWindow(0), "launchpatch_screen");
  save_picture(dialog.grab(), "launchpatch_installing");

  { std::ofstream(release) << "go"; }
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.result_dialog() != nullptr; }, kCapMs));
  EXPECT_EQ(dialog.result_dialog()->code(), launch_result::kInstalled);
  EXPECT_EQ(dialog.result_dialog()->status_text().toStdString(), "升级完成，即将重启程序，请稍候！");
  EXPECT_FALSE(fs::exists(installer));
  ASSERT_TRUE(wait_exit());
  EXPECT_EQ(exit_codes(), std::vector<int>{0});
}

// Mode 1 with a package whose signature does not verify: nothing runs, the
// file is not ours to delete, and the player is restarted all the same.
TEST_F(DialogsTest, InstallOnlyRefusesAPackageThatDoesNotVerify) {
  const fs::path installer = dir_ / "pkg" / "pkg.exe";
  fs::create_directories(installer.parent_path());
  { std::ofstream(installer) << stub_installer(0, 10); }
  fs::permissions(installer, fs::perms::owner_all);
  { std::ofstream(installer.string() + ".sig") << signer_.sign("something else"); }
  CMyInstall dialog({launch_mode::kInstallOnly, "default", installer.string()}, context_);
  dialog.show();
  dialog.Start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.result_dialog() != nullptr; }, kCapMs));
  EXPECT_EQ(dialog.result_dialog()->code(), launch_result::kInstallerNotStarted);
  ASSERT_TRUE(wait_exit());
  EXPECT_TRUE(wait_restarted());
  EXPECT_FALSE(fs::exists(installer.string() + ".args"));
  EXPECT_TRUE(fs::exists(installer));
}

// Mode 2 only waits and ends the program: nothing downloaded or run.
TEST_F(DialogsTest, QuitModeOnlyWaits) {
  const fs::path installer = dir_ / "pkg.exe";
  { std::ofstream(installer) << stub_installer(0, 10); }
  fs::permissions(installer, fs::perms::owner_all);
  CMyInstall dialog({launch_mode::kQuitLater, server_.base() + "files/pkg", installer.string()}, context_);
  dialog.show();
  dialog.Start();
  ASSERT_TRUE(wait_exit());
  EXPECT_EQ(exit_codes(), std::vector<int>{0});
  EXPECT_EQ(dialog.result_dialog(), nullptr);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(installer.string() + ".args"));
  EXPECT_FALSE(fs::exists(player_.string() + ".args"));
}
