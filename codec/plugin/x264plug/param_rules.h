// The rule both software codecs apply to a new parameter record: equal in
// width, height, fps, bitrate, pix_fmt and type means nothing changes.
#pragma once

#include "codec/codec_logger.h"
#include "codec/video_codec.h"

namespace x264plug {

inline bool same_codec_setup(const VideoCodecParam& a, const VideoCodecParam& b) {
  return a.width == b.width && a.height == b.height && a.fps == b.fps && a.bitrate == b.bitrate &&
         a.pix_fmt == b.pix_fmt && a.type == b.type;
}

// SetCodecParam of both software codecs: an equal record changes nothing;
// the first record is taken whole (later ones only reach width and height
// through Init); a running codec is released and initialised again with
// the new record. `source`/`function` name the caller in the log texts,
// `success` is its success text.
template <typename Codec>
int32_t apply_codec_param(Codec& codec, VideoCodecParam& held, bool initialised,
                          const VideoCodecParam* param, const codec::CodecLogger& log,
                          const char* source, const char* function, const char* success) {
  if (param == nullptr || same_codec_setup(*param, held)) return 0;
  if (held.type == 0) held = *param;
  if (initialised) {
    if (int32_t rc = codec.Release(); rc != 0) {
      log.error("%s : %s Release failed, line: %d", source, function, __LINE__);
      return rc;
    }
    if (int32_t rc = codec.Init(param); rc != 0) {
      log.error("%s : %s Init failed, line: %d", source, function, __LINE__);
      return rc;
    }
  }
  log.message(success, source, function);
  return 0;
}

}  // namespace x264plug
