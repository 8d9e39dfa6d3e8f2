// A writer-made recording played from start to end through the ten
// exports, as the player drives them.
#include <gtest/gtest.h>

#include <algorithm>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "playback_recorder.h"
#include "recfeed/feed_log.h"
#include "recfeed/media_receiver.h"
#include "recfeed/rec_feed_api.h"
#include "recfeed/rec_feed_exports_testing.h"
#include "recording_fixture.h"

namespace recfeed {
namespace {

using recfeed_test::PlaybackRecorder;
using recfeed_test::SeenCommand;
using recfeed_test::SeenFrame;

// A storage whose login holds until the test lets it go, over a local
// recording: a slow cluster bootstrap on demand.
class LoginGate {
 public:
  void enter() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  void wait_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;   // guarded by mutex_
  bool released_ = false;  // guarded by mutex_
};

class HeldLoginStorage final : public IStorageAccess {
 public:
  HeldLoginStorage(const std::string& root, LoginGate& gate) : local_(root, 2), gate_(gate) {}
  int start(const std::string& login) override {
    gate_.enter();
    return local_.start(login);
  }
  void stop() override { local_.stop(); }
  void asyn_open_file(const std::string& path, IOpenFileNT* nt, uint64_t context,
                      uint32_t timeout) override {
    local_.asyn_open_file(path, nt, context, timeout);
  }
  void asyn_read_file(uint64_t handle, uint64_t offset, uint32_t length, IReadFileNT* nt,
                      uint64_t context, uint32_t timeout) override {
    local_.asyn_read_file(handle, offset, length, nt, context, timeout);
  }
  void asyn_close_file(uint64_t handle, ICloseFileNT* nt, uint64_t context,
                       uint32_t timeout) override {
    local_.asyn_close_file(handle, nt, context, timeout);
  }
  void asyn_list_dir(const std::string& path, IContentDirNT* nt, uint64_t context,
                     uint32_t timeout) override {
    local_.asyn_list_dir(path, nt, context, timeout);
  }

 private:
  LocalDirStorage local_;
  LoginGate& gate_;
};

// The next process-wide feed reads through `storage` with the shipped
// configuration written into `cfg`, and the recorder takes its callbacks.
PlaybackRecorder& prepare_exports(avtest::TempDir& cfg, const recfeed_test::FastTicks& ticks,
                                  RecFeed::StorageFactory storage) {
  cfg.write("rec_feed_2.cfg", recfeed_test::feed_config_text());
  set_feed_setup_for_tests({cfg.file("rec_feed_2.cfg"), std::move(storage), &ticks});
  PlaybackRecorder& rec = PlaybackRecorder::get();
  rec.reset(&ticks);
  dp_set_cmd_callback(&PlaybackRecorder::on_command);
  dp_set_data_callback(&PlaybackRecorder::on_data);
  return rec;
}

RecFeed::StorageFactory local_storage(const std::string& root) {
  return [root] { return std::make_unique<LocalDirStorage>(root, 4); };
}

size_t index_of(const std::vector<SeenCommand>& seen, int code) {
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].code == code) return i;
  }
  return seen.size();
}

TEST(PlaybackThroughExports, PlaysAWrittenRecordingFromStartToEnd) {
  constexpr uint32_t kSpeed = 10;
  recfeed_test::WrittenFixture w(recfeed_test::small_plan(5, 3, 20000));
  avtest::TempDir cfg;
  recfeed_test::FastTicks ticks(kSpeed);
  PlaybackRecorder& rec = prepare_exports(cfg, ticks, local_storage(w.dir.path()));
  ASSERT_TRUE(dp_start("V2.0/127.0.0.1:1/123456"));
  EXPECT_FALSE(dp_start("V2.0/127.0.0.1:1/123456"));  // already running
  ASSERT_TRUE(rec.wait_code(kDpAllStreamsEnded)) << "no end notice";
  dp_stop();
  rec.mark_stopped();

  const auto seen = rec.commands();
  const auto frames = rec.frames();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0].code, kDpBufferingBegins);
  EXPECT_EQ(seen[1].code, kDpTotalTime);
  EXPECT_EQ(seen[1].range.end, w.written.end - w.written.begin);
  // Buffering ends before anything plays; the first layout comes before
  // the first stream; the end notice comes last and once.
  const size_t ends = index_of(seen, kDpBufferingEnds);
  const size_t layout = index_of(seen, kDpLayoutChanged);
  const size_t first_start = index_of(seen, kDpStreamStarted);
  ASSERT_LT(ends, seen.size());
  ASSERT_LT(layout, seen.size());
  EXPECT_LT(ends, first_start);
  EXPECT_LT(layout, first_start);
  EXPECT_GT(seen[layout].windows, 0u);
  EXPECT_EQ(seen.back().code, kDpAllStreamsEnded);
  EXPECT_EQ(seen.back().state.meeting_id, 123456);
  EXPECT_EQ(seen.back().state.state, 4);

  // Every participant's camera and voice start, the presenter's document
  // and whiteboard too; every started stream also stops.
  std::set<std::pair<uint32_t, int32_t>> started, stopped;
  uint64_t last_play_time = 0;
  int play_notices = 0;
  for (const auto& c : seen) {
    if (c.code == kDpStreamStarted) started.insert({c.state.user_id, c.state.media_type});
    if (c.code == kDpStreamStopped) stopped.insert({c.state.user_id, c.state.media_type});
    if (c.code == kDpPlayTime) {
      EXPECT_GE(c.range.start, last_play_time);
      EXPECT_EQ(c.range.end, w.written.end - w.written.begin);
      last_play_time = c.range.start;
      ++play_notices;
    }
    if (c.code == kDpBufferProgress) {
      EXPECT_LE(c.range.start, c.range.end);
    }
  }
  std::set<std::pair<uint32_t, int32_t>> expected;
  for (const auto& s : w.written.streams) {
    if (s.key.media_type == kMediaWhiteboard) continue;  // drawn by the presenter
    expected.insert({s.key.user_id, static_cast<int32_t>(s.key.media_type)});
    if (s.key.media_type == kMediaDocument) expected.insert({s.key.user_id, kMediaWhiteboard});
  }
  EXPECT_EQ(started, expected);
  EXPECT_EQ(stopped, expected);
  // Command 2 at most once a second of record time, across the recording.
  EXPECT_GE(play_notices, 10);
  EXPECT_LE(play_notices, 21);

  // Frames of each stream arrive in record-time order; every kind arrives.
  std::map<std::tuple<int32_t, int32_t, int32_t>, uint64_t> last;
  std::set<int32_t> kinds;
  size_t draws = 0;
  for (const auto& f : frames) {
    kinds.insert(f.info.media_type);
    // Camera video is never a draw command: its data type marks the
    // pictures that only lead the decoder to where a stream is joined.
    if (f.info.data_type != 0 && f.info.media_type != kMediaVideo) {
      ++draws;
      EXPECT_EQ(f.info.tick_time, static_cast<int32_t>(f.info.record_time - w.written.begin));
      continue;
    }
    auto key = std::make_tuple(f.info.user_id, f.info.resource_id, f.info.media_type);
    auto [it, fresh] = last.emplace(key, f.info.record_time);
    if (!fresh) {
      EXPECT_GE(f.info.record_time, it->second) << f.info.user_id << "/" << f.info.media_type;
      it->second = f.info.record_time;
    }
    EXPECT_GT(f.length, 0);
    EXPECT_GE(f.info.record_time, w.written.begin);
    EXPECT_LE(f.info.record_time, w.written.end);
  }
  EXPECT_EQ(kinds, (std::set<int32_t>{1, 2, 3, 4}));
  EXPECT_GT(draws, 0u);
  // Pacing: the records were spread over the (fast) clock, not poured out
  // (which would take a few milliseconds). How closely they follow their
  // record times is play_clock_test's, on a clock stepped by hand: here the
  // clock runs ten times faster than real time, and each stall of the push
  // thread on a loaded machine makes the records after it late and then
  // due at once, which shortens the span by the stall. So only half the
  // recording's length is asked for.
  ASSERT_FALSE(frames.empty());
  const uint64_t record_span = frames.back().info.record_time - frames.front().info.record_time;
  const uint64_t clock_span = static_cast<uint64_t>(frames.back().tick - frames.front().tick);
  EXPECT_GE(clock_span, record_span / 2) << "the records were not paced by their record times";

  // Nothing arrives after dp_stop has returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rec.after_stop(), 0);
  set_feed_setup_for_tests({});
}

// A clean recording played to its end writes no error line, also when a
// seek restarts play part way: an error line says that something is wrong
// with the recording or the feed. After the seek each camera stream starts
// again with its key frame whole (parameter sets, then the key picture, at
// or before the seek point): the pieces of the key frame fetched for the
// seek reach its fresh receiver in their file order, data before parity.
TEST(PlaybackThroughExports, ACleanPlaybackWritesNoErrorLine) {
  struct Case {
    const char* what;
    int seek_to_s;  // 0: no seek
    uint64_t seed = 5;
    int participants = 3;
    uint32_t duration_ms = 20000;
  };
  for (const Case& c : {Case{"played through", 0}, Case{"seek to 12 s", 12},
                        // A participant's camera window goes at a group change
                        // while its sound goes on a little past it.
                        Case{"5 participants, a camera window dropped", 0, 9, 5, 12000}}) {
    SCOPED_TRACE(c.what);
    recfeed_test::WrittenFixture w(recfeed_test::small_plan(c.seed, c.participants, c.duration_ms));
    avtest::TempDir cfg;
    recfeed_test::FastTicks ticks(10);
    PlaybackRecorder& rec = prepare_exports(cfg, ticks, local_storage(w.dir.path()));
    const uint64_t errors = g_error_lines.load();
    ASSERT_TRUE(dp_start("V2.0/127.0.0.1:1/123456"));
    uint64_t seek_seq = 0;
    if (c.seek_to_s != 0) {
      ASSERT_TRUE(rec.wait_frames(20));
      const size_t before = rec.commands().size();
      ASSERT_TRUE(dp_set_palytime(c.seek_to_s));
      ASSERT_TRUE(rec.wait_for([&](const std::vector<SeenCommand>& seen) {
        for (size_t i = before; i < seen.size(); ++i) {
          if (seen[i].code == kDpBufferingBegins) {
            seek_seq = seen[i].seq;
            return true;
          }
        }
        return false;
      }));
    }
    ASSERT_TRUE(rec.wait_code(kDpAllStreamsEnded)) << "no end notice";
    dp_stop();
    EXPECT_EQ(g_error_lines.load(), errors);
    // A picture shows only in a window of the layout told last, and nothing
    // of a stream comes after its stop.
    EXPECT_EQ(recfeed_test::stream_order_faults(rec.commands(), rec.frames()), "");
    if (c.seek_to_s == 0) continue;

    const uint64_t seek_point = w.written.begin + static_cast<uint64_t>(c.seek_to_s) * 1000;
    std::map<std::pair<int32_t, int32_t>, std::vector<SeenFrame>> first_after;
    for (const SeenFrame& f : rec.frames()) {
      if (f.seq <= seek_seq || f.info.media_type != static_cast<int32_t>(kMediaVideo)) continue;
      auto& frames = first_after[{f.info.user_id, f.info.resource_id}];
      if (frames.size() < 3) frames.push_back(f);
    }
    EXPECT_FALSE(first_after.empty()) << "no picture after the seek";
    for (const auto& [stream, frames] : first_after) {
      SCOPED_TRACE(testing::Message() << stream.first << "/" << stream.second);
      ASSERT_EQ(frames.size(), 3u);
      EXPECT_EQ(frames[0].unit_type, kUnitSps);
      EXPECT_EQ(frames[1].unit_type, kUnitPps);
      EXPECT_EQ(frames[2].unit_type, kUnitIdr);
      EXPECT_LE(frames[0].info.record_time, seek_point);
      EXPECT_EQ(frames[2].info.record_time, frames[0].info.record_time);
    }
  }
  set_feed_setup_for_tests({});
}

TEST(PlaybackThroughExports, SeekPauseAndWindowModes) {
  recfeed_test::WrittenFixture w(recfeed_test::small_plan(5, 2, 20000));
  avtest::TempDir cfg;
  recfeed_test::FastTicks ticks(10);
  PlaybackRecorder& rec = prepare_exports(cfg, ticks, local_storage(w.dir.path()));
  ASSERT_TRUE(dp_start("V2.0/127.0.0.1:1/123456"));
  ASSERT_TRUE(rec.wait_frames(20));
  EXPECT_FALSE(dp_set_palytime(20));  // the end of the last layout
  EXPECT_FALSE(dp_set_palytime(-1));
  dp_pause();
  size_t before = rec.commands().size();
  ASSERT_TRUE(dp_set_palytime(12));  // and resumes
  ASSERT_TRUE(rec.wait_for([&](const std::vector<SeenCommand>& seen) {
    for (size_t i = before; i < seen.size(); ++i) {
      if (seen[i].code == kDpPlayTime) return seen[i].range.start >= 12000;
    }
    return false;
  }));
  // A window-mode change is refused while the seek is pending and until a
  // record has been pushed since; it plays on from the current position.
  before = rec.commands().size();
  const DpWindowKey key{static_cast<int32_t>(w.written.streams.front().key.user_id), 1};
  ASSERT_TRUE(dp_set_big_stream_window_mode(&key));
  EXPECT_FALSE(dp_set_single_window_mode(&key));
  ASSERT_TRUE(rec.wait_for([&](const std::vector<SeenCommand>& seen) {
    for (size_t i = before; i < seen.size(); ++i) {
      if (seen[i].code == kDpPlayTime) return true;
    }
    return false;
  }));
  const auto seen = rec.commands();
  for (size_t i = before; i < seen.size(); ++i) {
    if (seen[i].code == kDpPlayTime) {
      EXPECT_GE(seen[i].range.start, 12000u);
    }
  }
  dp_stop();
  set_feed_setup_for_tests({});
}

// The player's coordinator stops while dp_start waits in a slow login on
// another thread: the stop returns while the login is still held (it
// waits for nothing the login holds), the start then finds itself stopped
// and takes its login down without a further word to the player (it heard
// only that buffering began), and the next playback starts from a fresh
// feed.
TEST(PlaybackThroughExports, StopDuringAHeldLoginOnAnotherThread) {
  recfeed_test::WrittenFixture w(recfeed_test::small_plan(5, 2, 6000));
  avtest::TempDir cfg;
  recfeed_test::FastTicks ticks(10);
  const std::string root = w.dir.path();
  LoginGate gate;
  PlaybackRecorder& rec =
      prepare_exports(cfg, ticks, [root, &gate] { return std::make_unique<HeldLoginStorage>(root, gate); });
  bool started = true;
  std::thread starter([&] { started = dp_start("V2.0/127.0.0.1:1/123456"); });
  gate.wait_entered();
  dp_stop();
  rec.mark_stopped();
  gate.release();
  starter.join();
  EXPECT_FALSE(started);
  const auto seen = rec.commands();
  ASSERT_EQ(seen.size(), 1u) << "a stopped start told the player " << seen.back().code;
  EXPECT_EQ(seen.front().code, kDpBufferingBegins);
  EXPECT_EQ(rec.after_stop(), 0);

  prepare_exports(cfg, ticks, local_storage(root));
  ASSERT_TRUE(dp_start("V2.0/127.0.0.1:1/123456"));
  EXPECT_TRUE(rec.wait_frames(5));
  dp_stop();
  set_feed_setup_for_tests({});
}

// A window-mode change goes on from the position the viewer sees, also in
// a recording whose streams span several data files and after a seek: the
// play time told after it never goes back before where play was.
TEST(PlaybackThroughExports, AWindowModeAfterASeekResumesAtThePlayPosition) {
  recwriter::RecordingPlan plan = recfeed_test::small_plan(5, 2, 24000);
  plan.max_data_bytes = 96u << 10;
  recfeed_test::WrittenFixture w(plan);
  size_t most_files = 0;
  for (const auto& s : w.written.streams) most_files = std::max<size_t>(most_files, s.files);
  ASSERT_GE(most_files, 3u) << "the streams should span several data files";
  avtest::TempDir cfg;
  recfeed_test::FastTicks ticks(10);
  PlaybackRecorder& rec = prepare_exports(cfg, ticks, local_storage(w.dir.path()));
  ASSERT_TRUE(dp_start("V2.0/127.0.0.1:1/123456"));
  ASSERT_TRUE(rec.wait_frames(20));
  size_t before = rec.commands().size();
  ASSERT_TRUE(dp_set_palytime(12));
  auto play_time_reached = [&](uint64_t ms) {
    return rec.wait_for([&, ms](const std::vector<SeenCommand>& seen) {
      for (size_t i = before; i < seen.size(); ++i) {
        if (seen[i].code == kDpPlayTime && seen[i].range.start >= ms) return true;
      }
      return false;
    });
  };
  ASSERT_TRUE(play_time_reached(14000));
  const DpWindowKey key{static_cast<int32_t>(w.written.streams.front().key.user_id), 1};
  before = rec.commands().size();
  ASSERT_TRUE(dp_set_big_stream_window_mode(&key));
  ASSERT_TRUE(play_time_reached(16000));
  const auto seen = rec.commands();
  for (size_t i = before; i < seen.size(); ++i) {
    // A play time notice goes out just before its record is paced, so the
    // position taken may trail the last notice by a record's interval.
    if (seen[i].code == kDpPlayTime) {
      EXPECT_GE(seen[i].range.start, 13500u) << "play went back";
    }
  }
  dp_stop();
  set_feed_setup_for_tests({});
}

// The first callback of a start, as the player's command callback sees it.
struct FirstCallback {
  std::mutex mutex;
  std::thread::id caller;          // the thread that calls dp_start; guarded by mutex
  bool returned = false;           // dp_start has returned; guarded by mutex
  bool seen = false;               // guarded by mutex
  int code = -1;                   // guarded by mutex
  bool on_caller = false;          // guarded by mutex
  bool before_return = false;      // guarded by mutex
};
FirstCallback g_first;

void note_first_callback(int code, void* payload) {
  {
    std::lock_guard lock(g_first.mutex);
    if (!g_first.seen) {
      g_first.seen = true;
      g_first.code = code;
      g_first.on_caller = std::this_thread::get_id() == g_first.caller;
      g_first.before_return = !g_first.returned;
    }
  }
  PlaybackRecorder::on_command(code, payload);
}

// What the interface promises the player, through the real exports. The
// first callback of a start is command 5, on the thread that called
// dp_start, before it returns; a later failure comes after it. A player
// that did not ask for decode-only marks gets, after a seek and after a
// window mode, the key frame that leads each camera to the position and
// then the pictures from the position, none between (it showed the
// pictures from 14.0 s on after a window mode at about 16 s).
TEST(PlaybackThroughExports, TheCallbackContractWithoutTheDecodeOnlyOptIn) {
  recfeed_test::WrittenFixture w(recfeed_test::small_plan(5, 2, 24000));
  avtest::TempDir cfg;
  avtest::TempDir empty;
  recfeed_test::FastTicks ticks(10);
  struct Start {
    const char* what;
    std::string root;
    const char* address;
    bool returns;
    int after;  // the command that follows 5 first
  } starts[] = {
      {"a recording that plays", w.dir.path(), "V2.0/127.0.0.1:1/123456", true, kDpTotalTime},
      {"a bad address", w.dir.path(), "v2.0/127.0.0.1:1/123456", false, kDpStartFailed},
      {"no such recording (the index fails on the start thread)", empty.path(), "V2.0/127.0.0.1:1/123456", true,
       kDpStartFailed},
  };
  for (const Start& c : starts) {
    SCOPED_TRACE(c.what);
    PlaybackRecorder& rec = prepare_exports(cfg, ticks, local_storage(c.root));
    dp_set_cmd_callback(&note_first_callback);
    {
      std::lock_guard lock(g_first.mutex);
      g_first.caller = std::this_thread::get_id();
      g_first.returned = false;
      g_first.seen = false;
    }
    EXPECT_EQ(dp_start(c.address), c.returns);
    {
      std::lock_guard lock(g_first.mutex);
      g_first.returned = true;
      EXPECT_TRUE(g_first.seen && g_first.before_return) << "no callback before dp_start returned";
      EXPECT_EQ(g_first.code, kDpBufferingBegins);
      EXPECT_TRUE(g_first.on_caller) << "the first callback came on another thread";
    }
    EXPECT_TRUE(rec.wait_for([](const std::vector<SeenCommand>& seen) { return seen.size() >= 2; }));
    const auto seen = rec.commands();
    if (seen.size() >= 2) {
      EXPECT_EQ(seen[0].code, kDpBufferingBegins);
      EXPECT_EQ(seen[1].code, c.after);
    }
    dp_stop();
    rec.mark_stopped();
  }

  // A seek to 12 s, then a window mode once play is at 14 s.
  PlaybackRecorder& rec = prepare_exports(cfg, ticks, local_storage(w.dir.path()));
  ASSERT_TRUE(dp_start("V2.0/127.0.0.1:1/123456"));
  ASSERT_TRUE(rec.wait_frames(20));
  const auto buffering_after = [&](size_t from) {
    uint64_t seq = 0;
    EXPECT_TRUE(rec.wait_for([&](const std::vector<SeenCommand>& seen) {
      for (size_t i = from; i < seen.size(); ++i) {
        if (seen[i].code == kDpBufferingBegins) {
          seq = seen[i].seq;
          return true;
        }
      }
      return false;
    }));
    return seq;
  };
  const auto play_time_reached = [&](size_t from, uint64_t ms) {
    return rec.wait_for([&](const std::vector<SeenCommand>& seen) {
      for (size_t i = from; i < seen.size(); ++i) {
        if (seen[i].code == kDpPlayTime && seen[i].range.start >= ms) return true;
      }
      return false;
    });
  };
  struct Move {
    const char* what;
    uint64_t seq = 0;     // of its buffering notice
    uint64_t target = 0;  // play ms: pictures before it are the key frames' alone
  };
  std::vector<Move> moves;
  size_t from = rec.commands().size();
  ASSERT_TRUE(dp_set_palytime(12));
  moves.push_back({"seek to 12 s", buffering_after(from), 12000});
  ASSERT_TRUE(play_time_reached(from, 14000));
  const DpWindowKey key{static_cast<int32_t>(w.written.streams.front().key.user_id), 1};
  uint64_t shown = 0;
  for (const auto& c : rec.commands()) {
    if (c.code == kDpPlayTime) shown = std::max(shown, c.range.start);
  }
  from = rec.commands().size();
  ASSERT_TRUE(dp_set_big_stream_window_mode(&key));
  // The position taken may trail the last play time notice by a record's
  // interval (as AWindowModeAfterASeekResumesAtThePlayPosition allows).
  moves.push_back({"window mode at the play position", buffering_after(from), shown - 500});
  ASSERT_TRUE(play_time_reached(from, shown + 2000));
  dp_stop();
  rec.mark_stopped();
  set_feed_setup_for_tests({});

  const auto frames = rec.frames();
  for (size_t m = 0; m < moves.size(); ++m) {
    SCOPED_TRACE(moves[m].what);
    const uint64_t until = m + 1 < moves.size() ? moves[m + 1].seq : UINT64_MAX;
    std::map<std::pair<int32_t, int32_t>, std::vector<int>> before_target;  // unit types
    std::set<std::pair<int32_t, int32_t>> at_target;
    for (const SeenFrame& f : frames) {
      if (f.seq <= moves[m].seq || f.seq >= until) continue;
      if (f.info.media_type != static_cast<int32_t>(kMediaVideo)) continue;
      EXPECT_EQ(f.info.data_type, 0) << "a mark the player did not ask for";
      const std::pair<int32_t, int32_t> stream{f.info.user_id, f.info.resource_id};
      // Units of a key frame that came by its key path carry no time.
      if (f.info.record_time != 0 && f.info.record_time - w.written.begin >= moves[m].target) {
        at_target.insert(stream);
      } else if (at_target.count(stream) == 0) {
        before_target[stream].push_back(f.unit_type);
      }
    }
    EXPECT_FALSE(at_target.empty()) << "no picture of the position";
    for (const auto& [stream, units] : before_target) {
      SCOPED_TRACE(testing::Message() << stream.first << "/" << stream.second);
      for (int unit : units) {
        EXPECT_TRUE(unit == kUnitSps || unit == kUnitPps || unit == kUnitIdr)
            << "a picture before the target that is no key frame (unit " << unit << ")";
      }
    }
  }
}

}  // namespace
}  // namespace recfeed
