// Splitting Annex-B video (H.264 or HEVC) into NAL units and telling which
// carry parameter sets and which start a key picture. Pure; thread-safe.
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
};

// The units of `data`. `*kind` is learnt from the first parameter set
// (an H.264 SPS or an HEVC VPS) while unknown; until then units are neither
// parameter sets nor key. Bytes before the first start code are skipped.
std::vector<NalUnit> ScanAnnexB(const uint8_t* data, size_t length, VideoKind* kind);

}  // namespace recording
