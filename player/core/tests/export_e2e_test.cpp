// End to end under Xvfb and PulseAudio: a writer-made recording of two
// participants played by the real feed from a local directory through the
// main window, and the range 00:00:10-00:00:40 exported through the export
// dialog. ffprobe reads the MP4 back (30 s, video and audio); a frame from
// its middle is kept in test-output for a person to look at (whether the
// participants' tiles show in it depends on the receive streams taking the
// feed's frames, which this test does not judge).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <functional>

#include "control/round_progress_bar.h"
#include "platform/module.h"
#include "player/core/main_window.h"
#include "player/core/tests/gui_probe.h"
#include "player/core/tests/test_app.h"
#include "player/core/window_request_gate.h"
#include "tools/recwriter/recording_writer.h"
#include "vedio_export_dlg.h"
#include "vedio_export_state_dlg.h"

namespace {

using player_test::app;

bool run_until(const std::function<bool()>& ready, int cap_ms) {
  QElapsedTimer cap;
  cap.start();
  while (!ready() && cap.elapsed() < cap_ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return ready();
}

QString run(const QString& program, const QStringList& args) {
  QProcess process;
  process.start(program, args);
  process.waitForFinished(120000);
  return QString::fromUtf8(process.readAllStandardOutput());
}

TEST(ExportEndToEnd, TheRangeBecomesAThirtySecondMp4WithPicturesAndSound) {
  app();
  QTemporaryDir work;
  ASSERT_TRUE(work.isValid());
  recwriter::MediaSources media;
  std::string error;
  ASSERT_TRUE(recwriter::load_media(recwriter::media_paths_in(RECWRITER_MEDIA_DIR), media, error)) << error;
  recwriter::RecordingPlan plan;
  plan.seed = 7;
  plan.participants = 2;
  plan.duration_ms = 50000;
  plan.document = false;
  plan.whiteboard = false;
  plan.user_base = 12345000;  // the player shows users of eight digits
  const std::string root = QFile::encodeName(work.path() + "/rec").toStdString();
  recwriter::WrittenRecording written;
  ASSERT_TRUE(recwriter::write_recording(root, plan, media, written, error)) << error;
  const QString config = work.path() + "/rec_feed_2.cfg";
  {
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"(<root version="V2.1"><debug enable_audio="true"/><preread read_unit="128" concurrent_readtask_num="5"/>)"
               R"(<cache enable_recycle="true" max_size="64" max_percent="50" min_cache_time="10" low_water="80")"
               R"( high_water="90" left_percent="0.5"/></root>)");
  }

  // The feed beside this program is the one the coordinator loads; tell it
  // where the recording is before it starts.
  plat::Error load_error;
  plat::Module feed = plat::Module::load(QCoreApplication::applicationDirPath().toStdString() + "/rec_feed_2.0.so",
                                         load_error);
  ASSERT_TRUE(feed.loaded()) << load_error.message;
  using PlayLocal = void (*)(const char*, const char*);
  auto play_local = feed.function<PlayLocal>("export_feed_play_local");
  ASSERT_NE(play_local, nullptr);
  play_local(QFile::encodeName(config).constData(), root.c_str());

  window_request_gate().open();
  MainWindow::auto_play_pending = true;
  MainWindow window;
  window.show();
  window.set_conference_url("V2.0/127.0.0.1:1/123456");
  window.start_data_coordinator();
  ASSERT_EQ(window.dc_init_result(), 0);
  // Playing (the automatic first click) with the recorded layout shown.
  ASSERT_TRUE(run_until([&] { return !MainWindow::auto_play_pending && !gui_probe::layout(window).empty(); }, 60000));

  VedioExportDlg* dialog = window.export_dialog();
  const QString out = work.path() + "/range.mp4";
  dialog->show();
  dialog->start_field()->setText(QStringLiteral("00:00:10"));
  dialog->end_field()->setText(QStringLiteral("00:00:40"));
  dialog->path_field()->setText(out);
  dialog->config_btn_clicked_slot();
  VedioExportStateDlg* state = window.export_state_dialog();
  ASSERT_EQ(state->state(), 2);
  ASSERT_TRUE(window.is_exporting());
  // Progress shows while the range plays.
  EXPECT_TRUE(run_until([&] { return state->progress_bar()->value() > 0; }, 60000));
  ASSERT_TRUE(run_until([&] { return !window.is_exporting(); }, 120000));
  EXPECT_EQ(state->state(), 0);
  window.close_clicked_slot();

  const QString probe = run(QStringLiteral("ffprobe"),
                            {"-v", "error", "-show_entries", "format=duration:stream=codec_type", "-of",
                             "default=noprint_wrappers=1", out});
  EXPECT_TRUE(probe.contains("codec_type=video")) << probe.toStdString();
  EXPECT_TRUE(probe.contains("codec_type=audio")) << probe.toStdString();
  const qsizetype at = probe.indexOf("duration=");
  ASSERT_GE(at, 0) << probe.toStdString();
  const double duration = probe.mid(at + 9).section('\n', 0, 0).toDouble();
  EXPECT_NEAR(duration, 30.0, 0.5) << probe.toStdString();
  QDir().mkpath(QStringLiteral(PLAYER_PICTURE_DIR));
  QProcess::execute(QStringLiteral("ffmpeg"), {"-v", "error", "-y", "-ss", "15", "-i", out, "-frames:v", "1",
                                              QStringLiteral(PLAYER_PICTURE_DIR) + "/player_export_middle.png"});
  EXPECT_TRUE(QFile::exists(QStringLiteral(PLAYER_PICTURE_DIR) + "/player_export_middle.png"));
}

}  // namespace
