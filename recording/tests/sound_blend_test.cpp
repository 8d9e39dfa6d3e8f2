// The audio mixer stand-in: formats it takes, refusals, and the sum of a
// converted stream and a native one in the blocks it hands out.
#include "recording/stand_in/sound_blend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/testing/every_order.h"
#include "recording/tests/mixer_steps.h"

namespace recording {
namespace {

struct BlockSink : IMediaCallback {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::vector<int16_t>> blocks;
  std::vector<int64_t> stamps;
  void OnMediaFrame(int32_t source, int32_t type, const uint8_t* data, int32_t length, int64_t ts) override {
    if (source != 1 || type != 1) return;
    std::lock_guard<std::mutex> lock(mutex);
    const auto* pcm = reinterpret_cast<const int16_t*>(data);
    blocks.emplace_back(pcm, pcm + length / 2);
    stamps.push_back(ts);
    cv.notify_all();
  }
  // Waits until a block holds a sample of about `value` (within 2 %).
  bool WaitForLevel(int value) {
    std::unique_lock<std::mutex> lock(mutex);
    size_t seen = 0;
    return cv.wait_for(lock, std::chrono::seconds(60), [&] {
      for (; seen < blocks.size(); ++seen)
        for (int16_t s : blocks[seen])
          if (std::abs(s - value) <= value / 50) return true;
      return false;
    });
  }
};

TEST(SoundBlendCreate, FormatsTable) {
  struct Case {
    int rate, channels, bits;
    bool made;
  } cases[] = {{48000, 2, 16, true}, {16000, 1, 16, true}, {44100, 2, 16, true}, {11025, 1, 16, false},
               {48000, 3, 16, false}, {48000, 2, 8, false}, {96000, 2, 16, false}};
  for (const auto& c : cases) {
    ISoundBlend* blend = CreateSoundBlend(c.rate, c.channels, c.bits);
    EXPECT_EQ(blend != nullptr, c.made) << c.rate << "/" << c.channels << "/" << c.bits;
    DestorySoundBlend(blend);
  }
}

TEST(SoundBlend, RefusesWhatDoesNotMatchItsEntry) {
  ISoundBlend* blend = CreateSoundBlend(48000, 2, 16);
  AudioStreamInfo entries[2] = {{16000, 1, 16, 1}, {48000, 2, 16, 2}};
  StreamInfoSet list{2, entries};
  ASSERT_EQ(blend->UpdateAudioStreamInfo(&list), 0);
  AudioStreamInfo bad{48000, 2, 24, 3};
  StreamInfoSet badList{1, &bad};
  EXPECT_EQ(blend->UpdateAudioStreamInfo(&badList), -1);
  EXPECT_EQ(blend->UpdateAudioStreamInfo(nullptr), -1);
  std::vector<int16_t> pcm(320, 1);
  struct Case {
    const char* shows;
    SoundBlendFrame frame;
    int expected;
  } cases[] = {
      {"listed, its format", {16000, 1, 16, 1, 640, 0, reinterpret_cast<const uint8_t*>(pcm.data())}, 0},
      {"unlisted stream", {16000, 1, 16, 9, 640, 0, reinterpret_cast<const uint8_t*>(pcm.data())}, -1},
      {"another format than its entry", {48000, 2, 16, 1, 640, 0, reinterpret_cast<const uint8_t*>(pcm.data())}, -1},
      {"not whole frames", {48000, 2, 16, 2, 6, 0, reinterpret_cast<const uint8_t*>(pcm.data())}, -1},
      {"no data", {48000, 2, 16, 2, 640, 0, nullptr}, -1},
  };
  for (auto& c : cases) EXPECT_EQ(blend->PushFrame(&c.frame), c.expected) << c.shows;
  EXPECT_EQ(blend->PushFrame(nullptr), -1);
  EXPECT_EQ(blend->SetMediaCallback(nullptr), -1);
  DestorySoundBlend(blend);
}

TEST(SoundBlend, SumsAConvertedAndANativeStreamIntoEveryChannel) {
  ISoundBlend* blend = CreateSoundBlend(48000, 2, 16);
  BlockSink sink;
  ASSERT_EQ(blend->SetMediaCallback(&sink), 0);
  AudioStreamInfo entries[2] = {{16000, 1, 16, 1}, {48000, 2, 16, 2}};
  StreamInfoSet list{2, entries};
  ASSERT_EQ(blend->UpdateAudioStreamInfo(&list), 0);
  // Half a second of each, pushed before the mixer starts: the first
  // blocks take from both.
  std::vector<int16_t> narrow(8000, 1000), wide(48000, 2000);
  SoundBlendFrame a{16000, 1, 16, 1, int32_t(narrow.size() * 2), 0, reinterpret_cast<const uint8_t*>(narrow.data())};
  SoundBlendFrame b{48000, 2, 16, 2, int32_t(wide.size() * 2), 0, reinterpret_cast<const uint8_t*>(wide.data())};
  ASSERT_EQ(blend->PushFrame(&a), 0);
  ASSERT_EQ(blend->PushFrame(&b), 0);
  ASSERT_EQ(blend->Start(), 0);
  EXPECT_TRUE(sink.WaitForLevel(3000));
  EXPECT_EQ(blend->Stop(), 0);
  EXPECT_EQ(blend->Stop(), -1);
  std::lock_guard<std::mutex> lock(sink.mutex);
  for (size_t k = 0; k < sink.blocks.size(); ++k) {
    ASSERT_EQ(sink.blocks[k].size(), 960u * 2) << "20 ms of stereo at 48 kHz";
    for (size_t s = 0; s + 1 < sink.blocks[k].size(); s += 2) ASSERT_EQ(sink.blocks[k][s], sink.blocks[k][s + 1]);
    if (k > 0) {
      EXPECT_EQ(sink.stamps[k] - sink.stamps[k - 1], 20);
    }
  }
  DestorySoundBlend(blend);
}

// What the record-time sink hears, in order: a record time per block, and
// kMark where a new position begins.
struct RecordTimes : IRecordTimeSink {
  static constexpr int64_t kMark = INT64_MIN + 1;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int64_t> told;
  void OnRecordTime(int32_t type, int64_t, int64_t record) override {
    if (type != 1) return;
    std::lock_guard<std::mutex> lock(mutex);
    told.push_back(record);
    cv.notify_all();
  }
  void OnPositionBegins(int32_t type, int64_t) override {
    if (type != 1) return;
    std::lock_guard<std::mutex> lock(mutex);
    told.push_back(kMark);
    cv.notify_all();
  }
  bool WaitFor(int64_t value) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(60),
                       [&] { return std::find(told.begin(), told.end(), value) != told.end(); });
  }
};

// A new position's mark lies behind what was pushed before it: the sink
// hears it right before the first block that takes nothing older, however
// much of the position left the mixer still held (a second of it here,
// and a stream that holds only the new position's), and once; a mark with
// nothing queued is heard with the next block.
TEST(SoundBlend, ANewPositionBeginsBehindTheSoundPushedBeforeIt) {
  ISoundBlend* blend = CreateSoundBlend(16000, 1, 16);
  RecordTimes sink;
  ASSERT_EQ(blend->SetRecordTimeSink(&sink), 0);
  AudioStreamInfo entries[2] = {{16000, 1, 16, 1}, {16000, 1, 16, 2}};
  StreamInfoSet list{2, entries};
  ASSERT_EQ(blend->UpdateAudioStreamInfo(&list), 0);
  std::vector<int16_t> block(320, 100);  // 20 ms
  auto push = [&](int stream, int64_t from, int64_t to) {
    for (int64_t r = from; r < to; r += 20) {
      SoundBlendFrame f{16000, 1, 16, stream, int32_t(block.size() * 2), r,
                        reinterpret_cast<const uint8_t*>(block.data())};
      ASSERT_EQ(blend->PushFrame(&f), 0);
    }
  };
  push(1, 1000, 2000);  // the position left: a second
  blend->PositionBegins();
  push(1, 5000, 5400);
  push(2, 5000, 5400);
  ASSERT_EQ(blend->Start(), 0);
  ASSERT_TRUE(sink.WaitFor(5380));
  blend->PositionBegins();  // nothing older queued
  ASSERT_TRUE(sink.WaitFor(RecordTimes::kMark));
  {
    std::lock_guard<std::mutex> lock(sink.mutex);
    const auto mark = std::find(sink.told.begin(), sink.told.end(), RecordTimes::kMark);
    ASSERT_NE(mark, sink.told.end());
    for (auto it = sink.told.begin(); it != mark; ++it) EXPECT_LT(*it, 2000) << "the new position before its mark";
    ASSERT_NE(mark + 1, sink.told.end());
    EXPECT_EQ(*(mark + 1), 5000) << "the new position right after it";
  }
  std::unique_lock<std::mutex> lock(sink.mutex);
  ASSERT_TRUE(sink.cv.wait_for(lock, std::chrono::seconds(60), [&] {
    return std::count(sink.told.begin(), sink.told.end(), RecordTimes::kMark) == 2 && sink.told.back() != RecordTimes::kMark;
  }));
  lock.unlock();
  EXPECT_EQ(blend->Stop(), 0);
  DestorySoundBlend(blend);
}

// Each participant's first sound of a new position comes at its record
// time, however much of the position left another one still held: one
// stream with a backlog of 0..0.9 s (pushed in 10 ms frames, so that it
// may end inside a block), the others none (a third with half of it).
// Before the mark no block holds anything of the new position; the block
// right after it holds every participant's first sound of it, and all of
// it follows, none dropped. Old sound is 7 a sample, the new position's
// 100, 1000 and 10000 by stream, so the mix tells who is in it.
// In the live rows the one with the backlog is silent in the new position
// while the others' goes on arriving, 20 ms a block, as the backlog
// drains: what they hold passes a second before the drain ends.
TEST(SoundBlend, EveryParticipantsFirstSoundOfANewPositionComesRightAfterTheMark) {
  constexpr int64_t kNewFrom = 5000, kNewMs = 200;
  constexpr int16_t kOld = 7;
  constexpr int16_t kNew[] = {100, 1000, 10000};
  struct Blocks : IRecordTimeSink, IMediaCallback {
    struct Block {
      int64_t record;
      bool marked;
      std::vector<int16_t> samples;
    };
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Block> blocks;  // guarded by mutex
    bool mark = false;          // guarded by mutex
    std::function<void(size_t)> fed;  // after each block, with their count
    int64_t record = IRecordTimeSink::kNoRecordTime;
    void OnRecordTime(int32_t type, int64_t, int64_t r) override {
      if (type == 1) record = r;
    }
    void OnPositionBegins(int32_t type, int64_t) override {
      if (type != 1) return;
      std::lock_guard<std::mutex> lock(mutex);
      mark = true;
    }
    void OnMediaFrame(int32_t, int32_t type, const uint8_t* data, int32_t length, int64_t) override {
      if (type != 1) return;
      std::vector<int16_t> samples(size_t(length) / 2);
      std::memcpy(samples.data(), data, samples.size() * 2);
      size_t count;
      {
        std::lock_guard<std::mutex> lock(mutex);
        blocks.push_back({record, std::exchange(mark, false), std::move(samples)});
        count = blocks.size();
      }
      if (fed) fed(count);
      cv.notify_all();
    }
  };
  struct Row {
    int64_t backlog;
    int64_t upfront;  // the new position's sound queued before the mixing starts
    bool live;
  };
  std::vector<Row> rows;
  for (int64_t backlog : {0, 10, 30, 200, 510, 800}) rows.push_back({backlog, kNewMs, false});
  for (int64_t backlog : {510, 800, 900})
    for (int64_t upfront : {200, 300, 600}) rows.push_back({backlog, upfront, true});
  for (int participants : {2, 3}) {
    for (int owner : {1, 2}) {
      if (participants == 3 && owner == 2) continue;
      for (const Row& row : rows) {
        const int64_t backlog = row.backlog;
        SCOPED_TRACE(std::to_string(participants) + " participants, stream " + std::to_string(owner) + " with " +
                     std::to_string(backlog) + " ms of the position left, " + std::to_string(row.upfront) +
                     " ms of the new queued" + (row.live ? ", more arriving" : ""));
        ISoundBlend* blend = CreateSoundBlend(16000, 1, 16);
        Blocks sink;
        ASSERT_EQ(blend->SetRecordTimeSink(&sink), 0);
        ASSERT_EQ(blend->SetMediaCallback(&sink), 0);
        AudioStreamInfo entries[3] = {{16000, 1, 16, 1}, {16000, 1, 16, 2}, {16000, 1, 16, 3}};
        StreamInfoSet list{participants, entries};
        ASSERT_EQ(blend->UpdateAudioStreamInfo(&list), 0);
        auto push = [&](int stream, int64_t from, int64_t to, int16_t value) {
          std::vector<int16_t> frame(160, value);  // 10 ms
          for (int64_t r = from; r < to; r += 10) {
            SoundBlendFrame f{16000, 1, 16, stream, int32_t(frame.size() * 2), r,
                              reinterpret_cast<const uint8_t*>(frame.data())};
            ASSERT_EQ(blend->PushFrame(&f), 0);
          }
        };
        push(owner, 1000, 1000 + backlog, kOld);
        if (participants == 3) push(3, 1000, 1000 + backlog / 20 * 10, kOld);
        blend->PositionBegins();
        int16_t all = 0;
        for (int stream = 1; stream <= participants; ++stream) {
          if (row.live && stream == owner) continue;
          push(stream, kNewFrom, kNewFrom + row.upfront, kNew[stream - 1]);
          all = int16_t(all + kNew[stream - 1]);
        }
        // Live: 20 ms more of each speaker's new sound after each of the
        // blocks the backlog takes, and a few more.
        const size_t feeds = row.live ? size_t(backlog / 20 + 5) : 0;
        const int64_t newMs = row.upfront + int64_t(feeds) * 20;
        if (row.live)
          sink.fed = [&, owner, participants](size_t count) {
            if (count > feeds) return;
            const int64_t from = kNewFrom + row.upfront + int64_t(count - 1) * 20;
            for (int stream = 1; stream <= participants; ++stream)
              if (stream != owner) push(stream, from, from + 20, kNew[stream - 1]);
          };
        ASSERT_EQ(blend->Start(), 0);
        const size_t wanted = size_t(backlog / 20 + newMs / 20 + 4);
        {
          std::unique_lock<std::mutex> lock(sink.mutex);
          ASSERT_TRUE(sink.cv.wait_for(lock, std::chrono::seconds(60), [&] { return sink.blocks.size() >= wanted; }));
        }
        EXPECT_EQ(blend->Stop(), 0);
        DestorySoundBlend(blend);
        size_t mark = 0;
        while (mark < sink.blocks.size() && !sink.blocks[mark].marked) ++mark;
        ASSERT_LT(mark, sink.blocks.size()) << "no mark";
        size_t early = 0;  // blocks before the mark with the new position's sound
        for (size_t k = 0; k < mark; ++k) {
          const std::vector<int16_t>& b = sink.blocks[k].samples;
          early += std::any_of(b.begin(), b.end(), [&](int16_t v) { return v > 2 * kOld; }) ? 1 : 0;
        }
        EXPECT_EQ(early, 0u) << "blocks before the mark hold the new position's sound";
        EXPECT_EQ(sink.blocks[mark].record, kNewFrom);
        size_t whole = 0;
        for (size_t k = mark; k < sink.blocks.size(); ++k) {
          const std::vector<int16_t>& b = sink.blocks[k].samples;
          if (std::all_of(b.begin(), b.end(), [&](int16_t v) { return v == all; })) ++whole;
          else break;
        }
        EXPECT_EQ(whole, size_t(newMs / 20)) << "every participant's new sound, from its first sample on";
      }
    }
  }
}


// The mixing thread held at the steps of its blocks, callers of
// PositionBegins on threads of their own, and what the mixer told and when
// each set-up returned, in order.
class BlockSteps : public rectest::MixerSteps {
 public:
  static constexpr int64_t kNone = IRecordTimeSink::kNoRecordTime;
  static constexpr int64_t kMark = INT64_MIN + 1;

  // A caller of PositionBegins sets position `n` up, then pushes its sound.
  void SetUp(ISoundBlend* blend, int64_t n) {
    blend->PositionBegins();
    Log(-n);  // set-up returned
    Push(blend, n);
    Done();
  }
  static void Push(ISoundBlend* blend, int64_t n) {
    std::vector<int16_t> pcm(320, int16_t(n));  // 20 ms
    SoundBlendFrame f{16000, 1, 16, 1, int32_t(pcm.size() * 2), n * 10000, reinterpret_cast<const uint8_t*>(pcm.data())};
    ASSERT_EQ(blend->PushFrame(&f), 0);
  }
  void Log(int64_t event) {
    std::lock_guard<std::mutex> lock(logMutex_);
    log_.push_back(event);
  }
  std::vector<int64_t> log() {
    std::lock_guard<std::mutex> lock(logMutex_);
    return log_;
  }

 private:
  std::mutex logMutex_;
  // Record times told, kMark, and -n where position n's set-up returned.
  std::vector<int64_t> log_;  // guarded by logMutex_
};

// A new position set up (PositionBegins, then its sound pushed) at every
// point of the mixing thread's blocks: before a block takes its samples,
// between a block's decision that a position begins and the telling of its
// mark, after it; every order of up to four such steps. A mark told is
// that of the sound in its block and never comes after a newer position's
// set-up returned (the recorder opens a range it armed on the first mark
// after the take-up it hears); the last position's mark comes, once.
TEST(SoundBlend, AMarkIsNeverToldAfterANewerPositionWasSetUp) {
  struct Sink : IRecordTimeSink {
    BlockSteps* steps;
    void OnRecordTime(int32_t type, int64_t, int64_t record) override {
      if (type == 1) steps->Log(record);
    }
    void OnPositionBegins(int32_t type, int64_t) override {
      if (type == 1) steps->Log(BlockSteps::kMark);
    }
  };
  int orders = 0, skipped = 0;
  // B: the mixing thread takes its next step; P: a new position.
  for (const std::string& order : base_test::EveryOrder("BP", 4)) {
    SCOPED_TRACE(order);
    BlockSteps steps;
    Sink sink;
    sink.steps = &steps;
    ISoundBlend* blend = CreateSoundBlend(16000, 1, 16, [&steps](SoundBlendStep step) { steps.Hook(step); });
    ASSERT_NE(blend, nullptr);
    ASSERT_EQ(blend->SetRecordTimeSink(&sink), 0);
    AudioStreamInfo entry{16000, 1, 16, 1};
    StreamInfoSet list{1, &entry};
    ASSERT_EQ(blend->UpdateAudioStreamInfo(&list), 0);
    blend->PositionBegins();
    BlockSteps::Push(blend, 1);
    ASSERT_EQ(blend->Start(), 0);
    ASSERT_TRUE(steps.AwaitHeld());
    int positions = 1;
    int callers = 0;
    std::vector<std::thread> threads;
    bool waiting = false;  // a caller waits for the mixing thread
    bool skip = false, stuck = false;
    // The mixing thread takes its next step; a caller waiting for it
    // returns then.
    auto step = [&] {
      stuck = stuck || !steps.Step() || (waiting && !steps.AwaitCaller(callers));
      waiting = false;
    };
    for (char move : order) {
      if (stuck) break;
      if (move == 'B') {
        step();
        continue;
      }
      if (waiting) {
        skip = true;  // two callers at once: the same as one after the other
        break;
      }
      const int n = ++positions;
      ++callers;
      const int waitsBefore = steps.waits();
      threads.emplace_back([&steps, blend, n] { steps.SetUp(blend, n); });
      stuck = !steps.AwaitCaller(callers, waitsBefore);
      // Held only by a mark being told: the mixing thread stands still.
      waiting = !steps.Returned(callers);
    }
    // The mixer runs on until every position has been heard.
    for (int block = 0; block < 6 && !skip && !stuck; ++block) step();
    steps.Free();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(blend->Stop(), 0);
    DestorySoundBlend(blend);
    ASSERT_FALSE(stuck) << "the mixing thread or a set-up never came to its next step";
    if (skip) {
      ++skipped;
      continue;
    }
    ++orders;
    const std::vector<int64_t> log = steps.log();
    int64_t setUp = 1, lastMark = 0;
    int marks = 0;
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i] < 0 && log[i] != BlockSteps::kMark && log[i] != BlockSteps::kNone) {
        setUp = std::max(setUp, -log[i]);
        continue;
      }
      if (log[i] != BlockSteps::kMark) continue;
      ++marks;
      // The mark's block: the next record time told (a set-up let go by
      // the mark may log its return in between).
      size_t next = i + 1;
      while (next < log.size() && log[next] < 0 && log[next] != BlockSteps::kNone) ++next;
      ASSERT_LT(next, log.size());
      const int64_t record = log[next];
      ASSERT_NE(record, BlockSteps::kNone) << "a mark's block holds its position's sound";
      lastMark = record / 10000;
      EXPECT_EQ(lastMark, setUp) << "mark " << marks << " is of position " << lastMark << ", told after position "
                                 << setUp << " was set up";
    }
    EXPECT_EQ(lastMark, positions) << "the last position's mark";
    EXPECT_LE(marks, positions);
  }
  std::printf("new positions among the mixer's steps: %d orders, %d skipped\n", orders, skipped);
  EXPECT_GE(orders, 20);
}

}  // namespace
}  // namespace recording
