// A sound device as the receive streams and the mixer see it, on the
// test's millisecond clock: it plays what it is given one block after the
// other, at the earliest latency_ms after it came, and tells what it still
// holds. 8 kHz mono 16-bit unless told the bytes of a millisecond.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "avcore/include/zr_media_render.h"

namespace avcore::audio {

class FakeSoundDevice : public IZRMediaRender {
 public:
  static constexpr int64_t kLatencyMs = 40;

  explicit FakeSoundDevice(int64_t (*nowMs)(), int bytesPerMs = 16) : now_ms_(nowMs), bytes_per_ms_(bytesPerMs) {}

  int GetUnplayedMs(int64_t* ms) override {
    *ms = std::max<int64_t>(0, heard_until - now_ms_());
    return 0;
  }
  int InputMediaFrame(const uint8_t*, int length, int, int) override {
    const int64_t start = std::max(heard_until, now_ms_() + latency_ms);
    starts.push_back(start);
    heard_until = start + length / bytes_per_ms_;
    return 0;
  }
  int InputNewestMediaFrame(const uint8_t*, int, int64_t, int, int) override { return 0; }
  int InputMediaFrame(const uint8_t*, int, int, int, int16_t, int16_t, int16_t) override { return 0; }
  int InputMediaFrame(const uint8_t*, int, int64_t, int, int) override { return 0; }
  int Start() override { return 0; }
  int Stop() override { return 0; }
  void SetAudioTimeStamp(int64_t) override {}
  int SetVideoOrientation(int, int) override { return 0; }
  int SetTimePointCallback(TimePointCallback, int) override { return 0; }

  int64_t latency_ms = kLatencyMs;  // from a block's arrival to its sound, at the earliest
  int64_t heard_until = 0;      // the clock when all given is heard
  std::vector<int64_t> starts;  // when each block given starts to sound

 private:
  int64_t (*const now_ms_)();
  const int bytes_per_ms_;
};

}  // namespace avcore::audio
