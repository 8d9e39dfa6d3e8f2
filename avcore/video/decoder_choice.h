// Which decoder a video receive stream asks the codec hub for, and how its
// quality report names it. Pure functions; thread-safe.
#pragma once

#include <cstdint>

namespace avcore {

// The type code for `codec` (VideoRecvCodec): software '264s', 'VP8i',
// '264+', or the hardware 'inl+'-family codes when `hardwareSwitch` is
// non-zero; a configured "DecoderType" (0 software, 1 hardware) overrides
// the switch, -1 (no configuration file) leaves it. Unknown codecs get the
// H.264 codes.
uint32_t ChooseDecoderType(int codec, int hardwareSwitch, int configured);

// The report's codec name for the current codec and the type code the hub
// wrote back ("Soft H264", "Intel Hard HEVC", ...). At most 16 characters.
const char* DecoderName(int codec, uint32_t type);

}  // namespace avcore
