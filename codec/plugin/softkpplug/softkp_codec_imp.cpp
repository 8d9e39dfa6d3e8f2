// SoftKpPlug's codecs: a SoftKPEncode for the encoder flag, else a
// SoftKPDecode. The plug-in has no SetEncodeTypeIDR export.
#include <new>

#include "plugin_exports.h"
#include "soft_kp_decode.h"
#include "soft_kp_encode.h"

namespace x264plug {

IVideoCodec* create_codec(uint32_t encoder, void* user, const codec::CodecLogger& log) {
  if (encoder != 0) return new (std::nothrow) softkpplug::SoftKPEncode(user, log);
  return new (std::nothrow) softkpplug::SoftKPDecode(user, log);
}

}  // namespace x264plug
