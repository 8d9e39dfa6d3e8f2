// AmdPlug's codecs: an AMDEncode for a non-zero encoder flag, else an
// AMDDecode, both on the process's AMD runtime. The plain exports are the
// software plug-ins' own (soft_codec_imp.cpp); AmdPlug has no
// SetEncodeTypeIDR.
#include <new>

#include "amd_decode.h"
#include "amd_encode.h"
#include "plugin_exports.h"

namespace x264plug {

IVideoCodec* create_codec(uint32_t encoder, void* user, const codec::CodecLogger& log) {
  amdplug::AMDFactory& runtime = amdplug::AMDFactory::process(log);
  if (encoder != 0) return new (std::nothrow) amdplug::AMDEncode(user, log, runtime);
  return new (std::nothrow) amdplug::AMDDecode(user, log, runtime);
}

}  // namespace x264plug
