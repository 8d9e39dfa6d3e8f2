// QsvKpCodec's codecs: an IntelKPDecode for a zero encoder flag, on the
// system's Intel media runtime. The plain exports are the software
// plug-ins' own (soft_codec_imp.cpp); like SoftKpPlug it has no
// SetEncodeTypeIDR.
#include <new>

#include "intel_kp_decode.h"
#include "plugin_exports.h"

namespace x264plug {

IVideoCodec* create_codec(uint32_t encoder, void* user, const codec::CodecLogger& log) {
  // The hardware KP encoder is not built yet: creation fails and the hub's
  // caller falls back as for any failed creation.
  if (encoder != 0) return nullptr;
  return new (std::nothrow) qsvcodec::IntelKPDecode(user, log, qsvcodec::system_mfx());
}

}  // namespace x264plug
