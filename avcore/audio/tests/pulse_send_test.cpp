// End to end on the PulseAudio null sink: a mixed local stream (fed by an
// in-process capture at the pace of a microphone) asked to play back on the
// sink; the captured tone must be heard on the sink's monitor, and the
// sent packets (played-back audio mixed in) must decode to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "avcore/audio/audio_packet.h"
#include "avcore/audio/sound_blend_send.h"
#include "avcore/audio/sound_blend_send_stream.h"
#include "avcore/audio/tests/pulse_fixture.h"
#include "avcore/audio/tests/speex_decode.h"
#include "avcore/audio/tests/test_capture.h"
#include "avcore/core/exports/stream_settings.h"
#include "avcore/core/framework.h"
#include "avcore/testing/temp_dir.h"
#include "base/testing/tone.h"

namespace avcore::audio {
namespace {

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

    // Frames at a microphone's pace (the pace is the point, not a wait).
    auto next = std::chrono::steady_clock::now();
    for (int n = 0; n < 100; ++n) {
      std::vector<uint8_t> frame(328);
      auto* p = reinterpret_cast<int16_t*>(frame.data());
      for (int i = 0; i < 160; ++i) p[i] = static_cast<int16_t>(9000 * std::sin(2 * M_PI * 1000 * (n * 160 + i) / 8000));
      int64_t ts = 1000 + 20 * n;
      std::memcpy(frame.data() + 320, &ts, 8);
      g_capture->Deliver(frame);
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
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
  EXPECT_GT(tone_test::tone_share(heard.data(), heard.size(), 1000, 8000), 0.3) << "the captured tone on the sink";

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
  EXPECT_GT(tone_test::tone_share(sent.data() + 1600, sent.size() - 1600, 1000, 8000), 0.5) << "the sent tone";
  // The played-back copy is mixed in: louder than the capture alone.
  EXPECT_GT(tone_test::tone_amplitude(sent.data() + 1600, sent.size() - 1600, 1000, 8000), 9000);
}

}  // namespace
}  // namespace avcore::audio
