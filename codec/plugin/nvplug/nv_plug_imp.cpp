// NvPlug's codecs: an NvidiaDecode for a zero encoder flag. The plain
// exports are the software plug-ins' own (soft_codec_imp.cpp,
// set_idr_export.cpp).
#include <new>

#include "nvidia_decode.h"
#include "plugin_exports.h"

namespace x264plug {

IVideoCodec* create_codec(uint32_t encoder, void* user, const codec::CodecLogger& log) {
  // The NVENC encoder is not built yet: creation fails and the hub's caller
  // falls back as for any failed creation.
  if (encoder != 0) return nullptr;
  return new (std::nothrow) nvplug::NvidiaDecode(user, log);
}

}  // namespace x264plug
