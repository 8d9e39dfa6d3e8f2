/*
 * Tests the wrapper through its public calls, with a real record and real WebRTC stages. Each test
 * builds a record with the switches it needs, gives it to a wrapper, calls init() and then looks
 * at three things: the record's fields, the samples and the lines the wrapper logged. Log lines go
 * through the fixture's logger into the process-wide TestLog.
 */
#include "agc_denoise.h"

#include <gtest/gtest.h>

#include "../../audiobase/tests/pcm_signal.h"
#include "test_log_writer.h"

namespace {

using codec_test::TestLog;

std::unique_ptr<AgcDenoiseSetting> make_setting(bool agc, bool denoise) {
  // Sizes start at zero and handles at null, so a test can tell whether init() wrote them.
  return std::make_unique<AgcDenoiseSetting>(
      AgcDenoiseSetting{uint8_t(agc), uint8_t(denoise), 0, 0, nullptr, nullptr, 6, 20});
}

class AgcDenoiseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_.set_writers(codec_test::kTestWriters[0], codec_test::kTestWriters[1],
                     codec_test::kTestWriters[2], codec_test::kTestWriters[3]);
    // TestLog is shared by the whole process; without clearing it, lines from an earlier test
    // would be counted here.
    TestLog::instance().clear();
  }
  // A fixture member outlives the wrappers local to a test body, which keep a reference to it and
  // may still log while being destroyed.
  codec::CodecLogger log_;
};

TEST_F(AgcDenoiseTest, SwitchesOffStoresSizesAndLeavesSamplesAlone) {
  ZRAgcDenoise wrapper(make_setting(false, false), log_);
  ASSERT_EQ(wrapper.init(320, 16000), 0);
  EXPECT_EQ(wrapper.setting()->frameSize, 320);
  EXPECT_EQ(wrapper.setting()->sampleRate, 16000);
  EXPECT_FALSE(wrapper.active());
  auto block = pcm_test::sine(16000, 1, 320, 440, 1000);
  auto before = block;
  wrapper.process(block.data());
  wrapper.process_samples(block.data(), block.size());
  EXPECT_EQ(block, before);
  wrapper.destroy();
  // No stage was made, so there is no handle to free and nothing to report.
  EXPECT_EQ(TestLog::instance().count("Destroy"), 0);
}

TEST_F(AgcDenoiseTest, RefusesSizesThatAreNotTwentyMillisecondsOfOneOrTwoChannels) {
  // At 16000 Hz, 20 ms is 320 samples for one channel and 640 for two, so 300 fits neither and 960
  // would be three channels. The last case fails on its rate: 20 ms at 44100 Hz would be 882
  // samples, not 160.
  struct Case {
    int32_t frame_size, rate;
  } cases[] = {{0, 16000}, {320, 0}, {-1, 8000}, {300, 16000}, {960, 16000}, {160, 44100}};
  for (const Case& c : cases) {
    ZRAgcDenoise wrapper(make_setting(true, true), log_);
    EXPECT_EQ(wrapper.init(c.frame_size, c.rate), -1) << c.frame_size << " " << c.rate;
    EXPECT_EQ(wrapper.setting()->frameSize, 0);
    EXPECT_EQ(wrapper.setting()->agc, nullptr);
  }
  EXPECT_GE(TestLog::instance().count("invalid param framesize", codec_test::kError), 1);
}

TEST_F(AgcDenoiseTest, WithoutRecordEverythingIsANoOp) {
  ZRAgcDenoise wrapper(nullptr, log_);
  EXPECT_EQ(wrapper.init(320, 16000), 0);
  auto block = pcm_test::sine(16000, 1, 320, 440, 1000);
  auto before = block;
  wrapper.process_samples(block.data(), block.size());
  EXPECT_EQ(block, before);
}

// Every served rate and channel count: both stages are made, gain control
// lifts a quiet sine and noise suppression lowers steady noise.
TEST_F(AgcDenoiseTest, StagesWorkAtEveryRateAndChannelCount) {
  for (int rate : {8000, 16000, 32000, 48000}) {
    for (int channels : {1, 2}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, " << channels << " ch");
      // There are 50 blocks of 20 ms in a second; 16000 Hz with two channels gives 320 * 2 = 640
      // samples.
      const int block = rate / 50 * channels;
      {
        ZRAgcDenoise agc(make_setting(true, false), log_);
        ASSERT_EQ(agc.init(block, rate), 0);
        ASSERT_NE(agc.setting()->agc, nullptr);
        auto quiet = pcm_test::sine(rate, channels, size_t(rate) * 2, 300, 300);
        // Only the second half is measured, before and after, because the stage needs some signal
        // to adapt and its early output would blur the comparison.
        double in = pcm_test::rms(quiet.data() + quiet.size() / 2, quiet.size() / 2);
        agc.process_samples(quiet.data(), quiet.size());
        double out = pcm_test::rms(quiet.data() + quiet.size() / 2, quiet.size() / 2);
        // Doubling the RMS is a gain of about 6 dB.
        EXPECT_GT(out, in * 2);
      }
      {
        ZRAgcDenoise ns(make_setting(false, true), log_);
        ASSERT_EQ(ns.init(block, rate), 0);
        ASSERT_NE(ns.setting()->denoise, nullptr);
        auto hiss = pcm_test::noise(size_t(rate) * 2 * channels, 500);
        double in = pcm_test::rms(hiss.data() + hiss.size() / 2, hiss.size() / 2);
        ns.process_samples(hiss.data(), hiss.size());
        double out = pcm_test::rms(hiss.data() + hiss.size() / 2, hiss.size() / 2);
        EXPECT_LT(out, in / 2);
      }
    }
  }
}

TEST_F(AgcDenoiseTest, ShortTailIsProcessedWithoutTouchingMemoryBeyondIt) {
  ZRAgcDenoise wrapper(make_setting(true, true), log_);
  ASSERT_EQ(wrapper.init(160, 8000), 0);
  // 1.5 blocks followed by a guard region that must stay untouched.
  auto samples = pcm_test::sine(8000, 1, 240 + 16, 300, 2000);
  std::vector<int16_t> guard(samples.end() - 16, samples.end());
  // The 240 samples are one whole block of 160 and a tail of 80, which takes the padded path.
  // Copying the full padded block back would write 80 samples too many and overwrite the 16 guard
  // samples.
  wrapper.process_samples(samples.data(), 240);
  EXPECT_TRUE(std::equal(guard.begin(), guard.end(), samples.end() - 16));
}

TEST_F(AgcDenoiseTest, DestroyClearsHandlesAndInitCanFollow) {
  ZRAgcDenoise wrapper(make_setting(true, true), log_);
  ASSERT_EQ(wrapper.init(320, 16000), 0);
  wrapper.destroy();
  EXPECT_EQ(wrapper.setting()->agc, nullptr);
  EXPECT_EQ(wrapper.setting()->denoise, nullptr);
  EXPECT_EQ(TestLog::instance().count("Destroy agc success"), 1);
  // 640 samples at 16000 Hz are two channels, so the second init also changes the channel count
  // from one to two.
  ASSERT_EQ(wrapper.init(640, 16000), 0);
  EXPECT_TRUE(wrapper.active());
}

}  // namespace
