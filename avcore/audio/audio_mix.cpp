/*
 * Adds blocks sample by sample under a gain that is carried from one sample to the next within a
 * single call.
 */
#include "avcore/audio/audio_mix.h"

#include <algorithm>
#include <cstring>

namespace avcore::audio {

void MixBlocks(const MixInput* inputs, int n, int samples, int16_t* out) {
  if (n <= 0) {
    std::memset(out, 0, static_cast<size_t>(samples) * sizeof(int16_t));
    return;
  }
  if (n == 1) {
    // A negative count becomes 0, so the whole tick is silence.
    int copy = std::clamp(inputs[0].count, 0, samples);
    // An input without samples may have no buffer at all.
    if (copy > 0) std::memcpy(out, inputs[0].samples, static_cast<size_t>(copy) * sizeof(int16_t));
    std::memset(out + copy, 0, static_cast<size_t>(samples - copy) * sizeof(int16_t));
    return;
  }
  double f = 1.0;
  for (int i = 0; i < samples; ++i) {
    int32_t sum = 0;
    for (int k = 0; k < n; ++k)
      if (i < inputs[k].count) sum += inputs[k].samples[i];
    int32_t value = static_cast<int32_t>(sum * f);
    if (value > 32767) {
      f = 32767.0 / value;
      value = 32767;
    } else if (value < -32768) {
      f = -32768.0 / value;
      value = -32768;
    }
    // A sum of 65534 at gain 1 writes 32767 and sets f to 0.5; this step makes it 0.515625 for the
    // next sample.
    if (f < 1) f += (1 - f) / 32;
    out[i] = static_cast<int16_t>(value);
  }
}

}  // namespace avcore::audio
