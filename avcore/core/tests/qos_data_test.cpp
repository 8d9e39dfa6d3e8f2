/*
 * Checks how frame and byte counts become rates, on a clock the tests step by hand. Update calls
 * add to a QosData block, and a Compute call divides the sums by the time since the last
 * computation, plus one millisecond, then starts counting afresh. That extra millisecond explains
 * the odd-looking steps such as 999 or 1999, which make round intervals.
 */
#include "avcore/core/qos_data.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "avcore/core/tests/log_capture.h"

using namespace avcore;

namespace {

// A clock the test steps; one per test binary run, reset by each test.
int64_t g_now = 0;
int64_t FakeClock() { return g_now; }

class Qos : public ::testing::Test {
 protected:
  // The clock is set before QosInit because the first interval is measured from there.
  void SetUp() override {
    g_now = 1'700'000'000'000;  // beyond 32 bits on purpose
    ASSERT_EQ(qos_.QosInit(&data_), 0);
  }
  void TearDown() override { qos_.QosRelease(data_); }

  ZRRozidovQosData qos_{&FakeClock};
  QosData* data_ = nullptr;
};

TEST_F(Qos, RatesOverTheIntervalSinceTheLastComputation) {
  for (int i = 0; i < 25; ++i) qos_.UpdateRendFrames(data_);
  for (int i = 0; i < 50; ++i) qos_.UpdateDecFrames(data_);
  qos_.UpdateVideoDecodeFrameLen(data_, 125'000);
  qos_.UpdateMREncFrames(data_, 0);
  qos_.UpdateMRVideoEncodeFrameLen(data_, 1000, 1);
  g_now += 1000;
  ASSERT_EQ(qos_.ComputeFps(data_), 0);
  EXPECT_EQ(data_->rendFps, 24);  // 25 / 1.001, truncated
  EXPECT_EQ(data_->decFps, 49);
  // 125,000 bytes are 1,000,000 bits; over 1.001 s that is 999,000.99, truncated.
  EXPECT_EQ(data_->videoDecBitrate, 999'000);
  EXPECT_EQ(data_->hdEncFps, 0);  // 1 / 1.001
  EXPECT_EQ(data_->sdBitrate, 7992);

  // Right after: nothing counted, zero rates.
  ASSERT_EQ(qos_.ComputeFps(data_), 0);
  // The clock has not moved, so the added millisecond is all that keeps the divisor from being
  // zero.
  EXPECT_EQ(data_->rendFps, 0);
  EXPECT_EQ(data_->videoDecBitrate, 0);
}

TEST_F(Qos, LargeByteSumsDoNotOverflow) {
  // The sum is 10^10 bytes, past 32 bits, although the resulting rate fits.
  for (int i = 0; i < 10; ++i) qos_.UpdateVideoEncodeFrameLen(data_, 1'000'000'000);
  g_now += 99'999;
  ASSERT_EQ(qos_.ComputeFps(data_), 0);
  EXPECT_EQ(data_->videoEncBitrate, 800'000'000);  // 8e10 bits over 100 s
}

TEST_F(Qos, AudioRatesHaveTheirOwnComputations) {
  qos_.UpdateAudioEncodeFrameLen(data_, 2000);
  qos_.UpdateAudioDecodeFrameLen(data_, 4000);
  g_now += 1999;
  ASSERT_EQ(qos_.ComputeAudioEncodeBitrate(data_), 0);
  // 2000 bytes are 16,000 bits over 1999 + 1 ms.
  EXPECT_EQ(data_->audioEncBitrate, 8000);
  EXPECT_EQ(data_->audioDecBitrate, 0);  // not computed yet
  g_now += 999;
  ASSERT_EQ(qos_.ComputeAudioDecodeBitrate(data_), 0);
  // 4000 bytes are 32,000 bits over 999 + 1 ms: the interval runs from the encode computation,
  // while the decode bytes counted before it are kept.
  EXPECT_EQ(data_->audioDecBitrate, 32000);
}

TEST_F(Qos, RefusedUpdatesCountNothing) {
  avtest::LogCapture log;
  // Only indexes 0 and 1 are valid, for the hd and sd counters.
  EXPECT_EQ(qos_.UpdateMREncFrames(data_, 2), -10001);
  EXPECT_EQ(qos_.UpdateMREncFrames(data_, -1), -10001);
  EXPECT_EQ(qos_.UpdateMRVideoEncodeFrameLen(data_, 10, 2), -10001);
  EXPECT_EQ(qos_.UpdateVideoEncodeFrameLen(data_, 0), -10001);
  EXPECT_EQ(qos_.UpdateAudioDecodeFrameLen(data_, -4), -10001);
  EXPECT_EQ(qos_.UpdateCapFrames(nullptr), -10001);
  EXPECT_EQ(qos_.ComputeFps(nullptr), -10001);
  EXPECT_EQ(qos_.QosInit(nullptr), -10001);
  EXPECT_EQ(qos_.QosRelease(nullptr), 0);
  g_now += 1000;
  ASSERT_EQ(qos_.ComputeFps(data_), 0);
  EXPECT_EQ(data_->hdEncFps + data_->sdEncFps + data_->sdBitrate + data_->videoEncBitrate, 0);
  EXPECT_EQ(log.count("[ZRRozidovQosData] :UpdateMREncFrames Param is Invalid."), 2u);
}

TEST_F(Qos, AClockThatGoesBackGivesNoGarbage) {
  qos_.UpdateCapFrames(data_);
  g_now -= 5000;
  ASSERT_EQ(qos_.ComputeFps(data_), 0);
  // The interval comes out negative here; the test asks only for a rate that is not, without
  // fixing its value.
  EXPECT_GE(data_->capFps, 0);
}

}  // namespace
