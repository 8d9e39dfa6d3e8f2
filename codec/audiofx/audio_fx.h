// AudioFx: noise suppression for captured 16-bit mono PCM, used by the
// local audio send streams before they measure and mix a frame. Built on
// the noise suppressor of webrtc-audio-processing (the same module family
// as the encoders' gain-control wrapper beside it). libAudioFx.so.
//
// Rates 8000, 16000, 32000 and 48000 Hz; modes 0 (mild) to 3 (strongest).
// Thread-safety: distinct handles are independent; one handle is used by
// one thread at a time (a stream's capture thread).
#pragma once

#include <cstdint>

#if defined(AUDIOFX_BUILD)
#define AUDIOFX_API __attribute__((visibility("default")))
#else
#define AUDIOFX_API
#endif

extern "C" {

// A suppressor for mono PCM at `sampleRate`; null for another rate, a mode
// outside 0-3 or when the module cannot be made.
AUDIOFX_API void* CreateNS(int sampleRate, int mode);

// Suppresses `length` bytes of samples in place, 10 ms at a time; a tail
// shorter than 10 ms is processed through a zero-padded frame. 0 success;
// -1 for a null handle or data, a negative or odd length, or a module
// failure (the samples not yet processed stay as they were).
AUDIOFX_API int NSProcess(void* handle, int16_t* pcm, int length);

// Frees a handle from CreateNS; null is ignored.
AUDIOFX_API void DestroyNS(void* handle);

}  // extern "C"
