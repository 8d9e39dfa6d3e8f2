// The mixed remote audio stream and the receive mixer together, ticked by
// hand, with a fake paired video and the real codec hub.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "avcore/audio/audio_packet.h"
#include "avcore/audio/sound_blend_recv.h"
#include "avcore/audio/sound_blend_recv_stream.h"
#include "avcore/audio/tests/fake_video.h"
#include "avcore/audio/tests/manual_ticks.h"
#include "avcore/core/exports/stream_settings.h"
#include "codec/hub/codec_hub.h"

namespace avcore::audio {
namespace {

std::atomic<int64_t> g_now{1000};
int64_t FakeNow() { return g_now.load(); }

// Records what the mixer played per source (kind 3) and what the stream
// decoded (kind 2).
class Recorder final : public AudioRecordCallback {
 public:
  void OnAudioFrame(const char*, int streamID, int type, const uint8_t* data, int length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (data == nullptr) {
      ++end_marks_;
      return;
    }
    const int16_t* s = reinterpret_cast<const int16_t*>(data);
    (type == 2 ? decoded_ : played_).push_back(std::vector<int16_t>(s, s + length / 2));
    changed_.notify_all();
  }
  void WaitDecoded(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return decoded_.size() >= n; });
  }
  std::vector<std::vector<int16_t>> played() {
    std::lock_guard<std::mutex> lock(mutex_);
    return played_;
  }
  int end_marks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return end_marks_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<int16_t>> decoded_, played_;
  int end_marks_ = 0;
};

std::vector<int16_t> Sine(int samples, double hz, int rate, int amplitude) {
  std::vector<int16_t> out(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) out[static_cast<size_t>(i)] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * i / rate));
  return out;
}

class StreamMixerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnterCodec(); }
  void SetUp() override {
    ResetStreamSettings();
    g_now = 1000;
    mixer_.SetTickSource(&ticks_);
    stream_ = std::make_unique<SoundBlendRecvStream>(&mixer_, SoundBlendRecvStream::Clocks{&FakeNow, &FakeNow});
    stream_->SetStreamID(510);
    ASSERT_EQ(stream_->StartStream(), 0);
    ASSERT_EQ(stream_->AddAudioRecordCallback("rec", &recorder_), 0);
  }
  void TearDown() override {
    if (stream_) {
      EXPECT_EQ(stream_->StopStream(), 0);
    }
    stream_.reset();
    EXPECT_FALSE(mixer_.started());
  }
  void Decode(const std::vector<int16_t>& pcm, int64_t ts) {
    stream_->OnDecodedFrame(reinterpret_cast<const uint8_t*>(pcm.data()), static_cast<int>(pcm.size() * 2), ts);
  }
  // One tick; the clock moves by 20 ms.
  void Tick() {
    ASSERT_TRUE(ticks_.Fire());
    g_now += 20;
  }

  ManualTicks ticks_;
  SoundBlendRecv mixer_{160};
  Recorder recorder_;
  std::unique_ptr<SoundBlendRecvStream> stream_;
};

TEST_F(StreamMixerTest, TenMillisecondFramesMakeOneBlockWithTheSecondTimestamp) {
  FakeVideo video;
  stream_->SetAVSyn(&video);
  Decode(Sine(80, 440, 8000, 8000), 100);
  EXPECT_EQ(stream_->queue_size(), 0);
  Decode(Sine(80, 440, 8000, 8000), 110);
  EXPECT_EQ(stream_->queue_size(), 1);
  Tick();
  Tick();
  // Paired (0), the block played (110), then a tick without a block.
  EXPECT_EQ(video.times(), (std::vector<int64_t>{0, 110}));
  auto played = recorder_.played();
  ASSERT_EQ(played.size(), 2u);
  EXPECT_EQ(played[1], std::vector<int16_t>(160, 0)) << "no block: the silence block is offered";
  stream_->SetAVSyn(nullptr);
  EXPECT_EQ(video.times().back(), INT64_MIN);
}

TEST_F(StreamMixerTest, StopTellsThePartnerAndEndsTheRecordings) {
  FakeVideo video;
  stream_->SetAVSyn(&video);
  EXPECT_EQ(stream_->StopStream(), 0);
  EXPECT_EQ(video.times().back(), INT64_MIN);
  EXPECT_EQ(recorder_.end_marks(), 2);
  EXPECT_EQ(stream_->StopStream(), 0) << "a second stop does nothing";
  EXPECT_EQ(recorder_.end_marks(), 2);
  stream_->SetAVSyn(nullptr);
  stream_.reset();
}

TEST_F(StreamMixerTest, LipSyncHoldsBackFifteenBlocksForAVideo300MsLate) {
  // One A-law packet gives the arrival delay D (0 with the fake clock).
  std::vector<uint8_t> payload(160, 0xD5);
  std::vector<uint8_t> packet(200);
  int n = WriteAudioPacket(payload.data(), 160, 1000, AudioPacketFormat{8000, 16, 1, 0}, packet.data(), 200);
  ASSERT_EQ(stream_->AnalysisAudio(packet.data(), n), 0);
  recorder_.WaitDecoded(1);
  FakeVideo video;
  video.set_lateness(300);
  stream_->SetAVSyn(&video);
  for (int i = 0; i < 51; ++i) Tick();
  EXPECT_EQ(stream_->audio_delay_ms(), 300);
  for (int i = 0; i < 15; ++i) Decode(Sine(160, 440, 8000, 8000), 2000 + 20 * i);
  size_t before = recorder_.played().size();
  Tick();
  EXPECT_EQ(stream_->queue_size(), 15) << "15 blocks are held back";
  Decode(Sine(160, 440, 8000, 8000), 3000);
  Tick();
  EXPECT_EQ(stream_->queue_size(), 15);
  EXPECT_EQ(video.times().back(), 2000) << "the oldest block played";
  EXPECT_GT(recorder_.played().size(), before);
  video.set_lateness(900);
  for (int i = 0; i < 51; ++i) Tick();
  EXPECT_EQ(stream_->audio_delay_ms(), 600) << "bounded by the longest wait";
  stream_->SetAVSyn(nullptr);
}

TEST_F(StreamMixerTest, SilentBlocksAreTrimmedWhenTheQueueGrows) {
  std::vector<int16_t> voice = Sine(160, 300, 8000, 12000);
  std::vector<int16_t> silence(160, 0);
  FakeVideo video;
  stream_->SetAVSyn(&video);
  // Ten voiced blocks, then twenty silent ones (the detector's hangover may
  // count the first few of them as voice).
  for (int i = 0; i < 30; ++i) Decode(i < 10 ? voice : silence, 20 * i);
  ASSERT_EQ(stream_->queue_size(), 30);
  Tick();
  // 5 dropped, then up to 16 silent removed, then one played.
  // 25 kept (blocks 5..29), 16 blocks the detector found silent trimmed,
  // one played. (Which blocks the detector calls voiced is its own affair;
  // the pull's choice is pinned down in BlockQueueTest.)
  int left = stream_->queue_size();
  EXPECT_EQ(left, 8);
  stream_->SetAVSyn(nullptr);
  StreamQosInfo qos;
  g_now += 2000;
  ASSERT_EQ(stream_->GetQos(&qos, 0), 0);
  EXPECT_EQ(qos.audioDiscardTimes, 1);
  EXPECT_EQ(qos.emptyPacketsRemove, 16);
  EXPECT_STREQ(qos.codec, "SPEEX");
}

TEST_F(StreamMixerTest, RemovingAStreamThatWasNeverAddedChangesNothing) {
  SoundBlendRecvStream stranger(&mixer_);
  EXPECT_EQ(mixer_.RemoveSource(&stranger), 0);
  EXPECT_EQ(mixer_.source_count(), 1);
  EXPECT_TRUE(mixer_.started());
}

TEST_F(StreamMixerTest, RefusedPacketsAndAFailedDecoderLeaveTheStreamWorking) {
  std::vector<uint8_t> bad = {1, 2, 3};
  EXPECT_EQ(stream_->AnalysisAudio(bad.data(), 3), 1);
  // 44100 Hz Opus stereo makes a decoder; a packet in a format the hub has
  // no plug-in for (CNG at 64000 Hz) fails and is retried by the next one.
  std::vector<uint8_t> payload(10, 1);
  std::vector<uint8_t> packet(64);
  int n = WriteAudioPacket(payload.data(), 10, 5, AudioPacketFormat{64000, 16, 2, 5}, packet.data(), 64);
  int first = stream_->AnalysisAudio(packet.data(), n);
  EXPECT_LT(first, 0);
  EXPECT_EQ(stream_->AnalysisAudio(packet.data(), n), first) << "the failed format is not taken over";
}

}  // namespace
}  // namespace avcore::audio
