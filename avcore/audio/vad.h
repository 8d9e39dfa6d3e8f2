// Voice-activity wrapper: one WebRTC voice-activity detector per receive
// stream (the VoiceDetection stage of webrtc::AudioProcessing), deciding for
// every block of PCM whether it holds voice.
//
// Thread-safety: a holder is used by one thread at a time (the stream's
// decode path); different holders are independent.
#pragma once

#include <cstdint>

namespace avcore::audio {

struct VadHolder;

// A detector set to `mode` 0 (least) to 3 (most aggressive); null on any
// failure, with nothing left allocated.
VadHolder* VadCreate(int mode);
// Frees the holder; null is ignored.
void VadFree(VadHolder* holder);
// 1 voice, 0 no voice; -1 when the rate is not 8000, 16000, 32000 or 48000
// Hz or the block is not 10, 20 or 30 ms long; 1 without a holder, PCM, a
// positive length or a positive rate. Callers treat any non-zero result as
// voice.
int VadProcess(VadHolder* holder, const int16_t* pcm, int lengthBytes, int sampleRate);

}  // namespace avcore::audio
