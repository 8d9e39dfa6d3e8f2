// X264Plug's codecs: a SoftEncode for the encoder flag, else a SoftDecode;
// and the IDR request export the KP plug-in does not have.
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

X264PLUG_API void SetEncodeTypeIDR(IVideoCodec* codec, int32_t flag) {
  if (codec != nullptr) codec->SetEncodeTypeIDR(flag);
}
