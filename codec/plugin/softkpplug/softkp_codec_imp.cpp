// SoftKpPlug's codecs. The KP encoder is not built yet: asking for one
// fails (VideoCodecCreate logs it and returns null).
#include <new>

#include "plugin_exports.h"
#include "soft_kp_decode.h"

namespace x264plug {

IVideoCodec* create_codec(uint32_t encoder, void* user, const codec::CodecLogger& log) {
  if (encoder != 0) return nullptr;
  return new (std::nothrow) softkpplug::SoftKPDecode(user, log);
}

}  // namespace x264plug
