// The Intel encoder's rules, apart from the runtime: its parameter table,
// the rate-control rule for old runtimes and the output filter that splits
// an encoded frame into the units the host gets.
// Pure functions and small value classes; no locks, no threads.
#pragma once

#include <mfx/mfxvideo.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "codec/video_codec.h"
#include "nal_units.h"

namespace qsvcodec {

// The encoder's runtime parameters with the one coding-options buffer CRF
// mode attaches. `video.ExtParam` points into this object: do not copy it
// after make_encode_setup.
struct EncodeSetup {
  mfxVideoParam video{};
  mfxExtCodingOption3 option3{};
  mfxExtBuffer* ext[1] = {};
  bool infinite_gop = false;
  EncodeSetup() = default;
  EncodeSetup(const EncodeSetup&) = delete;
  EncodeSetup& operator=(const EncodeSetup&) = delete;
};

// The two encoder generations: the current one of QsvCodec ('264h' H.264,
// anything else HEVC) and the earlier one of QsvKpCodec ('264h' and 'inl+'
// H.264 High profile, quality-defined VBR, no infinite GOP).
enum class EncoderGeneration { current, earlier };

// Whether `type` codes as H.264 in `generation`.
bool codes_h264(EncoderGeneration generation, uint32_t type);

// 'CRF ' needs runtime API minor 11 or later (the major is not looked at);
// below that the encoder runs 'CBR '.
uint32_t effective_rate_control(uint32_t rate_control, const mfxVersion& runtime);

// Fills `setup` for `param` with `rate_control` already passed through
// effective_rate_control (the earlier generation ignores it). Infinite GOP
// applies to the current generation's H.264 with a non-zero igop only.
void make_encode_setup(EncoderGeneration generation, const VideoCodecParam& param,
                       uint32_t rate_control, EncodeSetup& setup);

// The bytes the output bitstream holds: the aligned picture or twice the
// buffer size in KB, whichever is larger.
size_t output_capacity(const mfxVideoParam& video);

// Whether a unit with this header goes to the host: H.264 units with a
// non-zero nal_ref_idc or of type 1 (no SEI, delimiters or other
// non-reference units); HEVC units other than types 35 to 40.
bool keep_encoded_unit(x264plug::NalSyntax syntax, uint8_t header);

// Calls `unit` with each kept unit of an Annex-B frame (its bytes after the
// start code, header included), in order. Stops at data that does not start
// with a start code; units too short for their header are skipped. Returns
// the number of units handed out.
int split_encoded_units(x264plug::NalSyntax syntax, const uint8_t* data, size_t size,
                        const std::function<void(const uint8_t* unit, size_t size)>& unit);

}  // namespace qsvcodec
