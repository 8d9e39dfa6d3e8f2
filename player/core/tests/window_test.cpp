// The window side under Xvfb: the command line and its refusals, the
// playback callbacks arriving on a feed thread, the hand-over segment, the
// parameter file and the meeting title against a loopback server.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QNetworkReply>
#include <QSharedMemory>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "base/gmhelper/gm_interval.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "player/core/command_line.h"
#include "player/core/data_coordinator.h"
#include "player/core/main_window.h"
#include "player/core/tests/gui_probe.h"
#include "player/core/monitor_data_thread.h"
#include "player/core/ostrel_app.h"
#include "player/core/start_failure.h"
#include "player/core/tests/test_app.h"
#include "player/core/tests/test_support.h"
#include "player/core/window_request_gate.h"
#include "player/update/player_update.h"
#include "control/message_button.h"
#include "message_dialog.h"
#include "standarddialog/standard_header.h"

namespace {

using player_test::app;

// Runs `work` on a thread of its own (as the feed's threads call), keeps the
// GUI thread's events flowing meanwhile, then runs what it posted.
void on_feed_thread(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::thread feed([&] {
    work();
    done = true;
  });
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  feed.join();
  QCoreApplication::processEvents();
}

// Runs the event loop until `ready` holds (bounded by a generous cap that
// only stops a broken test from hanging).
void run_until(const std::function<bool()>& ready) {
  QElapsedTimer cap;
  cap.start();
  while (!ready() && cap.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A runtime directory of our own: the hand-over segment of a player
    // running on this machine is not ours to read.
    static QTemporaryDir runtime;
    setenv("REPLAYER_RUNTIME_DIR", QFile::encodeName(runtime.path() + "/rt").constData(), 1);
    app();
  }
  void SetUp() override {
    window_request_gate().open();
    MainWindow::auto_play_pending = true;
  }
};

TEST(CommandLine, Table) {
  struct Case {
    const char* what;
    QStringList arguments;
    CommandLineResult result;
    QString url;  // on kOk
    QString address;
  };
  const std::vector<Case> cases = {
      {"four arguments", {"V2.0/u", "pw", "id", "host"}, CommandLineResult::kOk, "V2.0/u", "host"},
      {"a fifth is ignored", {"V2.0/u", "pw", "id", "host", "x"}, CommandLineResult::kOk, "V2.0/u", "host"},
      {"none", {}, CommandLineResult::kWrongCount, {}, {}},
      {"two", {"a", "b"}, CommandLineResult::kWrongCount, {}, {}},
      {"three", {"a", "b", "c"}, CommandLineResult::kWrongCount, {}, {}},
      {"six", {"a", "b", "c", "d", "e", "f"}, CommandLineResult::kWrongCount, {}, {}},
      {"scheme and four fields each ending in &", {"replayer:V2.0/u&pw&id&host&"}, CommandLineResult::kOk, "V2.0/u",
       "host"},
      {"four parts", {"replayer:V2.0/u&pw&id&host"}, CommandLineResult::kAnalysisError, {}, {}},
      {"six parts", {"replayer:V2.0/u&pw&id&host&&"}, CommandLineResult::kAnalysisError, {}, {}},
      {"an escaped & splits", {"replayer:V2.0/u%26pw&id&host&x"}, CommandLineResult::kOk, "V2.0/u", "host"},
      {"no colon: split whole", {"V2.0/u&pw&id&host&"}, CommandLineResult::kOk, "V2.0/u", "host"},
      {"only the first colon cuts", {"r:http://h:80/x&pw&id&host&"}, CommandLineResult::kOk, "http://h:80/x",
       "host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartParams params;
    EXPECT_EQ(parse_command_line(c.arguments, params), c.result);
    if (c.result == CommandLineResult::kOk) {
      EXPECT_EQ(params.conference_url, c.url);
      EXPECT_EQ(params.ip_addr, c.address);
    }
  }
}

TEST_F(WindowTest, RefusalShowsTheMessageBox) {
  for (CommandLineResult result : {CommandLineResult::kWrongCount, CommandLineResult::kAnalysisError}) {
    QString title, text;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      title = box->windowTitle();
      text = box->text();
      box->close();
    });
    probe.start(10);
    show_refusal(result);
    EXPECT_EQ(title, QStringLiteral("错误提示"));
    EXPECT_EQ(text, refusal_text(result));
  }
  EXPECT_EQ(refusal_text(CommandLineResult::kAnalysisError),
            QStringLiteral("failed to start replayer.exe\nparameter analysis error"));
}

// The recorded layout of one camera window for `user_id`, as the feed
// reports it before the participant's streams start.
void give_layout(int32_t user_id) {
  WindowsLayout item;
  item.user_id = user_id;
  item.window_type = 1;
  item.width = 1920;
  item.height = 1080;
  on_feed_thread([&] { MainWindow::set_window_layout_cb({item}); });
}

TEST_F(WindowTest, WindowRequestsAskTheCentreWidgetForEightDigitUsers) {
  MainWindow window;
  give_layout(12345678);
  ASSERT_EQ(gui_probe::display_windows(window).size(), 1u);
  uint64_t seven = 1, nine = 1, eight = 0, unknown = 1;
  on_feed_thread([&] {
    seven = MainWindow::acquire_window_handle_cb(1234567, false, true);
    nine = MainWindow::acquire_window_handle_cb(123456789, false, true);
    eight = MainWindow::acquire_window_handle_cb(12345678, false, true);
    unknown = MainWindow::acquire_window_handle_cb(87654321, false, true);  // not in the layout
  });
  EXPECT_EQ(seven, 0u);
  EXPECT_EQ(nine, 0u);
  EXPECT_EQ(unknown, 0u);
  ASSERT_NE(eight, 0u);
  ASSERT_EQ(gui_probe::display_windows(window).size(), 1u);
  EXPECT_EQ(gui_probe::display_windows(window).front(), static_cast<long long>(eight));

  // A closed camera puts a close window in its place; giving the window back
  // brings the participant's window back.
  on_feed_thread([&] { MainWindow::release_window_cb(static_cast<int64_t>(eight), 1); });
  EXPECT_TRUE(gui_probe::camera_closed(window, 12345678, false));
  ASSERT_EQ(gui_probe::display_windows(window).size(), 1u);
  EXPECT_NE(gui_probe::display_windows(window).front(), static_cast<long long>(eight));
  on_feed_thread([&] { MainWindow::release_window_cb(static_cast<int64_t>(eight), 0); });
  EXPECT_FALSE(gui_probe::camera_closed(window, 12345678, false));
  ASSERT_EQ(gui_probe::display_windows(window).size(), 1u);
  EXPECT_EQ(gui_probe::display_windows(window).front(), static_cast<long long>(eight));
}

// The GUI thread is busy stopping: the request answers 0 once the gate
// closes, and the window the GUI hands out later is given back, not lost
// (asked for hidden, its close window returns to the pool).
TEST_F(WindowTest, ClosedGateAnswersZeroAndTheLateWindowGoesBack) {
  MainWindow window;
  give_layout(12345678);
  std::atomic<uint64_t> handle{1};
  std::thread feed([&] { handle = MainWindow::acquire_window_handle_cb(12345678, false, false); });
  window_request_gate().close();  // what dc_stop_play does first
  feed.join();
  EXPECT_EQ(handle.load(), 0u);
  QCoreApplication::processEvents();
  EXPECT_FALSE(gui_probe::camera_closed(window, 12345678, false));
  EXPECT_EQ(gui_probe::display_windows(window).size(), 1u);
}

TEST_F(WindowTest, PositionsAndBufferedRangesBecomeHundredthsOfAPercent) {
  MainWindow window;
  on_feed_thread([] { MainWindow::set_current_play_pos_cb(10000, 40000); });
  EXPECT_EQ(gui_probe::progress(window), 2500);
  EXPECT_EQ(gui_probe::current_secs_shown(window), 10);
  on_feed_thread([] { MainWindow::set_current_play_pos_cb(40000, 40000); });
  EXPECT_EQ(gui_probe::progress(window), 10000);
  on_feed_thread([] { MainWindow::cache_progress_cb(0, 20000); });
  EXPECT_EQ(gui_probe::cache_start(window), 0);
  EXPECT_EQ(gui_probe::cache_end(window), 5000);
  // A total of 0 updates the total and nothing else.
  on_feed_thread([] { MainWindow::set_current_play_pos_cb(5000, 0); });
  EXPECT_EQ(gui_probe::total_secs_shown(window), 0);
  EXPECT_EQ(gui_probe::progress(window), 10000);
  on_feed_thread([] { MainWindow::cache_progress_cb(0, 20000); });  // dropped
  EXPECT_EQ(gui_probe::cache_end(window), 5000);
}

// The start runs on a thread of its own and reports the length before it
// returns: that report reaches the window ahead of the start's result.
TEST_F(WindowTest, TotalTimeMakesOneAutomaticClick) {
  for (const bool reported_before_the_result : {false, true}) {
    SCOPED_TRACE(reported_before_the_result ? "reported before the start's result" : "reported once started");
    MainWindow::auto_play_pending = true;
    QTemporaryDir no_update_settings;  // the start's update check finds nothing to ask
    PlayerUpdate update(QFile::encodeName(no_update_settings.path()).toStdString(), "/nonexistent/UpdSvc");
    MainWindow window;
    window.set_player_update(&update);
    window.dc_inited = !reported_before_the_result;
    on_feed_thread([] {
      MainWindow::set_total_time_cb(61500);
      MainWindow::set_total_time_cb(61500);  // before the first click has run
    });
    if (reported_before_the_result) {
      EXPECT_TRUE(MainWindow::auto_play_pending);
      window.take_start_result(0);
      QCoreApplication::processEvents();
    }
    EXPECT_FALSE(MainWindow::auto_play_pending);
    EXPECT_FALSE(window.paused);
    EXPECT_TRUE(gui_probe::play_button_playing(window));
    EXPECT_EQ(gui_probe::export_total_secs(window), 62);
    on_feed_thread([] { MainWindow::set_total_time_cb(61500); });
    on_feed_thread([] { MainWindow::set_current_play_pos_cb(1000, 61500); });
    EXPECT_FALSE(window.paused);
    EXPECT_TRUE(gui_probe::play_button_playing(window));
  }
}

TEST_F(WindowTest, LayoutErrorAndEndReachTheGui) {
  MainWindow window;
  on_feed_thread([] { MainWindow::set_window_layout_cb({}); });
  EXPECT_TRUE(gui_probe::layout(window).empty());
  WindowsLayout item;
  item.canvas_width = 1920;
  item.user_id = 12345678;
  on_feed_thread([&] { MainWindow::set_window_layout_cb({item}); });
  ASSERT_EQ(gui_probe::layout(window).size(), 1u);
  EXPECT_EQ(gui_probe::layout(window).front().user_id, 12345678);

  // The feed's text comes with the recording it is about.
  const QString url = QStringLiteral("V2.0/127.0.0.1:1/123");
  window.set_conference_url(url);
  on_feed_thread([] { MainWindow::play_error_cb("\xb5\xc7\xc2\xbc\xca\xa7\xb0\xdc"); });  // GB2312
  EXPECT_EQ(gui_probe::message_text(window), feed_failure_text(QStringLiteral("登录失败"), url));
  on_feed_thread([] { MainWindow::play_error_cb(nullptr); });
  EXPECT_EQ(gui_probe::message_text(window), feed_failure_text(QStringLiteral("登录失败"), url));
  on_feed_thread([] { MainWindow::play_error_cb("播放器配置文件解析错误"); });  // UTF-8, as our feed sends
  EXPECT_EQ(gui_probe::message_text(window), feed_failure_text(QStringLiteral("播放器配置文件解析错误"), url));
  // Markup in a peer's text is shown as it is.
  on_feed_thread([] { MainWindow::play_error_cb("<b>bold</b><img src=x>"); });
  EXPECT_TRUE(gui_probe::message_text(window).contains(QStringLiteral("<b>bold</b><img src=x>")));
  EXPECT_EQ(gui_probe::message_format(window), Qt::PlainText);

  on_feed_thread([] { MainWindow::play_over_cb(); });
  EXPECT_TRUE(window.paused);
  EXPECT_TRUE(window.play_over);
  EXPECT_TRUE(gui_probe::bottom_at_end(window));
  EXPECT_TRUE(gui_probe::display_windows(window).empty());
  EXPECT_TRUE(gui_probe::layout(window).empty());
}

// Each cause of a failed start is said with the recording it concerns and
// what to check, never as a bare system text.
TEST(StartFailure, EachCauseNamesTheRecordingAndWhatFailed) {
  const QString url = QStringLiteral("V2.0/127.0.0.1:1/123");
  struct Case {
    const char* shows;
    QString text;
    QStringList contains;
  } cases[] = {
      {"a malformed address from the feed", feed_failure_text(QStringLiteral("bad url:V2.0/nohost"), url),
       {QStringLiteral("录像地址格式不正确"), QStringLiteral("V2.0/nohost")}},
      {"a cluster that does not answer", feed_failure_text(QStringLiteral("Connection timed out"), url),
       {QStringLiteral("无法连接位于 127.0.0.1:1 的集群"), url}},
      {"a cluster that refuses", feed_failure_text(QStringLiteral("Connection refused"), url),
       {QStringLiteral("无法连接位于 127.0.0.1:1 的集群"), url}},
      // Regression: a cluster whose coordination service was down read
      // "无法播放录像：<address> 原因：失败".
      {"a cluster whose coordination service is down", feed_failure_text(QStringLiteral("失败"), url),
       {QStringLiteral("无法连接位于 127.0.0.1:1 的集群"), url}},
      {"an unknown meeting", feed_failure_text(QStringLiteral("No such file"), url),
       {QStringLiteral("找不到这个录像"), url}},
      {"an unknown meeting, the cluster's own code", feed_failure_text(QStringLiteral("路径不存在"), url),
       {QStringLiteral("找不到这个录像"), url}},
      {"a reply that breaks the protocol", feed_failure_text(QStringLiteral("Protocol error"), url),
       {QStringLiteral("集群的回答无法识别"), url}},
      {"any other text", feed_failure_text(QStringLiteral("something else"), url),
       {url, QStringLiteral("something else")}},
      {"an address without a version", start_result_text(kDcNoVersion, QStringLiteral("127.0.0.1:1/123")),
       {QStringLiteral("录像地址格式不正确"), QStringLiteral("127.0.0.1:1/123")}},
      {"a missing feed", start_result_text(kDcFeedNotLoaded, url), {QStringLiteral("rec_feed_2.0.so")}},
      {"no sound output", start_result_text(kDcNoCallbacks, url), {url, QStringLiteral("声音服务")}},
      {"no media framework", start_result_text(kDcNoProgramDir, url), {url, QStringLiteral("重新安装")}},
      {"no annotation engine", start_result_text(kDcAnnotationInitFailed, url), {url, QStringLiteral("批注组件")}},
      {"a version nothing updates to", version_failure_text(QStringLiteral("V9.9/127.0.0.1:1/123")),
       {QStringLiteral("V9.9"), QStringLiteral("V9.9/127.0.0.1:1/123")}},
  };
  for (const Case& c : cases) {
    for (const QString& part : c.contains) EXPECT_TRUE(c.text.contains(part)) << c.shows << ": " << c.text.toStdString();
    EXPECT_FALSE(c.text.contains(QStringLiteral("错误 "))) << c.shows << ": a bare number helps nobody";
  }
  // The storage stack says "timed out" for a refused port and an unknown
  // host alike: every cause of an unreachable cluster reads the one text,
  // which names the address and quotes none of those words.
  const QString unreachable = feed_failure_text(QStringLiteral("Connection timed out"), url);
  for (const char* cause : {"Connection refused", "Communication error on send", "失败", "Network is unreachable"}) {
    EXPECT_EQ(feed_failure_text(QString::fromUtf8(cause), url), unreachable) << cause;
  }
  EXPECT_FALSE(unreachable.contains(QStringLiteral("timed out")));
  EXPECT_EQ(start_result_text(kDcStarted, url), QString());
  EXPECT_EQ(start_result_text(kDcVersionMismatch, url), QString()) << "the update check speaks for it";
}

// Without the feed beside the program the start fails at once, and the
// window says which part is missing.
TEST_F(WindowTest, AMissingFeedIsSaidInTheWindow) {
  MainWindow window;
  window.set_conference_url(QStringLiteral("V2.0/127.0.0.1:1/123"));
  window.start_data_coordinator();
  EXPECT_TRUE(window.start_pending()) << "the start is taken off the GUI thread";
  run_until([&] { return !window.start_pending(); });
  ASSERT_EQ(window.dc_init_result(), kDcFeedNotLoaded);
  EXPECT_EQ(gui_probe::message_text(window), start_result_text(kDcFeedNotLoaded, QStringLiteral("V2.0/127.0.0.1:1/123")));
  EXPECT_TRUE(gui_probe::message_shown(window));
}

// Closing the message of a failed start closes the window (the program then
// ends with an error); closing any other message leaves it as it was.
TEST_F(WindowTest, ClosingTheMessageOfAFailedStartClosesTheWindow) {
  MainWindow window;
  window.set_conference_url(QStringLiteral("V2.0/127.0.0.1:1/123"));
  window.show();
  run_until([&] { return window.isVisible(); });
  window.play_error_slot(QStringLiteral("导出失败：磁盘空间不足"));
  ASSERT_TRUE(gui_probe::message_shown(window));
  EXPECT_EQ(window.message_dialog()->windowTitle(), QStringLiteral("导出失败：磁盘空间不足")) << "read from outside";
  emit window.message_dialog()->confirm_button()->clicked_signal();
  QCoreApplication::processEvents();
  EXPECT_FALSE(gui_probe::message_shown(window));
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(window.ended_by_start_failure());

  on_feed_thread([] { MainWindow::play_error_cb("Connection refused"); });
  ASSERT_TRUE(gui_probe::message_shown(window));
  emit window.message_dialog()->confirm_button()->clicked_signal();
  run_until([&] { return !window.isVisible(); });
  EXPECT_FALSE(window.isVisible());
  EXPECT_TRUE(window.ended_by_start_failure());
}

TEST_F(WindowTest, AfterCloseLateCallbacksFindNoWindow) {
  MainWindow window;
  window.close_clicked_slot();
  EXPECT_EQ(main_window_mailbox().window(), nullptr);
  window_request_gate().open();  // as the next start would
  uint64_t handle = 1;
  on_feed_thread([&] {
    handle = MainWindow::acquire_window_handle_cb(12345678, false, true);
    MainWindow::release_window_cb(99, 0);
    MainWindow::set_current_play_pos_cb(1, 2);
  });
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(gui_probe::current_secs_shown(window), 0);
}

// The title bar's close button reaches the main window's own close, which
// stops playback first and lets late callbacks find no window.
TEST_F(WindowTest, CloseButtonClosesThroughTheMainWindow) {
  MainWindow window;
  window.show();
  run_until([&] { return window.isVisible(); });
  emit window.header()->close_clicked_signal();
  EXPECT_EQ(main_window_mailbox().window(), nullptr);
  EXPECT_FALSE(window.isVisible());
}

TEST_F(WindowTest, PlayClicksPauseAndResumeOnlyOnceStarted) {
  MainWindow window;
  MainWindow::auto_play_pending = false;
  window.play_clicked_slot();  // not started: nothing
  EXPECT_FALSE(window.paused);
  window.dc_inited = true;
  window.play_clicked_slot();
  EXPECT_TRUE(window.paused);
  EXPECT_FALSE(gui_probe::play_button_playing(window));
  window.play_clicked_slot();
  EXPECT_FALSE(window.paused);
  EXPECT_TRUE(gui_probe::play_button_playing(window));
}

TEST_F(WindowTest, SeekWhilePausedResumesAndAfterTheEndReplays) {
  MainWindow window;
  MainWindow::auto_play_pending = false;
  window.dc_inited = true;
  window.paused = true;
  window.reset_play_time(30);
  EXPECT_FALSE(window.paused);
  EXPECT_TRUE(gui_probe::play_button_playing(window));

  window.paused = true;
  window.play_over = true;
  window.drag_slider_slot(5000);
  EXPECT_FALSE(window.play_over);
  EXPECT_FALSE(window.paused);
}

// Every way the playback can reach its end, then every next step: the play
// button and a drag replay from the start, an export's start plays from its
// range's start, and a pause the user put on the feed before the end was
// told is ended as well.
TEST_F(WindowTest, AfterTheEndAnExportPlaysItsRangeAndTheRestReplays) {
  using Control = DataCoordinator::Control;
  DataCoordinator& coordinator = DataCoordinator::instance();
  constexpr qint64 kTotalMs = 100000;
  struct Asked {
    Control control;
    int32_t seconds;
    bool operator==(const Asked&) const = default;
  };
  std::vector<Asked> asked;
  coordinator.watch_controls([&](Control control, int32_t seconds) { asked.push_back({control, seconds}); });
  const auto text = [](const std::vector<Asked>& list) {
    std::string out;
    for (const Asked& a : list) {
      out += a.control == Control::kPause ? "pause " : a.control == Control::kResume ? "resume " : "";
      if (a.control == Control::kSeek) out += "seek:" + std::to_string(a.seconds) + " ";
    }
    return out;
  };
  QTemporaryDir out;
  ASSERT_TRUE(out.isValid());

  struct Road {
    const char* what;
    std::function<void(MainWindow&)> before_the_end;
    bool feed_left_paused;  // the user's pause still holds the feed at the end
  };
  const std::vector<Road> roads = {
      {"played to the end", [](MainWindow&) {}, false},
      {"paused, then the end told", [](MainWindow& w) { w.play_clicked_slot(); }, true},
      {"paused, sought (which plays on), then the end told",
       [](MainWindow& w) {
         w.play_clicked_slot();
         w.drag_slider_slot(9000);
       },
       false},
      {"sought, then the end told", [](MainWindow& w) { w.drag_slider_slot(9500); }, false},
      {"paused, resumed, then the end told",
       [](MainWindow& w) {
         w.play_clicked_slot();
         w.play_clicked_slot();
       },
       false},
      // Without a media framework here the export's file does not start
      // (RealStreams runs the end of a running export); its seek is asked.
      {"an export asked, then the end told",
       [&out](MainWindow& w) { w.export_config_slot(80, 100, out.path() + "/during.mp4"); }, false},
      {"an export asked, paused, then the end told",
       [&out](MainWindow& w) {
         w.export_config_slot(80, 100, out.path() + "/during.mp4");
         w.play_clicked_slot();
       },
       true},
  };

  struct Step {
    std::string what;
    std::function<void(MainWindow&)> run;
    std::vector<int32_t> seeks;  // seconds, in the order asked
  };
  std::vector<Step> steps = {{"the play button", [](MainWindow& w) { w.play_clicked_slot(); }, {0}}};
  for (int pos : {0, 1, 2500, 5000, 9999, 10000}) {
    steps.push_back({"a drag to " + std::to_string(pos), [pos](MainWindow& w) { w.drag_slider_slot(pos); },
                     {static_cast<int32_t>(pos * kTotalMs / 10000 / 1000), 0}});
  }
  for (auto [from, to] : std::vector<std::pair<int, int>>{{0, 55}, {2, 57}, {30, 60}, {90, 120}, {99, 100}}) {
    steps.push_back({"an export of " + std::to_string(from) + "-" + std::to_string(to) + " s",
                     [from, to, &out](MainWindow& w) {
                       w.export_config_slot(from, to, out.path() + "/after.mp4");
                     },
                     {from}});
  }

  for (const Road& road : roads) {
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(road.what) + ", then " + step.what);
      if (coordinator.paused()) coordinator.resume_play();  // left by an earlier row
      MainWindow window;
      MainWindow::auto_play_pending = false;
      window.dc_inited = true;
      window.total_time = kTotalMs;
      window.paused = false;  // playing
      road.before_the_end(window);
      on_feed_thread([] { MainWindow::play_over_cb(); });
      ASSERT_TRUE(window.play_over);
      ASSERT_TRUE(window.paused);
      ASSERT_FALSE(gui_probe::play_button_playing(window));
      ASSERT_EQ(coordinator.paused(), road.feed_left_paused);

      asked.clear();
      step.run(window);
      std::vector<Asked> expected;
      for (int32_t seconds : step.seeks) expected.push_back({Control::kSeek, seconds});
      if (road.feed_left_paused) expected.push_back({Control::kResume, 0});
      EXPECT_EQ(text(asked), text(expected));
      EXPECT_FALSE(window.play_over);
      EXPECT_FALSE(window.paused);
      EXPECT_TRUE(gui_probe::play_button_playing(window));
      EXPECT_FALSE(coordinator.paused()) << "the feed stays paused";

      // And the next press pauses it again, as it would have before the end.
      asked.clear();
      window.play_clicked_slot();
      EXPECT_EQ(text(asked), "pause ");
      EXPECT_TRUE(window.paused);
      EXPECT_FALSE(gui_probe::play_button_playing(window));
      window.end_export(ExportEnd::kAbandon);
    }
  }
  coordinator.watch_controls(nullptr);
  if (coordinator.paused()) coordinator.resume_play();
}

// A recording handed over (or started again) after the end of the last one
// has not ended: after its automatic first click, the first press pauses.
TEST_F(WindowTest, ANewRecordingAfterTheEndPausesAtTheFirstPress) {
  using Control = DataCoordinator::Control;
  DataCoordinator& coordinator = DataCoordinator::instance();
  std::vector<Control> asked;
  coordinator.watch_controls([&](Control control, int32_t) { asked.push_back(control); });
  for (const bool paused_before_the_end : {false, true}) {
    SCOPED_TRACE(paused_before_the_end ? "paused before the end" : "played to the end");
    if (coordinator.paused()) coordinator.resume_play();
    MainWindow window;
    MainWindow::auto_play_pending = false;
    window.dc_inited = true;
    window.total_time = 100000;
    window.paused = false;
    if (paused_before_the_end) window.play_clicked_slot();
    on_feed_thread([] { MainWindow::play_over_cb(); });
    ASSERT_TRUE(window.play_over);

    window.reset_play_state();  // what a hand-over or a new start does first
    window.dc_inited = true;
    MainWindow::auto_play_pending = true;
    window.paused = true;  // as the start's length report does before its click
    window.play_clicked_slot();  // the automatic first click
    EXPECT_FALSE(window.play_over);
    EXPECT_FALSE(window.paused);

    asked.clear();
    window.play_clicked_slot();
    EXPECT_EQ(asked, std::vector<Control>{Control::kPause});
    EXPECT_TRUE(window.paused);
    EXPECT_FALSE(gui_probe::play_button_playing(window));
  }
  coordinator.watch_controls(nullptr);
  if (coordinator.paused()) coordinator.resume_play();
}

// ---- hand-over ----

struct Received {
  int count = 0;
  QStringList last;
};

void watch(MonitorDataThread& monitor, Received& received) {
  QObject::connect(&monitor, &MonitorDataThread::send_monitored_data, &monitor,
                   [&](QString url, QString pwd, QString uuid, QString address) {
                     ++received.count;
                     received.last = {url, pwd, uuid, address};
                   },
                   Qt::DirectConnection);
}

TEST_F(WindowTest, HandOverIsReadOnceAndOwnerOnly) {
  MonitorDataThread monitor;
  Received received;
  watch(monitor, received);
  monitor.poll_once();  // no second start: nothing
  EXPECT_EQ(received.count, 0);
  {
    MainWindow second;
    ASSERT_TRUE(second.create_shared_memory("V2.0/a/b/123/c/d", "p", "u", "host"));
    QSharedMemory reader;
    ASSERT_TRUE(set_hand_over_key(reader));
    ASSERT_TRUE(reader.attach(QSharedMemory::ReadOnly));
    EXPECT_EQ(reader.size(), 26);
    EXPECT_EQ(QByteArray(static_cast<const char*>(reader.constData())), QByteArray("V2.0/a/b/123/c/d p u host"));
    // The segment is ours alone.
    const key_t key = ftok(QFile::encodeName(reader.nativeKey()).constData(), 'Q');
    const int id = shmget(key, 0, 0);
    ASSERT_GE(id, 0);
    shmid_ds info{};
    ASSERT_EQ(shmctl(id, IPC_STAT, &info), 0);
    EXPECT_EQ(info.shm_perm.mode & 0777, 0600u);
    reader.detach();

    EXPECT_EQ(second.hand_over_answer(0), HandOverAnswer::kNone) << "not read yet";
    for (int poll = 0; poll < 5; ++poll) monitor.poll_once();
    EXPECT_EQ(received.count, 1);
    EXPECT_EQ(received.last, QStringList({"V2.0/a/b/123/c/d", "p", "u", "host"}));
    // The second start learns that the recording was taken.
    EXPECT_EQ(second.hand_over_answer(0), HandOverAnswer::kTaken);
  }
  // The segment went with the second process's window; the same start
  // again is a new hand-over.
  monitor.poll_once();
  MainWindow again;
  ASSERT_TRUE(again.create_shared_memory("V2.0/a/b/123/c/d", "p", "u", "host"));
  monitor.poll_once();
  EXPECT_EQ(received.count, 2);
}

// The running player's monitor sleeps until a second start writes, where
// it looked at the segment once a second for the program's whole life: over
// an idle stretch it takes no look, and a hand-over wakes it at once. The
// fallback period is made short, so a monitor that still polled would look
// many times over the stretch.
TEST_F(WindowTest, TheHandOverMonitorSleepsUntilASecondStartWrites) {
  gm::testing::replace_interval("player.hand_over_poll", 10);
  MonitorDataThread monitor;
  QStringList handed;
  QObject::connect(&monitor, &MonitorDataThread::send_monitored_data, &monitor,
                   [&](QString url, QString, QString, QString) { handed << url; });
  monitor.start();
  run_until([&] { return monitor.passes() >= 1; });
  ASSERT_EQ(monitor.passes(), 1u) << "the look at its start";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the idle stretch
  EXPECT_EQ(monitor.passes(), 1u) << "looked while nothing was written";
  {
    MainWindow second;
    ASSERT_TRUE(second.create_shared_memory("V2.0/a/b/777/c/d", "p", "u", "host"));
    run_until([&] { return !handed.isEmpty(); });
    EXPECT_EQ(handed, QStringList{"V2.0/a/b/777/c/d"});
    EXPECT_EQ(second.hand_over_answer(0), HandOverAnswer::kTaken);
  }
  monitor.request_stop();
  EXPECT_TRUE(monitor.wait(30000)) << "a stop reaches the sleeping monitor";
  gm::testing::reset_intervals();
}

// Regression: a password with a blank made five parts, which the running
// player dropped, and the second start quit as if it had been taken.
TEST_F(WindowTest, HandOverCarriesBlanksAndAnswersWhatItCannotRead) {
  MonitorDataThread monitor;
  Received received;
  watch(monitor, received);
  struct Case {
    const char* shows;
    QString pwd;
    bool published;
  } cases[] = {
      {"a password with a blank", "pass word", true},
      {"a password with blanks at its ends", " pw ", true},
      {"a line break cannot be carried", "pass\nword", false},
      {"too long to carry whole", QString(300, 'x'), false},
  };
  for (const Case& c : cases) {
    received = {};
    MainWindow second;
    EXPECT_EQ(second.create_shared_memory("V2.0/a/b/123", c.pwd, "u", "host"), c.published) << c.shows;
    monitor.poll_once();
    if (!c.published) {
      EXPECT_EQ(received.count, 0) << c.shows;
      continue;
    }
    EXPECT_EQ(received.last, QStringList({"V2.0/a/b/123", c.pwd, "u", "host"})) << c.shows;
    EXPECT_EQ(second.hand_over_answer(0), HandOverAnswer::kTaken) << c.shows;
  }
  // A text that does not hold four parameters (from another program of
  // ours) is refused, and the refusal is the answer.
  QSharedMemory writer;
  ASSERT_TRUE(set_hand_over_key(writer));
  ASSERT_TRUE(writer.create(8));
  std::memcpy(writer.data(), "a b c", 6);
  received = {};
  monitor.poll_once();
  EXPECT_EQ(received.count, 0);
  EXPECT_EQ(wait_hand_over_answer(writer, 0), HandOverAnswer::kRefused);
  monitor.poll_once();  // an answered text is not read again
  EXPECT_EQ(received.count, 0);
}

TEST_F(WindowTest, ParameterFileIsReplacedOwnerOnly) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/params_temp.txt";
  {
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old line that is longer than the new one\n");
    old.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
  }
  ASSERT_TRUE(OstrelApp::record_params("V2.0/a/b/123/c/d", "p", "u", "host", dir.path()));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArray("V2.0/a/b/123/c/d p u host\n"));
  struct stat st {};
  ASSERT_EQ(stat(QFile::encodeName(path).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(OstrelApp::record_params("a", "b", "c", "d", dir.path() + "/missing"));
  // A password with a blank (or a "%") stays one field.
  ASSERT_TRUE(OstrelApp::record_params("V2.0/a", "p w%", "u", "host", dir.path()));
  QFile again(path);
  ASSERT_TRUE(again.open(QIODevice::ReadOnly));
  EXPECT_EQ(again.readAll(), QByteArray("V2.0/a p%20w%25 u host\n"));
}

// Only our own processes that run the named program from our folder end.
TEST(OwnProcesses, EndsOnlyTheNamedProgramOfOurFolder) {
  const std::string self = plat::executable_path();
  const QString dir = QString::fromStdString(self.substr(0, self.rfind('/')));
  const QString name = QStringLiteral("sleeper-%1").arg(getpid());
  ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), dir + "/" + name));
  plat::Error error;
  const pid_t ours = plat::spawn_program((dir + "/" + name).toStdString(), {"60"}, "", error);
  const pid_t other = plat::spawn_program("/bin/sleep", {"60"}, "", error);
  const player_test::EndAtExit end_ours(ours);
  const player_test::EndAtExit end_other(other);
  ASSERT_GT(ours, 0);
  ASSERT_GT(other, 0);
  EXPECT_EQ(OstrelApp::kill_other_processes(name), 1);
  EXPECT_NE(kill(ours, 0), 0);  // ended, and reaped as our child
  int status = 0;
  EXPECT_EQ(waitpid(other, &status, WNOHANG), 0);  // still running
  EXPECT_EQ(OstrelApp::kill_other_processes(QStringLiteral("../bin/replayer")), 0);  // no paths
  QFile::remove(dir + "/" + name);
}

// ---- meeting title ----

// A loopback meeting-management service: keeps the request, answers `body`
// (when held, only once released).
class TitleServer {
 public:
  explicit TitleServer(QByteArray body, bool hold = false) : body_(std::move(body)), held_(hold) {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      QTcpSocket* socket = server_.nextPendingConnection();
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
        request_ += socket->readAll();
        const qsizetype end = request_.indexOf("\r\n\r\n");
        if (end < 0) return;
        const qsizetype length_at = request_.toLower().indexOf("content-length:");
        const int length = request_.mid(length_at + 15, request_.indexOf("\r\n", length_at) - length_at - 15).trimmed().toInt();
        if (request_.size() < end + 4 + length) return;
        if (held_) {
          waiting_ = socket;
          return;
        }
        answer(socket);
      });
    });
  }
  QString address() const { return QStringLiteral("127.0.0.1:%1").arg(server_.serverPort()); }
  QByteArray request() const { return request_; }
  bool waiting() const { return waiting_ != nullptr; }
  void release() {
    held_ = false;
    if (waiting_ != nullptr) answer(waiting_);
  }

 private:
  void answer(QTcpSocket* socket) {
    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                  QByteArray::number(body_.size()) + "\r\n\r\n" + body_);
    socket->disconnectFromHost();
  }

  QTcpServer server_;
  QByteArray body_;
  bool held_;
  QTcpSocket* waiting_ = nullptr;
  QByteArray request_;
};

void ask_title(MainWindow& window, const QString& address) {
  window.set_rozidov_id("123");
  window.set_ip_addr(address);
  window.call_GetRozidovInfo_http();
  run_until([&] { return window.findChildren<QNetworkReply*>().isEmpty(); });
}

TEST_F(WindowTest, TitleAndExportNameFromTheMeetingService) {
  struct Case {
    const char* what;
    QByteArray reply;
    QString title;
    QString export_name;  // the export dialog's default file name
  };
  const std::vector<Case> cases = {
      {"a topic", R"({"code":0,"data":{"topic":"Weekly review","id":123}})",
       QStringLiteral("Velora播放器 (Weekly review  会议室123)"), QStringLiteral("Weekly review")},
      {"a topic that is no plain file name", R"({"topic":"Q1/Q2 ..review"})",
       QStringLiteral("Velora播放器 (Q1/Q2 ..review  会议室123)"), QStringLiteral("Q1_Q2 _review")},
      {"a blank topic keeps the meeting id", R"({"topic":"   "})", QStringLiteral("Velora播放器 (     会议室123)"),
       QStringLiteral("123")},
      {"topic as the last token", R"({"name":"topic"})", QStringLiteral("Velora播放器 (             会议室123)"),
       QStringLiteral("123")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TitleServer server(c.reply);
    MainWindow window;
    ask_title(window, server.address());
    EXPECT_EQ(gui_probe::header_title(window), c.title);
    EXPECT_EQ(gui_probe::export_file_name(window), c.export_name);
    const QByteArray request = server.request();
    EXPECT_TRUE(request.startsWith("POST /RozidovManage/callService HTTP/1.1\r\n")) << request.constData();
    EXPECT_TRUE(request.endsWith("\r\n\r\nservice=GetRozidovInfo&params={\"rozidovId\":123}"));
    EXPECT_TRUE(request.toLower().contains("content-type: application/x-www-form-urlencoded"));
  }
}

TEST_F(WindowTest, LateAnswerForAnEarlierMeetingIsDropped) {
  TitleServer earlier(R"({"topic":"Earlier meeting"})", true);
  TitleServer current(R"({"topic":"Current meeting"})");
  MainWindow window;
  window.set_rozidov_id("122");
  window.set_ip_addr(earlier.address());
  window.call_GetRozidovInfo_http();
  run_until([&] { return earlier.waiting(); });
  // A second start's meeting asks again before the first answer came.
  window.set_rozidov_id("123");
  window.set_ip_addr(current.address());
  window.call_GetRozidovInfo_http();
  run_until([&] { return window.findChildren<QNetworkReply*>().size() == 1; });
  EXPECT_EQ(gui_probe::export_file_name(window), QStringLiteral("Current meeting"));
  earlier.release();
  run_until([&] { return window.findChildren<QNetworkReply*>().isEmpty(); });
  EXPECT_EQ(gui_probe::export_file_name(window), QStringLiteral("Current meeting"));
  EXPECT_EQ(gui_probe::header_title(window), QStringLiteral("Velora播放器 (Current meeting  会议室123)"));
}

TEST_F(WindowTest, TitleKeepsTheMeetingIdWithoutAService) {
  QTcpServer closed;
  closed.listen(QHostAddress::LocalHost, 0);
  const quint16 port = closed.serverPort();
  closed.close();
  MainWindow window;
  ask_title(window, QStringLiteral("127.0.0.1:%1").arg(port));
  EXPECT_EQ(gui_probe::header_title(window), QStringLiteral("123会议"));
  EXPECT_EQ(window.windowTitle(), QStringLiteral("123"));
  EXPECT_EQ(gui_probe::export_file_name(window), QStringLiteral("123"));
}

}  // namespace
