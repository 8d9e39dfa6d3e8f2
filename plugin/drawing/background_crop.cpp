/*
 * Cuts the largest centred piece with the board's aspect ratio out of the picture, or the whole
 * picture when a side is not positive.
 */
#include "plugin/drawing/background_crop.h"

#include <algorithm>
#include <cstdint>

namespace draw {

bool fit_background_crop(int bw, int bh, int pw, int ph, GEO_Rect* crop) {
  const int64_t cw = crop->right - crop->left;
  const int64_t ch = crop->bottom - crop->top;
  // Cross-multiplying in 64 bits compares the ratios without division or int overflow.
  if (cw != 0 && ch != 0 && cw * bh == ch * bw) return false;
  if (bw <= 0 || bh <= 0 || pw <= 0 || ph <= 0) {
    *crop = {0, 0, pw, ph};
    return true;
  }
  // The larger ratio makes both sides fit: board 200 x 100 on picture 100 x 100 gives s = 2 and
  // crop {0, 25, 100, 75}.
  const float s = std::max(static_cast<float>(bw) / static_cast<float>(pw),
                           static_cast<float>(bh) / static_cast<float>(ph));
  const int w = static_cast<int>(static_cast<float>(bw) / s);
  const int h = static_cast<int>(static_cast<float>(bh) / s);
  const int left = (pw - w) / 2;
  const int top = (ph - h) / 2;
  *crop = {left, top, pw - left, ph - top};
  return true;
}

}  // namespace draw
