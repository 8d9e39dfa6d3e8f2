#include "avcore/audio/echo_delay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace avcore::audio {
namespace {

constexpr int kRecordingSamples8k = 4800;  // 30 frames of 20 ms at 8000 Hz

// A small deterministic noise source.
class Noise {
 public:
  int16_t next(int amplitude) {
    state_ = state_ * 1103515245u + 12345u;
    return static_cast<int16_t>(static_cast<int>((state_ >> 16) % (2 * amplitude + 1)) - amplitude);
  }

 private:
  uint32_t state_ = 12345;
};

std::vector<uint8_t> Bytes(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> out(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    out[2 * i] = static_cast<uint8_t>(samples[i] & 0xFF);
    out[2 * i + 1] = static_cast<uint8_t>((samples[i] >> 8) & 0xFF);
  }
  return out;
}

// The probe played back at `scale` with an echo delay and a little noise.
std::vector<uint8_t> EchoRecording(int sampleRate, int delayMs, double scale, int noise) {
  int total = kRecordingSamples8k * sampleRate / 8000;
  std::vector<int16_t> probe(static_cast<size_t>(sampleRate / 10));
  EXPECT_EQ(ProbeSignal(sampleRate, probe.data(), static_cast<int>(probe.size())), static_cast<int>(probe.size()));
  std::vector<int16_t> rec(static_cast<size_t>(total));
  Noise rng;
  int start = delayMs * sampleRate / 1000;
  for (int i = 0; i < total; ++i) {
    double v = rng.next(noise);
    int p = i - start;
    if (p >= 0 && p < static_cast<int>(probe.size())) v += probe[static_cast<size_t>(p)] * scale;
    rec[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(v));
  }
  return Bytes(rec);
}

TEST(EchoDelayTest, ProbeSignalShapes) {
  std::vector<int16_t> p8(800), p16(1600);
  ASSERT_EQ(ProbeSignal(8000, p8.data(), 800), 800);
  ASSERT_EQ(ProbeSignal(16000, p16.data(), 1600), 1600);
  int peak = 0;
  for (int16_t s : p8) peak = std::max(peak, std::abs(static_cast<int>(s)));
  EXPECT_EQ(peak, 9709);
  EXPECT_EQ(p8[0], 0);
  EXPECT_EQ(p16[1], static_cast<int16_t>(8000 * (std::sin(2 * M_PI * 3125 / 16000) + std::sin(2 * M_PI * 5625 / 16000) +
                                                 std::sin(2 * M_PI * 6875 / 16000))));
  EXPECT_EQ(ProbeSignal(11025, p16.data(), 1600), 0);
  EXPECT_EQ(ProbeSignal(8000, p8.data(), 799), 0);
}

// The probe at half amplitude behind a known echo delay. The detector works
// on the sign pattern of the samples, so the noise decides the last few ms:
// each recording must land within 5 ms of the true delay, and the 120 and
// 200 ms ones exactly on it.
TEST(EchoDelayTest, KnownDelaysAt8000Hz) {
  for (int delay : {60, 120, 200, 330}) {
    for (int noise : {0, 10, 40, 100}) {
      std::vector<uint8_t> rec = EchoRecording(8000, delay, 0.5, noise);
      int found = ParseEchoDelay(rec.data(), static_cast<int>(rec.size()));
      EXPECT_NEAR(found, delay, 5) << "delay " << delay << " noise " << noise;
      if ((delay == 120 || delay == 200) && noise == 40) {
        EXPECT_EQ(found, delay);
      }
    }
  }
}

TEST(EchoDelayTest, SixteenKilohertzProbeComesOutDoubled) {
  std::vector<uint8_t> rec = EchoRecording(16000, 100, 0.5, 40);
  EXPECT_EQ(ParseEchoDelay(rec.data(), static_cast<int>(rec.size())), 200);
}

TEST(EchoDelayTest, SilenceFindsNoBase) {
  std::vector<uint8_t> rec(kRecordingSamples8k * 2, 0);
  EXPECT_EQ(ParseEchoDelay(rec.data(), static_cast<int>(rec.size())), -4);
  EXPECT_EQ(ParseEchoDelay(nullptr, 0), -4);
  // A length too short for a single window.
  EXPECT_EQ(ParseEchoDelay(rec.data(), 255), -4);
}

// Windows of 128 samples, each holding the listed tones (or silence).
std::vector<uint8_t> ToneWindows(const std::vector<std::vector<int>>& tonesPerWindow) {
  std::vector<int16_t> rec(kRecordingSamples8k, 0);
  for (size_t w = 0; w < tonesPerWindow.size(); ++w) {
    for (int i = 0; i < 128; ++i) {
      size_t n = w * 128 + static_cast<size_t>(i);
      double v = 0;
      for (int t : tonesPerWindow[w]) v += 3000 * std::sin(2 * M_PI * kProbeTones[t] * static_cast<double>(n) / 8000);
      rec[n] = static_cast<int16_t>(v);
    }
  }
  return Bytes(rec);
}

// Tone sets by window time in ms: windows not listed are silent.
std::vector<uint8_t> Bases(std::initializer_list<std::pair<int, std::vector<int>>> windows) {
  std::vector<std::vector<int>> perWindow(37);
  for (const auto& [time, tones] : windows) perWindow[static_cast<size_t>(time / 16)] = tones;
  return ToneWindows(perWindow);
}

TEST(EchoDelayTest, OtherBasesFarApartAreNotTrusted) {
  // Tone 0 alone in 176..240 ms, then with tone 1 in 416..464: bases 160
  // and 400 ms, neither fully ok.
  std::vector<uint8_t> rec = Bases({{176, {0}},
                                    {192, {0}},
                                    {208, {0}},
                                    {224, {0}},
                                    {240, {0}},
                                    {416, {0, 1}},
                                    {432, {0, 1}},
                                    {448, {0, 1}},
                                    {464, {0, 1}}});
  EXPECT_EQ(ParseEchoDelay(rec.data(), static_cast<int>(rec.size())), -2);
}

TEST(EchoDelayTest, OtherBasesCloseTogetherGiveADelay) {
  std::vector<uint8_t> rec =
      Bases({{176, {0}}, {192, {0, 1, 2}}, {208, {0, 1, 2}}, {224, {0, 1, 2}}, {240, {0, 1, 2}}});
  int delay = ParseEchoDelay(rec.data(), static_cast<int>(rec.size()));
  EXPECT_GE(delay, 176);
  EXPECT_LE(delay, 240);
}

TEST(EchoDelayTest, ToneInThreeWindowsOnlyIsNoBase) {
  std::vector<uint8_t> rec = Bases({{192, {0, 1, 2}}, {208, {0, 1, 2}}, {224, {0, 1, 2}}});
  EXPECT_EQ(ParseEchoDelay(rec.data(), static_cast<int>(rec.size())), -4);
}

}  // namespace
}  // namespace avcore::audio
