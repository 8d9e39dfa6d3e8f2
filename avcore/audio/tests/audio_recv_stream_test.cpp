// The plain remote audio stream with a fake render, ticked by hand, and
// the real codec hub.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "avcore/audio/audio_block.h"
#include "avcore/audio/audio_packet.h"
#include "avcore/audio/audio_recv_stream.h"
#include "avcore/audio/tests/fake_video.h"
#include "avcore/audio/tests/hub_encoder.h"
#include "avcore/audio/tests/manual_ticks.h"
#include "avcore/core/exports/stream_settings.h"
#include "avcore/core/framework.h"
#include "codec/hub/codec_hub.h"

namespace avcore::audio {
namespace {

// A render that keeps what it is given and can be told to refuse.
class FakeRender final : public IZRMediaRender {
 public:
  int InputNewestMediaFrame(const uint8_t*, int, int64_t, int, int) override { return 0; }
  int InputMediaFrame(const uint8_t*, int, int, int, int16_t, int16_t, int16_t) override { return 0; }
  int InputMediaFrame(const uint8_t*, int, int64_t, int, int) override { return 0; }
  int InputMediaFrame(const uint8_t* data, int length, int, int) override {
    if (refuse) return -1;
    played.emplace_back(data, data + length);
    return 0;
  }
  int Start() override { return 0; }
  int Stop() override { return 0; }
  void SetAudioTimeStamp(int64_t) override {}
  int SetVideoOrientation(int, int) override { return 0; }
  int SetTimePointCallback(TimePointCallback, int) override { return 0; }
  bool refuse = false;
  AudioRenderCreateParam param{};
  std::vector<std::vector<uint8_t>> played;
};

FakeRender* g_render = nullptr;
int g_renders = 0;
IZRMediaRender* MakeRender(const AudioRenderCreateParam* p) {
  ++g_renders;
  g_render = new FakeRender();
  g_render->param = *p;
  return g_render;
}
void DestroyRender(IZRMediaRender* r) {
  if (r == g_render) g_render = nullptr;
  delete static_cast<FakeRender*>(r);
}

class AudioRecvStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnterCodec(); }
  void SetUp() override {
    ResetStreamSettings();
    g_renders = 0;
    stream_.SetTickSource(&ticks_);
    stream_.SetStreamID(301);
    ASSERT_EQ(stream_.SetAudioRender("speakers"), 0);
    ASSERT_EQ(stream_.StartStream(), 0);
    ASSERT_NE(g_render, nullptr);
    stream_.SetAVSyn(&video_);
  }
  void TearDown() override { EXPECT_EQ(stream_.StopStream(), 0); }

  std::vector<uint8_t> Packet(const std::vector<uint8_t>& payload, int rate, int bits, int channels, int codecIndex,
                              uint64_t ts) {
    std::vector<uint8_t> p(payload.size() + 15);
    int n = WriteAudioPacket(payload.data(), static_cast<int>(payload.size()), ts,
                             AudioPacketFormat{rate, bits, channels, codecIndex}, p.data(), static_cast<int>(p.size()));
    EXPECT_EQ(n, static_cast<int>(p.size()));
    return p;
  }

  ManualTicks ticks_;
  FakeVideo video_;
  AudioRecvStream stream_{RenderOps{&MakeRender, &DestroyRender}};
};

TEST_F(AudioRecvStreamTest, AFirstWideStereoPacketRemakesTheRender) {
  EXPECT_EQ(g_render->param.sampleRate, 8000);
  EXPECT_EQ(stream_.block_bytes(), 320);
  std::vector<uint8_t> alaw(640, 0xD5);  // 20 ms of 16 kHz stereo A-law
  ASSERT_EQ(stream_.AnalysisAudio(Packet(alaw, 16000, 16, 2, 0, 100).data(), 655), 0);
  EXPECT_EQ(g_renders, 2);
  EXPECT_EQ(g_render->param.sampleRate, 16000);
  EXPECT_EQ(g_render->param.channels, 2);
  EXPECT_EQ(stream_.block_bytes(), 1280);
}

TEST_F(AudioRecvStreamTest, RefusesComfortNoiseAndRecoversFromAFormatNoDecoderTakes) {
  std::vector<uint8_t> payload(10, 1);
  EXPECT_EQ(stream_.AnalysisAudio(Packet(payload, 8000, 16, 1, 5, 1).data(), 25), 1);
  // The packet check lets 8 bits through; no A-law decoder takes them, so
  // the packet is dropped, and the next 16-bit one is decoded again.
  std::vector<uint8_t> alaw(160, 0xD5);
  EXPECT_EQ(stream_.AnalysisAudio(Packet(alaw, 8000, 8, 1, 0, 1).data(), 175), 1);
  EXPECT_EQ(stream_.AnalysisAudio(Packet(alaw, 8000, 16, 1, 0, 2).data(), 175), 0);
  std::vector<uint8_t> junk(7, 0xFF);
  EXPECT_EQ(stream_.AnalysisAudio(junk.data(), 7), 1);
}

TEST_F(AudioRecvStreamTest, ThirtyMillisecondFramesAreSplitIntoBlocks) {
  std::vector<uint8_t> pcm(480, 0);
  stream_.OnDecodedFrame(pcm.data(), 480, 1000);
  EXPECT_EQ(stream_.queue_size(), 1);
  EXPECT_EQ(stream_.pending_bytes(), 160);
  stream_.OnDecodedFrame(pcm.data(), 320, 1030);
  EXPECT_EQ(stream_.queue_size(), 2);
  EXPECT_EQ(stream_.pending_bytes(), 160);
  ASSERT_TRUE(ticks_.Fire());
  ASSERT_TRUE(ticks_.Fire());
  ASSERT_EQ(g_render->played.size(), 2u);
  std::vector<int64_t> times = video_.times();
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(times[0], 1000);
  EXPECT_EQ(times[1], 1020);  // the pending block started 20 ms into the first frame
}

TEST_F(AudioRecvStreamTest, ARefusingRenderKeepsTheHeadBlock) {
  std::vector<uint8_t> pcm(320, 0);
  stream_.OnDecodedFrame(pcm.data(), 320, 500);
  g_render->refuse = true;
  ASSERT_TRUE(ticks_.Fire());
  EXPECT_EQ(stream_.queue_size(), 1);
  EXPECT_TRUE(video_.times().empty());
  g_render->refuse = false;
  ASSERT_TRUE(ticks_.Fire());
  EXPECT_EQ(stream_.queue_size(), 0);
  EXPECT_EQ(video_.times(), (std::vector<int64_t>{500}));
  // Nothing queued: a block of silence.
  ASSERT_TRUE(ticks_.Fire());
  ASSERT_EQ(g_render->played.size(), 2u);
  EXPECT_EQ(g_render->played[1], std::vector<uint8_t>(320, 0));
}

TEST_F(AudioRecvStreamTest, DecodesPushedSpeexPackets) {
  HubEncoder speex(AudioTypeCodeOf(kCodecSpeex), 8000);
  ASSERT_TRUE(speex.ok());
  ASSERT_TRUE(speex.EncodeTone(440, 10));
  auto frames = speex.frames();
  for (const auto& [ts, frame] : frames) {
    auto p = Packet(frame, 8000, 16, 1, 2, ts);
    ASSERT_EQ(stream_.AnalysisAudio(p.data(), static_cast<int>(p.size())), 0);
  }
  EXPECT_EQ(g_renders, 1);  // the start format already was Speex at 8 kHz
  // Decoding is asynchronous: wait for the blocks (bounded).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (stream_.queue_size() < 10 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(stream_.queue_size(), 10);
}

}  // namespace
}  // namespace avcore::audio
