// The echo-delay detector. When echo cancellation starts, the receive mixer
// plays 100 ms of three probe tones instead of the mix and the send side
// records 600 ms of captured audio from the same moment; ParseEchoDelay
// finds in that recording when the tones begin.
//
// It analyses 16 ms windows (128 samples at 8000 Hz) with a 128-point FFT,
// finds per tone a run of consecutive windows holding it (the tone's
// "base"), picks the most trustworthy tone and then refines its onset to
// 1 ms by rescanning from 30 start offsets. A 16000 Hz recording is analysed
// as if it were taken at 8000 Hz: its probe tones fall on the same bins and
// every time comes out doubled (the caller halves it).
//
// Pure functions; thread-safe (no shared state).
#pragma once

#include <cstdint>

namespace avcore::audio {

// The probe tones (Hz at 8000 Hz), tones 0, 1, 2.
constexpr double kProbeTones[3] = {1562.5, 2812.5, 3437.5};

// 100 ms of probe signal at `sampleRate` (8000: 800 samples, 16000: 1600);
// the number of samples written to `out` (capacity `samples`), 0 for any
// other rate or too small a buffer.
int ProbeSignal(int sampleRate, int16_t* out, int samples);

// Delay in ms (0 or more) of the probe tones in `recording` (16-bit mono,
// `length` bytes), -2 when no trustworthy onset was found, -4 when no tone
// base was found at all.
int ParseEchoDelay(const uint8_t* recording, int length);

}  // namespace avcore::audio
