/*
 * Wraps one libswresample context for interleaved 16-bit PCM: Create configures it and hands it to
 * the new object, Convert runs samples through it, and the destructor frees it.
 */
#include "avcore/audio/pcm_resampler.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace avcore::audio {

std::unique_ptr<PcmResampler> PcmResampler::Create(int inRate, int inChannels, int outRate, int outChannels) {
  if (inRate <= 0 || inChannels <= 0 || outRate <= 0 || outChannels <= 0) return nullptr;
  AVChannelLayout inLayout;
  av_channel_layout_default(&inLayout, inChannels);
  AVChannelLayout outLayout;
  av_channel_layout_default(&outLayout, outChannels);
  SwrContext* context = nullptr;
  int ret = swr_alloc_set_opts2(&context, &outLayout, AV_SAMPLE_FMT_S16, outRate, &inLayout, AV_SAMPLE_FMT_S16, inRate,
                                0, nullptr);
  // The context keeps its own copies of the layouts, so both are released here whether or not the
  // allocation worked.
  av_channel_layout_uninit(&inLayout);
  av_channel_layout_uninit(&outLayout);
  if (ret < 0 || context == nullptr || swr_init(context) < 0) {
    swr_free(&context);
    return nullptr;
  }
  return std::unique_ptr<PcmResampler>(new PcmResampler(context, inRate, inChannels, outChannels));
}

PcmResampler::~PcmResampler() { swr_free(&context_); }

int PcmResampler::Convert(const int16_t* in, int frames, int16_t* out, int capacity) {
  const uint8_t* input[1] = {reinterpret_cast<const uint8_t*>(in)};
  uint8_t* output[1] = {reinterpret_cast<uint8_t*>(out)};
  // A null `in` flushes: swr_convert gets no input and writes out the tail it still buffers, up to
  // `capacity` frames per channel.
  int got = swr_convert(context_, output, capacity, in != nullptr ? input : nullptr, in != nullptr ? frames : 0);
  return got < 0 ? -1 : got;
}

}  // namespace avcore::audio
