// NvPlug's codecs: an NvidiaEncode for a non-zero encoder flag, else an
// NvidiaDecode. The plain
// exports are the software plug-ins' own (soft_codec_imp.cpp,
// set_idr_export.cpp).
#include <new>

#include "nvidia_decode.h"
#include "nvidia_encode.h"
#include "plugin_exports.h"

namespace x264plug {

IVideoCodec* create_codec(uint32_t encoder, void* user, const codec::CodecLogger& log) {
  if (encoder != 0) return new (std::nothrow) nvplug::NvidiaEncode(user, log);
  return new (std::nothrow) nvplug::NvidiaDecode(user, log);
}

}  // namespace x264plug
