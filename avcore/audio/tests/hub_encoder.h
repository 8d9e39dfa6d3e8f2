// Test support: encodes 20 ms frames of a tone through the codec hub (the
// hub must have been entered) and keeps the encoded frames with their
// timestamps (1000 + 20 ms per frame).
#pragma once

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "codec/hub/codec_hub.h"

namespace avcore::audio {

// Encodes PCM frames through the hub and collects the encoded frames.
class HubEncoder {
 public:
  HubEncoder(uint32_t type, int rate) : rate_(rate) {
    AudioCodecParam param{type, rate, 1, 16, 16000};
    codec_ = ZRAudioCodecCreate(&param, 1, this);
    if (codec_ == nullptr) return;
    ZRAudioCodecSetCallBack(codec_, &HubEncoder::OnFrame, 0);
    if (ZRAudioCodecInit(codec_, &param) != 0) {
      ZRAudioCodecDestroy(codec_);
      codec_ = nullptr;
    }
  }
  ~HubEncoder() {
    if (codec_ != nullptr) {
      ZRAudioCodecRelease(codec_);
      ZRAudioCodecDestroy(codec_);
    }
  }
  bool ok() const { return codec_ != nullptr; }
  // Encodes `frames` 20 ms frames of a tone, one at a time (the codec's
  // queue is bounded); true when all came back.
  bool EncodeTone(double hz, int frames) {
    for (int f = 0; f < frames; ++f) {
      const int samples = rate_ / 50;
      std::vector<int16_t> pcm(static_cast<size_t>(samples));
      for (int i = 0; i < samples; ++i) {
        int n = f * samples + i;
        pcm[static_cast<size_t>(i)] = static_cast<int16_t>(9000 * std::sin(2 * M_PI * hz * n / rate_));
      }
      ACodecBuffer in{reinterpret_cast<uint8_t*>(pcm.data()), samples * 2, static_cast<uint64_t>(1000 + 20 * f)};
      ZRPushAudioFrame(codec_, &in);
      std::unique_lock<std::mutex> lock(mutex_);
      if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return static_cast<int>(out_.size()) > f; }))
        return false;
    }
    return true;
  }
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
  }

 private:
  static void OnFrame(void* user, const ACodecBuffer* frame) {
    auto* self = static_cast<HubEncoder*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->out_.emplace_back(frame->timestamp, std::vector<uint8_t>(frame->data, frame->data + frame->length));
    self->changed_.notify_all();
  }
  int rate_;
  IAudioCodec* codec_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> out_;  // guarded by mutex_
};

}  // namespace avcore::audio
