/*
 * Wraps one libswresample context that takes and gives signed 16-bit samples; Create returns an
 * object only after the context is initialised, so Convert needs no check of its own.
 */
#include "avcore/audio/mono_resampler.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace avcore::audio {

std::unique_ptr<MonoResampler> MonoResampler::Create(int inRate, int inChannels, int outRate) {
  if (inRate <= 0 || inChannels <= 0 || outRate <= 0) return nullptr;
  AVChannelLayout inLayout;
  av_channel_layout_default(&inLayout, inChannels);
  AVChannelLayout outLayout = AV_CHANNEL_LAYOUT_MONO;
  SwrContext* context = nullptr;
  int ret = swr_alloc_set_opts2(&context, &outLayout, AV_SAMPLE_FMT_S16, outRate, &inLayout, AV_SAMPLE_FMT_S16, inRate,
                                0, nullptr);
  av_channel_layout_uninit(&inLayout);
  if (ret < 0 || context == nullptr || swr_init(context) < 0) {
    // swr_free accepts a pointer to a null context, so this one branch covers both a failed
    // allocation and a failed init.
    swr_free(&context);
    return nullptr;
  }
  return std::unique_ptr<MonoResampler>(new MonoResampler(context, inChannels));
}

MonoResampler::~MonoResampler() { swr_free(&context_); }

// A null `in` passes no input, which makes swr_convert flush the samples it still holds; `frames`
// is then ignored.
int MonoResampler::Convert(const int16_t* in, int frames, int16_t* out, int capacity) {
  const uint8_t* input[1] = {reinterpret_cast<const uint8_t*>(in)};
  uint8_t* output[1] = {reinterpret_cast<uint8_t*>(out)};
  int got = swr_convert(context_, output, capacity, in != nullptr ? input : nullptr, in != nullptr ? frames : 0);
  return got < 0 ? -1 : got;
}

}  // namespace avcore::audio
