// The NVIDIA decoder's rules, apart from CUDA and NVCUVID: the parameter
// sets a key frame brings (kept across frames, each with its start code),
// the number of decode surfaces for a coded size, and the copy of a decoded
// picture out of a pitched NV12 surface into a packed picture of the
// configured size. Pure functions and a value type; no threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "nal_units.h"

namespace nvplug {

// The last parameter sets taken from key frames. A set is at most
// kMaxSetBytes long with its start code; a longer one is refused.
struct ParameterSets {
  static constexpr size_t kMaxSetBytes = 124;
  std::array<uint8_t, 128> vps{}, sps{}, pps{};
  size_t vps_length = 0, sps_length = 0, pps_length = 0;
};

// What take_parameter_sets found.
enum class SetScan {
  complete,    // every set the codec needs is stored (H.264: SPS, PPS; HEVC: VPS too)
  incomplete,  // the frame brought none or not all of them yet
  too_long,    // a set of the frame is longer than kMaxSetBytes: nothing taken from it
};

// Takes the parameter sets that begin `frame`: H.264 SPS then PPS, HEVC VPS
// then SPS then PPS, each running to the next start code found within 128
// bytes of its own, or to the frame's end. A frame that starts with a later
// set (PPS alone, an HEVC SPS or PPS) is that set as a whole. Sets stay
// stored across calls, so they may come in separate key frames.
SetScan take_parameter_sets(x264plug::NalSyntax syntax, const uint8_t* frame, size_t size,
                            ParameterSets& sets);

// NVCUVID's codec numbers as the surface rule needs them.
enum class NvCodec { h264, hevc, vp9, other };

// Decode surfaces for a stream: H.264 20, VP9 12; HEVC 4 more than the
// level 6.2 picture buffer for its coded size, capped at 16 before the 4;
// anything else 8. Never more than 20 (the decoder's ring size).
int decode_surface_count(NvCodec codec, int coded_width, int coded_height);

// Copies a `width` x `height` NV12 picture out of a mapped surface (luma
// rows at k x pitch, chroma rows from target_height x pitch) into `out`
// (width x height x 3/2 bytes, packed). false, and nothing written, when
// the picture does not lie inside the surface or the surface inside
// `surface_bytes`.
bool copy_pitched_nv12(const uint8_t* surface, size_t surface_bytes, size_t pitch,
                       int target_height, int width, int height, uint8_t* out);

}  // namespace nvplug

namespace nvplug {

// The NVIDIA encoder's output filter: splits an encoded frame into units
// and hands on, each behind its own start code, those the host gets.
// Parameter sets (H.264 SPS/PPS, HEVC VPS/SPS/PPS) are cached, not handed
// on; a key unit (H.264 IDR slice, HEVC IRAP 16 to 21) is preceded by the
// cached sets once all are present. H.264 units with nal_ref_idc 0 other
// than type 1 are dropped, HEVC types 35 to 40 too. Sets longer than
// ParameterSets::kMaxSetBytes are not cached. Not thread-safe.
class OutputSplitter {
 public:
  explicit OutputSplitter(x264plug::NalSyntax syntax) : syntax_(syntax) {}

  // Calls `unit` with each unit to hand on (bytes after its start code).
  // Stops at data that does not start with a start code. Returns the
  // number handed on.
  template <typename Unit>
  int split(const uint8_t* data, size_t size, Unit&& unit);

 private:
  bool cache(int type, const uint8_t* unit, size_t size);
  int send_sets(const std::function<void(const uint8_t*, size_t)>& unit);
  int split_units(const uint8_t* data, size_t size,
                  const std::function<void(const uint8_t*, size_t)>& unit);

  x264plug::NalSyntax syntax_;
  ParameterSets sets_;  // without start codes here
};

template <typename Unit>
int OutputSplitter::split(const uint8_t* data, size_t size, Unit&& unit) {
  return split_units(data, size, std::function<void(const uint8_t*, size_t)>(unit));
}

}  // namespace nvplug
