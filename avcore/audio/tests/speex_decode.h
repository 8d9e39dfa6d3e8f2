// Test support: decodes Speex frames back to 16-bit mono PCM through the
// codec hub (the hub must have been entered).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "avcore/audio/audio_packet.h"
#include "codec/hub/codec_hub.h"

namespace avcore::audio {

// Pushes each Speex frame into a hub decoder and gathers the 16-bit samples its callback hands
// back. The callback appends to a local sink under a mutex, and the caller waits on a condition
// variable until as many outputs as inputs have arrived. The decoder is released and destroyed
// before the samples are returned.
inline std::vector<int16_t> DecodeSpeexFrames(const std::vector<std::vector<uint8_t>>& frames, int rate) {
  struct Sink {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int16_t> pcm;
    size_t frames = 0;
  } sink;
  AudioCodecParam param{AudioTypeCodeOf(kCodecSpeex), rate, 1, 16, 0};
  IAudioCodec* decoder = ZRAudioCodecCreate(&param, 0, &sink);
  EXPECT_NE(decoder, nullptr);
  if (decoder == nullptr) return {};
  EXPECT_EQ(ZRAudioCodecSetCallBack(
                decoder,
                [](void* user, const ACodecBuffer* frame) {
                  auto* s = static_cast<Sink*>(user);
                  std::lock_guard<std::mutex> lock(s->mutex);
                  const auto* p = reinterpret_cast<const int16_t*>(frame->data);
                  // The length is in bytes, so a 320-byte output adds 160 samples.
                  s->pcm.insert(s->pcm.end(), p, p + frame->length / 2);
                  ++s->frames;
                  s->changed.notify_all();
                },
                0),
            0);
  EXPECT_EQ(ZRAudioCodecInit(decoder, &param), 0);
  for (const auto& f : frames) {
    ACodecBuffer in{const_cast<uint8_t*>(f.data()), static_cast<int>(f.size()), 0};
    ZRPushAudioFrame(decoder, &in);
  }
  {
    std::unique_lock<std::mutex> lock(sink.mutex);
    // After 30 seconds the wait gives up without a test failure and what has arrived is returned,
    // so callers must check the size. With no input frames, 0 >= 0 ends it at once.
    sink.changed.wait_for(lock, std::chrono::seconds(30), [&] { return sink.frames >= frames.size(); });
  }
  ZRAudioCodecRelease(decoder);
  ZRAudioCodecDestroy(decoder);
  std::lock_guard<std::mutex> lock(sink.mutex);
  return sink.pcm;
}

}  // namespace avcore::audio
