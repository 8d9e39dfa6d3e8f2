// Exports that cannot succeed, end to end under Xvfb and PulseAudio: the
// embedded cluster with a writer-made recording played by the real feed
// through the main window, each export asked through the export dialog.
// A full disk (a small tmpfs), a file size limit, a read-only folder and
// an existing target each end as a failed or declined export that says why and leaves an
// existing file whole; the window closed by the window system during an
// export leaves a file that ffprobe opens.
#include <gtest/gtest.h>

#include <iostream>
#include <optional>

#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <functional>
#include <string>

#include "base/testing/file_size_limit.h"
#include "base/testing/small_fs.h"
#include "player/core/main_window.h"
#include "player/core/tests/demo_cluster.h"
#include "player/core/tests/gui_probe.h"
#include "player/core/tests/media_probe.h"
#include "player/core/tests/test_app.h"
#include "player/core/window_request_gate.h"
#include "video_export_dlg.h"
#include "video_export_state_dlg.h"

namespace {

using player_test::app;
using player_test::probe_streams;
using player_test::run_until;

constexpr int kDurationS = 40;
constexpr int kWaitMs = 60000;

QByteArray read_file(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class ExportFailureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app();
    cluster_ = new player_test::DemoCluster(SOURCE_DIR, BUILD_DIR,
                                            {{"DEMO_PARTICIPANTS", "1"},
                                             {"DEMO_DOCUMENT", "0"},
                                             {"DEMO_DURATION_S", std::to_string(kDurationS)}});
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(cluster_->error(), "");
    ASSERT_TRUE(work_.isValid());
    window_request_gate().open();
    MainWindow::auto_play_pending = true;
    window_ = std::make_unique<MainWindow>();
    window_->show();
    window_->set_conference_url(QString::fromStdString(cluster_->url()));
    window_->start_data_coordinator();
    ASSERT_TRUE(run_until([&] { return !window_->start_pending(); }, kWaitMs));
    ASSERT_EQ(window_->dc_init_result(), 0);
    ASSERT_TRUE(run_until(
        [&] { return !MainWindow::auto_play_pending && !gui_probe::layout(*window_).empty(); }, kWaitMs));
  }
  void TearDown() override {
    if (window_ != nullptr && main_window_mailbox().window() == window_.get()) window_->close_clicked_slot();
    window_.reset();
  }
  // Fills the export dialog and presses its export button.
  void ask_export(int start_s, int end_s, const QString& path) {
    VideoExportDlg* dialog = window_->export_dialog();
    dialog->show();
    dialog->start_field()->setText(QStringLiteral("00:00:%1").arg(start_s, 2, 10, QLatin1Char('0')));
    dialog->end_field()->setText(QStringLiteral("00:00:%1").arg(end_s, 2, 10, QLatin1Char('0')));
    dialog->path_field()->setText(path);
    dialog->config_btn_clicked_slot();
  }
  // Waits for the running export to end; its final state (0 or 1).
  int export_result() {
    EXPECT_TRUE(run_until([&] { return !window_->is_exporting(); }, kWaitMs));
    return window_->export_state_dialog()->state();
  }

  static player_test::DemoCluster* cluster_;
  QTemporaryDir work_;
  std::unique_ptr<MainWindow> window_;
};

player_test::DemoCluster* ExportFailureTest::cluster_ = nullptr;

// Regression: a full disk was reported as "视频导出成功", with no file or
// with a file that nothing opens; later, only at the range's end, and a
// file size limit only at the range's end as a bare write failure. Each
// ends the export while the range plays ("导出已停止"; the range's end
// would have said "文件没有写完") with its reason, and leaves no file.
TEST_F(ExportFailureTest, AFailedWriteIsAFailedExportWithItsReason) {
  // Far less than the range's file, whatever the load: the export writes
  // 300 KiB in about 3 s on a quiet machine but took 7 s of its 8 under
  // load, so 300 KiB could hold a slow run's whole range, and that export
  // rightly succeeds.
  constexpr rlim_t kRoom = 64 << 10;
  enum class Limit { kSmallDisk, kFileSize };
  struct Case {
    const char* shows;
    Limit limit;
    const char* says;
  } cases[] = {
      {"a full disk", Limit::kSmallDisk, "磁盘空间不足，导出已停止"},
      {"a file size limit", Limit::kFileSize, "最大文件大小，导出已停止"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    base_test::SmallFs fs("64k", base_test::SmallFs::Access::kWritable);
    QString folder = work_.path();
    if (c.limit == Limit::kSmallDisk) {
      if (!fs.usable()) {
        std::cout << "skipped: cannot mount a small file system here\n";
        continue;
      }
      folder = QString::fromStdString(fs.path());
    }
    const QString target = folder + "/range.mp4";
    int result = -1;
    {
      std::optional<base_test::FileSizeLimit> limit;
      if (c.limit == Limit::kFileSize) {
        limit.emplace(kRoom);
        ASSERT_TRUE(limit->usable());
      }
      ask_export(2, kDurationS - 2, target);
      ASSERT_EQ(window_->export_state_dialog()->state(), 2);
      result = export_result();
    }
    EXPECT_EQ(result, 1);
    const QString said = gui_probe::export_state_text(*window_);
    EXPECT_TRUE(said.contains(QStringLiteral("视频导出失败"))) << said.toStdString();
    EXPECT_TRUE(said.contains(QString::fromUtf8(c.says))) << said.toStdString();
    EXPECT_FALSE(QFile::exists(target)) << "no broken file at the target";
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList())
        << "the partial file is removed";
  }
}

TEST_F(ExportFailureTest, AReadOnlyFolderIsAFailedExportWithItsReason) {
  base_test::SmallFs fs("64k", base_test::SmallFs::Access::kReadOnly);
  if (!fs.usable()) GTEST_SKIP() << "cannot mount a small file system here";
  ask_export(2, 5, QString::fromStdString(fs.file("range.mp4")));
  EXPECT_EQ(export_result(), 1);
  const QString said = gui_probe::export_state_text(*window_);
  EXPECT_TRUE(said.contains(QStringLiteral("目标磁盘是只读的"))) << said.toStdString();
}

// Regression: a second export to the default path replaced the first
// file without asking, truncating it at its start.
TEST_F(ExportFailureTest, AnExistingTargetIsReplacedOnlyWhenAskedTwiceAndKeptWhenCancelled) {
  const QString target = work_.path() + "/range.mp4";
  QFile old(target);
  ASSERT_TRUE(old.open(QIODevice::WriteOnly));
  old.write("earlier export");
  old.close();

  ask_export(2, 6, target);
  EXPECT_FALSE(window_->is_exporting()) << "the first click asks";
  EXPECT_TRUE(gui_probe::message_text(*window_).contains(QStringLiteral("文件已存在")));
  EXPECT_TRUE(gui_probe::message_text(*window_).contains(target));

  ask_export(2, 6, target);  // asked again: replace it
  ASSERT_TRUE(window_->is_exporting());
  ASSERT_TRUE(run_until([&] { return window_->is_export_recording(); }, kWaitMs));
  EXPECT_EQ(read_file(target), QByteArray("earlier export")) << "untouched while the export runs";
  // The user cancels it: the old file stays as it was.
  window_->export_cancel_config_slot();
  EXPECT_FALSE(window_->is_exporting());
  EXPECT_EQ(read_file(target), QByteArray("earlier export"));
  EXPECT_EQ(QDir(work_.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList({QStringLiteral("range.mp4")}));

  // Asked twice and left to finish: the new file replaces the old one whole.
  ask_export(2, 5, target);
  ask_export(2, 5, target);
  ASSERT_TRUE(window_->is_exporting());
  EXPECT_EQ(export_result(), 0);
  EXPECT_EQ(gui_probe::export_state_text(*window_), QStringLiteral("视频导出成功"));
  EXPECT_TRUE(probe_streams(target).contains(QStringLiteral("codec_type=video")));
}

// Regression: the window closed by the window system during an export
// left the MP4 without its index. The program stops playback once its
// event loop has ended (main.cpp); that finishes the file.
TEST_F(ExportFailureTest, TheWindowClosedDuringAnExportLeavesAFileThatOpens) {
  const QString target = work_.path() + "/closed.mp4";
  ask_export(2, 30, target);
  ASSERT_TRUE(window_->is_exporting());
  ASSERT_TRUE(run_until([&] { return window_->is_export_recording(); }, kWaitMs));
  // Some seconds of pictures in the file, then the window manager's close.
  ASSERT_TRUE(run_until([&] { return gui_probe::current_secs_shown(*window_) >= 5; }, kWaitMs));
  window_->close();
  ASSERT_FALSE(window_->isVisible());
  dc_stop_play();
  EXPECT_TRUE(probe_streams(target).contains(QStringLiteral("codec_type=video"))) << probe_streams(target).toStdString();
}

}  // namespace
