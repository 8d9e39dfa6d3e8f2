// The rule both software codecs apply to a new parameter record: equal in
// width, height, fps, bitrate, pix_fmt and type means nothing changes.
#pragma once

#include "codec/video_codec.h"

namespace x264plug {

inline bool same_codec_setup(const VideoCodecParam& a, const VideoCodecParam& b) {
  return a.width == b.width && a.height == b.height && a.fps == b.fps && a.bitrate == b.bitrate &&
         a.pix_fmt == b.pix_fmt && a.type == b.type;
}

}  // namespace x264plug
