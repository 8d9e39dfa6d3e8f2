// The hub's choice of video plug-in for a table row: hardware vendor first
// as the row asks, then the other vendor, then software, rewriting the
// caller's type code to the form the chosen plug-in serves. Pure logic over
// a probe; each step is logged.
#pragma once

#include <cstdint>

#include "codec/codec_logger.h"
#include "hardware_probe.h"

namespace codechub {

enum class VideoPlugin { none, QsvCodec, QsvKpCodec, NvPlug, X264Plug, SoftKpPlug };

struct VideoChoice {
  VideoPlugin plugin = VideoPlugin::none;
  uint32_t type = 0;  // what the caller's type becomes
};

// `none` for rows that no plug-in serves (the VP8 rows, unknown codes).
VideoChoice choose_video_plugin(uint32_t row_type, bool encoder, HardwareProbe& probe,
                                const codec::CodecLogger& log);

}  // namespace codechub
