// The noise suppressor of the send streams: what it accepts, and that it
// takes noise down while a tone stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "audio_fx.h"

namespace {

// Sum of squares from index `from` on. The cast makes the product and the sum double; in int, two
// full-scale samples (32768 squared, twice) would already overflow.
double Energy(const std::vector<int16_t>& s, size_t from) {
  double e = 0;
  for (size_t i = from; i < s.size(); ++i) e += static_cast<double>(s[i]) * s[i];
  return e;
}

TEST(AudioFx, AcceptsTheServedRatesAndModesOnly) {
  struct Case {
    int rate, mode;
    bool made;
  };
  const Case cases[] = {{8000, 0, true},  {16000, 3, true}, {32000, 2, true}, {48000, 1, true},
                        {44100, 2, false}, {8000, 4, false}, {8000, -1, false}, {0, 2, false}};
  for (const Case& c : cases) {
    void* ns = CreateNS(c.rate, c.mode);
    EXPECT_EQ(ns != nullptr, c.made) << c.rate << " Hz mode " << c.mode;
    // Refused cases pass null here, which DestroyNS accepts.
    DestroyNS(ns);
  }
  DestroyNS(nullptr);
}

TEST(AudioFx, RefusesBadArgumentsAndServesShortTails) {
  void* ns = CreateNS(8000, 2);
  ASSERT_NE(ns, nullptr);
  std::vector<int16_t> pcm(200, 100);
  EXPECT_EQ(NSProcess(nullptr, pcm.data(), 320), -1);
  EXPECT_EQ(NSProcess(ns, nullptr, 320), -1);
  // 321 bytes would end in the middle of a 16-bit sample.
  EXPECT_EQ(NSProcess(ns, pcm.data(), 321), -1);
  EXPECT_EQ(NSProcess(ns, pcm.data(), -2), -1);
  EXPECT_EQ(NSProcess(ns, pcm.data(), 0), 0);
  // 150 bytes are 75 samples, 5 short of the 80 that make 10 ms at 8000 Hz, so this takes the
  // zero-padded path.
  EXPECT_EQ(NSProcess(ns, pcm.data(), 150), 0);  // less than 10 ms
  EXPECT_EQ(pcm[100], 100);                      // past the given length: untouched
  DestroyNS(ns);
}

TEST(AudioFx, TakesNoiseDownAndKeepsATone) {
  for (int rate : {8000, 16000}) {
    SCOPED_TRACE(rate);
    void* ns = CreateNS(rate, 3);
    ASSERT_NE(ns, nullptr);
    // The fixed seed gives the same noise on every run with a given standard library, which keeps
    // the energy limits below repeatable.
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0, 600);
    const int frame = rate / 50;
    std::vector<int16_t> in, out;
    // Two seconds of noise alone, then a tone over it.
    for (int n = 0; n < 150; ++n) {
      std::vector<int16_t> block(static_cast<size_t>(frame));
      for (int i = 0; i < frame; ++i) {
        double v = noise(random);
        // The phase comes from the overall sample index, n * frame + i, so the tone runs on
        // without a jump at block borders.
        if (n >= 100) v += 8000 * std::sin(2 * M_PI * 440 * (n * frame + i) / rate);
        // Clamped first, because converting a double outside the int16_t range is undefined
        // behaviour.
        block[static_cast<size_t>(i)] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
      }
      in.insert(in.end(), block.begin(), block.end());
      ASSERT_EQ(NSProcess(ns, block.data(), frame * 2), 0);
      out.insert(out.end(), block.begin(), block.end());
    }
    // Blocks 50 to 99 are the second second of pure noise; the first is left out to let the
    // suppressor learn the noise.
    std::vector<int16_t> inNoise(in.begin() + 50 * frame, in.begin() + 100 * frame);
    std::vector<int16_t> outNoise(out.begin() + 50 * frame, out.begin() + 100 * frame);
    // A quarter of the energy is half the amplitude, about 6 dB less.
    EXPECT_LT(Energy(outNoise, 0), Energy(inNoise, 0) / 4);
    // The tone starts at block 100; skipping ten more blocks leaves out its first 200 ms.
    std::vector<int16_t> inTone(in.begin() + 110 * frame, in.end());
    std::vector<int16_t> outTone(out.begin() + 110 * frame, out.end());
    EXPECT_GT(Energy(outTone, 0), Energy(inTone, 0) / 2);
    DestroyNS(ns);
  }
}

}  // namespace
