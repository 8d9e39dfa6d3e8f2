// Splitting Annex-B video (H.264 or HEVC) into NAL units and telling which
// carry parameter sets, which start a key picture and where one picture
// ends and the next begins. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace recording {

enum class VideoKind { kUnknown, kH264, kHevc };

struct NalUnit {
  const uint8_t* withStartCode;  // the unit with its start code
  size_t withStartCodeLength;
  int type;  // the NAL unit type of the stream's codec
  bool parameterSet;
  bool key;  // IDR (H.264) or IRAP (HEVC)
  bool slice;  // coded picture data (a VCL unit)
  // A slice that begins its picture (H.264 first_mb_in_slice 0, HEVC
  // first_slice_segment_in_pic_flag): a picture's other slices follow it.
  bool firstSlice;
  // A unit that may only come before a picture's first slice (parameter
  // sets, delimiter, prefix SEI and the reserved types of that place):
  // after a slice it opens the next picture.
  bool leadsPicture;
};

// The units of `data`. `*kind` is learnt from the first parameter set
// (an H.264 SPS or an HEVC VPS) while unknown; until then units are neither
// parameter sets nor key nor slices. Bytes before the first start code are
// skipped.
std::vector<NalUnit> ScanAnnexB(const uint8_t* data, size_t length, VideoKind* kind);

}  // namespace recording
