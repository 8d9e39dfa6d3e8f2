// The send side's source mixer: when it is ready, what it takes, the
// limiter and the timestamp of the mixed frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "avcore/audio/sound_blender.h"

namespace avcore::audio {
namespace {

// With the 8-byte timestamp a frame is 160 * 2 + 8 = 328 bytes, the literal length used throughout
// these tests; change both together.
constexpr int kSamples = 160;

// All samples hold the same value, so the expected mix at any index is a simple sum.
std::vector<uint8_t> Frame(int16_t value, int64_t ts, int samples = kSamples) {
  std::vector<uint8_t> f(static_cast<size_t>(samples) * 2 + 8);
  for (int i = 0; i < samples; ++i) std::memcpy(f.data() + i * 2, &value, 2);
  std::memcpy(f.data() + samples * 2, &ts, 8);
  return f;
}

int16_t SampleAt(const std::vector<uint8_t>& f, int i) {
  int16_t v;
  std::memcpy(&v, f.data() + i * 2, 2);
  return v;
}

// Reads the last 8 bytes, so it works for any sample count.
int64_t TimestampOf(const std::vector<uint8_t>& f) {
  int64_t ts;
  std::memcpy(&ts, f.data() + f.size() - 8, 8);
  return ts;
}

// A mix goes ahead when all sources hold a frame, or when one has a backlog of five; then a frame
// is taken from those that have one. Otherwise Mix answers -9971 and the queues stay as they were.
TEST(SoundBlender, ReadinessTakesOneFramePerSourceOrWaits) {
  struct Case {
    const char* name;
    std::vector<int> queued;  // frames per source, in table order
    int result;
    std::vector<int> after;
  };
  const Case cases[] = {
      {"empty table", {}, 0, {}},
      {"one of two empty", {1, 0}, -9971, {1, 0}},
      {"both hold one", {1, 1}, 0, {0, 0}},
      {"backlog of five mixes alone", {5, 0}, 0, {4, 0}},
      {"backlog behind an empty one", {0, 5}, 0, {0, 4}},
      {"four are not enough", {4, 0}, -9971, {4, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoundBlender mixer(kSamples);
    for (size_t k = 0; k < c.queued.size(); ++k) {
      int id = 401 + static_cast<int>(k);
      ASSERT_EQ(mixer.AddReceiver(id), 0);
      for (int n = 0; n < c.queued[k]; ++n) ASSERT_EQ(mixer.InputData(id, Frame(100, n).data(), 328), 0);
    }
    // Filled with a pattern that matches none of the expected sums, so a Mix that returned 0
    // without writing would be noticed.
    std::vector<uint8_t> out(static_cast<size_t>(mixer.frame_bytes()), 0xAA);
    EXPECT_EQ(mixer.Mix(out.data()), c.result);
    for (size_t k = 0; k < c.after.size(); ++k) EXPECT_EQ(mixer.queued(401 + static_cast<int>(k)), c.after[k]);
    if (c.result == 0 && !c.queued.empty()) {
      // Sources with a queued frame are the ones that add to the sum: {1, 1} gives 200, {5, 0}
      // gives 100.
      int sources = static_cast<int>(std::count_if(c.queued.begin(), c.queued.end(), [](int q) { return q > 0; }));
      EXPECT_EQ(SampleAt(out, 0), 100 * sources);
    }
  }
}

TEST(SoundBlender, FrameLengthMustMatchTheSampleCount) {
  SoundBlender mixer(kSamples);
  ASSERT_EQ(mixer.AddReceiver(401), 0);
  // 320 lacks the timestamp and 330 is two bytes too long; 328 is the length that fits.
  for (int length : {320, 330, 0}) {
    // At least one byte, so data() is not null for length 0 and the refusal is due to the length.
    std::vector<uint8_t> f(static_cast<size_t>(std::max(length, 1)));
    EXPECT_EQ(mixer.InputData(401, f.data(), length), 1) << length;
  }
  EXPECT_EQ(mixer.InputData(401, nullptr, 328), 1);
  EXPECT_EQ(mixer.queued(401), 0);
  EXPECT_EQ(mixer.InputData(401, Frame(1, 1).data(), 328), 0);
  EXPECT_EQ(mixer.queued(401), 1);
  // An unknown source drops the frame but is no error.
  EXPECT_EQ(mixer.InputData(999, Frame(1, 1).data(), 328), 0);
}

TEST(SoundBlender, AddAndRemoveReceivers) {
  SoundBlender mixer(kSamples);
  EXPECT_EQ(mixer.AddReceiver(401), 0);
  EXPECT_EQ(mixer.AddReceiver(401), -9971);
  // Removing an unknown source is no error and leaves the table alone.
  EXPECT_EQ(mixer.RemoveReceiver(402), 0);
  EXPECT_EQ(mixer.receiver_count(), 1);
  // Leaves a frame queued, so the removal below is of a source that still holds data.
  ASSERT_EQ(mixer.InputData(401, Frame(1, 1).data(), 328), 0);
  EXPECT_EQ(mixer.RemoveReceiver(401), 0);
  EXPECT_EQ(mixer.receiver_count(), 0);
}

TEST(SoundBlender, LimiterClipsThenRecoversAThirtySecondPerSample) {
  SoundBlender mixer(kSamples);
  ASSERT_EQ(mixer.AddReceiver(401), 0);
  ASSERT_EQ(mixer.AddReceiver(402), 0);
  // Sample 0 sums to 40000; the rest sum to 2000.
  std::vector<uint8_t> a = Frame(1000, 7), b = Frame(1000, 9);
  int16_t big = 20000;
  std::memcpy(a.data(), &big, 2);
  std::memcpy(b.data(), &big, 2);
  ASSERT_EQ(mixer.InputData(401, a.data(), 328), 0);
  ASSERT_EQ(mixer.InputData(402, b.data(), 328), 0);
  std::vector<uint8_t> out(328);
  ASSERT_EQ(mixer.Mix(out.data()), 0);
  EXPECT_EQ(SampleAt(out, 0), 32767);
  // The gain that brings 40000 down to 32767, about 0.8192.
  double gain = 32767.0 / 40000;
  for (int i = 1; i < 6; ++i) {
    // The gain recovers before the sample is scaled. For sample 1 it rises from 0.819175 to about
    // 0.824826, and 2000 times that is 1649.65, cut to 1649.
    gain += (1.0 - gain) / 32;
    EXPECT_EQ(SampleAt(out, i), static_cast<int>(2000 * gain)) << i;
  }
  // Negative clipping.
  std::vector<uint8_t> c = Frame(-30000, 11), d = Frame(-30000, 12);
  // The sum is -60000, so far out of range that it clips even if a little of the earlier gain
  // reduction remains.
  ASSERT_EQ(mixer.InputData(401, c.data(), 328), 0);
  ASSERT_EQ(mixer.InputData(402, d.data(), 328), 0);
  ASSERT_EQ(mixer.Mix(out.data()), 0);
  EXPECT_EQ(SampleAt(out, 0), -32768);
}

TEST(SoundBlender, MixedFrameCarriesTheFirstSourcesTimestamp) {
  SoundBlender mixer(kSamples);
  ASSERT_EQ(mixer.AddReceiver(401), 0);
  ASSERT_EQ(mixer.AddReceiver(402), 0);
  ASSERT_EQ(mixer.InputData(401, Frame(1, 1000).data(), 328), 0);
  ASSERT_EQ(mixer.InputData(402, Frame(1, 5555).data(), 328), 0);
  std::vector<uint8_t> out(328);
  ASSERT_EQ(mixer.Mix(out.data()), 0);
  // 401 was added first, so its 1000 wins over 5555.
  EXPECT_EQ(TimestampOf(out), 1000);
  // The first source is empty; the second's backlog mixes alone and the
  // previous timestamp repeats.
  for (int n = 0; n < 5; ++n) ASSERT_EQ(mixer.InputData(402, Frame(1, 6000 + n).data(), 328), 0);
  ASSERT_EQ(mixer.Mix(out.data()), 0);
  EXPECT_EQ(TimestampOf(out), 1000);
  // One source makes 1; with both the sum would have been 2.
  EXPECT_EQ(SampleAt(out, 0), 1);
}

// The callback is a plain function pointer, so what it sees has to go to a global; the test clears
// it first.
std::vector<int> g_stages;
void RecordStage(const TimePointInfo* info) { g_stages.push_back(info->stage); }

TEST(SoundBlender, ReportsThreeTimePointsPerTakenFrame) {
  g_stages.clear();
  SoundBlender mixer(kSamples);
  EXPECT_EQ(mixer.SetTimePointCallback(nullptr), 0);
  EXPECT_EQ(mixer.SetTimePointCallback(&RecordStage), 0);
  ASSERT_EQ(mixer.AddReceiver(401), 0);
  ASSERT_EQ(mixer.InputData(401, Frame(1, 1).data(), 328), 0);
  std::vector<uint8_t> out(328);
  ASSERT_EQ(mixer.Mix(out.data()), 0);
  // One frame taken gives the three stages once each, in this order.
  EXPECT_EQ(g_stages, (std::vector<int>{2100, 2101, 2102}));
}

}  // namespace
}  // namespace avcore::audio
