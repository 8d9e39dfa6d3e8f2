// The 20 ms blocks that flow from the receive streams to the mixer: a
// MediaBuffer holding PCM (16-bit mono at the mix rate) followed by the
// block's 8-byte millisecond timestamp; its length counts both. Its frame
// information carries the timestamp (bytes 0-7) and the voice flag
// (byte 8: 1 voice, 0 silence).
#pragma once

#include <cstdint>
#include <cstring>

#include "avcore/core/media_buffer.h"

namespace avcore::audio {

constexpr int kBlockTrailerBytes = 8;
constexpr int kBlockCapacity = 51200;

inline void SetBlockInfo(MediaBuffer* block, int64_t timestamp, bool voice) {
  std::memcpy(block->FrameInfo(), &timestamp, sizeof(timestamp));
  block->FrameInfo()[8] = voice ? 1 : 0;
}
inline int64_t BlockTimestamp(MediaBuffer* block) {
  int64_t ts;
  std::memcpy(&ts, block->FrameInfo(), sizeof(ts));
  return ts;
}
inline bool BlockVoice(MediaBuffer* block) { return block->FrameInfo()[8] != 0; }
// The PCM bytes of a block (its length minus the trailer; 0 when shorter).
inline int BlockPcmBytes(MediaBuffer* block) {
  int n = block->GetLength() - kBlockTrailerBytes;
  return n > 0 ? n : 0;
}

}  // namespace avcore::audio
