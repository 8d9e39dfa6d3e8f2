/*
 * Drives AudioCodecShell with an engine that hands its input straight back, so what reaches the
 * collector shows what the shell did with pushes, parameters and gain control. The fixture keeps
 * the collector, the open counter and the logger that a test's shells use. Frames may arrive on
 * another thread, so a test waits on the collector before reading them, and a push is accepted
 * only between Init and Release.
 */
#include "audio_codec_shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "codec/codec_types.h"
#include "frame_collector.h"
#include "pcm_signal.h"
#include "test_log_writer.h"

namespace audiocodec {
namespace {

using codec_test::TestLog;

// Copies each frame to the output; counts its lifecycle calls.
class CopyEngine : public AudioEngine {
 public:
  // `opens` may be null for a test that does not count; otherwise the counter must outlive the
  // engine.
  CopyEngine(Direction direction, int32_t frame_bytes, std::atomic<int>* opens)
      : direction_(direction), frame_bytes_(frame_bytes), opens_(opens) {}
  const char* name() const override { return "CopyEngine"; }
  Direction direction() const override { return direction_; }
  int32_t open(const AudioCodecParam&, EngineSetup& setup) override {
    if (opens_) ++*opens_;
    setup.frame_bytes = frame_bytes_;
    return 0;
  }
  void process(QueuedFrame& frame, FrameOutput& out) override {
    out.deliver(frame.data.data(), frame.length, frame.timestamp);
  }
  void close() override {}

 private:
  Direction direction_;
  int32_t frame_bytes_;
  std::atomic<int>* opens_;
};

class ShellTest : public ::testing::Test {
 protected:
  // TestLog is one shared instance, so messages left by an earlier test would spoil the counts if
  // they were not cleared here.
  void SetUp() override {
    log_.set_writers(codec_test::kTestWriters[0], codec_test::kTestWriters[1],
                     codec_test::kTestWriters[2], codec_test::kTestWriters[3]);
    TestLog::instance().clear();
  }
  // Returns a shell with its callback set but not yet initialised, so each test decides when the
  // engine opens. It holds pointers to fixture members and must not outlive the fixture.
  std::unique_ptr<AudioCodecShell> make(Direction direction, int32_t frame_bytes = 0,
                                        std::unique_ptr<AgcDenoiseSetting> setting = nullptr) {
    auto shell = std::make_unique<AudioCodecShell>(
        std::make_unique<CopyEngine>(direction, frame_bytes, &opens_), &collector_,
        std::move(setting), log_);
    shell->SetMediaCallback(&pcm_test::FrameCollector::callback, 0);
    return shell;
  }
  codec::CodecLogger log_;
  pcm_test::FrameCollector collector_;
  std::atomic<int> opens_{0};
  // 16 kHz mono at 16 bits is 32000 bytes per second, so the 640-byte frames used below last 20
  // ms.
  AudioCodecParam param_{codec::kTypeAac, 16000, 1, 16, 32000};
};

// The log is cleared for each row because three rows expect the same message. The open counter,
// still 0 at the end, shows that a record is refused before the engine is opened.
TEST_F(ShellTest, RefusesUnsupportedParameters) {
  struct Case {
    AudioCodecParam param;
    Direction direction;
    const char* message;
  } cases[] = {
      {{codec::kTypeAac, 44100, 1, 16, 0}, Direction::decode, "invalid sampleRate"},
      {{codec::kTypeAac, 16000, 3, 16, 0}, Direction::decode, "invalid channels"},
      {{codec::kTypeAac, 16000, 1, 24, 0}, Direction::decode, "invalid bitsPerSample"},
      {{codec::kTypeAac, 16000, 1, 8, 0}, Direction::decode, "invalid bitsPerSample"},
      {{codec::kTypeAac, 16000, 1, 32, 0}, Direction::encode, "invalid bitsPerSample"},
      {{codec::kTypeAac, 16000, 1, 16, -1}, Direction::encode, "invalid bitRate"},
  };
  for (const Case& c : cases) {
    TestLog::instance().clear();
    auto shell = make(c.direction);
    EXPECT_EQ(shell->Init(&c.param), -1) << c.message;
    EXPECT_EQ(TestLog::instance().count(c.message, codec_test::kError), 1) << c.message;
  }
  auto shell = make(Direction::decode);
  EXPECT_EQ(shell->Init(nullptr), -1);
  EXPECT_EQ(opens_.load(), 0);
}

TEST_F(ShellTest, SecondInitKeepsTheRunningCodec) {
  auto shell = make(Direction::decode);
  ASSERT_EQ(shell->Init(&param_), 0);
  ASSERT_EQ(shell->Init(&param_), 0);
  EXPECT_EQ(opens_.load(), 1);
}

TEST_F(ShellTest, PushesOutsideInitOrInvalidAreRefusedWithTheirMessage) {
  auto shell = make(Direction::decode);
  uint8_t data[4] = {};
  ACodecBuffer frame{data, 4, 1};
  shell->PushAudioFrame(&frame);
  EXPECT_EQ(TestLog::instance().count("invalid param, line"), 1);
  ASSERT_EQ(shell->Init(&param_), 0);
  // `huge` claims more bytes than `data` holds, so its length must be refused before anything is
  // read. A null frame has a message of its own, which leaves "invalid frame" at three.
  ACodecBuffer empty{data, 0, 1}, null_data{nullptr, 4, 1},
      huge{data, AudioCodecShell::kMaxPushBytes + 1, 1};
  for (const ACodecBuffer* bad : {&empty, &null_data, &huge}) shell->PushAudioFrame(bad);
  shell->PushAudioFrame(nullptr);
  EXPECT_EQ(TestLog::instance().count("invalid frame"), 3);
  EXPECT_EQ(TestLog::instance().count("invalid audio buffer"), 1);
  shell->Release();
  shell->PushAudioFrame(&frame);
  EXPECT_EQ(TestLog::instance().count("invalid param, line"), 2);
  EXPECT_EQ(collector_.total_bytes(), 0u);
}

TEST_F(ShellTest, SetCodecParamRestartsOnlyForADifferentRecord) {
  auto shell = make(Direction::decode);
  ASSERT_EQ(shell->Init(&param_), 0);
  // An equal record leaves the engine running, while the new sample rate below opens it a second
  // time.
  EXPECT_EQ(shell->SetCodecParam(&param_), 0);
  EXPECT_EQ(opens_.load(), 1);
  AudioCodecParam next = param_;
  next.sampleRate = 48000;
  EXPECT_EQ(shell->SetCodecParam(&next), 0);
  EXPECT_EQ(opens_.load(), 2);
  AudioCodecParam out{};
  EXPECT_EQ(shell->GetCodecParam(&out), 0);
  EXPECT_EQ(out.sampleRate, 48000);
  EXPECT_EQ(shell->GetCodecParam(nullptr), -1);
  // A refused record leaves the codec released, with the record kept.
  next.channels = 5;
  EXPECT_EQ(shell->SetCodecParam(&next), -1);
  uint8_t data[4] = {};
  ACodecBuffer frame{data, 4, 1};
  shell->PushAudioFrame(&frame);
  EXPECT_EQ(TestLog::instance().count("invalid param, line"), 1);
}

TEST_F(ShellTest, EachPushIsOneFrameWithItsTimestamp) {
  auto shell = make(Direction::decode);
  ASSERT_EQ(shell->Init(&param_), 0);
  for (uint64_t ts = 10; ts < 13; ++ts) {
    // The array ends with each pass and delivery may come later, so the content survives only if
    // the push copies it. The first byte repeats the timestamp to tie data to time.
    uint8_t data[6] = {uint8_t(ts)};
    ACodecBuffer frame{data, 6, ts};
    shell->PushAudioFrame(&frame);
  }
  ASSERT_TRUE(collector_.wait_for(3));
  auto frames = collector_.frames();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i].timestamp, 10 + i);
    EXPECT_EQ(frames[i].data.size(), 6u);
    EXPECT_EQ(frames[i].data[0], 10 + i);
  }
}

// The encoder's gain control runs on its own copy: the caller's buffer is
// untouched, the output is changed; both places (push side for assembling
// encoders, worker for per-push encoders).
TEST_F(ShellTest, GainControlNeverWritesTheCallersBuffer) {
  for (int32_t frame_bytes : {0, 640}) {
    SCOPED_TRACE(frame_bytes);
    // Each mode gets a fresh collector, since frames from the first run would already satisfy
    // wait_for(50) in the second.
    pcm_test::FrameCollector collector;
    auto setting =
        std::make_unique<AgcDenoiseSetting>(AgcDenoiseSetting{1, 0, 0, 0, nullptr, nullptr, 6, 20});
    AudioCodecShell shell(std::make_unique<CopyEngine>(Direction::encode, frame_bytes, nullptr),
                          &collector, std::move(setting), log_);
    shell.SetMediaCallback(&pcm_test::FrameCollector::callback, 0);
    ASSERT_EQ(shell.Init(&param_), 0);
    EXPECT_EQ(shell.agc().setting()->frameSize, 320);
    EXPECT_NE(shell.agc().setting()->agc, nullptr);
    // One second of sound, pushed below as 50 blocks of 320 samples stamped 20 to 1000 ms.
    const auto source = pcm_test::sine(16000, 1, 320 * 50, 300, 300);
    auto pushed = source;
    for (size_t i = 0; i < 50; ++i) {
      ACodecBuffer frame{reinterpret_cast<uint8_t*>(pushed.data() + i * 320), 640, 20 * i + 20};
      shell.PushAudioFrame(&frame);
    }
    EXPECT_EQ(pushed, source);
    ASSERT_TRUE(collector.wait_for(50));
    auto out = collector.samples();
    // Only the second half is measured, which gives the adaptive gain time to build up. The
    // source's RMS is about 212 (300 divided by the square root of 2), so the output has to exceed
    // about 424.
    EXPECT_GT(pcm_test::rms(out.data() + 8000, 8000),
              2 * pcm_test::rms(source.data() + 8000, 8000));
    shell.Release();
    EXPECT_EQ(shell.agc().setting()->agc, nullptr);
  }
}

TEST_F(ShellTest, ReleaseFreesWaitingFramesAndInitWorksAgain) {
  auto shell = make(Direction::encode, 640);
  ASSERT_EQ(shell->Init(&param_), 0);
  uint8_t data[100] = {};
  ACodecBuffer frame{data, 100, 1};
  shell->PushAudioFrame(&frame);  // an incomplete frame
  // 100 of 640 bytes cannot complete a frame, so the worker leaves the item alone and the count is
  // stable without waiting.
  EXPECT_EQ(shell->waiting_frames(), 1u);
  shell->Release();
  EXPECT_EQ(shell->waiting_frames(), 0u);
  ASSERT_EQ(shell->Init(&param_), 0);
  std::vector<uint8_t> full(640);
  ACodecBuffer whole{full.data(), 640, 7};
  shell->PushAudioFrame(&whole);
  ASSERT_TRUE(collector_.wait_for(1));
  EXPECT_EQ(collector_.frames()[0].data.size(), 640u);
}

}  // namespace
}  // namespace audiocodec
