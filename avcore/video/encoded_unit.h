// What the send streams do with one unit an encoder hands out before they
// pack it: a three-byte start code becomes a four-byte one; HEVC units get
// the five-byte prefix of the video packet (0x27 VPS and SPS together,
// 0x28 PPS, 0x25 key and 0x21 other pictures), their parameter sets kept
// and sent again before every key picture. H.264 units pass as they are.
//
// One EncodedUnitRewriter per encoder output; not thread-safe (the caller
// serialises its encoder worker's calls).
#pragma once

#include <cstdint>
#include <vector>

#include "codec/video_codec.h"

namespace avcore {

// The frame type code the frame-send callbacks get with a packet, from the
// unit type after its four-byte start code: 7 SPS 0, 8 PPS 1, 5 key picture
// 2 (4 from a KP encoder), 1 other picture 3, 24 5, anything else -1.
int SendFrameKind(int nalType, bool kpStream);

class EncodedUnitRewriter {
 public:
  static constexpr int kParamSetSlotBytes = 100;

  // `bufferBytes`: room for one rewritten unit (without memory the
  // rewriter takes nothing).
  explicit EncodedUnitRewriter(size_t bufferBytes);
  // False when the buffer could not be made (nothing is ever sent).
  bool HasBuffer() const { return !transfer_.empty(); }

  // Called once per unit to send; `picture` is false for parameter sets.
  // The unit is valid during the call only.
  using Sink = void (*)(void* user, const uint8_t* unit, int length, bool picture);

  // Rewrites `frame` from an encoder of type code `type` and calls `sink`
  // for each unit to send (none for a stored HEVC parameter set, a unit
  // without a start code, one above its slot or the buffer, an unknown
  // type). A frame's units are sent in order; a failure stops them.
  void Rewrite(uint32_t type, const VCodecBuffer& frame, Sink sink, void* user);

 private:
  std::vector<uint8_t> transfer_;
  std::vector<uint8_t> paramSets_[3];  // VPS, SPS, PPS
  std::vector<uint8_t> unit_;          // the unit being prefixed
};

}  // namespace avcore
