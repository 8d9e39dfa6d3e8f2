// The SD picture of the two-encoder send stream: from one captured HD I420
// picture (planes tightly packed), either the HD picture itself (SD size
// equal to the HD size) or a bilinear scale of it into a buffer the stream
// keeps. Pure; thread-safe for distinct output buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace avcore {

// The largest SD picture that is made by scaling: 4096 x 2160 samples.
inline constexpr int64_t kMaxSdSamples = 4096 * 2160;
// The scaling buffer that holds it (I420).
inline constexpr size_t kSdBufferBytes = size_t(kMaxSdSamples) * 3 / 2;

enum class SdPicture {
  kScaled,       // *sd points into `out`
  kSame,         // *sd is the HD picture
  kTooLarge,     // scaling to more than kMaxSdSamples, or beyond `outBytes`
  kUnfitSize,    // neither dimension smaller and not equal to the HD size
  kScaleFailed,  // the scaler refused (bad sizes)
};

// Scales when the SD width or height is below the HD one (the other may be
// above it); passes the HD picture through when both are equal. `hd` holds
// hdWidth x hdHeight x 3/2 bytes; `out` has `outBytes`. *sd is set only for
// kScaled and kSame.
SdPicture MakeSdPicture(const uint8_t* hd, int hdWidth, int hdHeight, int sdWidth, int sdHeight, uint8_t* out,
                        size_t outBytes, const uint8_t** sd);

}  // namespace avcore
