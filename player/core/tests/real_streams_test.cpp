// The coordinator with the real media framework and annotation engine, the
// main window's callbacks and a stand-in feed: participant streams are
// created in AvCore with real display windows, frames reach them, and a
// stop removes them.
//
// Not covered here: document (type 11) and whiteboard (type 9) streams,
// which AvCore does not build yet; their calls are checked against the
// logged media table in participant_streams_test.cpp.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <memory>

#include "control/round_progress_bar.h"
#include "player/core/data_coordinator.h"
#include "player/core/main_window.h"
#include "player/core/tests/gui_probe.h"
#include "player/core/tests/fake_feed.h"
#include "player/core/tests/test_app.h"
#include "player/core/tests/test_support.h"
#include "player/core/window_request_gate.h"
#include "recfeed/layout_timeline.h"
#include "video_export_state_dlg.h"

namespace {

using player_test::app;
using player_test::bin_dir;
using player_test::feed_symbol;

// Runs command `code` with `payload` on the feed's push thread and keeps
// the GUI's events flowing until it has returned.
void on_push_thread(int code, void* payload) {
  struct Job {
    int code;
    void* payload;
    std::atomic<bool> done{false};
  } job{code, payload};
  ASSERT_TRUE(feed_symbol<FakeFeedOnPushThread>("fake_feed_on_push_thread")(
      [](void* arg) {
        auto* j = static_cast<Job*>(arg);
        feed_symbol<FakeFeedCmd>("fake_feed_cmd")(j->code, j->payload);
        j->done = true;
      },
      &job));
  QElapsedTimer cap;
  cap.start();
  while (!job.done && cap.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  ASSERT_TRUE(job.done);
  QCoreApplication::processEvents();
}

void on_push_thread(int code, DpStreamState state) { on_push_thread(code, static_cast<void*>(&state)); }

// The feed's recorded layout of one participant's camera window.
void lay_out_one_camera(uint32_t user, int width, int height) {
  recfeed::DpLayout layout;
  recfeed::LayoutWindow camera;
  camera.user_id = user;
  camera.window_type = recfeed::kCameraWindow;
  camera.width = width;
  camera.height = height;
  layout.windows[recfeed::WindowKey{user, recfeed::kCameraWindow}] = camera;
  on_push_thread(kDpLayoutChanged, static_cast<void*>(&layout));
}

// The window shown and a coordinator on the real media framework started
// with the window's callbacks and the stand-in feed.
class RealStreams : public ::testing::Test {
 protected:
  static MainWindow* shown_window() {
    app();
    window_request_gate().open();
    auto* made = new MainWindow;
    made->show();
    return made;
  }
  void SetUp() override {
    const PlayCallBacks callbacks = MainWindow::play_callbacks();
    ASSERT_EQ(dc.start_play(&callbacks, "V2.0/a/b/123/c/d", "pw"), kDcStarted);
  }
  std::unique_ptr<MainWindow> owned{shown_window()};
  MainWindow& window = *owned;
  DataCoordinator dc{CoordinatorSetup{bin_dir(), FAKE_FEED_PATH, nullptr}};
};

TEST_F(RealStreams, AudioThenVideoWithRealWindows) {

  constexpr uint32_t kUser = 12345678;
  // The recorded layout comes first: the grid has a window for each record.
  lay_out_one_camera(kUser, 1920, 1080);
  QCoreApplication::processEvents();
  ASSERT_EQ(gui_probe::layout(window).size(), 1u);

  on_push_thread(kDpStreamStarted, DpStreamState{1, kUser, 0, 2, 0});
  on_push_thread(kDpStreamStarted, DpStreamState{1, kUser, 0, 1, 0});
  const ParticipantEntry entry = dc.users().at(static_cast<int32_t>(kUser));
  EXPECT_GE(entry.audio_id, 501);
  EXPECT_LE(entry.audio_id, 600);
  EXPECT_GE(entry.video_id, 101);
  EXPECT_LE(entry.video_id, 200);
  EXPECT_NE(entry.window_hd, 0u);
  EXPECT_FALSE(entry.close_camera);
  const std::vector<long long> shown = gui_probe::display_windows(window);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), static_cast<long long>(entry.window_hd)), 1);

  // Frames that are not valid media are the stream's to refuse; nothing breaks.
  const uint8_t junk[64] = {1, 2, 3};
  DpFrameInfo info{};
  info.user_id = static_cast<int32_t>(kUser);
  for (int32_t media : {1, 2, 5}) {
    info.media_type = media;
    feed_symbol<FakeFeedData>("fake_feed_data")(&info, junk, sizeof junk);
  }

  on_push_thread(kDpStreamStopped, DpStreamState{1, kUser, 0, 1, 0});
  EXPECT_TRUE(dc.users().at(static_cast<int32_t>(kUser)).close_camera);
  QCoreApplication::processEvents();
  EXPECT_TRUE(gui_probe::camera_closed(window, static_cast<int>(kUser), false));
  EXPECT_EQ(dc.stop_play(), 0);
  QCoreApplication::processEvents();
  EXPECT_TRUE(dc.users().empty());
  // The window is given back: the participant's own window stands in the
  // grid again, without a stream, until the next layout.
  EXPECT_FALSE(gui_probe::camera_closed(window, static_cast<int>(kUser), false));
}

// The export control with the real live stream: the file is on from the
// start, a range that passes the end of the recording shows its progress,
// a play over moves it to the range's end without deciding the file, and
// abandoning it leaves nothing; a path too long for the request fails at
// once.
TEST_F(RealStreams, ExportRunsFromItsStartToPlayOver) {
  lay_out_one_camera(12345678, 960, 540);  // on a 1920 x 1080 recorded canvas
  window.total_time = 100000;
  QTemporaryDir out;
  VideoExportStateDlg* state = window.export_state_dialog();

  window.export_config_slot(60, 120, out.path() + "/" + QString(260, QChar(u'x')) + ".mp4");
  EXPECT_EQ(state->state(), 1);
  EXPECT_FALSE(window.is_exporting());
  EXPECT_TRUE(state->isVisible());

  window.export_config_slot(60, 120, out.path() + "/range.mp4");
  ASSERT_TRUE(window.is_exporting());
  EXPECT_EQ(state->state(), 2);
  EXPECT_EQ(state->progress_bar()->maximum(), 60);  // the range asked for, not the clipped one
  // The file is on at once: what it holds is cut by record time, and a
  // position report only moves the progress.
  EXPECT_NE(DataCoordinator::instance().mp4_stream_id(), 0);
  EXPECT_TRUE(window.is_export_recording());
  QElapsedTimer cap;
  cap.start();
  MainWindow::set_current_play_pos_cb(70000, 100000);
  while (state->progress_bar()->value() == 0 && cap.elapsed() < 30000) QCoreApplication::processEvents();
  EXPECT_EQ(state->progress_bar()->value(), 10);
  EXPECT_EQ(state->state(), 2);
  // The window's play over moves the progress to the range's end; it
  // decides nothing of the file (here it comes from another coordinator
  // than the export's, as an end of the position left would): the export
  // runs on until the recorder has heard the range or the playback after
  // its seek has ended.
  on_push_thread(kDpAllStreamsEnded, nullptr);
  while (state->progress_bar()->value() != 40 && cap.elapsed() < 30000) QCoreApplication::processEvents();
  EXPECT_EQ(state->progress_bar()->value(), 40);
  EXPECT_TRUE(window.is_exporting());
  EXPECT_EQ(DataCoordinator::instance().export_state(), ExportState::kWaiting) << "nothing of the range was heard";
  // Abandoned: no file, the stream goes.
  window.export_cancel_config_slot();
  EXPECT_FALSE(window.is_exporting());
  EXPECT_FALSE(QFile::exists(out.path() + "/range.mp4"));
  EXPECT_EQ(DataCoordinator::instance().mp4_stream_id(), 0);
  // A position that was on its way when the export ended changes nothing.
  const int outcome = state->state();
  window.export_running_slot(110000);
  EXPECT_EQ(state->state(), outcome);
  EXPECT_EQ(dc.stop_play(), 0);
}

// The playback ends while an export runs: the next step plays from its own
// place (the play button from the start), the running export keeps its
// file, and a pause the user made before the end is ended too.
TEST_F(RealStreams, AfterTheEndOfARunningExportEachStepPlaysFromItsPlace) {
  using Control = DataCoordinator::Control;
  lay_out_one_camera(12345678, 960, 540);
  MainWindow::auto_play_pending = false;
  window.dc_inited = true;
  window.total_time = 100000;
  QTemporaryDir out;
  ASSERT_TRUE(out.isValid());
  // The window's controls go to the process's coordinator.
  DataCoordinator& controls = DataCoordinator::instance();
  std::string asked;
  controls.watch_controls([&](Control control, int32_t seconds) {
    asked += control == Control::kPause ? "pause " : control == Control::kResume ? "resume " : "";
    if (control == Control::kSeek) asked += "seek:" + std::to_string(seconds) + " ";
  });

  struct Step {
    const char* what;
    std::function<void()> run;
    const char* seek;
    bool new_export;
  };
  const std::vector<Step> steps = {
      {"the play button", [&] { window.play_clicked_slot(); }, "seek:0 ", false},
      {"a drag (replays from the start)", [&] { window.drag_slider_slot(2500); }, "seek:25 seek:0 ", false},
      {"an export", [&] { window.export_config_slot(30, 60, out.path() + "/next.mp4"); }, "seek:30 ", true},
  };
  for (bool paused_first : {false, true}) {
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(paused_first ? "paused, " : "") + "the end during an export, then " + step.what);
      window.paused = false;
      window.export_config_slot(60, 120, out.path() + "/range.mp4");
      ASSERT_TRUE(window.is_exporting());
      if (paused_first) window.play_clicked_slot();
      std::thread feed([] { MainWindow::play_over_cb(); });
      feed.join();
      QElapsedTimer cap;
      cap.start();
      while (!window.play_over && cap.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      ASSERT_TRUE(window.play_over);
      ASSERT_TRUE(window.paused);
      EXPECT_TRUE(window.is_exporting()) << "the end alone decides nothing of the file";

      asked.clear();
      step.run();
      EXPECT_EQ(asked, std::string(step.seek) + (paused_first ? "resume " : ""));
      EXPECT_FALSE(window.play_over);
      EXPECT_FALSE(window.paused);
      EXPECT_TRUE(gui_probe::play_button_playing(window));
      EXPECT_FALSE(controls.paused());
      EXPECT_TRUE(window.is_exporting());
      if (step.new_export) {
        EXPECT_NE(controls.mp4_stream_id(), 0);
      }
      window.export_cancel_config_slot();
      if (controls.paused()) controls.resume_play();
    }
  }
  controls.watch_controls(nullptr);
  EXPECT_EQ(dc.stop_play(), 0);
}

}  // namespace
