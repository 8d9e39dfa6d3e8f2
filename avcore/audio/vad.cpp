/*
 * Decides whether a block of mono 16-bit PCM holds voice by running it through WebRTC audio
 * processing in 10 ms pieces. A holder keeps one processing module and one frame that is refilled
 * for each piece. The module carries state from piece to piece, so the blocks of one stream must
 * go through the same holder in order.
 */
#include "avcore/audio/vad.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <cstring>
#include <memory>
#include <new>

namespace avcore::audio {

struct VadHolder {
  std::unique_ptr<webrtc::AudioProcessing> module;
  webrtc::AudioFrame frame;  // one 10 ms piece
};

namespace {

// The two scales run in opposite directions: likelihood is how readily a piece is called voice, so
// mode 3, the most aggressive, takes the lowest.
webrtc::VoiceDetection::Likelihood LikelihoodOfMode(int mode) {
  switch (mode) {
    case 0: return webrtc::VoiceDetection::kHighLikelihood;
    case 1: return webrtc::VoiceDetection::kModerateLikelihood;
    case 2: return webrtc::VoiceDetection::kLowLikelihood;
    default: return webrtc::VoiceDetection::kVeryLowLikelihood;
  }
}

}  // namespace

VadHolder* VadCreate(int mode) {
  if (mode < 0 || mode > 3) return nullptr;
  std::unique_ptr<VadHolder> holder(new (std::nothrow) VadHolder);
  if (!holder) return nullptr;
  holder->module.reset(webrtc::AudioProcessing::Create());
  if (!holder->module) return nullptr;
  webrtc::VoiceDetection* vad = holder->module->voice_detection();
  // Detection must be enabled explicitly; if either call fails, the unique_ptr frees the module
  // and the holder on return.
  if (vad->Enable(true) != webrtc::AudioProcessing::kNoError ||
      vad->set_likelihood(LikelihoodOfMode(mode)) != webrtc::AudioProcessing::kNoError)
    return nullptr;
  return holder.release();
}

void VadFree(VadHolder* holder) { delete holder; }

int VadProcess(VadHolder* holder, const int16_t* pcm, int lengthBytes, int sampleRate) {
  if (holder == nullptr || !holder->module || pcm == nullptr || lengthBytes <= 0 || sampleRate <= 0) return 1;
  if (sampleRate != 8000 && sampleRate != 16000 && sampleRate != 32000 && sampleRate != 48000) return -1;
  int samples = lengthBytes / 2;
  // Samples in 10 ms: at 16000 Hz a piece is 160, so blocks of 160, 320 or 480 samples are
  // accepted.
  int piece = sampleRate / 100;
  if (samples != piece && samples != 2 * piece && samples != 3 * piece) return -1;
  // The module decides per 10 ms; a longer block holds voice when any of
  // its pieces does.
  bool voice = false;
  webrtc::AudioFrame& frame = holder->frame;
  for (int offset = 0; offset < samples; offset += piece) {
    frame.sample_rate_hz_ = sampleRate;
    frame.num_channels_ = 1;
    frame.samples_per_channel_ = static_cast<size_t>(piece);
    std::memcpy(frame.data_, pcm + offset, static_cast<size_t>(piece) * sizeof(int16_t));
    if (holder->module->ProcessStream(&frame) != webrtc::AudioProcessing::kNoError) return -1;
    // Once voice is found only this query is skipped; ProcessStream still sees the remaining
    // pieces, which keeps the module's state continuous.
    voice = voice || holder->module->voice_detection()->stream_has_voice();
  }
  return voice ? 1 : 0;
}

}  // namespace avcore::audio
