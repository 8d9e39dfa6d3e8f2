/*
 * Maps a codec to the decoder type to request, and maps the type that comes back to a display
 * name; both switches treat a codec they do not list as plain H.264.
 */
#include "avcore/video/decoder_choice.h"

#include "avcore/video/video_packet.h"
#include "codec/codec_types.h"

namespace avcore {

uint32_t ChooseDecoderType(int codec, int hardwareSwitch, int configured) {
  bool hardware = hardwareSwitch != 0;
  // Only an exact 0 or 1 overrides the switch: switch 1 with configured 0 gives software, while
  // switch 1 with configured 2 stays hardware.
  if (configured == 0 || configured == 1) hardware = configured == 1;
  switch (codec) {
    case kCodecHevc: return hardware ? codec::kTypeHevcHard : codec::kTypeHevcSoft;
    case kCodecH264Kp: return hardware ? codec::kType264KpHard : codec::kType264KpSoft;
    default: return hardware ? codec::kType264Hard : codec::kType264Soft;
  }
}

const char* DecoderName(int codec, uint32_t type) {
  using namespace codec;
  switch (codec) {
    case kCodecHevc:
      if (type == kTypeHevcHard || type == kType265Intel) return "Intel Hard HEVC";
      if (type == kType265Nvidia) return "Nvidia Hard HEVC";
      return "Soft HEVC";
    case kCodecH264Kp:
      return type == kType264KpHard ? "Hard 264+" : "Soft 264+";
    default:
      if (type == kType264Hard || type == kType264Intel) return "Intel Hard H264";
      if (type == kType264Nvidia) return "Nvidia Hard H264";
      return "Soft H264";
  }
}

}  // namespace avcore
