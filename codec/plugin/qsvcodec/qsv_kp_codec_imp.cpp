// QsvKpCodec's codecs: the earlier IntelEncode for the encoder flag, else an
// IntelKPDecode, on the
// system's Intel media runtime. The plain exports are the software
// plug-ins' own (soft_codec_imp.cpp); like SoftKpPlug it has no
// SetEncodeTypeIDR.
#include <new>

#include "intel_encode.h"
#include "intel_kp_decode.h"
#include "plugin_exports.h"

namespace x264plug {

IVideoCodec* create_codec(uint32_t encoder, void* user, const codec::CodecLogger& log) {
  if (encoder != 0)
    return new (std::nothrow) qsvcodec::IntelEncode(user, log, qsvcodec::system_mfx(),
                                                    qsvcodec::EncoderGeneration::earlier);
  return new (std::nothrow) qsvcodec::IntelKPDecode(user, log, qsvcodec::system_mfx());
}

}  // namespace x264plug
