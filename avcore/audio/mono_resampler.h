// Converts decoded 16-bit PCM of any rate and channel count to mono at the
// mix rate (libswresample).
//
// Thread-safety: none; one converter belongs to one stream's decode path.
#pragma once

#include <cstdint>
#include <memory>

struct SwrContext;

namespace avcore::audio {

class MonoResampler {
 public:
  // Null when the converter cannot be made.
  static std::unique_ptr<MonoResampler> Create(int inRate, int inChannels, int outRate);
  ~MonoResampler();
  MonoResampler(const MonoResampler&) = delete;
  MonoResampler& operator=(const MonoResampler&) = delete;

  // Converts `frames` interleaved input frames; writes at most `capacity`
  // output samples (the rest stays buffered for the next call). The number
  // written, or -1 on failure.
  int Convert(const int16_t* in, int frames, int16_t* out, int capacity);

  int in_channels() const { return in_channels_; }

 private:
  MonoResampler(SwrContext* context, int inChannels) : context_(context), in_channels_(inChannels) {}
  SwrContext* context_;
  int in_channels_;
};

}  // namespace avcore::audio
