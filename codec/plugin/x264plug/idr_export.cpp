// X264Plug's codecs: a SoftEncode for the encoder flag, else a SoftDecode;
// its IDR request export lives in set_idr_export.cpp.
#include <new>

#include "plugin_exports.h"
#include "soft_decode.h"
#include "soft_encode.h"

namespace x264plug {

IVideoCodec* create_codec(uint32_t encoder, void* user, const codec::CodecLogger& log) {
  if (encoder != 0) return new (std::nothrow) SoftEncode(user, log);
  return new (std::nothrow) SoftDecode(user, log);
}

}  // namespace x264plug
