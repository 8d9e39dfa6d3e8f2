/*
 * Wraps the WebRTC noise suppressor behind a small C interface with an opaque handle. CreateNS
 * builds a module together with one reusable 10 ms frame; NSProcess cuts the caller's buffer into
 * such frames, and RunFrame copies each one in, runs the module and copies the result back. The
 * module adapts to the signal as frames pass, so a handle should see one continuous stream in
 * order.
 */
#include "audio_fx.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

struct NoiseSuppressor {
  std::unique_ptr<webrtc::AudioProcessing> module;
  webrtc::AudioFrame frame;  // one 10 ms mono frame in and out of the module
  // Samples in 10 ms, fixed at creation: 80 at 8000 Hz, 480 at 48000 Hz.
  size_t frameSamples = 0;
};

constexpr webrtc::NoiseSuppression::Level kLevels[4] = {
    webrtc::NoiseSuppression::kLow, webrtc::NoiseSuppression::kModerate, webrtc::NoiseSuppression::kHigh,
    webrtc::NoiseSuppression::kVeryHigh};

bool RunFrame(NoiseSuppressor& ns, int16_t* samples, size_t count) {
  // Clearing the whole frame pads a short tail: with a count of 75 out of 80, the last 5 samples
  // go in as silence instead of leftovers from the previous frame. The count must not exceed
  // frameSamples.
  std::memset(ns.frame.data_, 0, ns.frameSamples * sizeof(int16_t));
  std::memcpy(ns.frame.data_, samples, count * sizeof(int16_t));
  ns.frame.samples_per_channel_ = ns.frameSamples;
  ns.frame.num_channels_ = 1;
  if (ns.module->ProcessStream(&ns.frame) != webrtc::AudioProcessing::kNoError) return false;
  std::memcpy(samples, ns.frame.data_, count * sizeof(int16_t));
  return true;
}

}  // namespace

extern "C" {

void* CreateNS(int sampleRate, int mode) {
  if (sampleRate != 8000 && sampleRate != 16000 && sampleRate != 32000 && sampleRate != 48000) return nullptr;
  if (mode < 0 || mode > 3) return nullptr;
  auto ns = std::unique_ptr<NoiseSuppressor>(new (std::nothrow) NoiseSuppressor);
  if (!ns) return nullptr;
  ns->module.reset(webrtc::AudioProcessing::Create());
  if (!ns->module) return nullptr;
  webrtc::NoiseSuppression* suppression = ns->module->noise_suppression();
  if (suppression->set_level(kLevels[mode]) != webrtc::AudioProcessing::kNoError ||
      suppression->Enable(true) != webrtc::AudioProcessing::kNoError)
    return nullptr;
  ns->frameSamples = static_cast<size_t>(sampleRate / 100);
  ns->frame.sample_rate_hz_ = sampleRate;
  ns->frame.num_channels_ = 1;
  ns->frame.samples_per_channel_ = ns->frameSamples;
  return ns.release();
}

int NSProcess(void* handle, int16_t* pcm, int length) {
  if (handle == nullptr || pcm == nullptr || length < 0 || length % 2 != 0) return -1;
  auto& ns = *static_cast<NoiseSuppressor*>(handle);
  // The length is in bytes: 320 bytes at 8000 Hz are 160 samples, so two frames.
  size_t remaining = static_cast<size_t>(length / 2);
  while (remaining > 0) {
    size_t n = std::min(remaining, ns.frameSamples);
    if (!RunFrame(ns, pcm, n)) return -1;
    pcm += n;
    remaining -= n;
  }
  return 0;
}

void DestroyNS(void* handle) { delete static_cast<NoiseSuppressor*>(handle); }

}  // extern "C"
