// The plain local audio stream with an in-process capture and the real
// codec hub: levels, noise suppression choices and its own packets.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "avcore/audio/audio_packet.h"
#include "avcore/audio/audio_send_stream.h"
#include "avcore/audio/tests/test_capture.h"
#include "avcore/core/exports/stream_settings.h"
#include "codec/hub/codec_hub.h"

namespace avcore::audio {
namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<std::vector<uint8_t>> g_packets;
void OnSend(int id, const uint8_t* packet, int length) {
  std::lock_guard<std::mutex> lock(g_mutex);
  EXPECT_EQ(id, 201);
  g_packets.emplace_back(packet, packet + length);
  g_changed.notify_all();
}
bool WaitPackets(size_t n) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_changed.wait_for(lock, std::chrono::seconds(30), [&] { return g_packets.size() >= n; });
}

struct Level {
  int channels;
  double left, right;
};
std::vector<Level> g_levels;
void OnLevel(int, int channels, double left, double right) { g_levels.push_back({channels, left, right}); }

// 20 ms of a sine, interleaved for `channels` (the right channel at a
// tenth of the left's amplitude).
std::vector<uint8_t> SineFrame(int rate, int channels, int n, double hz = 440) {
  const int samples = rate / 50;
  std::vector<uint8_t> f(static_cast<size_t>(samples * channels) * 2 + 8);
  auto* p = reinterpret_cast<int16_t*>(f.data());
  for (int i = 0; i < samples; ++i) {
    double v = 8000 * std::sin(2 * M_PI * hz * (n * samples + i) / rate);
    p[i * channels] = static_cast<int16_t>(v);
    if (channels == 2) p[i * 2 + 1] = static_cast<int16_t>(v / 10);
  }
  int64_t ts = 1000 + n * 20;
  std::memcpy(f.data() + f.size() - 8, &ts, 8);
  return f;
}

class AudioSendStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnterCodec(); }
  void SetUp() override {
    ResetStreamSettings();
    g_levels.clear();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_packets.clear();
  }
  std::unique_ptr<AudioSendStream> Make(int rate, int channels, int codecID, int bitrate = 16000, int encodeRate = 0) {
    auto s = std::make_unique<AudioSendStream>(TestCaptureOps());
    s->SetStreamID(201);
    StreamSource source{0, "mic", 3, 0};
    EXPECT_EQ(s->SetSource(&source), 0);
    AudioCaptureParam cap{rate, channels, 16};
    EXPECT_EQ(s->SetAudioCaptureParam(&cap), 0);
    AudioEncodeParam enc{encodeRate != 0 ? encodeRate : rate, channels, 16, bitrate, codecID};
    EXPECT_EQ(s->SetAudioEncodeParam(&enc), 0);
    EXPECT_EQ(s->RegisterFrameSendFunc(&OnSend), 0);
    EXPECT_EQ(s->RegisterAudioDBCallback(&OnLevel), 0);
    return s;
  }
};

TEST_F(AudioSendStreamTest, StereoCaptureGivesTwoLevelsAndNoSuppression) {
  auto s = Make(16000, 2, 3, 32000);  // Opus takes stereo
  ASSERT_EQ(s->StartStream(), 0);
  EXPECT_TRUE(s->has_noise_suppressor());  // made for the rate; not used on stereo
  ASSERT_NE(g_capture, nullptr);
  EXPECT_EQ(g_capture->param.channels, 2);
  g_capture->Deliver(SineFrame(16000, 2, 0));
  // Too short to hold one sample of each channel: dropped before anything.
  g_capture->Deliver(std::vector<uint8_t>(10, 1));
  ASSERT_EQ(g_levels.size(), 1u);
  EXPECT_EQ(g_levels[0].channels, 2);
  // Mean |sine| = 2A/pi: left at 8000, right at 800 (20 dB lower).
  EXPECT_NEAR(g_levels[0].left, 20 * std::log10(2 * 8000 / M_PI / 32768), 0.2);
  EXPECT_NEAR(g_levels[0].left - g_levels[0].right, 20.0, 0.2);
  EXPECT_EQ(s->StopStream(), 0);
}

TEST_F(AudioSendStreamTest, SuppressionOnlyForItsRates) {
  struct Case {
    int rate;
    bool denoise;
    bool made;
    int codecID, bitrate;
  };
  // The capture format is taken as given; no codec here encodes 44100 Hz,
  // so that stream encodes (what it is handed) as 8 kHz Speex.
  const Case cases[] = {{44100, true, false, 2, 16000},
                        {16000, true, true, 0, 256000},
                        {16000, false, false, 0, 256000},
                        {48000, true, true, 3, 32000}};
  for (const Case& c : cases) {
    Settings().denoiseOn = c.denoise ? 1 : 0;
    auto s = Make(c.rate, 1, c.codecID, c.bitrate, c.rate == 44100 ? 8000 : 0);
    ASSERT_EQ(s->StartStream(), 0) << c.rate;
    EXPECT_EQ(s->has_noise_suppressor(), c.made) << c.rate;
    g_capture->Deliver(SineFrame(c.rate, 1, 0));
    EXPECT_EQ(s->StopStream(), 0);
    EXPECT_FALSE(s->has_noise_suppressor());
  }
  EXPECT_EQ(g_levels.size(), 4u);
  for (const Level& l : g_levels) EXPECT_EQ(l.right, -90.0);
}

TEST_F(AudioSendStreamTest, RefusesComfortNoiseAndBadArguments) {
  AudioSendStream s(TestCaptureOps());
  AudioEncodeParam cng{8000, 1, 16, 16000, 5};
  EXPECT_EQ(s.SetAudioEncodeParam(&cng), -10001);
  EXPECT_EQ(s.SetAudioEncodeParam(nullptr), -10001);
  EXPECT_EQ(s.SetAudioCaptureParam(nullptr), -10001);
  StreamSource bad{0, nullptr, 0, 0};
  EXPECT_EQ(s.SetSource(&bad), -10001);
  EXPECT_EQ(s.RegisterFrameSendFunc(nullptr), -10001);
  EXPECT_EQ(s.UnRegisterFrameSendFunc(&OnSend), -10001);
  // Without a device the stream runs without a capture.
  AudioEncodeParam speex{8000, 1, 16, 16000, 2};
  ASSERT_EQ(s.SetAudioEncodeParam(&speex), 0);
  g_capture = nullptr;
  ASSERT_EQ(s.StartStream(), 0);
  EXPECT_EQ(g_capture, nullptr);
  EXPECT_EQ(s.StopStream(), 0);
}

// An encoder that cannot be made fails the start after the capture ran:
// the capture is kept, nothing of it is metered or sent, and the retry
// goes on from it (every capture refuses a second Start).
TEST_F(AudioSendStreamTest, AStartFailedAfterTheCaptureRanSendsNothingAndCanBeRetried) {
  auto s = Make(16000, 1, 3, 32000, 44100);  // no Opus encoder takes 44100 Hz
  EXPECT_NE(s->StartStream(), 0);
  EXPECT_FALSE(s->running());
  TestCapture* kept = g_capture;
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(kept->started);
  kept->Deliver(SineFrame(16000, 1, 0));
  EXPECT_TRUE(g_levels.empty());

  AudioEncodeParam opus{16000, 1, 16, 32000, 3};
  ASSERT_EQ(s->SetAudioEncodeParam(&opus), 0);
  ASSERT_EQ(s->StartStream(), 0);
  EXPECT_EQ(g_capture, kept);
  EXPECT_EQ(kept->starts, 1);
  kept->Deliver(SineFrame(16000, 1, 1));
  EXPECT_EQ(g_levels.size(), 1u);
  ASSERT_TRUE(WaitPackets(1));
  EXPECT_EQ(s->StopStream(), 0);
  std::lock_guard<std::mutex> lock(g_mutex);
  EXPECT_EQ(g_packets.size(), 1u) << "only the frame delivered after the start is sent";
}

// A stop after a failed start lets go of the capture the start kept.
TEST_F(AudioSendStreamTest, AStopAfterAFailedStartStopsTheCapture) {
  auto s = Make(16000, 1, 3, 32000, 44100);  // no Opus encoder takes 44100 Hz
  EXPECT_NE(s->StartStream(), 0);
  ASSERT_NE(g_capture, nullptr);
  EXPECT_TRUE(g_capture->started);
  EXPECT_EQ(s->StopStream(), 0);
  EXPECT_EQ(g_capture, nullptr);
}

TEST_F(AudioSendStreamTest, OnePacketPerEncodedFrameForEachCodec) {
  struct Case {
    int codecID, rate, bitrate, frames;
    int codecType;
  };
  // AAC needs 1024 samples per frame: 50 frames at 16 kHz give 15 or more.
  const Case cases[] = {{0, 8000, 64000, 10, kCodecAlaw},
                        {2, 8000, 16000, 10, kCodecSpeex},
                        {3, 16000, 32000, 10, kCodecOpus},
                        {4, 16000, 32000, 50, kCodecAac}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codecID);
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_packets.clear();
    }
    auto s = Make(c.rate, 1, c.codecID, c.bitrate, c.rate == 44100 ? 8000 : 0);
    ASSERT_EQ(s->StartStream(), 0);
    for (int n = 0; n < c.frames; ++n) g_capture->Deliver(SineFrame(c.rate, 1, n));
    const size_t expected = c.codecID == 4 ? 10 : static_cast<size_t>(c.frames);
    ASSERT_TRUE(WaitPackets(expected));
    EXPECT_EQ(s->StopStream(), 0);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (c.codecID != 4) {
      EXPECT_EQ(g_packets.size(), expected);
    }
    for (const auto& p : g_packets) {
      ParsedAudioPacket parsed;
      ASSERT_EQ(ParseAudioPacket(p.data(), static_cast<int>(p.size()), PacketBits::kAny, &parsed), 0);
      EXPECT_EQ(static_cast<int>(p.size()), parsed.payloadLength + 15);
      EXPECT_EQ(parsed.codecType, c.codecType);
      EXPECT_EQ(parsed.sampleRate, c.rate);
    }
  }
}

TEST_F(AudioSendStreamTest, EncoderReplacedWhileRunning) {
  auto s = Make(8000, 1, 2);
  ASSERT_EQ(s->StartStream(), 0);
  AudioEncodeParam alaw{8000, 1, 16, 64000, 0};
  ASSERT_EQ(s->SetAudioEncodeParam(&alaw), 0);
  g_capture->Deliver(SineFrame(8000, 1, 0));
  ASSERT_TRUE(WaitPackets(1));
  EXPECT_EQ(s->StopStream(), 0);
  std::lock_guard<std::mutex> lock(g_mutex);
  ParsedAudioPacket parsed;
  ASSERT_EQ(ParseAudioPacket(g_packets[0].data(), static_cast<int>(g_packets[0].size()), PacketBits::kAny, &parsed),
            0);
  EXPECT_EQ(parsed.codecType, kCodecAlaw);
}

}  // namespace
}  // namespace avcore::audio
