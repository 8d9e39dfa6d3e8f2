/*
 * Chooses between scaling an HD I420 picture into the caller's buffer and returning the HD picture
 * itself, and reports which one `*sd` points to.
 */
#include "avcore/video/sd_picture.h"

#include <libyuv/scale.h>

namespace avcore {

SdPicture MakeSdPicture(const uint8_t* hd, int hdWidth, int hdHeight, int sdWidth, int sdHeight, uint8_t* out,
                        size_t outBytes, const uint8_t** sd) {
  if (hd == nullptr || hdWidth <= 0 || hdHeight <= 0 || sdWidth <= 0 || sdHeight <= 0)
    return SdPicture::kScaleFailed;
  if (sdWidth < hdWidth || sdHeight < hdHeight) {
    const int64_t samples = int64_t(sdWidth) * sdHeight;
    // The sample cap is tested first, which bounds the byte count computed after it.
    if (samples > kMaxSdSamples || out == nullptr || size_t(samples) * 3 / 2 > outBytes) return SdPicture::kTooLarge;
    const int64_t hdLuma = int64_t(hdWidth) * hdHeight, sdLuma = samples;
    const int hdHalf = hdWidth / 2, sdHalf = sdWidth / 2;
    // The planes lie back to back: at 1280 x 720, U starts at 921600 and V at 921600 + 640 * 360 =
    // 1152000.
    const uint8_t* hu = hd + hdLuma;
    const uint8_t* hv = hu + int64_t(hdHalf) * (hdHeight / 2);
    uint8_t* su = out + sdLuma;
    uint8_t* sv = su + int64_t(sdHalf) * (sdHeight / 2);
    if (libyuv::I420Scale(hd, hdWidth, hu, hdHalf, hv, hdHalf, hdWidth, hdHeight, out, sdWidth, su, sdHalf, sv,
                          sdHalf, sdWidth, sdHeight, libyuv::kFilterBilinear) != 0)
      return SdPicture::kScaleFailed;
    *sd = out;
    return SdPicture::kScaled;
  }
  // Neither SD dimension is smaller here, so a difference means enlarging.
  if (sdWidth != hdWidth || sdHeight != hdHeight) return SdPicture::kUnfitSize;
  *sd = hd;
  return SdPicture::kSame;
}

}  // namespace avcore
