// The PulseAudio test service: a 1 kHz tone played into the default sink
// comes back from the null sink's monitor.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "base/testing/tone.h"

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr double kToneHz = 1000;
constexpr double kToneAmplitude = 0.5;
constexpr int kToneFrames = kRate / 2;
// 20 ms windows hold whole periods of every multiple of 50 Hz, so the other
// bins below see no leakage from a window that lies inside the tone.
constexpr int kWindowFrames = kRate / 50;
constexpr double kOtherHz[] = {500, 1500, 2000, 3000};
// Bounds the recording by audio, not by wall-clock time.
constexpr int kMaxWindows = 5 * 50;

struct SimpleCloser {
  void operator()(pa_simple* stream) const { pa_simple_free(stream); }
};
using Stream = std::unique_ptr<pa_simple, SimpleCloser>;

std::vector<int16_t> tone() {
  std::vector<int16_t> frames(kToneFrames * kChannels);
  for (int i = 0; i < kToneFrames; ++i) {
    double value = kToneAmplitude * std::sin(2 * std::numbers::pi * kToneHz * i / kRate);
    std::fill_n(frames.begin() + i * kChannels, kChannels, static_cast<int16_t>(std::lround(value * 32767)));
  }
  return frames;
}

TEST(PulseService, ToneComesBackFromTheMonitor) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "PULSE_SERVER is not set: run under scripts/with-services.sh";
  const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, kChannels};
  const uint32_t window_bytes = kWindowFrames * kChannels * sizeof(int16_t);
  int error = 0;

  // Recording starts first, so the whole tone passes the monitor while it is read.
  pa_buffer_attr record_attr{static_cast<uint32_t>(-1), 0, 0, 0, window_bytes / 2};
  Stream record(pa_simple_new(nullptr, "pulse_service_test", PA_STREAM_RECORD, "out.monitor", "monitor", &spec,
                              nullptr, &record_attr, &error));
  ASSERT_TRUE(record) << "record stream: " << pa_strerror(error);
  Stream play(pa_simple_new(nullptr, "pulse_service_test", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr,
                            nullptr, &error));
  ASSERT_TRUE(play) << "playback stream: " << pa_strerror(error);

  int play_error = 0;
  std::thread player([&] {
    std::vector<int16_t> frames = tone();
    if (pa_simple_write(play.get(), frames.data(), frames.size() * sizeof(int16_t), &play_error) == 0)
      pa_simple_drain(play.get(), &play_error);
  });

  std::vector<int16_t> window(kWindowFrames * kChannels);
  std::vector<double> left(kWindowFrames);
  // The window where the tone is strongest, and the strongest other bin there.
  double tone_amplitude = 0, loudest_other = 0;
  for (int n = 0; n < kMaxWindows && tone_amplitude < 0.8 * kToneAmplitude; ++n) {
    if (pa_simple_read(record.get(), window.data(), window_bytes, &error) != 0) break;
    for (int i = 0; i < kWindowFrames; ++i) left[i] = window[i * kChannels] / 32768.0;
    double amplitude = tone_test::tone_amplitude(left.data(), left.size(), kToneHz, kRate);
    if (amplitude <= tone_amplitude) continue;
    tone_amplitude = amplitude;
    loudest_other = 0;
    for (double hz : kOtherHz) loudest_other = std::max(loudest_other, tone_test::tone_amplitude(left.data(), left.size(), hz, kRate));
  }
  player.join();

  EXPECT_EQ(error, 0) << "record: " << pa_strerror(error);
  EXPECT_EQ(play_error, 0) << "playback: " << pa_strerror(play_error);
  EXPECT_NEAR(tone_amplitude, kToneAmplitude, 0.05 * kToneAmplitude) << "no 1 kHz tone on out.monitor";
  EXPECT_LT(loudest_other, 0.01 * tone_amplitude) << "other frequencies in the recorded tone";
}

}  // namespace
