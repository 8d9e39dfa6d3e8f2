// The coordinator's start results, its command table and its stop, with a
// stand-in feed module and a logged media table.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "player/core/data_coordinator.h"
#include "player/core/tests/fake_feed.h"
#include "player/core/tests/fake_media.h"
#include "player/core/tests/program_folder.h"
#include "player/core/tests/test_callbacks.h"
#include "player/core/window_request_gate.h"
#include "recfeed/layout_timeline.h"

namespace {

using Calls = std::vector<std::string>;

using player_test::feed_symbol;

std::string take_feed_calls() {
  auto take = feed_symbol<FakeFeedTakeCalls>("fake_feed_take_calls");
  // Not loaded yet (the start loads it on a thread of its own): nothing
  // was called.
  if (take == nullptr) return "";
  char text[4096];
  take(text, sizeof text);
  return text;
}

class CoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_media::reset();
    test_callbacks::reset();
  }
  CoordinatorSetup setup(const std::string& feed = FAKE_FEED_PATH) {
    return CoordinatorSetup{program_.path(), feed, &fake_media::api()};
  }
  ProgramFolder program_;
};

TEST_F(CoordinatorTest, StartResults) {
  enum class Table { kFull, kNone, kLastSlotNull };
  struct Case {
    const char* what;
    const char* url;
    std::string feed;
    Table table;
    fake_media::Knobs knobs;
    int32_t result;
    bool released;  // the engine and the framework were let go again
  };
  const auto knobs = [](auto change) {
    fake_media::Knobs k;
    change(k);
    return k;
  };
  const std::vector<Case> cases = {
      {"a bare version is accepted", "V2.0", FAKE_FEED_PATH, Table::kFull, {}, kDcStarted, false},
      {"another version", "V2.1/a/b", FAKE_FEED_PATH, Table::kFull, {}, kDcVersionMismatch, true},
      {"a digit first", "2.0/a/b", FAKE_FEED_PATH, Table::kFull, {}, kDcNoVersion, true},
      {"an empty address", "", FAKE_FEED_PATH, Table::kFull, {}, kDcNoVersion, true},
      {"no feed file", "V2.0/a", "/nonexistent/rec_feed_2.0.so", Table::kFull, {}, kDcFeedNotLoaded, true},
      {"a feed by relative path", "V2.0/a", "rec_feed_2.0.so", Table::kFull, {}, kDcFeedNotLoaded, true},
      {"a feed without dp_pause", "V2.0/a", FAKE_FEED_PARTIAL_PATH, Table::kFull, {}, kDcFeedNotLoaded, true},
      {"no callback table", "V2.0/a", FAKE_FEED_PATH, Table::kNone, {}, kDcNoCallbacks, true},
      {"the layout slot is null", "V2.0/a", FAKE_FEED_PATH, Table::kLastSlotNull, {}, kDcCallbackMissing, true},
      {"no audio output device", "V2.0/a", FAKE_FEED_PATH, Table::kFull, knobs([](auto& k) { k.device_count = 0; }),
       kDcNoCallbacks, true},
      // Regression: no sound server read "错误 1".
      {"the device list fails", "V2.0/a", FAKE_FEED_PATH, Table::kFull, knobs([](auto& k) { k.device_list = 1; }),
       kDcNoCallbacks, true},
      {"the framework fails", "V2.0/a", FAKE_FEED_PATH, Table::kFull, knobs([](auto& k) { k.av_init = -10001; }),
       kDcNoProgramDir, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_media::reset();
    fake_media::knobs() = c.knobs;
    DataCoordinator dc(setup(c.feed));
    PlayCallBacks table = test_callbacks::table();
    if (c.table == Table::kLastSlotNull) table.set_window_layout_cb = nullptr;
    EXPECT_EQ(dc.start_play(c.table == Table::kNone ? nullptr : &table, c.url, "pw"), c.result);
    EXPECT_EQ(dc.started(), c.result == kDcStarted);
    const Calls releases = fake_media::take_calls("GEO_InkGeometryUninit,AvCoreRelease");
    EXPECT_EQ(releases, c.released ? Calls({"GEO_InkGeometryUninit", "AvCoreRelease"}) : Calls{});
    if (dc.started()) dc.stop_play();
  }
}

// A start begun ahead of the window starts the feed at once, holds the
// media set-up (and so the feed's notices that need it) until the window's
// own start call, and hands that call its result.
TEST_F(CoordinatorTest, AStartBegunAheadSetsTheMediaUpWhenTheWindowStarts) {
  struct Case {
    const char* url;
    int32_t result;
    const char* feed_calls;
  };
  for (const Case& c : {Case{"V2.0/x", kDcStarted, "dp_set_data_callback\ndp_set_cmd_callback\ndp_start:V2.0/x\n"},
                        Case{"V2.1/x", kDcVersionMismatch, ""}}) {
    SCOPED_TRACE(c.url);
    fake_media::reset();
    DataCoordinator dc(setup());
    const PlayCallBacks table = test_callbacks::table();
    dc.load_feed_ahead();
    dc.wait_feed_loaded();
    take_feed_calls();
    dc.start_play_ahead(table, c.url);
    if (c.result == kDcStarted) {
      feed_symbol<FakeFeedWaitStarted>("fake_feed_wait_started")();
      static DpStreamState video{1, 12345678, 0, 1, 0};
      auto on_push = feed_symbol<FakeFeedOnPushThread>("fake_feed_on_push_thread");
      ASSERT_TRUE(on_push([](void*) { feed_symbol<FakeFeedCmd>("fake_feed_cmd")(kDpStreamStarted, &video); }, nullptr));
      EXPECT_TRUE(dc.wait_for_held_notices(1));
      EXPECT_EQ(fake_media::take_calls("AvCoreInit"), Calls{});
    }
    EXPECT_EQ(dc.start_play(&table, c.url, "pw"), c.result);
    EXPECT_EQ(fake_media::take_calls("AvCoreInit"), Calls({program_.avcore_init_call()}));
    EXPECT_EQ(take_feed_calls(), c.feed_calls);
    if (dc.started()) dc.stop_play();
  }
}

TEST_F(CoordinatorTest, EngineFailureReleasesTheFramework) {
  fake_media::knobs().geo_init = -1;
  DataCoordinator dc(setup());
  const PlayCallBacks table = test_callbacks::table();
  EXPECT_EQ(dc.start_play(&table, "V2.0/a", "pw"), kDcAnnotationInitFailed);
  EXPECT_EQ(fake_media::take_calls("AvCoreInit,GEO_InkGeometryInit,AvCoreRelease,GEO_InkGeometryUninit"),
            Calls({program_.avcore_init_call(), "GEO_InkGeometryInit:1", "AvCoreRelease"}));
}

TEST_F(CoordinatorTest, StartsOnceAndStopsTheFeed) {
  DataCoordinator dc(setup());
  const PlayCallBacks table = test_callbacks::table();
  take_feed_calls();
  ASSERT_EQ(dc.start_play(&table, "V2.0/x/y/123/c/d", "pw"), kDcStarted);
  EXPECT_EQ(dc.start_play(&table, "V2.0/other", "pw"), kDcStarted);
  EXPECT_EQ(take_feed_calls(), "dp_set_data_callback\ndp_set_cmd_callback\ndp_start:V2.0/x/y/123/c/d\n");

  dc.pause_play();
  dc.resume_play();
  dc.set_play_position(42);
  const DpWindowKey key{12345678, 1};
  EXPECT_TRUE(dc.set_big_stream_window_mode(&key));
  EXPECT_TRUE(dc.set_small_stream_window_mode());
  EXPECT_TRUE(dc.set_single_window_mode(&key));
  EXPECT_EQ(take_feed_calls(),
            "dp_pause\ndp_resume\ndp_set_palytime:42\ndp_set_big_stream_window_mode:12345678\n"
            "dp_set_small_stream_window_mode\ndp_set_single_window_mode:12345678\n");

  EXPECT_EQ(dc.stop_play(), 0);
  EXPECT_FALSE(dc.started());
  EXPECT_EQ(take_feed_calls(), "dp_stop\n");
  // The framework stays initialised; the engine goes and comes back.
  EXPECT_EQ(fake_media::take_calls("AvCoreRelease,GEO_InkGeometryUninit"), Calls({"GEO_InkGeometryUninit"}));
  ASSERT_EQ(dc.start_play(&table, "V2.0/x", "pw"), kDcStarted);
  // Pictures are paced to the sound's own time, with no lead.
  EXPECT_EQ(fake_media::take_calls("AvCoreInit,SetAVSyncRegion,GEO_InkGeometryInit"),
            Calls({program_.avcore_init_call(), "SetAVSyncRegion:100:0", "GEO_InkGeometryInit:1"}));
  dc.stop_play();
}

TEST_F(CoordinatorTest, UnboundControlsDoNothing) {
  DataCoordinator dc(setup());
  const DpWindowKey key{1, 1};
  EXPECT_EQ(dc.pause_play(), 0);
  EXPECT_EQ(dc.set_play_position(3), 0);
  EXPECT_FALSE(dc.set_big_stream_window_mode(&key));
  EXPECT_FALSE(dc.set_small_stream_window_mode());
  EXPECT_EQ(dc.stop_play(), 0);
}

// A pause holds the record clock and the sound's ticks (the framework's,
// the whole process's) and the draw commands. Every road that leaves the
// paused playback lets them go with it: a playback started next runs (its
// clock moves, its ticks mix) and draws what its clock reaches, whatever
// happened while paused. A start while the paused playback still runs is
// no new playback: that one stays paused. A stop lets go only once the
// streams are gone (no tick of theirs starts again), and a pause asked
// while nothing played holds no playback started after it.
TEST_F(CoordinatorTest, NothingAPauseHoldsOutlivesItsPlayback) {
  enum class Leave { kStopStart, kStop, kFailedStartThenStart, kStartWithoutStop, kResume };
  struct Leaving {
    const char* name;
    Leave how;
    bool new_playback;  // a playback plays after it (and draws)
    bool held;          // what the hold is after it
  };
  const Leaving leavings[] = {
      {"stop, start", Leave::kStopStart, true, false},
      {"stop (close)", Leave::kStop, false, false},
      {"stop, a refused start, start", Leave::kFailedStartThenStart, true, false},
      {"start while still playing", Leave::kStartWithoutStop, false, true},
      {"resume", Leave::kResume, true, false},
  };
  // What may happen while paused, in every combination.
  constexpr int kSeek = 1, kEnd = 2, kPauseAgain = 4, kAllWhile = 8;
  constexpr int32_t kUser = 12345678, kSpeaker = 7;
  const char command[16] = {};
  DataCoordinator dc(setup());
  const PlayCallBacks table = test_callbacks::table();
  // A stroke waits for its record time and is drawn once the clock gets
  // there: the clock moves on only once the pacer's thread read it (after
  // the offer's own read) and went to wait.
  const auto draws_as_its_clock_reaches = [&](DataCoordinator& playing) {
    playing.deal_convert_start_msg(kUser, 4);
    fake_media::set_clock(10000);
    const uint64_t reads = fake_media::clock_reads();
    playing.deal_data(kUser, 4, 1, command, 11, 10500);
    EXPECT_EQ(fake_media::take_calls("GEO_PushCmdData"), Calls{});
    ASSERT_TRUE(fake_media::wait_for_clock_reads(reads + 2)) << "the pacer never read the clock";
    fake_media::set_clock(10500);
    ASSERT_TRUE(fake_media::wait_for_call("GEO_PushCmdData:11"));
  };
  // The stop lets go once, after the last of the speaker's stream calls.
  const auto stop_paused = [&](bool streams_left) {
    fake_media::take_calls();
    dc.stop_play();
    const Calls calls = fake_media::take_calls("SetRecordClockHeld,StopStream,DeleteStream");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "SetRecordClockHeld:0") << ::testing::PrintToString(calls);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetRecordClockHeld:0"), 1) << ::testing::PrintToString(calls);
    if (streams_left) {
      EXPECT_GT(calls.size(), 1u) << "the speaker's stream was not taken down";
    }
  };
  const auto leave_paused = [&](const Leaving& leaving, int whilst) {
    fake_media::reset();
    ASSERT_EQ(dc.start_play(&table, "V2.0/a", "pw"), kDcStarted);
    dc.deal_convert_start_msg(kSpeaker, 2);
    dc.pause_play();
    ASSERT_TRUE(fake_media::clock_held());
    if (whilst & kSeek) dc.set_play_position(20);
    if (whilst & kEnd) feed_symbol<FakeFeedCmd>("fake_feed_cmd")(kDpAllStreamsEnded, nullptr);
    if (whilst & kPauseAgain) dc.pause_play();
    // The end takes the streams down itself, unless a seek asked before it
    // makes it the end of a position left.
    const bool streams_left = (whilst & kEnd) == 0 || (whilst & kSeek) != 0;
    switch (leaving.how) {
      case Leave::kStopStart:
        stop_paused(streams_left);
        ASSERT_EQ(dc.start_play(&table, "V2.0/b", "pw"), kDcStarted);
        break;
      case Leave::kStop:
        stop_paused(streams_left);
        break;
      case Leave::kFailedStartThenStart:
        stop_paused(streams_left);
        ASSERT_EQ(dc.start_play(&table, "b", "pw"), kDcNoVersion);
        ASSERT_EQ(dc.start_play(&table, "V2.0/b", "pw"), kDcStarted);
        break;
      case Leave::kStartWithoutStop:
        ASSERT_EQ(dc.start_play(&table, "V2.0/b", "pw"), kDcStarted);
        break;
      case Leave::kResume:
        dc.resume_play();
        break;
    }
    test_callbacks::take();
    ASSERT_EQ(fake_media::clock_held(), leaving.held);
    if (leaving.new_playback) draws_as_its_clock_reaches(dc);
  };
  for (const Leaving& leaving : leavings) {
    for (int whilst = 0; whilst < kAllWhile; ++whilst) {
      SCOPED_TRACE(std::string(leaving.name) + (whilst & kSeek ? " after a seek" : "") +
                   (whilst & kEnd ? " after the end" : "") + (whilst & kPauseAgain ? " after a second pause" : ""));
      leave_paused(leaving, whilst);
      dc.stop_play();
      EXPECT_FALSE(fake_media::clock_held());
      if (HasFatalFailure()) return;
    }
  }
  // A pause asked while nothing plays (before the first start, or after a
  // stop), then starts refused before a good one.
  const auto pause_then_start = [&](DataCoordinator& coordinator, const std::vector<const char*>& refused) {
    fake_media::reset();
    coordinator.pause_play();
    ASSERT_TRUE(fake_media::clock_held());
    for (const char* url : refused) EXPECT_NE(coordinator.start_play(&table, url, "pw"), kDcStarted);
    ASSERT_EQ(coordinator.start_play(&table, "V2.0/b", "pw"), kDcStarted);
    test_callbacks::take();
    ASSERT_FALSE(fake_media::clock_held());
    draws_as_its_clock_reaches(coordinator);
  };
  const std::vector<const char*> refusals[] = {{}, {"b"}, {"V1.0/b", "b"}};
  for (bool ever_started : {false, true}) {
    for (const auto& refused : refusals) {
      SCOPED_TRACE(std::string(ever_started ? "after a stop" : "before any start") + ", refused starts " +
                   std::to_string(refused.size()));
      std::optional<DataCoordinator> fresh;
      if (!ever_started) fresh.emplace(setup());
      DataCoordinator& coordinator = ever_started ? dc : *fresh;
      pause_then_start(coordinator, refused);
      coordinator.stop_play();
      if (HasFatalFailure()) return;
    }
  }
}

TEST_F(CoordinatorTest, CommandsReachTheirCallbacks) {
  DataCoordinator dc(setup());
  const PlayCallBacks table = test_callbacks::table();
  ASSERT_EQ(dc.start_play(&table, "V2.0/a", "pw"), kDcStarted);
  auto cmd = feed_symbol<FakeFeedCmd>("fake_feed_cmd");
  DpTimeRange play{250, 1000};
  uint64_t total[3] = {0, 90000, 0};
  DpTimeRange cached{0, 500};
  std::string failure = "login failed";
  std::list<FilePlayTimeInfo> files(2);
  struct Case {
    int code;
    void* payload;
    Calls expected;
  };
  const std::vector<Case> cases = {
      {kDpPlayTime, &play, {"position:250:1000"}},
      {kDpTotalTime, total, {"total:90000"}},
      {kDpBufferingBegins, nullptr, {"catch_empty"}},
      {kDpBufferingEnds, nullptr, {"catch_unempty"}},
      {kDpStartFailed, &failure, {"play_error:login failed"}},
      {kDpBufferProgress, &cached, {"cache:0:500"}},
      {9, &files, {"files:2"}},
      {kDpAllStreamsEnded, nullptr, {"play_over"}},
      {11, nullptr, {}},
      {-1, nullptr, {}},
      {kDpPlayTime, nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    cmd(c.code, c.payload);
    EXPECT_EQ(test_callbacks::take(), c.expected);
  }
  dc.stop_play();
}

TEST_F(CoordinatorTest, LayoutGoesToTheWindowAndTheTable) {
  DataCoordinator dc(setup());
  const PlayCallBacks table = test_callbacks::table();
  ASSERT_EQ(dc.start_play(&table, "V2.0/a", "pw"), kDcStarted);
  recfeed::DpLayout layout;
  layout.canvas_width = 1920;
  layout.canvas_height = 1080;
  recfeed::LayoutWindow camera;
  camera.x = 0, camera.y = 0, camera.width = 960, camera.height = 540;
  recfeed::LayoutWindow data;
  data.x = 960, data.y = 0, data.width = 960, data.height = 1080;
  layout.windows[{20000002, 2}] = data;
  layout.windows[{10000001, 1}] = camera;
  feed_symbol<FakeFeedCmd>("fake_feed_cmd")(kDpLayoutChanged, &layout);
  EXPECT_EQ(test_callbacks::take(),
            Calls({"layout:1920x1080/10000001/0/1/0,0,960,540;1920x1080/20000002/1/2/960,0,960,1080;"}));
  const auto users = dc.users();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users.at(10000001).camera_rect.width, 960);
  EXPECT_EQ(users.at(20000002).data_rect.x, 960);
  EXPECT_EQ(users.at(20000002).sys_id, "20000002");
  dc.stop_play();
}

// The feed's push thread waits in a window request that the GUI never
// answers (the GUI thread is the one stopping). The stop must still end.
TEST_F(CoordinatorTest, StopWhileThePushThreadWaitsForAWindow) {
  std::mutex mutex;
  std::condition_variable changed;
  bool waiting = false;
  test_callbacks::set_window_answer([&](int32_t, bool, bool) -> uint64_t {
    auto request = window_request_gate().begin();
    {
      std::lock_guard lock(mutex);
      waiting = true;
    }
    changed.notify_all();
    return window_request_gate().wait(request);  // nobody answers
  });
  DataCoordinator dc(setup());
  const PlayCallBacks table = test_callbacks::table();
  ASSERT_EQ(dc.start_play(&table, "V2.0/a", "pw"), kDcStarted);
  static DpStreamState video{1, 12345678, 0, 1, 0};
  auto on_push = feed_symbol<FakeFeedOnPushThread>("fake_feed_on_push_thread");
  ASSERT_TRUE(on_push([](void*) { feed_symbol<FakeFeedCmd>("fake_feed_cmd")(kDpStreamStarted, &video); }, nullptr));
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return waiting; });
  }
  EXPECT_EQ(dc.stop_play(), 0);
  // The answer 0 created nothing, and a late request is refused at once.
  EXPECT_EQ(fake_media::take_calls("CreateStream"), Calls{});
  EXPECT_EQ(window_request_gate().begin(), nullptr);
}

// The media set-up runs on a thread of its own while the feed starts. A
// stream start the feed's push thread delivers meanwhile waits for it (no
// stream before the framework, the engine and the sound output are there),
// a position notice goes on at once; a failed set-up drops what waits,
// stops the feed and gives its result as before.
TEST_F(CoordinatorTest, FeedNoticesDuringTheMediaSetUpWaitForIt) {
  struct Case {
    const char* what;
    int device_list;  // the sound output list's answer
    int32_t result;
    Calls after_release;  // the stream and release calls once the set-up ended
    Calls window;         // the window's callbacks from the held notices
  };
  const std::vector<Case> cases = {
      {"the set-up succeeds", 0, kDcStarted, {"GetAudioRenderDeviceList:1", "CreateStream", "StartStream:101"},
       {"play_error:index unreadable"}},
      // No sound server to list the outputs: said as no output device.
      {"the set-up fails", 7, kDcNoCallbacks, {"GetAudioRenderDeviceList:1", "GEO_InkGeometryUninit", "AvCoreRelease"},
       {}},
  };
  // Loaded here too, so that its controls can be reached before the
  // coordinator (on its starting thread) has loaded it.
  void* feed_module = dlopen(FAKE_FEED_PATH, RTLD_NOW);
  ASSERT_NE(feed_module, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_media::reset();
    test_callbacks::reset();
    std::promise<void> set_up_entered, release_set_up;
    std::shared_future<void> released = release_set_up.get_future().share();
    fake_media::knobs().device_list = c.device_list;
    fake_media::knobs().during_init = [&set_up_entered, released] {
      set_up_entered.set_value();
      released.wait();
    };
    DataCoordinator dc(setup());
    const PlayCallBacks table = test_callbacks::table();
    take_feed_calls();
    auto started = std::async(std::launch::async, [&] { return dc.start_play(&table, "V2.0/a", "pw"); });
    // A failed assertion still lets the set-up end (and the start with it).
    bool let_go = false;
    const auto let_go_once = [&] {
      if (!std::exchange(let_go, true)) release_set_up.set_value();
    };
    struct AtExit {
      std::function<void()> run;
      ~AtExit() { run(); }
    } guard{let_go_once};
    set_up_entered.get_future().wait();
    feed_symbol<FakeFeedWaitStarted>("fake_feed_wait_started")();

    static DpStreamState video{1, 12345678, 0, 1, 0};
    auto on_push = feed_symbol<FakeFeedOnPushThread>("fake_feed_on_push_thread");
    ASSERT_TRUE(on_push(
        [](void*) {
          auto cmd = feed_symbol<FakeFeedCmd>("fake_feed_cmd");
          cmd(kDpStreamStarted, &video);
          std::string failure = "index unreadable";
          cmd(kDpStartFailed, &failure);
        },
        nullptr));
    EXPECT_TRUE(dc.wait_for_held_notices(1));
    DpTimeRange play{250, 1000};
    feed_symbol<FakeFeedCmd>("fake_feed_cmd")(kDpPlayTime, &play);
    EXPECT_EQ(test_callbacks::take(), Calls({"position:250:1000"}));
    EXPECT_EQ(fake_media::take_calls("CreateStream,GetAudioRenderDeviceList"), Calls{});

    let_go_once();
    EXPECT_EQ(started.get(), c.result);
    if (c.result == kDcStarted) {
      ASSERT_TRUE(fake_media::wait_for_call("StartStream:101"));
      EXPECT_EQ(take_feed_calls(), "dp_set_data_callback\ndp_set_cmd_callback\ndp_start:V2.0/a\n");
      dc.stop_play();
    } else {
      EXPECT_FALSE(dc.started());
      EXPECT_EQ(take_feed_calls(), "dp_set_data_callback\ndp_set_cmd_callback\ndp_start:V2.0/a\ndp_stop\n");
    }
    Calls seen;
    for (std::string call :
         fake_media::take_calls("GetAudioRenderDeviceList,CreateStream,StartStream,GEO_InkGeometryUninit,AvCoreRelease")) {
      if (call.rfind("CreateStream", 0) == 0) call = "CreateStream";
      seen.push_back(call);
    }
    seen.resize(std::min(seen.size(), c.after_release.size()));
    EXPECT_EQ(seen, c.after_release);
    Calls window;
    for (const std::string& call : test_callbacks::take()) {
      if (call.rfind("play_error", 0) == 0) window.push_back(call);
    }
    EXPECT_EQ(window, c.window);
  }
  dlclose(feed_module);
}

// The feed module loads on a thread of its own while the program builds
// its window. The start uses what it loaded, or reports the failed load as
// a start without it does; a coordinator that never starts still waits for
// the load before it goes.
TEST_F(CoordinatorTest, AFeedLoadedAheadIsTheOneTheStartUses) {
  struct Case {
    const char* what;
    std::string feed;
    bool start;
    int32_t result;
  };
  const std::vector<Case> cases = {
      {"the feed loads", FAKE_FEED_PATH, true, kDcStarted},
      {"no feed file", "/nonexistent/rec_feed_2.0.so", true, kDcFeedNotLoaded},
      {"a feed without dp_pause", FAKE_FEED_PARTIAL_PATH, true, kDcFeedNotLoaded},
      {"no start follows", FAKE_FEED_PATH, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_media::reset();
    DataCoordinator dc(setup(c.feed));
    dc.load_feed_ahead();
    if (!c.start) continue;
    const PlayCallBacks table = test_callbacks::table();
    EXPECT_EQ(dc.start_play(&table, "V2.0/a", "pw"), c.result);
    EXPECT_EQ(dc.started(), c.result == kDcStarted);
    if (dc.started()) {
      EXPECT_EQ(take_feed_calls(), "dp_set_data_callback\ndp_set_cmd_callback\ndp_start:V2.0/a\n");
      dc.stop_play();
    }
  }
}

}  // namespace
