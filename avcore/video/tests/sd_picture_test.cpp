// The SD picture: scaled like a plain libyuv bilinear scale, passed through
// at the HD size, refused for sizes it cannot serve.
#include "avcore/video/sd_picture.h"

#include <gtest/gtest.h>
#include <libyuv/scale.h>

#include <vector>

using namespace avcore;

namespace {

std::vector<uint8_t> Picture(int w, int h) {
  std::vector<uint8_t> p(size_t(w) * h * 3 / 2);
  // In a 1280-wide picture i * 7 alone repeats on every row, because 1280 * 7 is a multiple of
  // 256. Adding i / 1280 makes neighbouring rows differ, so a vertical scaling error shows.
  for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(i * 7 + i / 1280);
  return p;
}

TEST(SdScale, SizesAgainstTheHdPicture) {
  struct Case {
    const char* what;
    int sdW, sdH;
    size_t outBytes;
    SdPicture want;
  };
  // A size above the HD picture in width is unfit even at equal height, while 640x1080 is still
  // scaled although it is taller. The small buffer holds only the luma of 640x360: 230400 of the
  // 345600 bytes needed.
  const Case cases[] = {
      {"quarter", 640, 360, kSdBufferBytes, SdPicture::kScaled},
      {"narrower and taller", 640, 1080, kSdBufferBytes, SdPicture::kScaled},
      {"equal", 1280, 720, kSdBufferBytes, SdPicture::kSame},
      {"larger", 1920, 1080, kSdBufferBytes, SdPicture::kUnfitSize},
      {"wider only", 1920, 720, kSdBufferBytes, SdPicture::kUnfitSize},
      {"above 4096x2160", 640, 20000, kSdBufferBytes, SdPicture::kTooLarge},
      {"buffer too small", 640, 360, 640 * 360, SdPicture::kTooLarge},
      {"empty", 0, 360, kSdBufferBytes, SdPicture::kScaleFailed},
  };
  const int hdW = 1280, hdH = 720;
  const std::vector<uint8_t> hd = Picture(hdW, hdH);
  std::vector<uint8_t> out(kSdBufferBytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint8_t* sd = nullptr;
    EXPECT_EQ(MakeSdPicture(hd.data(), hdW, hdH, c.sdW, c.sdH, out.data(), c.outBytes, &sd), c.want);
    if (c.want == SdPicture::kSame) {
      // At equal size the result is the HD input itself, not a copy in out, so it is valid only as
      // long as that input.
      EXPECT_EQ(sd, hd.data());
    }
    if (c.want != SdPicture::kScaled) continue;
    ASSERT_EQ(sd, out.data());
    // The same as a plain bilinear scale.
    const int w = c.sdW, h = c.sdH;
    std::vector<uint8_t> plain(size_t(w) * h * 3 / 2);
    const uint8_t* hu = hd.data() + hdW * hdH;
    const uint8_t* hv = hu + hdW / 2 * hdH / 2;
    uint8_t* pu = plain.data() + w * h;
    uint8_t* pv = pu + w / 2 * (h / 2);
    ASSERT_EQ(libyuv::I420Scale(hd.data(), hdW, hu, hdW / 2, hv, hdW / 2, hdW, hdH, plain.data(), w, pu, w / 2, pv,
                                w / 2, w, h, libyuv::kFilterBilinear),
              0);
    // Only the picture's own bytes are compared; out is sized for the largest case and may be
    // longer.
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin()));
  }
}

}  // namespace
