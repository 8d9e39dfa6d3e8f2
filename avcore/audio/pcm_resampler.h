// Converts decoded 16-bit PCM of any rate and channel count to another rate
// and channel count (libswresample): mono at the mix rate for the mixers,
// the live format for live forwarding.
//
// Thread-safety: none; one converter belongs to one stream's decode path.
#pragma once

#include <cstdint>
#include <memory>

struct SwrContext;

namespace avcore::audio {

class PcmResampler {
 public:
  // Null when the converter cannot be made. Channel counts above 2 take
  // FFmpeg's default layout for that count.
  static std::unique_ptr<PcmResampler> Create(int inRate, int inChannels, int outRate, int outChannels = 1);
  ~PcmResampler();
  PcmResampler(const PcmResampler&) = delete;
  PcmResampler& operator=(const PcmResampler&) = delete;

  // Converts `frames` interleaved input frames; writes at most `capacity`
  // output frames (the rest stays buffered for the next call). The number
  // of frames written, or -1 on failure.
  int Convert(const int16_t* in, int frames, int16_t* out, int capacity);

  int in_rate() const { return in_rate_; }
  int in_channels() const { return in_channels_; }
  int out_channels() const { return out_channels_; }

 private:
  PcmResampler(SwrContext* context, int inRate, int inChannels, int outChannels)
      : context_(context), in_rate_(inRate), in_channels_(inChannels), out_channels_(outChannels) {}
  SwrContext* context_;
  int in_rate_;
  int in_channels_;
  int out_channels_;
};

}  // namespace avcore::audio
