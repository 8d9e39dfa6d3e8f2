// QsvCodec's codecs: an IntelEncode for the encoder flag, else an
// IntelDecode, on the system's Intel media runtime. The plain exports are the software plug-ins' own
// (soft_codec_imp.cpp, set_idr_export.cpp).
#include <new>

#include "intel_decode.h"
#include "intel_encode.h"
#include "plugin_exports.h"

namespace x264plug {

IVideoCodec* create_codec(uint32_t encoder, void* user, const codec::CodecLogger& log) {
  if (encoder != 0) return new (std::nothrow) qsvcodec::IntelEncode(
        user, log, qsvcodec::system_mfx(), qsvcodec::EncoderGeneration::current);
  return new (std::nothrow) qsvcodec::IntelDecode(user, log, qsvcodec::system_mfx());
}

}  // namespace x264plug
