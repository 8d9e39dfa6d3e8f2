// The Intel encoder's rules, apart from the runtime: its parameter table,
// the rate-control rule for old runtimes, the forced-IDR clock and the
// output filter that splits an encoded frame into the units the host gets.
// Pure functions and small value classes; no locks, no threads.
#pragma once

#include <mfx/mfxvideo.h>

#include <atomic>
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

// Forced IDR frames in infinite-GOP mode: a request is served at the first
// encode call after at least 2 x fps calls since the last forced IDR frame.
// request() from any thread; the rest from the encoding thread.
class IdrClock {
 public:
  void request(int32_t flag) { requested_.store(flag); }
  // The FrameType of the next encode call (0 or IDR|I|REF), counting it.
  mfxU16 next_frame_type(int32_t fps);
  void reset() {
    requested_.store(0);
    since_idr_ = 0;
  }

 private:
  std::atomic<int32_t> requested_{0};
  int64_t since_idr_ = 0;
};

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
