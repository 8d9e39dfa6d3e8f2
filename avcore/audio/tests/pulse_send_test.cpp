// End to end on the PulseAudio null sink: a mixed local stream (fed by an
// in-process capture at the pace of a microphone) asked to play back on the
// sink, whose captured tone must be heard on the sink's monitor and decode
// from the sent packets (played-back audio mixed in); and a plain remote
// stream playing pushed Speex and A-law packets on its own render.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "avcore/audio/audio_packet.h"
#include "avcore/audio/audio_recv_stream.h"
#include "avcore/audio/sound_blend_send.h"
#include "avcore/audio/sound_blend_send_stream.h"
#include "avcore/audio/tests/hub_encoder.h"
#include "avcore/audio/tests/pulse_fixture.h"
#include "avcore/audio/tests/speex_decode.h"
#include "avcore/audio/tests/test_capture.h"
#include "avcore/core/exports/stream_settings.h"
#include "avcore/core/framework.h"
#include "avcore/testing/temp_dir.h"
#include "base/testing/tone.h"

namespace avcore::audio {
namespace {

// Sound that went through the sound server is judged in 100 ms windows at
// 8 kHz: a moment the device ran dry shifts the phase of all that follows.
constexpr size_t kToneWindow = 800;

std::mutex g_mutex;
std::vector<std::vector<uint8_t>> g_payloads;
void OnSend(int, const uint8_t* packet, int length) {
  ParsedAudioPacket parsed;
  if (ParseAudioPacket(packet, length, PacketBits::kAny, &parsed) != 0) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_payloads.emplace_back(parsed.payload, parsed.payload + parsed.payloadLength);
}

TEST(PulseSendTest, PlayBackMakesTheCapturedToneAudibleAndSent) {
  PulseSink sink;
  OpenNullSink("avcore_audio_send_e2e", 8000, &sink);
  ASSERT_FALSE(HasFatalFailure());
  const std::string description = sink.description;
  avtest::TempDir config;
  ASSERT_EQ(InitWithBuildPlugins(config), 0);
  ResetStreamSettings();
  Settings().denoiseOn = 0;
  Switches().enableAEC = 0;

  {
    SoundBlendSendStream stream(nullptr, TestCaptureOps());
    stream.SetStreamID(401);
    StreamSource source{0, "mic", 3, 0};
    ASSERT_EQ(stream.SetSource(&source), 0);
    AudioEncodeParam enc{8000, 1, 16, 16000, 2};
    ASSERT_EQ(stream.SetAudioEncodeParam(&enc), 0);
    ASSERT_EQ(stream.RegisterFrameSendFunc(&OnSend), 0);
    ASSERT_EQ(stream.StartStream(), 0);
    ASSERT_EQ(stream.SetToPlayBack(description.c_str()), 0);
    ASSERT_NE(g_capture, nullptr);

    DeliverTonePaced(g_capture, 1000, 100);
    ASSERT_EQ(stream.StopStream(), 0);
  }

  std::vector<uint8_t> bytes;
  plat::Error error;
  sink.monitor->read(&bytes, 8000 * 2 * 3, 10000, &error);
  std::vector<int16_t> heard(bytes.size() / 2);
  std::memcpy(heard.data(), bytes.data(), heard.size() * 2);

  auto loud = [](int16_t v) { return v > 300 || v < -300; };
  auto first = std::find_if(heard.begin(), heard.end(), loud);
  auto last = std::find_if(heard.rbegin(), heard.rend(), loud).base();
  if (first >= last) ReleaseFramework();
  ASSERT_LT(first, last) << "nothing was played";
  heard = std::vector<int16_t>(first, last);
  EXPECT_GT(tone_test::windowed_tone_share(heard.data(), heard.size(), 1000, 8000, kToneWindow), 0.3) << "the captured tone on the sink";

  std::vector<std::vector<uint8_t>> payloads;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    payloads = g_payloads;
  }
  if (payloads.size() <= 50u) ReleaseFramework();
  ASSERT_GT(payloads.size(), 50u);
  std::vector<int16_t> sent = DecodeSpeexFrames(payloads, 8000);  // the hub is still entered
  ReleaseFramework();
  ASSERT_GT(sent.size(), 4000u);
  EXPECT_GT(tone_test::windowed_tone_share(sent.data() + 1600, sent.size() - 1600, 1000, 8000, kToneWindow), 0.5) << "the sent tone";
  // The played-back copy is mixed in: louder than the capture alone.
  EXPECT_GT(tone_test::tone_amplitude(sent.data() + 1600, sent.size() - 1600, 1000, 8000), 9000);
}

TEST(PulseRecvTest, PlainRemoteStreamPlaysSpeexAndAlawOnItsOwnRender) {
  PulseSink sink;
  OpenNullSink("avcore_audio_recv_e2e", 8000, &sink);
  ASSERT_FALSE(HasFatalFailure());
  avtest::TempDir config;
  ASSERT_EQ(InitWithBuildPlugins(config), 0);
  ResetStreamSettings();

  HubEncoder speex(AudioTypeCodeOf(kCodecSpeex), 8000), alaw(AudioTypeCodeOf(kCodecAlaw), 8000);
  bool encoded = speex.ok() && alaw.ok() && speex.EncodeTone(500, 50) && alaw.EncodeTone(1250, 50);
  std::vector<int16_t> heard;
  if (encoded) {
    AudioRecvStream stream;
    stream.SetStreamID(301);
    EXPECT_EQ(stream.SetDeviceLostCallback([](int, const char*, int) {}), 0);
    EXPECT_EQ(stream.SetAudioRender(sink.description.c_str()), 0);
    EXPECT_EQ(stream.StartStream(), 0);
    // One second of each codec at the pace it was recorded.
    auto next = std::chrono::steady_clock::now();
    std::vector<uint8_t> packet(kAudioPacketBufferBytes);
    for (int codec = 0; codec < 2; ++codec) {
      auto frames = codec == 0 ? speex.frames() : alaw.frames();
      for (const auto& [ts, frame] : frames) {
        int n = WriteAudioPacket(frame.data(), static_cast<int>(frame.size()), ts + 1000 * codec,
                                 AudioPacketFormat{8000, 16, 1, codec == 0 ? 2 : 0}, packet.data(),
                                 static_cast<int>(packet.size()));
        stream.OnMediaFrame(6, 2, packet.data(), n);
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
      }
    }
    std::vector<uint8_t> bytes;
    plat::Error error;
    sink.monitor->read(&bytes, 8000 * 2 * 3, 10000, &error);
    heard.resize(bytes.size() / 2);
    std::memcpy(heard.data(), bytes.data(), heard.size() * 2);
    EXPECT_EQ(stream.StopStream(), 0);
  }
  ReleaseFramework();
  ASSERT_TRUE(encoded);
  auto loud = [](int16_t v) { return v > 300 || v < -300; };
  auto first = std::find_if(heard.begin(), heard.end(), loud);
  auto last = std::find_if(heard.rbegin(), heard.rend(), loud).base();
  ASSERT_LT(first, last) << "nothing was played";
  heard = std::vector<int16_t>(first, last);
  EXPECT_GT(tone_test::windowed_tone_share(heard.data(), heard.size(), 500, 8000, kToneWindow), 0.05) << "the Speex tone";
  EXPECT_GT(tone_test::windowed_tone_share(heard.data(), heard.size(), 1250, 8000, kToneWindow), 0.05) << "the A-law tone";
  EXPECT_LT(tone_test::windowed_tone_share(heard.data(), heard.size(), 800, 8000, kToneWindow), 0.01) << "a frequency nobody sent";
}

}  // namespace
}  // namespace avcore::audio
