// The pure parts of the receive path: the limiter, the pull's trimming, the
// packet arrival timing, the lip-sync hold-back, the playback loop, voice activity and the echo
// canceller's delay and ring.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "avcore/audio/aec_model.h"
#include "avcore/audio/arrival_timing.h"
#include "avcore/audio/audio_block.h"
#include "avcore/audio/audio_mix.h"
#include "avcore/audio/block_queue.h"
#include "avcore/audio/lip_sync.h"
#include "avcore/audio/playback_loop.h"
#include "avcore/audio/vad.h"

namespace avcore::audio {
namespace {

// Feeds small hand-made inputs to the audio helpers and compares the results with figures worked
// out in advance. Most tests run a table of cases, or a loop that plays the part of time or of
// arriving blocks, on a fresh object, so no state passes from one test to the next. Time is handed
// in as plain numbers, which keeps the timing tests independent of the real clock. The two
// builders at the top wrap raw samples for the limiter and make tagged blocks for the queue tests.
std::vector<int16_t> Mix(const std::vector<std::vector<int16_t>>& blocks, int samples) {
  std::vector<MixInput> inputs;
  for (const auto& b : blocks) inputs.push_back(MixInput{b.data(), static_cast<int>(b.size())});
  // The filler 12345 makes a sample that MixBlocks leaves unwritten show up as a mismatch, above
  // all in the silence cases.
  std::vector<int16_t> out(static_cast<size_t>(samples), 12345);
  MixBlocks(inputs.data(), static_cast<int>(inputs.size()), samples, out.data());
  return out;
}

TEST(AudioMixTest, LimiterTable) {
  struct Case {
    const char* what;
    std::vector<std::vector<int16_t>> blocks;
    std::vector<int16_t> expected;
  };
  // In the attenuation case the first sum, 40000, is cut to 32767, a gain of about 0.8192. The
  // following values fit a gain whose distance to 1.0 shrinks by 1/32 per sample: 10000 × 0.8248
  // gives 8248, then come 8302 and 8356.
  std::vector<Case> cases = {
      {"no block is silence", {}, {0, 0, 0, 0}},
      {"one full-scale block is copied unchanged", {{32767, -32768, 32767, 5}}, {32767, -32768, 32767, 5}},
      {"two blocks of 20000 clip at full scale", {{20000, 20000, 20000, 20000}, {20000, 20000, 20000, 20000}},
       {32767, 32767, 32767, 32767}},
      {"quieter samples stay attenuated after a clip", {{20000, 5000, 5000, 5000}, {20000, 5000, 5000, 5000}},
       {32767, 8248, 8302, 8356}},
      {"opposite blocks cancel", {{20000, 20000}, {-20000, -20000}}, {0, 0}},
      {"a short block counts as silence past its end", {{100}, {200, 300}}, {300, 300}},
      {"one empty block (no buffer) is silence", {{}}, {0, 0, 0}},
  };
  // The length of the expected row also sets how many samples are mixed, so a case with a short
  // block needs a row as long as its longest block.
  for (const Case& c : cases) EXPECT_EQ(Mix(c.blocks, static_cast<int>(c.expected.size())), c.expected) << c.what;
  // Each tick starts again with a gain of 1.0.
  EXPECT_EQ(Mix({{10000}, {10000}}, 1), (std::vector<int16_t>{20000}));
}

// The queue tests pass the loop index as `ts`, so the time stamp of a returned block tells which
// of the appended ones it is.
MediaBufferPtr Block(bool voice, int64_t ts) {
  MediaBufferPtr b(new MediaBuffer(64));
  b->SetLength(16);
  SetBlockInfo(b.get(), ts, voice);
  return b;
}

// The plain receive stream's order: trimming first, the head kept.
TEST(BlockQueueTest, TrimThenPeekTrimsSilenceFirstThenDropsTheOldest) {
  struct Case {
    const char* name;
    int silentOldest, total;
    int removed, dropped, left;
  };
  // With counts {25, 15, 9}, 20 blocks exceed 15 and are trimmed towards 9: 20 − 9 = 11 silent
  // ones go, or just 5 when there are no more. Voiced blocks go only above 25, so 30 lose 5.
  const Case cases[] = {
      {"15 oldest silent of 20", 15, 20, 11, 0, 9},
      {"5 oldest silent of 20", 5, 20, 5, 0, 15},
      {"30 voiced", 0, 30, 0, 5, 25},
      {"15 blocks: no trimming", 15, 15, 0, 0, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockQueue queue;
    for (int i = 0; i < c.total; ++i) queue.Append(Block(i >= c.silentOldest, i));
    PullResult r = queue.TrimThenPeek(QueueCounts{25, 15, 9});
    EXPECT_EQ(r.removedSilent, c.removed);
    EXPECT_EQ(r.dropped, c.dropped);
    EXPECT_EQ(queue.size(), c.left);  // the head stays until it is played
    ASSERT_TRUE(r.block);
    queue.PopFront(r.block.get());
    EXPECT_EQ(queue.size(), c.left - 1);
  }
}

TEST(BlockQueueTest, OverflowDropsOldestThenTrimsSilenceOnly) {
  BlockQueue queue;
  // 30 blocks: the first 5 are dropped; of the remaining 25 the odd ones are
  // silent.
  for (int i = 0; i < 30; ++i) queue.Append(Block(i % 2 == 0, i));
  PullResult r = queue.Pull(0, QueueCounts{25, 15, 9});
  EXPECT_EQ(r.dropped, 5);
  // 25 blocks are left after the drop and 9 are the goal, hence 16, although only 13 silent ones
  // can be found.
  EXPECT_EQ(r.trimWanted, 16);
  // Blocks 5..29: silent ones are 5, 7, ..., 29 (13 of them).
  EXPECT_EQ(r.removedSilent, 13);
  ASSERT_TRUE(r.block);
  EXPECT_EQ(BlockTimestamp(r.block.get()), 6);  // oldest voiced block
  // 25 − 13 leaves 12, and Pull takes the returned block off the queue, unlike TrimThenPeek.
  EXPECT_EQ(queue.size(), 11);
}

TEST(BlockQueueTest, HoldBackKeepsBlocksForTheVideo) {
  BlockQueue queue;
  for (int i = 0; i < 15; ++i) queue.Append(Block(true, i));
  // A hold-back of 15 needs a sixteenth block before the oldest is released.
  EXPECT_FALSE(queue.Pull(15, QueueCounts{25, 15, 9}).block);
  queue.Append(Block(true, 15));
  PullResult r = queue.Pull(15, QueueCounts{25, 15, 9});
  ASSERT_TRUE(r.block);
  EXPECT_EQ(BlockTimestamp(r.block.get()), 0);
  // No trimming is asked for although 16 blocks were queued, one above the count of 15.
  EXPECT_EQ(r.trimWanted, 0);
}

TEST(LipSyncTest, HoldBackFollowsTheVideoLatenessWithinTheLimit) {
  struct Case {
    int lateness;
    int delay;
    int blocks;
  };
  // A hold-back block stands for 20 ms: 300 ms gives 15 blocks, and 900 ms is capped at the 600
  // limit and gives 30. The lateness −1 is passed on as it is, without the arrival time added, and
  // causes no delay.
  for (Case c : {Case{300, 300, 15}, Case{900, 600, 30}, Case{-1, 0, 0}, Case{50, 0, 0}}) {
    LipSync sync;
    const int64_t arrival = 100;
    // The samples run from 0 to 1000 inclusive, because the one at 1000 is what closes the window.
    for (int64_t t = 0; t <= 1000; t += 20) sync.Sample(c.lateness < 0 ? -1 : c.lateness + arrival, arrival, t, 600);
    if (c.lateness == 50) {
      // A video ahead of the audio undoes the delay.
      for (int64_t t = 1020; t <= 2020; t += 20) sync.Sample(arrival - 10, arrival, t, 600);
    }
    EXPECT_EQ(sync.delay_ms(), c.delay) << c.lateness;
    EXPECT_EQ(sync.hold_back_blocks(), c.blocks) << c.lateness;
  }
  LipSync early;
  early.Sample(400, 100, 0, 600);
  early.Sample(400, 100, 999, 600);
  EXPECT_EQ(early.delay_ms(), 0) << "the window closes only after a whole second";
}

TEST(LipSyncTest, HugeLatenessHoldsTheLongestWaitInsteadOfWrapping) {
  // A lag figured from a recording's far-off time stamps: the window's sum
  // would pass the top of the range after two samples.
  LipSync sync;
  for (int64_t t = 0; t <= 1000; t += 20) sync.Sample(std::numeric_limits<int64_t>::max(), 0, t, 600);
  EXPECT_EQ(sync.delay_ms(), 600);
}

TEST(ArrivalTimingTest, DelayAndJitterFromPacketTimes) {
  ArrivalTiming timing;
  EXPECT_EQ(timing.first_local(), -1);
  EXPECT_EQ(timing.arrival_delay(), -1);
  // The delay is local time minus time stamp: 5000 − 1000 = 4000 here, then 5030 − 1020 = 4010 and
  // 5040 − 1040 = 4000.
  timing.OnPacket(1000, 5000);  // base offset 4000
  EXPECT_EQ(timing.first_local(), 5000);
  EXPECT_EQ(timing.first_timestamp(), 1000);
  EXPECT_EQ(timing.arrival_delay(), 4000);
  timing.OnPacket(1020, 5030);  // 10 ms later than its clock says
  EXPECT_EQ(timing.arrival_delay(), 4010);
  // Works out to 168 >> 4 = 10, so a single 10 ms deviation is reported as a jitter of 10.
  EXPECT_EQ(timing.jitter(), (16 * 10 + 8) >> 4);
  timing.OnPacket(1040, 5040);  // back on time
  EXPECT_EQ(timing.arrival_delay(), 4000);
}

TEST(ArrivalTimingTest, AnyTimeStampFromARecordingIsFiguredWithoutOverflow) {
  // Each row overflowed the signed arithmetic of the first version (caught
  // by the sanitizer build); the delay wraps as the sender's counter would.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* what;
    int64_t ts0, now0, ts1, now1;
  };
  // In the first row a plain 100 − kMin would be 2^63 + 100, more than int64_t can hold.
  const Case cases[] = {
      {"first stamp at the bottom of the range", kMin, 100, kMin + 20, 120},
      {"stamp jumps from 0 to the top", 0, 100, kMax, 120},
      {"stamp jumps from the top to the bottom", kMax, 100, kMin, 120},
      {"clock near the top, stamps near 0", 0, kMax - 10, 20, kMax},
      {"transit flips sign across the range", kMax, kMin, kMin, kMax},
  };
  for (const Case& c : cases) {
    ArrivalTiming timing;
    timing.OnPacket(c.ts0, c.now0);
    EXPECT_GE(timing.arrival_delay(), 0) << c.what << ": the base offset is a magnitude";
    timing.OnPacket(c.ts1, c.now1);
    // Returning to the first stamp makes the same jump in the opposite direction, and it must not
    // replace the recorded first stamp.
    timing.OnPacket(c.ts0, c.now1);
    EXPECT_EQ(timing.first_timestamp(), c.ts0) << c.what;
  }
}

TEST(PlaybackLoopTest, OneBlockPerStreamPerDrainInStreamOrder) {
  PlaybackLoop loop;
  uint8_t data[4] = {1, 2, 3, 4};
  // An unknown key is no error and returns 0; only the null data further down returns 1.
  EXPECT_EQ(loop.Put(99, data, 4), 0);  // never added: dropped
  loop.AddKey(12);
  loop.AddKey(7);
  for (uint8_t i = 0; i < 3; ++i) {
    // The same array is changed and reused between the calls, so the test also relies on Put
    // copying the bytes.
    data[0] = static_cast<uint8_t>(10 + i);
    loop.Put(12, data, 4);
  }
  data[0] = 70;
  loop.Put(7, data, 4);
  std::vector<uint8_t> firsts;
  for (int tick = 0; tick < 4; ++tick) {
    std::vector<MediaBufferPtr> out;
    loop.Drain(&out);
    for (auto& b : out) firsts.push_back(b->GetData()[0]);
  }
  // Key 7 comes before 12 although it was added later. The first drain gives 70 and 10, the next
  // two 11 and 12, and the fourth nothing.
  EXPECT_EQ(firsts, (std::vector<uint8_t>{70, 10, 11, 12}));
  EXPECT_EQ(loop.Put(7, nullptr, 4), 1);
  loop.RemoveKey(12);
  loop.Put(12, data, 4);
  std::vector<MediaBufferPtr> out;
  loop.Drain(&out);
  EXPECT_TRUE(out.empty());
}

TEST(VadTest, DecisionsAndRefusals) {
  VadHolder* vad = VadCreate(3);
  ASSERT_NE(vad, nullptr);
  std::vector<int16_t> silence(160, 0);
  // The length is in bytes: 160 samples of 16 bits are 320 bytes, or 20 ms at 8000 Hz.
  EXPECT_EQ(VadProcess(vad, silence.data(), 320, 8000), 0);
  EXPECT_EQ(VadProcess(nullptr, silence.data(), 320, 8000), 1);
  EXPECT_EQ(VadProcess(vad, silence.data(), 0, 8000), 1);
  EXPECT_EQ(VadProcess(vad, silence.data(), 320, 11025), -1);
  // 300 bytes are 150 samples, 18.75 ms, which is no accepted frame length. Unusable rates and
  // lengths give −1, while a null handle or zero length gives 1.
  EXPECT_EQ(VadProcess(vad, silence.data(), 300, 8000), -1);
  VadFree(vad);
  VadFree(nullptr);
  EXPECT_EQ(VadCreate(4), nullptr);
}

TEST(AecModelTest, DelayBeyond500MsShiftsTheRing) {
  struct Case {
    int rate;
    int parsed;
    int delay;
    int shift;
  };
  // Exactly 500 shifts nothing, while 620 shifts by 140 ms, seven 20 ms frames. The negative value
  // falls back to a delay of 100, and at 16000 Hz the parsed 240 counts as half, 120.
  for (Case c : {Case{8000, 620, 620, 140}, Case{8000, 500, 500, 0}, Case{8000, -2, 100, 0}, Case{16000, 240, 120, 0}}) {
    // rate × 16 / 400 is the size in bytes of 20 ms of 16-bit mono: 320 at 8000 Hz and 640 at
    // 16000 Hz.
    AecModel model(c.rate * 16 / 400);
    model.AecOpen(AecModel::Side::kRecv, c.rate);
    model.ApplyDelay(c.parsed);
    EXPECT_EQ(model.delay_ms(), c.delay) << c.parsed;
    EXPECT_EQ(model.shift_ms(), c.shift) << c.parsed;
    EXPECT_EQ(model.near_record_count(), -1);
  }
}

TEST(AecModelTest, ReaderThatCaughtUpKeepsTheSameFrame) {
  AecModel model(320);
  model.ApplyDelay(100);  // measurement done, no shift
  std::vector<uint8_t> frame(320);
  std::vector<const uint8_t*> reads;
  for (int i = 0; i < 3; ++i) {
    frame[0] = static_cast<uint8_t>(i + 1);
    ASSERT_EQ(model.WriteBuffer(frame.data(), 320), 0);
  }
  // The pointers lead into the ring's own slots, so they show later writes to the same slot; the
  // checks on `fourth` depend on that.
  for (int i = 0; i < 3; ++i) reads.push_back(model.ReadBuffer());
  EXPECT_EQ(reads[0][0], 1);
  EXPECT_EQ(reads[2][0], 3);
  const uint8_t* fourth = model.ReadBuffer();
  EXPECT_EQ(model.ReadBuffer(), fourth) << "the read position waits for the writer";
  frame[0] = 9;
  model.WriteBuffer(frame.data(), 320);
  EXPECT_EQ(fourth[0], 9) << "the fourth read is the slot the next write fills";
  // One byte less than the frame size given to the constructor is refused.
  EXPECT_EQ(model.WriteBuffer(frame.data(), 319), -10001);
}

}  // namespace
}  // namespace avcore::audio
