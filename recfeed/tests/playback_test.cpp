// Playbacks of writer-made recordings through the feed object: seeking,
// window modes, pause, stop at awkward moments and unreadable data.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <tuple>

#include "playback_recorder.h"
#include "recfeed/feed_log.h"
#include "recfeed/rec_feed.h"
#include "recording_fixture.h"
#include "storage/common/sa_error.h"

namespace recfeed {
namespace {

using recfeed_test::PlaybackRecorder;
using recfeed_test::SeenCommand;
using recfeed_test::SeenFrame;

using recfeed_test::PushLatch;

class PlaybackTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kSpeed = 10;

  explicit PlaybackTest(uint32_t speed = kSpeed) : ticks(speed) {}

  void SetUp() override { recorder().reset(&ticks); }
  void TearDown() override {
    latch.open();
    feed.stop();
    recorder().set_frame_gate(nullptr);
  }

  PlaybackRecorder& recorder() { return PlaybackRecorder::get(); }

  void start(const recfeed_test::WrittenFixture& w, bool audio = true, int cache_mb = 64) {
    cfg.write("rec_feed_2.cfg", recfeed_test::feed_config_text(audio, cache_mb));
    feed.set_config_path(cfg.file("rec_feed_2.cfg"));
    const std::string root = w.dir.path();
    feed.set_storage_factory([this, root] {
      auto made = std::make_unique<LocalDirStorage>(root, 4);
      storage = made.get();
      return made;
    });
    feed.set_cmd_callback(&PlaybackRecorder::on_command);
    feed.set_data_callback(&PlaybackRecorder::on_data);
    recorder().set_frame_gate([this] { latch.pass(); });
    ASSERT_TRUE(feed.start("V2.0/127.0.0.1:1/123456"));
    begin = w.written.begin;
  }

  // Commands that came after the `n`th command.
  std::vector<SeenCommand> since(size_t n) {
    auto all = recorder().commands();
    return std::vector<SeenCommand>(all.begin() + static_cast<long>(std::min(n, all.size())),
                                    all.end());
  }
  bool wait_after(size_t n, int code) {
    return recorder().wait_for([&](const std::vector<SeenCommand>& seen) {
      for (size_t i = n; i < seen.size(); ++i) {
        if (seen[i].code == code) return true;
      }
      return false;
    });
  }

  recfeed_test::FastTicks ticks;
  avtest::TempDir cfg;
  Config config;
  ResourceManager stats;
  RecFeed feed{config, stats, ticks, [this](uint32_t ms) { ticks.wait(ms); }};
  LocalDirStorage* storage = nullptr;  // owned by the feed's file reader
  PushLatch latch;
  uint64_t begin = 0;
};

size_t find_code(const std::vector<SeenCommand>& seen, int code, size_t from = 0) {
  for (size_t i = from; i < seen.size(); ++i) {
    if (seen[i].code == code) return i;
  }
  return seen.size();
}

// For playbacks whose checks rest on the feed's own waits (the sound held
// before delivery, the time a fetch may take before the board ends): on the
// ten times faster clock a push thread that falls behind on a loaded
// machine crosses those waits in a few milliseconds.
class RealTimePlaybackTest : public PlaybackTest {
 protected:
  RealTimePlaybackTest() : PlaybackTest(1) {}
};

TEST_F(PlaybackTest, SeeksAreOneAtATimeAndFetchTheKeyFramesTheyNeed) {
  recfeed_test::WrittenFixture w(recfeed_test::small_plan(5, 3, 20000));
  start(w);
  // Refused until playback runs: no layout yet, or no threads to park.
  ASSERT_TRUE(recorder().wait_frames(10));
  const uint64_t last_end = feed.index_manager().timeline().last_layout_end();
  EXPECT_FALSE(feed.seek(last_end, DpSeekRequest{}));
  // The push thread is held inside a frame: the seek cannot finish, so a
  // second one is refused rather than queued.
  latch.close();
  latch.wait_entered();
  const size_t before = recorder().commands().size();
  ASSERT_TRUE(feed.seek(5500, DpSeekRequest{}));
  EXPECT_FALSE(feed.seek(9000, DpSeekRequest{}));
  latch.open();
  // The push thread, let go, may still deliver a layout change of the old
  // position; the seek's own comes after its buffering notice.
  ASSERT_TRUE(wait_after(before, kDpBufferingBegins));
  const size_t seek_buffering = before + find_code(since(before), kDpBufferingBegins);
  ASSERT_TRUE(wait_after(seek_buffering, kDpLayoutChanged));
  const size_t seek_layout = seek_buffering + find_code(since(seek_buffering), kDpLayoutChanged);
  ASSERT_TRUE(wait_after(seek_layout, kDpPlayTime));
  const auto seen = since(before);
  const size_t buffering = find_code(seen, kDpBufferingBegins);
  const size_t layout = find_code(seen, kDpLayoutChanged, buffering);
  ASSERT_LT(layout, seen.size());
  const size_t play_time = find_code(seen, kDpPlayTime, layout);
  ASSERT_LT(play_time, seen.size());
  EXPECT_GE(seen[play_time].range.start, 5500u);
  EXPECT_LT(seen[play_time].range.start, 6500u);
  // Streams that go on are announced again after the new layout.
  EXPECT_LT(find_code(seen, kDpStreamStarted, layout), seen.size());

  // The first frame of each video stream after the seek is rebuilt from
  // the key frames recorded before the seek point.
  const size_t frames_before = recorder().frame_count();
  ASSERT_TRUE(recorder().wait_frames(frames_before + 200));
  auto frames = recorder().frames();
  std::map<std::pair<int32_t, int32_t>, uint64_t> first_video;
  bool layout_passed = false;
  for (const SeenFrame& f : frames) {
    if (f.seq < seen[layout].seq) continue;
    layout_passed = true;
    if (f.info.media_type != kMediaVideo) continue;
    first_video.try_emplace({f.info.user_id, f.info.resource_id}, f.info.record_time);
  }
  ASSERT_TRUE(layout_passed);
  ASSERT_FALSE(first_video.empty());
  for (const auto& [stream, time] : first_video) {
    EXPECT_LT(time, begin + 5500) << stream.first << "/" << stream.second;
    EXPECT_GE(time + 1000, begin + 5500) << stream.first << "/" << stream.second;
  }
}

TEST_F(RealTimePlaybackTest, ASeekIntoTheWhiteboardBringsTheEarlierDrawCommandsOnce) {
  recfeed_test::WrittenFixture w(recfeed_test::small_plan(5, 2, 20000));
  start(w);
  ASSERT_TRUE(recorder().wait_frames(10));
  // The whiteboard is drawn from 13 s; its stream ends with its last
  // command, about 16 s. The earlier commands are fetched while the board
  // plays and dropped once it has ended, so the seek leaves them two
  // seconds (a loaded machine takes more than one).
  constexpr uint64_t kSeek = 14000;
  const size_t before = recorder().commands().size();
  ASSERT_TRUE(feed.seek(kSeek, DpSeekRequest{}));
  ASSERT_TRUE(wait_after(before, kDpBufferingBegins));
  const size_t buffering_at = before + find_code(since(before), kDpBufferingBegins);
  const uint64_t seek_seq = recorder().commands()[buffering_at].seq;
  // Everything from the seek to the recording's end (a number of frames to
  // wait for could have passed before this thread looks).
  ASSERT_TRUE(wait_after(buffering_at, kDpAllStreamsEnded));
  const auto frames = recorder().frames();
  size_t frames_before = 0;
  while (frames_before < frames.size() && frames[frames_before].seq < seek_seq) ++frames_before;
  std::multiset<uint64_t> earlier;
  size_t later = 0;
  for (size_t i = frames_before; i < frames.size(); ++i) {
    const auto& info = frames[i].info;
    // Camera video: frames, never draw commands, whatever their data type.
    if (info.data_type == 0 || info.media_type == kMediaVideo) continue;
    EXPECT_EQ(info.media_type, kMediaWhiteboard);
    EXPECT_EQ(info.data_type, 1);
    if (info.record_time < begin + kSeek) {
      earlier.insert(info.record_time);
    } else {
      ++later;
    }
  }
  // Everything drawn since the board's start, each command once, oldest
  // first (the records were fetched in that order).
  ASSERT_FALSE(earlier.empty());
  EXPECT_LT(*earlier.begin(), begin + 13500);
  EXPECT_GT(later, 0u);
  std::vector<uint64_t> order;
  for (size_t i = frames_before; i < frames.size(); ++i) {
    const auto& info = frames[i].info;
    if (info.data_type != 0 && info.media_type != kMediaVideo && info.record_time < begin + kSeek) {
      order.push_back(info.record_time);
    }
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  const auto all = recfeed_test::all_records(w.dir.path(), w.written);
  size_t drawn_before = 0;
  for (const auto& r : all) {
    if (r.file.find("/0_4_0/") != std::string::npos && r.time >= begin + 13000 &&
        r.time < begin + kSeek && !r.body.empty()) {
      ++drawn_before;
    }
  }
  EXPECT_EQ(earlier.size(), drawn_before);
}

TEST_F(PlaybackTest, WindowModesChooseTheStreamsFromTheCurrentPosition) {
  recfeed_test::WrittenFixture w(recfeed_test::small_plan(5, 3, 20000));
  start(w);
  const uint32_t presenter = w.written.streams.front().key.user_id;
  // From 6 s to 12 s three cameras and the presenter's document are shown:
  // play from 7 s so the changes below stay within that layout.
  ASSERT_TRUE(recorder().wait_frames(10));
  size_t before = recorder().commands().size();
  ASSERT_TRUE(feed.seek(7000, DpSeekRequest{}));
  ASSERT_TRUE(wait_after(before, kDpBufferingEnds));
  ASSERT_TRUE(recorder().wait_frames(recorder().frame_count() + 20));
  const uint64_t layout_end = begin + 12000;
  // The layout sent is the recording's; the player shows a single window
  // by itself, the feed only stops reading the other windows' streams.
  struct Case {
    const char* what;
    DpSeekRequest request;
    int stopped_videos;      // command 1 for other users' cameras
    bool others_video;       // other users' video frames go on
    int32_t presenter_video;  // resource of the presenter's video after it
  } cases[] = {
      {"the big stream for the presenter's window", {1, static_cast<int32_t>(presenter), 1}, 0,
       true, 100},
      {"the presenter's window alone: the others' cameras stop, their voices go on",
       {2, static_cast<int32_t>(presenter), 1}, 2, false, 100},
      {"small streams everywhere", {3, 0, 1}, 0, true, 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    before = recorder().commands().size();
    // Back to 7 s each time: the clock runs ten times faster than real
    // time, so the position reached depends on how slowly this thread ran.
    ASSERT_TRUE(feed.seek(7000, c.request));
    ASSERT_TRUE(wait_after(before, kDpBufferingBegins));
    const size_t buffering_at = before + find_code(since(before), kDpBufferingBegins);
    ASSERT_TRUE(wait_after(buffering_at, kDpLayoutChanged));
    ASSERT_TRUE(wait_after(buffering_at, kDpBufferingEnds));
    ASSERT_TRUE(recorder().wait_frames(recorder().frame_count() + 40));
    const auto seen = since(before);
    const size_t buffering = find_code(seen, kDpBufferingBegins);
    const size_t layout = find_code(seen, kDpLayoutChanged, buffering);
    ASSERT_LT(layout, seen.size());
    EXPECT_EQ(seen[layout].windows, 4u);
    int stopped_videos = 0;
    for (size_t i = buffering; i < layout; ++i) {
      if (seen[i].code == kDpStreamStopped && seen[i].state.media_type == kMediaVideo &&
          seen[i].state.user_id != presenter) {
        ++stopped_videos;
      }
    }
    EXPECT_EQ(stopped_videos, c.stopped_videos);
    const auto frames = recorder().frames();
    bool others_video = false;
    std::set<int32_t> presenter_resources;
    for (const SeenFrame& f : frames) {
      if (f.seq < seen[layout].seq) continue;
      const auto& info = f.info;
      // Frames past the layout may have come before this thread looked.
      if (info.media_type != kMediaVideo || info.record_time >= layout_end) continue;
      if (static_cast<uint32_t>(info.user_id) == presenter) {
        presenter_resources.insert(info.resource_id);
      } else {
        others_video = true;
      }
    }
    EXPECT_EQ(others_video, c.others_video);
    EXPECT_EQ(presenter_resources, std::set<int32_t>{c.presenter_video});
  }
}

// While a seek is accepted and its task has not yet parked the push thread
// (here it waits for the buffer thread, held in a progress report), nothing
// more of the position being left is pushed: the player would only decode
// pictures the seek throws away. A seek while paused resumes at once, so
// this is the moment the lead-in of a paused seek used to wait behind them.
TEST_F(PlaybackTest, NothingOfThePositionLeftIsPushedWhileASeekIsPending) {
  recfeed_test::WrittenFixture w(recfeed_test::small_plan(5, 2, 60000));
  // A small cache: the buffer thread reads on, and reports, while it plays.
  start(w, true, 1);
  ASSERT_TRUE(recorder().wait_frames(10));
  // The next progress report holds the buffer thread until released (at
  // the latest when the test ends, so that the feed can stop).
  const auto report_latch = std::make_shared<PushLatch>();
  report_latch->close();
  recorder().set_command_gate([report_latch](int code) {
    if (code == kDpBufferProgress) report_latch->pass();
  });
  struct Release {
    std::shared_ptr<PushLatch> latch;
    ~Release() { latch->open(); }
  } release{report_latch};
  report_latch->wait_entered();
  const size_t before = recorder().commands().size();
  const bool accepted = feed.seek(40000, DpSeekRequest{});
  const size_t at_seek = recorder().frame_count();
  // Unheld, the push thread delivers a unit every few milliseconds here,
  // hundreds in the two seconds looked at. A record being pushed as the
  // seek came may still finish, and one record can bring out up to eleven
  // sound frames an audio receiver held back (and a picture): 40 units
  // are more than one record brings and far fewer than a push that goes on.
  const bool pushed_on = accepted && recorder().wait_frames(at_seek + 40, 2);
  report_latch->open();
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(pushed_on) << recorder().frame_count() - at_seek << " units pushed while the seek was pending";
  ASSERT_TRUE(wait_after(before, kDpBufferingBegins));
  const size_t buffering = before + find_code(since(before), kDpBufferingBegins);
  ASSERT_TRUE(wait_after(buffering, kDpPlayTime));
}

// Play, pause and resume, seek, and ask for a participant's big window:
// the feed goes on from the position the viewer sees, never from a record
// only queued (key frames and draw commands from before a seek target are
// queued too), and every stream delivers again. Asked before the seek's
// first record is pushed (the push thread is held in the layout notice),
// the position is the seek target; asked after playing on, it is the
// record last pushed.
TEST_F(RealTimePlaybackTest, AWindowModeAfterASeekGoesOnFromTheShownPosition) {
  recfeed_test::WrittenFixture w(recfeed_test::small_plan(5, 2, 20000));
  start(w);
  auto play_time_after = [&](size_t from, uint64_t at_least) {
    return recorder().wait_for([&](const std::vector<SeenCommand>& seen) {
      for (size_t i = from; i < seen.size(); ++i) {
        if (seen[i].code == kDpPlayTime && seen[i].range.start >= at_least) return true;
      }
      return false;
    });
  };
  ASSERT_TRUE(play_time_after(0, 1500));
  feed.pause();
  feed.resume();
  ASSERT_TRUE(play_time_after(0, 3000));
  // Holds the push thread in the seek's layout notice (the first layout
  // after the seek's buffering notice, sent while both threads are parked),
  // and later at the first play-time notice at or past 14 s once both
  // participants were heard after the first mode change: the clock would
  // otherwise run on while this thread looks, and holding before the
  // sound came would keep it from coming.
  PushLatch layout_latch;
  PushLatch play_latch;
  std::atomic<int> stage{0};  // 1 seek buffering seen, 2 held once
  std::atomic<uint64_t> heard_after{0};  // arms the play hold: sound after this seq
  recorder().set_command_gate([&](int code) {
    if (code == kDpBufferingBegins) {
      int expected = 0;
      stage.compare_exchange_strong(expected, 1);
    } else if (code == kDpLayoutChanged) {
      int expected = 1;
      if (stage.compare_exchange_strong(expected, 2)) layout_latch.pass();
    } else if (code == kDpPlayTime && heard_after.load() != 0) {
      const auto seen = recorder().commands();
      auto last = std::find_if(seen.rbegin(), seen.rend(),
                               [](const SeenCommand& c) { return c.code == kDpPlayTime; });
      if (last == seen.rend() || last->range.start < 14000) return;
      std::set<int32_t> heard;
      for (const SeenFrame& f : recorder().frames()) {
        if (f.seq > heard_after.load() && f.info.media_type == kMediaAudio) heard.insert(f.info.user_id);
      }
      if (heard.size() < 2) return;
      heard_after.store(0);
      play_latch.pass();
    }
  });
  struct Release {
    PushLatch& first;
    PushLatch& second;
    ~Release() {
      first.open();
      second.open();
    }
  } release{layout_latch, play_latch};
  layout_latch.close();
  size_t before = recorder().commands().size();
  ASSERT_TRUE(feed.seek(12000, DpSeekRequest{}));
  layout_latch.wait_entered();
  const uint32_t presenter = w.written.streams.front().key.user_id;
  struct Step {
    const char* what;
    DpSeekRequest request;
    uint64_t at_least;  // of the position
  } steps[] = {
      {"the presenter's big window before anything played since the seek",
       {1, static_cast<int32_t>(presenter), kCameraWindow}, 12000},
      {"small streams after playing on past 14 s", {3, 0, kCameraWindow}, 13000},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const bool first = &step == &steps[0];
    PushLatch& held = first ? layout_latch : play_latch;
    if (!first) {
      // The play hold waits for the sound the first step looked for.
      if (HasFailure()) return;
      held.wait_entered();
    }
    uint64_t position = 0;
    ASSERT_TRUE(feed.play_position(position));
    EXPECT_GE(position, step.at_least);
    EXPECT_LT(position, 18000u);
    before = recorder().commands().size();
    if (first) {
      play_latch.close();
      heard_after.store(recorder().commands().back().seq);
    }
    ASSERT_TRUE(feed.seek(position, step.request));
    held.open();
    ASSERT_TRUE(wait_after(before, kDpBufferingBegins));
    const size_t buffering = before + find_code(since(before), kDpBufferingBegins);
    ASSERT_TRUE(wait_after(buffering, kDpPlayTime));
    const auto seen = since(buffering);
    EXPECT_GE(seen[find_code(seen, kDpPlayTime)].range.start, position);
    const size_t layout = find_code(seen, kDpLayoutChanged);
    ASSERT_LT(layout, seen.size());
    // Both participants' sound comes again, from the position on.
    std::map<int32_t, uint64_t> first_audio;
    EXPECT_TRUE(recorder().wait_for_frames([&](const std::vector<SeenFrame>& frames) {
      first_audio.clear();
      for (const SeenFrame& f : frames) {
        if (f.seq < seen[layout].seq || f.info.media_type != kMediaAudio) continue;
        first_audio.try_emplace(f.info.user_id, f.info.record_time);
      }
      return first_audio.size() >= 2;
    })) << "sound of " << first_audio.size() << " participant(s)";
    for (const auto& [user, time] : first_audio) EXPECT_GE(time, begin + position) << user;
  }
  recorder().set_command_gate(nullptr);
}

// A push thread that stalled (a loaded machine) finds every record overdue
// and pushes them at once; the audio receivers hold each frame until the
// calls that later records bring let the hold pass. Sound still held when
// its stream ends reaches the player all the same, before the notice of
// the end (the player closes the participant's sound on it).
TEST_F(RealTimePlaybackTest, SoundHeldWhenItsStreamEndsReachesThePlayerBeforeTheEndNotice) {
  recfeed_test::WrittenFixture w(recfeed_test::small_plan(5, 2, 20000));
  // Holds the push thread once, in the first play-time notice from 2 s on:
  // the clock was anchored at the first record, so after the skip below
  // every later record is overdue.
  auto stall = std::make_shared<PushLatch>();
  auto held = std::make_shared<std::atomic<bool>>(false);
  recorder().set_command_gate([stall, held](int code) {
    if (code != kDpPlayTime) return;
    const auto seen = PlaybackRecorder::get().commands();
    auto last = std::find_if(seen.rbegin(), seen.rend(),
                             [](const SeenCommand& c) { return c.code == kDpPlayTime; });
    if (last == seen.rend() || last->range.start < 2000 || held->exchange(true)) return;
    stall->pass();
  });
  struct Release {
    PushLatch& latch;
    ~Release() { latch.open(); }
  } release{*stall};
  stall->close();
  start(w);
  stall->wait_entered();
  ticks.skip(60000);
  stall->open();
  ASSERT_TRUE(recorder().wait_code(kDpAllStreamsEnded));
  const auto commands = recorder().commands();
  const auto frames = recorder().frames();
  int participants = 0;
  for (const auto& s : w.written.streams) {
    if (s.key.media_type != kMediaAudio) continue;
    SCOPED_TRACE(s.key.user_id);
    ++participants;
    auto stop = std::find_if(commands.rbegin(), commands.rend(), [&](const SeenCommand& c) {
      return c.code == kDpStreamStopped && c.state.user_id == s.key.user_id &&
             c.state.media_type == static_cast<int32_t>(kMediaAudio);
    });
    ASSERT_NE(stop, commands.rend());
    uint64_t last_heard = 0;
    for (const SeenFrame& f : frames) {
      if (f.seq < stop->seq && f.info.media_type == static_cast<int32_t>(kMediaAudio) &&
          static_cast<uint32_t>(f.info.user_id) == s.key.user_id) {
        last_heard = std::max(last_heard, f.info.record_time);
      }
    }
    // The stream's last record is its end mark; its sound comes in frames
    // of 20 and 64 ms.
    EXPECT_GE(last_heard + 200, s.last_time) << "sound ends " << s.last_time - last_heard << " ms early";
  }
  EXPECT_EQ(participants, 2);
}

// One participant's camera and voice for 11 s, nothing shared.
recwriter::RecordingPlan camera_only_plan() {
  recwriter::RecordingPlan plan = recfeed_test::small_plan(11, 1, 20000);
  plan.document = false;
  plan.whiteboard = false;
  return plan;
}

// Camera video with a key frame every 3 s only (75 frames): the recorded
// key frame, then 74 of the recorded other pictures. The feed decodes
// nothing, so the pictures need not follow from each other.
recwriter::MediaSources media_with_key_frames_every_3s() {
  recwriter::MediaSources m = recfeed_test::media();
  for (std::vector<recwriter::MediaFrame>* video : {&m.big_video, &m.small_video}) {
    auto key = std::find_if(video->begin(), video->end(), [](const recwriter::MediaFrame& f) { return f.key; });
    auto other = std::find_if(video->begin(), video->end(), [](const recwriter::MediaFrame& f) { return !f.key; });
    EXPECT_TRUE(key != video->end() && other != video->end());
    if (key == video->end() || other == video->end()) continue;
    std::vector<recwriter::MediaFrame> frames{*key};
    frames.resize(75, *other);
    *video = std::move(frames);
  }
  return m;
}

// A seek while paused to a point 2 s after a key frame: every picture from
// the key frame up to the seek point reaches the player at once, in order
// and marked decode-only (the key frame's too), the seek point's picture is
// the first one to show, and play goes on from it picture by picture
// (nothing repeated, nothing skipped, nothing more marked).
TEST_F(PlaybackTest, APausedSeekLeadsTheDecoderFromTheKeyFrameToTheSeekPoint) {
  recfeed_test::WrittenFixture w(camera_only_plan(), media_with_key_frames_every_3s());
  feed.set_decode_only_marks(true);
  start(w);
  ASSERT_TRUE(recorder().wait_frames(20));
  feed.pause();
  const size_t before = recorder().commands().size();
  constexpr uint64_t kTarget = 8000;  // key frames at 0, 3000, 6000 ms
  constexpr uint64_t kKeyFrame = 6000;
  constexpr uint64_t kFrameMs = 40;
  constexpr size_t kAfter = 25;  // pictures checked after the seek point
  ASSERT_TRUE(feed.seek(kTarget, DpSeekRequest{}));
  ASSERT_TRUE(wait_after(before, kDpBufferingBegins));
  const uint64_t seek_seq = since(before)[find_code(since(before), kDpBufferingBegins)].seq;
  // Each picture's time once: the key frame's parameter sets go out as
  // units of their own at its time.
  auto video_after_seek = [&](const std::vector<SeenFrame>& seen) {
    std::vector<DpFrameInfo> out;
    for (const SeenFrame& f : seen) {
      if (f.seq <= seek_seq || f.info.media_type != static_cast<int32_t>(kMediaVideo)) continue;
      if (!out.empty() && out.back().record_time == f.info.record_time) {
        EXPECT_EQ(out.back().data_type, f.info.data_type) << f.info.record_time - begin;
        continue;
      }
      out.push_back(f.info);
    }
    return out;
  };
  const size_t lead_in = (kTarget - kKeyFrame) / kFrameMs;
  ASSERT_TRUE(recorder().wait_for_frames(
      [&](const std::vector<SeenFrame>& seen) { return video_after_seek(seen).size() >= lead_in + kAfter; }));
  const std::vector<DpFrameInfo> video = video_after_seek(recorder().frames());
  ASSERT_GE(video.size(), lead_in + kAfter);
  for (size_t i = 0; i < lead_in + kAfter; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(video[i].record_time, begin + kKeyFrame + i * kFrameMs);
    EXPECT_EQ(video[i].data_type, i < lead_in ? kDpFrameDecodeOnly : 0);
  }
}

// The pictures that lead the decoder to a seek point are unpaced records
// read in one burst; the frame assembler lets out one video frame per
// paced record, so they (and the seek point's picture behind them) used to
// trickle out over the next half second of play, one per later record.
// They all reach the player before the push thread first waits for the
// clock: when the seek point's picture arrives, the position shown is
// still the seek point's, short of the next picture's time. The clock is
// held from the pause on and moves only while the push thread waits on
// it, so a push thread that a loaded machine holds up cannot find later
// records overdue and pass them before the pictures go out.
TEST_F(PlaybackTest, ThePicturesLeadingToASeekPointDoNotWaitForLaterRecords) {
  recfeed_test::WrittenFixture w(camera_only_plan(), media_with_key_frames_every_3s());
  feed.set_decode_only_marks(true);
  start(w);
  ASSERT_TRUE(recorder().wait_frames(20));
  feed.pause();
  ticks.hold();
  recorder().set_frame_note([this] {
    uint64_t position = 0;
    return feed.play_position(position) ? static_cast<int64_t>(position) : -1;
  });
  const size_t before = recorder().commands().size();
  constexpr uint64_t kTarget = 8000;  // key frames at 0, 3000, 6000 ms
  constexpr uint64_t kKeyFrame = 6000;
  constexpr uint64_t kFrameMs = 40;
  ASSERT_TRUE(feed.seek(kTarget, DpSeekRequest{}));
  ASSERT_TRUE(wait_after(before, kDpBufferingBegins));
  const uint64_t seek_seq = since(before)[find_code(since(before), kDpBufferingBegins)].seq;
  auto seek_point_picture = [&](const std::vector<SeenFrame>& seen) -> const SeenFrame* {
    for (const SeenFrame& f : seen) {
      if (f.seq > seek_seq && f.info.media_type == static_cast<int32_t>(kMediaVideo) &&
          f.info.record_time == begin + kTarget && f.info.data_type == 0) {
        return &f;
      }
    }
    return nullptr;
  };
  ASSERT_TRUE(recorder().wait_for_frames(
      [&](const std::vector<SeenFrame>& seen) { return seek_point_picture(seen) != nullptr; }));
  const auto frames = recorder().frames();
  const SeenFrame* picture = seek_point_picture(frames);
  ASSERT_NE(picture, nullptr);
  EXPECT_GE(picture->note, static_cast<int64_t>(kTarget));
  EXPECT_LT(picture->note, static_cast<int64_t>(kTarget + kFrameMs)) << "held back behind later records";
  size_t lead_in = 0;
  for (const SeenFrame& f : frames) {
    if (f.seq > seek_seq && f.seq < picture->seq && f.info.data_type == kDpFrameDecodeOnly) ++lead_in;
  }
  EXPECT_GE(lead_in, (kTarget - kKeyFrame) / kFrameMs);
}

// A paused feed's push and buffer threads sleep until the pause ends: over
// a paused stretch they end no idle wait beyond the one the pause itself
// wakes them for (they used to look again every 10 and 100 ms), and the
// resume that ends the stretch lets frames flow again.
TEST_F(PlaybackTest, APausedFeedsThreadsSleepUntilItResumes) {
  recfeed_test::WrittenFixture w(recfeed_test::small_plan(7, 2, 20000));
  start(w);
  ASSERT_TRUE(recorder().wait_frames(20));
  feed.pause();
  const uint64_t paused_at = feed.idle_waits();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the idle stretch
  EXPECT_LE(feed.idle_waits() - paused_at, 3u);
  const size_t frames = recorder().frame_count();
  feed.resume();
  ASSERT_TRUE(recorder().wait_frames(frames + 20));
}

TEST_F(PlaybackTest, ASeekWhilePausedResumesAndResumeDoesNotBurst) {
  recfeed_test::WrittenFixture w(recfeed_test::small_plan(7, 2, 20000));
  start(w);
  ASSERT_TRUE(recorder().wait_frames(20));
  feed.pause();
  EXPECT_TRUE(feed.paused());
  const size_t before = recorder().commands().size();
  ASSERT_TRUE(feed.seek(10000, DpSeekRequest{}));
  ASSERT_TRUE(wait_after(before, kDpBufferingEnds));
  // The notice seen may end a buffering of the old position (a loaded
  // machine empties the cache now and then), not the seek's: frames that
  // flow again show the seek done, and it has lifted the pause.
  const size_t frames_before = recorder().frame_count();
  ASSERT_TRUE(recorder().wait_frames(frames_before + 20));
  EXPECT_FALSE(feed.paused());

  // After a pause the clock starts again from the next record: the records
  // still play at the recording's pace, not all at once. A clock that kept
  // running through the pause would play the whole pause's worth of records
  // at once after the resume, each about a pause early. So no video frame
  // may come more than a good part of the pause sooner after the resume
  // than its record time lies after the first one's. A slow machine only
  // makes frames late; the margin covers the video frame still in assembly
  // at the pause (audio is left out: its receiver holds frames back).
  constexpr uint32_t kPauseMs = 500;                      // real time
  constexpr int64_t kEarlyMargin = kPauseMs * kSpeed / 2;  // clock time
  feed.pause();
  std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
  const size_t paused_at = recorder().frame_count();
  const uint32_t resumed_at = ticks.now();
  feed.resume();
  // Enough video frames to judge the pace by: how many other frames come
  // with them depends on the machine's load, not on the pace.
  constexpr size_t kVideoFrames = 25;
  ASSERT_TRUE(recorder().wait_for_frames([&](const std::vector<SeenFrame>& seen) {
    size_t video = 0;
    for (size_t i = paused_at; i < seen.size(); ++i) video += seen[i].info.media_type == kMediaVideo ? 1 : 0;
    return video >= kVideoFrames;
  }));
  const auto frames = recorder().frames();
  const SeenFrame* first = nullptr;
  size_t checked = 0;
  for (size_t i = paused_at; i < frames.size(); ++i) {
    const SeenFrame& f = frames[i];
    if (f.info.media_type != kMediaVideo) continue;
    if (first == nullptr) {
      first = &f;
      continue;
    }
    const int64_t due = static_cast<int64_t>(f.info.record_time) - static_cast<int64_t>(first->info.record_time);
    EXPECT_GE(static_cast<int64_t>(f.tick - resumed_at) + kEarlyMargin, due) << "frame " << i << " came early";
    ++checked;
  }
  EXPECT_GE(checked, kVideoFrames - 1);
}

TEST_F(PlaybackTest, StopDuringASeekReturnsAndNothingComesAfterIt) {
  recfeed_test::WrittenFixture w(recfeed_test::small_plan(5, 2, 20000));
  start(w);
  ASSERT_TRUE(recorder().wait_frames(10));
  latch.close();
  latch.wait_entered();
  // The seek waits for the push thread, which is held: the stop must end
  // that wait.
  ASSERT_TRUE(feed.seek(8000, DpSeekRequest{}));
  std::thread stopper([this] {
    feed.stop();
    recorder().mark_stopped();
  });
  while (feed.running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  latch.open();
  stopper.join();
  EXPECT_FALSE(feed.running());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(recorder().after_stop(), 0);
}

TEST_F(PlaybackTest, AudioOffByConfiguration) {
  recfeed_test::WrittenFixture w(recfeed_test::small_plan(11, 2, 12000));
  start(w, false);
  ASSERT_TRUE(recorder().wait_code(kDpAllStreamsEnded));
  for (const auto& c : recorder().commands()) {
    if (c.code == kDpStreamStarted || c.code == kDpStreamStopped) {
      EXPECT_NE(c.state.media_type, kMediaAudio);
    }
  }
  size_t video = 0;
  for (const auto& f : recorder().frames()) {
    EXPECT_NE(f.info.media_type, kMediaAudio);
    video += f.info.media_type == kMediaVideo ? 1 : 0;
  }
  EXPECT_GT(video, 0u);
}

// A stream whose data cannot be read any more ends there (command 1) and
// the rest plays on to the end; nothing crashes, nothing hangs.
TEST_F(PlaybackTest, UnreadableDataEndsItsStreamAndPlaybackGoesOn) {
  enum class Fault { kCorruptHeader, kReadFails, kFileMissing };
  struct Case {
    const char* what;
    Fault fault;
  } cases[] = {
      {"a record header that does not belong to its stream", Fault::kCorruptHeader},
      {"a block of the data file that cannot be read", Fault::kReadFails},
      {"the stream's second data file is missing", Fault::kFileMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recorder().reset(&ticks);
    recwriter::RecordingPlan plan = recfeed_test::small_plan(5, 2, 16000);
    plan.max_data_bytes = 160 << 10;  // several files per video stream
    recfeed_test::WrittenFixture w(plan);
    const recwriter::WrittenStream* victim = nullptr;
    for (const auto& s : w.written.streams) {
      if (s.key.media_type == kMediaVideo && s.first_time == w.written.begin &&
          s.key.resource_id == 100) {
        victim = &s;
      }
    }
    ASSERT_NE(victim, nullptr);
    const std::string file = make_data_file_name(w.written.directory, victim->key.user_id,
                                                 victim->key.media_type, victim->key.resource_id, 1);
    const auto records = recfeed_test::disk_records(w.dir.path(), file);
    // A record a few seconds in, in the file's second block.
    const recfeed_test::DiskRecord* target = nullptr;
    for (const auto& r : records) {
      if (r.offset >= 131072) {
        target = &r;
        break;
      }
    }
    ASSERT_NE(target, nullptr);
    if (c.fault == Fault::kCorruptHeader) {
      std::fstream f(w.dir.path() + file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(target->offset + 28));  // the header's user id
      const uint32_t stranger = 999999;
      f.write(reinterpret_cast<const char*>(&stranger), 4);
    }
    Config cfg_c;
    ResourceManager stats_c;
    RecFeed f(cfg_c, stats_c, ticks);
    cfg.write("rec_feed_2.cfg", recfeed_test::feed_config_text(true));
    f.set_config_path(cfg.file("rec_feed_2.cfg"));
    const std::string root = w.dir.path();
    const Fault fault = c.fault;
    const std::string second = make_data_file_name(w.written.directory, victim->key.user_id,
                                                   victim->key.media_type, victim->key.resource_id, 2);
    ASSERT_GE(victim->files, 2u);
    f.set_storage_factory([root, fault, file, second] {
      auto made = std::make_unique<LocalDirStorage>(root, 4);
      if (fault == Fault::kReadFails) made->fail_read(file, 131072, static_cast<int>(sa_err::kNoEntry));
      if (fault == Fault::kFileMissing) made->fail_open(second, static_cast<int>(sa_err::kNoEntry));
      return made;
    });
    f.set_cmd_callback(&PlaybackRecorder::on_command);
    f.set_data_callback(&PlaybackRecorder::on_data);
    // A small read unit puts the record into a block of its own.
    ASSERT_TRUE(f.start("V2.0/127.0.0.1:1/123456"));
    ASSERT_TRUE(recorder().wait_code(kDpAllStreamsEnded));
    f.stop();
    const auto seen = recorder().commands();
    bool stopped_early = false;
    for (const auto& s : seen) {
      if (s.code == kDpStreamStopped && s.state.user_id == victim->key.user_id &&
          s.state.media_type == kMediaVideo) {
        stopped_early = true;
        break;
      }
      if (s.code == kDpAllStreamsEnded) break;
    }
    EXPECT_TRUE(stopped_early);
    EXPECT_EQ(seen.back().code, kDpAllStreamsEnded);
  }
}

}  // namespace
}  // namespace recfeed

namespace recfeed {
namespace {

// A camera that the presenter's document and then the whiteboard push out
// of the layout (seven participants, six windows) comes back when they
// end: every picture of a shown stream, from the begin of each layout that
// shows it, reaches the player, and no error is logged, also not for the
// seventh participant that the layouts leave out. The key frame was
// fetched once per stream, so the pictures of a return up to the stream's
// next key frame were dropped, and the receivers it had left behind took
// the return for a jump in their own numbering (an error line each).
TEST_F(PlaybackTest, ACameraBackInTheLayoutPlaysFromItsReturn) {
  recfeed_test::WrittenFixture w(recfeed_test::small_plan(21, 7, 20000));
  const uint64_t errors = g_error_lines.load();
  start(w);
  ASSERT_TRUE(recorder().wait_code(kDpAllStreamsEnded));
  EXPECT_EQ(g_error_lines.load(), errors) << "error lines while playing";
  using Key = std::tuple<uint32_t, uint32_t, uint32_t>;  // user, media type, resource
  // Every layout played, announced or not (one that changes only the
  // streams of the windows is not announced).
  std::vector<std::pair<const DpLayout*, std::set<Key>>> shown;
  for (const auto& [at, layout] : feed.index_manager().timeline().layouts()) {
    std::set<Key> streams;
    for (const auto& [window, placed] : layout.windows) {
      const StreamSlot& s = placed.main_stream;
      if (s.present != 0 && s.media_type == kMediaVideo) streams.insert({s.user_id, s.media_type, s.resource_id});
    }
    shown.emplace_back(&layout, std::move(streams));
  }
  std::map<Key, std::set<uint64_t>> delivered;
  for (const SeenFrame& f : recorder().frames()) {
    if (f.info.data_type != 0 || f.info.record_time == 0) continue;
    delivered[{static_cast<uint32_t>(f.info.user_id), static_cast<uint32_t>(f.info.media_type),
               static_cast<uint32_t>(f.info.resource_id)}]
        .insert(f.info.record_time - begin);
  }
  int returns = 0;
  for (const auto& s : w.written.streams) {
    if (s.key.media_type != kMediaVideo) continue;
    const Key key{s.key.user_id, s.key.media_type, s.key.resource_id};
    std::set<uint64_t> pictures;
    for (uint32_t id = 1; id <= s.files; ++id) {
      for (const auto& r : recfeed_test::disk_records(
               w.dir.path(), make_data_file_name(w.written.directory, s.key.user_id, s.key.media_type,
                                                 s.key.resource_id, id))) {
        if (r.message_id == kMsgVideoPacket) pictures.insert(r.time - begin);
      }
    }
    bool left = false;
    for (size_t i = 0; i < shown.size(); ++i) {
      const auto& [layout, streams] = shown[i];
      if (streams.count(key) == 0) {
        left = left || (i > 0 && shown[i - 1].second.count(key) != 0);
        continue;
      }
      if (left) ++returns;
      left = false;
      std::vector<uint64_t> missing;
      for (auto t = pictures.lower_bound(layout->begin); t != pictures.end() && *t < layout->end; ++t) {
        if (delivered[key].count(*t) == 0) missing.push_back(*t);
      }
      EXPECT_TRUE(missing.empty()) << std::get<0>(key) << "/" << std::get<2>(key) << ": " << missing.size()
                                   << " pictures missing in the layout [" << layout->begin << ", "
                                   << layout->end << "), the first at " << missing.front();
    }
  }
  EXPECT_GE(returns, 1);  // the recording holds what the test is about
}

// Nine participants and a document need more windows than a layout has: a
// participant shown in one layout and left out of the next used to stay
// announced, so the end notice never came.
TEST_F(PlaybackTest, ParticipantsWithoutAWindowStopAndThePlaybackEnds) {
  recfeed_test::WrittenFixture w(recfeed_test::small_plan(21, 9, 12000));
  start(w);
  ASSERT_TRUE(recorder().wait_code(kDpAllStreamsEnded));
  std::map<std::pair<uint32_t, int32_t>, int> announced;
  for (const auto& c : recorder().commands()) {
    if (c.code == kDpStreamStarted) ++announced[{c.state.user_id, c.state.media_type}];
    if (c.code == kDpStreamStopped) --announced[{c.state.user_id, c.state.media_type}];
  }
  for (const auto& [stream, count] : announced) {
    EXPECT_EQ(count, 0) << stream.first << "/" << stream.second;
  }
}

}  // namespace
}  // namespace recfeed

namespace recfeed {
namespace {

uint64_t total_time(const std::vector<SeenCommand>& seen) {
  for (const auto& c : seen) {
    if (c.code == kDpTotalTime) return c.range.end;
  }
  return 0;
}

// Every data file of a recording folder, by path under `root`.
std::vector<std::string> data_files(const std::string& root, const std::string& directory) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root + directory)) {
    const std::string path = entry.path().string();
    if (entry.is_regular_file() && path.size() > 5 && path.compare(path.size() - 5, 5, ".data") == 0) {
      out.push_back(path.substr(root.size()));
    }
  }
  return out;
}

// The streams of `from` of one media type become the next data files of
// the same streams of `into` (a participant back after a pause, the
// recorder on with new files). `lone`: only the first frame's records, no
// stop after them (a recorder that ended right after it).
void append_stretch(const recfeed_test::WrittenFixture& into, const recfeed_test::WrittenFixture& from,
                    uint32_t media_type, bool lone) {
  for (const auto& s : from.written.streams) {
    if (s.key.media_type != media_type) continue;
    uint32_t files = 0;
    for (const auto& mine : into.written.streams) {
      if (mine.key == s.key) files = mine.files;
    }
    ASSERT_NE(files, 0u) << stream_key_text(s.key) << " is not in the recording";
    for (uint32_t id = 1; id <= s.files; ++id) {
      const auto name = [&](const recfeed_test::WrittenFixture& w, uint32_t file, const char* kind) {
        const std::string data = w.dir.path() + make_data_file_name(w.written.directory, s.key.user_id,
                                                                    s.key.media_type, s.key.resource_id, file);
        return data.substr(0, data.size() - 4) + kind;
      };
      std::string data = avtest::read_file(name(from, id, "data"));
      std::string index = avtest::read_file(name(from, id, "idx"));
      if (lone) {
        const auto records = recfeed_test::disk_records(from.dir.path(), name(from, id, "data").substr(from.dir.path().size()));
        ASSERT_FALSE(records.empty());
        size_t cut = data.size();
        for (const auto& r : records) {
          if (r.time != records.front().time || r.message_id == 22) {
            cut = r.offset;
            break;
          }
        }
        data.resize(cut);
        std::string kept;
        for (size_t at = 0; at + kIndexRecordSize <= index.size(); at += kIndexRecordSize) {
          const IndexRecord r = decode_index_record(reinterpret_cast<const uint8_t*>(index.data() + at));
          if (r.offset < cut && r.end == 0) kept.append(index, at, kIndexRecordSize);
        }
        index = kept;
      }
      std::ofstream(name(into, files + id, "data"), std::ios::binary) << data;
      std::ofstream(name(into, files + id, "idx"), std::ios::binary) << index;
      if (lone) break;
    }
  }
}

// A recording whose last stretch, of one record or of 0.1 to 1.5 s, comes
// after a pause of 1 to 40 s: the sound or the camera of the one or two
// participants, back for a moment while nothing else is recorded. A lone
// record after a pause that ends a section makes a group of no length.
// Played through the loader and the feed: every record is played, the told
// total ends with the last record, the end notice comes; then a seek to
// every 100 ms of the last second plays everything from there on (the
// recording's end is refused, as any seek past it), each to the end notice.
// Each playing ends with one end notice, given by the push thread, after
// which nothing of it comes: no frame, no stream starting or stopping.
TEST(LastStretch, EveryRecordOfAShortLastStretchPlaysAndSeeksIntoItsLastSecondPlayOn) {
  constexpr uint32_t kLone = 0;
  struct Row {
    uint32_t media;
    int participants;
    uint32_t stretch;  // ms; kLone: one record
    uint64_t pause;
  };
  std::vector<Row> rows;
  for (const uint32_t media : {kMediaAudio, kMediaVideo}) {
    for (const int participants : {1, 2}) {
      for (const uint32_t stretch : {kLone, 100u, 700u, 1500u}) {
        for (const uint64_t pause : {1000u, 3400u, 40000u}) rows.push_back({media, participants, stretch, pause});
      }
    }
  }
  // Under a sanitizer a playback takes many times as long: a spread of
  // the rows, every media and participant count among them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr size_t kEvery = 4;
#else
  constexpr size_t kEvery = 1;
#endif
  recfeed_test::FastTicks ticks(10);
  size_t tried = 0, failed = 0;
  for (size_t at_row = 0; at_row < rows.size(); at_row += kEvery) {
    const Row& row = rows[at_row];
    const std::string what = std::string(row.media == kMediaAudio ? "sound" : "camera") + " of " +
                             std::to_string(row.participants) + " participants, " +
                             (row.stretch == kLone ? std::string("one record") : std::to_string(row.stretch) + " ms") +
                             " after " + std::to_string(row.pause) + " ms";
    SCOPED_TRACE(what);
    const int failures_before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    ++tried;
    recwriter::RecordingPlan main_plan = recfeed_test::small_plan(5, row.participants, 4000);
    main_plan.begin_time_ms = 1'700'000'000'000ull;
    main_plan.user_base = 20000000;
    main_plan.whiteboard = false;
    recfeed_test::WrittenFixture w(main_plan);
    // Another seed of the same parity: the same sound codecs, other senders.
    recwriter::RecordingPlan plan = recfeed_test::small_plan(7, row.participants, row.stretch == kLone ? 200 : row.stretch);
    plan.begin_time_ms = w.written.end + row.pause;
    plan.user_base = main_plan.user_base;
    plan.whiteboard = false;
    recfeed_test::WrittenFixture stretch(plan);
    append_stretch(w, stretch, row.media, row.stretch == kLone);
    // What the recording holds: every record's (user, media, time); the
    // stops only for the total.
    std::set<std::tuple<uint32_t, int32_t, uint64_t>> held;
    uint64_t first = UINT64_MAX, last = 0;
    for (const std::string& file : data_files(w.dir.path(), w.written.directory)) {
      StreamKey key;
      uint32_t file_id = 0;
      ASSERT_TRUE(parse_stream_file_name(file, key.user_id, key.media_type, key.resource_id, file_id)) << file;
      for (const auto& r : recfeed_test::disk_records(w.dir.path(), file)) {
        first = std::min(first, r.time);
        last = std::max(last, r.time);
        if (r.message_id != 22) held.insert({key.user_id, static_cast<int32_t>(key.media_type), r.time});
      }
    }
    const uint64_t total = last - first;

    avtest::TempDir cfg;
    cfg.write("rec_feed_2.cfg", recfeed_test::feed_config_text());
    Config config;
    ResourceManager stats;
    auto feed = std::make_unique<RecFeed>(config, stats, ticks, [&ticks](uint32_t ms) { ticks.wait(ms); });
    feed->set_config_path(cfg.file("rec_feed_2.cfg"));
    const std::string root = w.dir.path();
    feed->set_storage_factory([root] { return std::make_unique<LocalDirStorage>(root, 4); });
    feed->set_cmd_callback(&PlaybackRecorder::on_command);
    feed->set_data_callback(&PlaybackRecorder::on_data);
    PlaybackRecorder& recorder = PlaybackRecorder::get();
    recorder.reset(&ticks);
    // The threads that deliver frames (the push thread) and those that
    // give the end notice.
    std::mutex threads_mutex;
    std::set<std::thread::id> frame_threads, end_threads;
    recorder.set_frame_gate([&] {
      std::lock_guard lock(threads_mutex);
      frame_threads.insert(std::this_thread::get_id());
    });
    recorder.set_command_gate([&](int code) {
      if (code != kDpAllStreamsEnded) return;
      std::lock_guard lock(threads_mutex);
      end_threads.insert(std::this_thread::get_id());
    });
    ASSERT_TRUE(feed->start("V2.0/127.0.0.1:1/123456"));
    const auto ends = [&] {
      size_t n = 0;
      for (const auto& c : recorder.commands()) n += c.code == kDpAllStreamsEnded ? 1 : 0;
      return n;
    };
    // What was played from frame `from` on, of the records at `at` or later.
    const auto unplayed = [&](size_t from, uint64_t at) {
      std::set<std::tuple<uint32_t, int32_t, uint64_t>> want;
      for (const auto& h : held) {
        if (std::get<2>(h) >= at) want.insert(h);
      }
      const auto frames = recorder.frames();
      for (size_t i = from; i < frames.size(); ++i) {
        want.erase({static_cast<uint32_t>(frames[i].info.user_id), frames[i].info.media_type, frames[i].info.record_time});
      }
      std::string text;
      for (const auto& [user, media, time] : want) {
        text += " " + std::to_string(user) + "/" + std::to_string(media) + "@" + std::to_string(time - first);
      }
      return text;
    };
    ASSERT_TRUE(recorder.wait_code(kDpAllStreamsEnded, 1, 30)) << "no end notice";
    EXPECT_EQ(unplayed(0, first), "") << "records not played";
    EXPECT_EQ(total_time(recorder.commands()), total);
    size_t seeks = 0;
    for (uint64_t at = total > 1000 ? total - 1000 : 0; at <= total; at += 100) {
      SCOPED_TRACE("a seek to " + std::to_string(at) + " ms of " + std::to_string(total));
      const size_t frames_before = recorder.frame_count();
      const size_t ends_before = ends();
      const bool taken = feed->seek(at, DpSeekRequest{});
      EXPECT_EQ(taken, at < total);
      if (!taken) continue;
      ++seeks;
      EXPECT_TRUE(recorder.wait_code(kDpAllStreamsEnded, ends_before + 1, 30)) << "no end notice";
      EXPECT_EQ(unplayed(frames_before, first + at), "") << "records not played";
    }
    // Stopped, the feed gives nothing more: what came is all there is. One
    // end notice for the playback and one for each seek, each from the push
    // thread, and nothing of the playback after it: no frame, no stream
    // starting or stopping, until the next seek's buffering begins.
    feed->stop();
    recorder.set_frame_gate(nullptr);
    recorder.set_command_gate(nullptr);
    {
      const auto commands = recorder.commands();
      const auto frames = recorder.frames();
      std::vector<uint64_t> end_seqs, bounds;  // bounds: where a seek's buffering begins
      for (const auto& c : commands) {
        if (c.code == kDpAllStreamsEnded) end_seqs.push_back(c.seq);
        if (c.code == kDpBufferingBegins) bounds.push_back(c.seq);
      }
      EXPECT_EQ(end_seqs.size(), 1 + seeks) << "end notices";
      for (const uint64_t end_seq : end_seqs) {
        const auto next = std::upper_bound(bounds.begin(), bounds.end(), end_seq);
        const uint64_t until = next == bounds.end() ? UINT64_MAX : *next;
        const auto within = [&](uint64_t seq) { return seq > end_seq && seq < until; };
        size_t frames_after = 0, notices_after = 0;
        for (const auto& f : frames) frames_after += within(f.seq) ? 1 : 0;
        for (const auto& c : commands) {
          notices_after += within(c.seq) && (c.code == kDpStreamStarted || c.code == kDpStreamStopped) ? 1 : 0;
        }
        EXPECT_EQ(frames_after, 0u) << "frames after the end notice " << end_seq;
        EXPECT_EQ(notices_after, 0u) << "stream notices after the end notice " << end_seq;
      }
      std::lock_guard lock(threads_mutex);
      for (const auto& id : end_threads) EXPECT_EQ(frame_threads.count(id), 1u) << "an end notice off the push thread";
    }
    failed += ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() > failures_before ? 1 : 0;
  }
  std::printf("short last stretches: %zu rows tried, %zu failed\n", tried, failed);
}

// A seek into the participants' sound shortly before the layout changes
// while the sound goes on (a participant joins or leaves, the document is
// shown or taken down): each sound is heard from the seek's record time on,
// every frame of it to the end, and nothing of it from before.
TEST(SeekIntoSound, TheSoundAfterASeekBeforeALayoutChangeIsHeardFromTheSeekOn) {
  recfeed_test::WrittenFixture w(recfeed_test::small_plan(5, 3, 12000));
  std::set<std::pair<int32_t, uint64_t>> sound;  // (user, record time), stops left out
  for (const std::string& file : data_files(w.dir.path(), w.written.directory)) {
    StreamKey key;
    uint32_t file_id = 0;
    ASSERT_TRUE(parse_stream_file_name(file, key.user_id, key.media_type, key.resource_id, file_id)) << file;
    if (key.media_type != kMediaAudio) continue;
    for (const auto& r : recfeed_test::disk_records(w.dir.path(), file)) {
      if (r.message_id != 22) sound.insert({static_cast<int32_t>(key.user_id), r.time});
    }
  }
  recfeed_test::FastTicks ticks(10);
  avtest::TempDir cfg;
  cfg.write("rec_feed_2.cfg", recfeed_test::feed_config_text());
  Config config;
  ResourceManager stats;
  RecFeed feed(config, stats, ticks, [&ticks](uint32_t ms) { ticks.wait(ms); });
  feed.set_config_path(cfg.file("rec_feed_2.cfg"));
  const std::string root = w.dir.path();
  feed.set_storage_factory([root] { return std::make_unique<LocalDirStorage>(root, 4); });
  feed.set_cmd_callback(&PlaybackRecorder::on_command);
  feed.set_data_callback(&PlaybackRecorder::on_data);
  PlaybackRecorder& recorder = PlaybackRecorder::get();
  recorder.reset(&ticks);
  ASSERT_TRUE(feed.start("V2.0/127.0.0.1:1/123456"));
  ASSERT_TRUE(recorder.wait_code(kDpAllStreamsEnded, 1, 60)) << "no end notice";
  const uint64_t begin = feed.index_manager().begin();
  std::vector<uint64_t> changes;
  for (const SectionGroup& group : feed.index_manager().timeline().groups()) {
    if (group.begin != 0) changes.push_back(group.begin);
  }
  ASSERT_GE(changes.size(), 2u);
  size_t tried = 0, failed = 0;
  for (const uint64_t change : changes) {
    for (const uint64_t before : {1000u, 500u, 100u, 20u}) {
      if (before > change) continue;
      const uint64_t at = change - before;
      SCOPED_TRACE("a seek to " + std::to_string(at) + " ms, " + std::to_string(before) + " ms before a layout change");
      const int failures_before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
      ++tried;
      size_t ends = 0;
      for (const auto& c : recorder.commands()) ends += c.code == kDpAllStreamsEnded ? 1 : 0;
      const size_t frames_before = recorder.frame_count();
      ASSERT_TRUE(feed.seek(at, DpSeekRequest{}));
      ASSERT_TRUE(recorder.wait_code(kDpAllStreamsEnded, ends + 1, 60)) << "no end notice";
      std::set<std::pair<int32_t, uint64_t>> unheard;
      for (const auto& s : sound) {
        if (s.second >= begin + at) unheard.insert(s);
      }
      std::string early;
      const auto frames = recorder.frames();
      for (size_t i = frames_before; i < frames.size(); ++i) {
        const DpFrameInfo& f = frames[i].info;
        if (f.media_type != static_cast<int32_t>(kMediaAudio)) continue;
        if (f.record_time < begin + at) {
          early += " " + std::to_string(f.user_id) + "@" + std::to_string(f.record_time - begin);
        }
        unheard.erase({f.user_id, f.record_time});
      }
      std::string missing;
      for (const auto& [user, time] : unheard) missing += " " + std::to_string(user) + "@" + std::to_string(time - begin);
      EXPECT_EQ(early, "") << "sound from before the seek";
      EXPECT_EQ(missing, "") << "sound not heard";
      failed += ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() > failures_before ? 1 : 0;
    }
  }
  feed.stop();
  std::printf("seeks before a layout change: %zu tried, %zu failed\n", tried, failed);
}

// A participant whose sender started its streams afresh (new stream words,
// frame numbers of their own) as the recorder went on into its next data
// files: the receivers start again at each join, and what they held of the
// stream before (sound in its 800 ms hold) was lost with them, about 0.8 s
// of sound at every join. Three data files per stream, 0 ms to 2 s apart,
// with the recorder's stop mark at each file's end or without one; AAC and
// G.711 sound. Played through the loader and the feed: each of the
// participant's sound and camera frames plays once, in record order.
TEST(NextDataFile, EveryFrameOfAStreamAcrossItsDataFilesPlaysOnceInOrder) {
  constexpr int kFiles = 3;
  constexpr uint32_t kFileMs = 3000;
  constexpr uint32_t kUserBase = 30000000;
  constexpr uint32_t kUser = kUserBase + 1;
  constexpr uint64_t kBegin = 1'700'000'000'000ull;
  struct Row {
    bool aac;
    bool stops;
    uint64_t pause;
  };
  std::vector<Row> rows;
  for (const bool aac : {true, false}) {
    for (const bool stops : {false, true}) {
      for (const uint64_t pause : {0u, 20u, 100u, 700u, 2000u}) rows.push_back({aac, stops, pause});
    }
  }
  recfeed_test::FastTicks ticks(10);
  size_t tried = 0, failed = 0, lost = 0, twice = 0;
  for (const Row& row : rows) {
    const std::string what = std::string(row.aac ? "AAC" : "G.711") + ", " + (row.stops ? "a stop" : "no stop") +
                             " at each file's end, " + std::to_string(row.pause) + " ms between files";
    SCOPED_TRACE(what);
    const int failures_before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    ++tried;
    // One writing per data file, each its sender's own streams; the first
    // participant's sound is AAC under an even seed.
    std::vector<std::unique_ptr<recfeed_test::WrittenFixture>> parts;
    for (int k = 0; k < kFiles; ++k) {
      recwriter::RecordingPlan plan = recfeed_test::small_plan(static_cast<uint64_t>(2 * k + (row.aac ? 2 : 3)), 1, kFileMs);
      plan.begin_time_ms = kBegin + static_cast<uint64_t>(k) * (kFileMs + row.pause);
      plan.user_base = kUserBase;
      plan.document = false;
      plan.whiteboard = false;
      parts.push_back(std::make_unique<recfeed_test::WrittenFixture>(plan));
    }
    const recfeed_test::WrittenFixture& w = *parts.front();
    const std::string root = w.dir.path();
    for (const auto& s : w.written.streams) {
      ASSERT_EQ(s.key.user_id, kUser);
      ASSERT_EQ(s.files, 1u) << stream_key_text(s.key);
      const auto name = [&](const recfeed_test::WrittenFixture& f, uint32_t file, const char* kind) {
        const std::string data = f.dir.path() + make_data_file_name(f.written.directory, s.key.user_id,
                                                                    s.key.media_type, s.key.resource_id, file);
        return data.substr(0, data.size() - 4) + kind;
      };
      for (int k = 0; k < kFiles; ++k) {
        const uint32_t id = static_cast<uint32_t>(k) + 1;
        std::string data = avtest::read_file(name(*parts[k], 1, "data"));
        std::string index = avtest::read_file(name(*parts[k], 1, "idx"));
        if (!row.stops && k + 1 < kFiles) {
          // The stop mark is the file's last record: the data end where it
          // begins, and its index record goes.
          std::string kept;
          size_t stops = 0;
          for (size_t at = 0; at + kIndexRecordSize <= index.size(); at += kIndexRecordSize) {
            const IndexRecord r = decode_index_record(reinterpret_cast<const uint8_t*>(index.data() + at));
            if (r.end == 0) {
              kept.append(index, at, kIndexRecordSize);
            } else {
              ++stops;
              data.resize(r.offset);
            }
          }
          ASSERT_EQ(stops, 1u);
          index = kept;
        }
        std::ofstream(name(w, id, "data"), std::ios::binary | std::ios::trunc) << data;
        std::ofstream(name(w, id, "idx"), std::ios::binary | std::ios::trunc) << index;
      }
    }
    // What the participant's streams hold: each sound frame's record time
    // (its packets share it), each picture's per camera resource.
    std::vector<uint64_t> sound;
    std::map<int32_t, std::vector<uint64_t>> pictures;
    for (const std::string& file : data_files(root, w.written.directory)) {
      StreamKey key;
      uint32_t file_id = 0;
      ASSERT_TRUE(parse_stream_file_name(file, key.user_id, key.media_type, key.resource_id, file_id)) << file;
      for (const auto& r : recfeed_test::disk_records(root, file)) {
        if (r.message_id == kMsgAudioPacket) sound.push_back(r.time);
        if (r.message_id == kMsgVideoPacket) pictures[static_cast<int32_t>(key.resource_id)].push_back(r.time);
      }
    }
    const auto settle = [](std::vector<uint64_t>& times) {
      std::sort(times.begin(), times.end());
      times.erase(std::unique(times.begin(), times.end()), times.end());
    };
    settle(sound);
    for (auto& [resource, times] : pictures) settle(times);
    ASSERT_GT(sound.size(), 40u);

    avtest::TempDir cfg;
    cfg.write("rec_feed_2.cfg", recfeed_test::feed_config_text());
    Config config;
    ResourceManager stats;
    RecFeed feed(config, stats, ticks, [&ticks](uint32_t ms) { ticks.wait(ms); });
    feed.set_config_path(cfg.file("rec_feed_2.cfg"));
    feed.set_storage_factory([root] { return std::make_unique<LocalDirStorage>(root, 4); });
    feed.set_cmd_callback(&PlaybackRecorder::on_command);
    feed.set_data_callback(&PlaybackRecorder::on_data);
    PlaybackRecorder& recorder = PlaybackRecorder::get();
    recorder.reset(&ticks);
    ASSERT_TRUE(feed.start("V2.0/127.0.0.1:1/123456"));
    ASSERT_TRUE(recorder.wait_code(kDpAllStreamsEnded, 1, 60)) << "no end notice";
    feed.stop();
    const auto frames = recorder.frames();

    // Sound: one frame per record time, in order.
    std::vector<uint64_t> heard;
    for (const SeenFrame& f : frames) {
      if (f.info.media_type == static_cast<int32_t>(kMediaAudio) && f.info.user_id == static_cast<int32_t>(kUser)) {
        heard.push_back(f.info.record_time);
      }
    }
    const auto text_of = [](const std::vector<uint64_t>& times) {
      std::string text;
      for (const uint64_t t : times) text += " " + std::to_string(t - kBegin);
      return text;
    };
    const auto missing = [](const std::vector<uint64_t>& want, const std::vector<uint64_t>& got) {
      std::vector<uint64_t> out;
      std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(out));
      return out;
    };
    std::vector<uint64_t> heard_set = heard;
    settle(heard_set);
    const auto sound_missing = missing(sound, heard_set);
    EXPECT_EQ(text_of(sound_missing), "") << "sound frames not heard";
    EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end())) << "sound out of order:" << text_of(heard);
    EXPECT_EQ(heard.size(), heard_set.size()) << "sound heard twice";
    lost += sound_missing.size();
    twice += heard.size() - heard_set.size();

    // Pictures: a picture's units (SPS, PPS and the picture, or the picture
    // alone) share its record time; none of them twice. The layout shows
    // one of the participant's cameras, so a camera that shows nothing is
    // one the layout left out, unless none shows anything.
    size_t cameras_shown = 0;
    for (auto& [resource, want] : pictures) {
      std::vector<uint64_t> shown;
      std::vector<std::pair<uint64_t, int>> units;
      for (const SeenFrame& f : frames) {
        if (f.info.media_type == static_cast<int32_t>(kMediaVideo) && f.info.user_id == static_cast<int32_t>(kUser) &&
            f.info.resource_id == resource) {
          units.push_back({f.info.record_time, f.unit_type});
          if (shown.empty() || shown.back() != f.info.record_time) shown.push_back(f.info.record_time);
        }
      }
      if (units.empty()) continue;
      ++cameras_shown;
      SCOPED_TRACE("camera resource " + std::to_string(resource));
      std::vector<uint64_t> shown_set = shown;
      settle(shown_set);
      const auto pictures_missing = missing(want, shown_set);
      EXPECT_EQ(text_of(pictures_missing), "") << "pictures not shown";
      EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << "pictures out of order:" << text_of(shown);
      EXPECT_EQ(shown.size(), shown_set.size()) << "a picture shown again:" << text_of(shown);
      std::set<std::pair<uint64_t, int>> unique_units(units.begin(), units.end());
      EXPECT_EQ(unique_units.size(), units.size()) << "a unit given twice";
      lost += pictures_missing.size();
      twice += units.size() - unique_units.size();
    }
    if (!pictures.empty()) {
      EXPECT_GE(cameras_shown, 1u) << "no picture of the " << pictures.size() << " recorded cameras shown";
      if (cameras_shown == 0) {
        for (const auto& [resource, want] : pictures) lost += want.size();
      }
    }
    failed += ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() > failures_before ? 1 : 0;
  }
  std::printf("streams across data files: %zu rows tried, %zu failed, %zu frames lost, %zu given twice\n", tried,
              failed, lost, twice);
}

}  // namespace
}  // namespace recfeed
