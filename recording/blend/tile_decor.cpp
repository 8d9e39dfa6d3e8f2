/*
 * Paints tile borders and the background straight into the caller's I420 canvas, and makes
 * separate I420 pictures from tile names and picture files. MapImage converts the colour once,
 * wraps each of the three planes in a Plane and leaves the bar positions to LumaBorder and
 * ChromaBorder, whose writes all pass through Plane::Run and are clipped there. RenderLabel
 * measures the text first, because the field's size follows from it, then draws and converts. The
 * background is built on first use and shared afterwards.
 */
#include "recording/blend/tile_decor.h"

#include <libyuv/convert.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "avcore/tracelog/trace_log.h"
#include "base/textconv/text_conv.h"
#include "plugin/drawing/canvas.h"
#include "plugin/drawing/text.h"
#include "plugin/winrender/builtin_pictures.h"
#include "plugin/winrender/picture_file.h"

namespace frameblend {
namespace {

uint8_t Clamp(double value) {
  // BorderYuv adds 0.5 beforehand, so this truncation rounds non-negative values. Clamping stops
  // wrap-around: pure blue gives u = 127.5 + 128.5 = 256, stored as 255 instead of 0.
  int v = int(value);  // truncated toward zero
  return uint8_t(std::clamp(v, 0, 255));
}

// One plane of the canvas; runs outside it are cut.
struct Plane {
  uint8_t* data;
  int width, height;  // stride == width

  // The border functions count on this clipping, since their bars may start before column 0 or end
  // past the width. Column -2 with length 4 writes columns 0 and 1 only.
  void Run(int row, int col, int length, uint8_t value) const {
    if (row < 0 || row >= height) return;
    int from = std::max(col, 0), to = std::min(col + length, width);
    if (from < to) std::memset(data + size_t(row) * width + from, value, size_t(to - from));
  }
  void Bar(int firstRow, int rows, int col, int length, uint8_t value) const {
    for (int r = 0; r < rows; ++r) Run(firstRow + r, col, length, value);
  }
};

// Where one plane's bars go; the luma and chroma tables differ only in
// their numbers, so each is written out as its table says.
void LumaBorder(const Plane& p, int n, int x, int y, int w, int h, uint8_t value) {
  const int W = p.width, H = p.height;
  const bool left0 = x == 0, right = x + w == W, top0 = y == 0, bottom = y + h == H;
  int leftCol = left0 ? x : x - n / 2;
  int rightCol = left0 ? (right ? x + w - n : x + w - n / 2) : (right ? x - n / 2 + w - n / 2 : x - n / 2 + w - n);
  for (int r = y; r < y + h; ++r) {
    p.Run(r, leftCol, n, value);
    p.Run(r, rightCol, n, value);
  }
  int base = top0 ? y : y - n / 2;
  int from, to;
  // Rows are relative to base, which is already n / 2 higher when the tile is off the top edge, so
  // one formula serves two cases. With n = 4 and h = 100, a tile at y = 0 gets rows 98 to 101,
  // across its lower edge; one at y = 100 on a 200-row canvas has base 98 and gets 196 to 199,
  // inside.
  if (top0 && bottom) {
    from = h - n, to = h;
  } else if (top0 || bottom) {
    from = h - n / 2, to = h + n / 2;
  } else {
    from = h, to = h + n;
  }
  p.Bar(base, n, x, w, value);
  p.Bar(base + from, to - from, x, w, value);
}

void ChromaBorder(const Plane& p, int n, int x, int y, int w, int h, int W, int H, uint8_t value) {
  const int cx = x / 2, cy = y / 2, cw = w / 2, ch = h / 2, m = n / 2, q = n / 4;
  // Edges are tested in luma units against the full canvas; only the positions are halved.
  const bool left0 = x == 0, right = x + w == W, top0 = y == 0, bottom = y + h == H;
  int leftCol = left0 ? cx : cx - q;
  int rightCol;
  if (left0) {
    rightCol = right ? cx + cw - m : cx + cw - q;
  } else if (right) {
    // With n = 2, q is 0 and the bar would start one column past the plane, where Run drops it;
    // the extra 1 moves it onto the last column.
    rightCol = n == 2 ? cx - q + cw - q - 1 : cx - q + cw - q;
  } else {
    rightCol = cx - q + cw - m;
  }
  for (int r = cy; r < cy + ch; ++r) {
    p.Run(r, leftCol, m, value);
    p.Run(r, rightCol, m, value);
  }
  int base = top0 ? cy : cy - q;
  int from, to;
  if (top0 && bottom) {
    from = ch - m, to = ch;
  } else if (top0) {
    from = ch - q, to = ch + q;
  } else if (bottom) {
    // The same correction for the last row: n = 2 gives from = ch - 1 and to = ch, one row instead
    // of none.
    from = n == 2 ? ch - q - 1 : ch - q, to = ch + q;
  } else {
    from = ch, to = ch + m;
  }
  p.Bar(base, m, cx, cw, value);
  p.Bar(base + from, to - from, cx, cw, value);
}

I420Picture MakeBackground() {
  // A dark blue-green diagonal gradient: luma and chroma move together
  // from the top-left corner to the bottom-right one.
  constexpr int W = 1280, H = 720;
  I420Picture p;
  p.width = W;
  p.height = H;
  p.data.resize(winrender::i420_size(W, H));
  uint8_t* y = p.data.data();
  uint8_t* u = y + W * H;
  uint8_t* v = u + (W / 2) * (H / 2);
  // Luma climbs from 28 to 57: r + c ends at 1998, and 30 * 1998 / 2000 truncates to 29.
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) y[r * W + c] = uint8_t(28 + 30 * (r + c) / (W + H));
  for (int r = 0; r < H / 2; ++r)
    for (int c = 0; c < W / 2; ++c) {
      // t ends at 20 * 998 / 1000 = 19, so u falls from 134 to 125 and v from 118 to 99.
      int t = 20 * (r + c) / ((W + H) / 2);
      u[r * (W / 2) + c] = uint8_t(134 - t / 2);
      v[r * (W / 2) + c] = uint8_t(118 - t);
    }
  return p;
}

constexpr int kLabelOrigin = 2;
constexpr double kLabelPixels = 16.0 * 96.0 / 72.0;  // 16 points at 96 dpi
constexpr uint32_t kLabelField = 0x7F808080;         // grey, alpha 127
constexpr uint32_t kLabelText = 0x7FFFFFFF;          // white, alpha 127

}  // namespace

Yuv BorderYuv(uint32_t rgba) {
  double r = rgba >> 24, g = (rgba >> 16) & 255, b = (rgba >> 8) & 255;
  return {Clamp(0.299 * r + 0.587 * g + 0.114 * b + 0.5),
          Clamp(-0.169 * r - 0.331 * g + 0.5 * b + 128 + 0.5),
          Clamp(0.5 * r - 0.419 * g - 0.081 * b + 128 + 0.5)};
}

int MapImage(const CanvasView& canvas, int n, uint32_t colour, int w, int h, int x, int y) {
  if (canvas.data == nullptr) {
    LogError("[FrameBlend]: MapImage failed, param is null");
    return -1;
  }
  if (n <= 0) return 0;
  const int W = canvas.width, H = canvas.height;
  const Yuv c = BorderYuv(colour);
  uint8_t* u = canvas.data + size_t(W) * H;
  uint8_t* v = u + size_t(W / 2) * (H / 2);
  LumaBorder(Plane{canvas.data, W, H}, n, x, y, w, h, c.y);
  ChromaBorder(Plane{u, W / 2, H / 2}, n, x, y, w, h, W, H, c.u);
  ChromaBorder(Plane{v, W / 2, H / 2}, n, x, y, w, h, W, H, c.v);
  return 0;
}

bool RenderLabel(const char* name, I420Picture* label) {
  *label = I420Picture{};
  if (name == nullptr) return false;
  // Reading stops at 100 bytes, so a result of 100 means the name exceeds the 99 allowed.
  size_t length = strnlen(name, 100);
  if (length == 0) return false;
  if (length > 99 || !textconv::isValidUtf8(std::string_view(name, length))) {
    LogError("[FrameBlend]: label text is too long or not UTF-8, tile has no label");
    return false;
  }
  const std::string text(name, length);
  const draw::Font font{"微软雅黑", draw::FontStyle::kRegular, kLabelPixels};

  draw::ArgbSurface scratch(352, 288);
  if (!scratch.valid()) return false;
  draw::Canvas measure(scratch.cairo());
  double tw = 0, th = 0;
  if (!measure.valid() || !draw::measure_text(measure, font, text, &tw, &th)) return false;
  // Rounded down to even so that the chroma planes are exactly half size; 87.6 becomes 86. A side
  // under 2 would leave no picture.
  int w = int(tw) & ~1, h = int(th) & ~1;
  if (w < 2 || h < 2) return false;

  draw::ArgbSurface field(w, h);
  if (!field.valid()) return false;
  {
    draw::Canvas canvas(field.cairo());
    if (!canvas.valid() || canvas.clear(kLabelField) != draw::kOk) return false;
    canvas.set_smoothing(draw::Smoothing::kAntiAlias);
    draw::draw_text(canvas, font, text, kLabelText,
                    draw::RectF{kLabelOrigin, kLabelOrigin, double(w), double(h)});
  }
  std::vector<uint8_t> argb(size_t(w) * h * 4);
  field.store_straight(argb.data(), w * 4);
  label->width = w;
  label->height = h;
  label->data.assign(winrender::i420_size(w, h), 0);
  uint8_t* y = label->data.data();
  uint8_t* u = y + size_t(w) * h;
  uint8_t* v = u + size_t(w / 2) * (h / 2);
  libyuv::ARGBToI420(argb.data(), w * 4, y, w, u, (w + 1) / 2, v, (w + 1) / 2, w, h);
  return true;
}

bool GetPictureWH(const char* path, I420Picture* picture) {
  *picture = I420Picture{};
  if (path == nullptr) {
    LogError("[FrameBlend]: GetPictureWH failed file path is null");
    return false;
  }
  // Opened only to log a file that cannot be opened apart from one that cannot be decoded; the
  // loader gets the path, not this handle.
  if (FILE* f = std::fopen(path, "rb")) {
    std::fclose(f);
  } else {
    LogError("[FrameBlend]: GetPictureWH failed, picture is not exit");
    return false;
  }
  std::string error;
  if (!winrender::load_picture_file(path, picture, &error)) {
    LogError("[FrameBlend]: GetPictureWH failed, img is null (%s)", error.c_str());
    *picture = I420Picture{};
    return false;
  }
  return true;
}

const I420Picture& BackgroundPicture() {
  // Initialised once even when threads race here, and never deleted, so the reference stays valid
  // through static destruction at exit.
  static const I420Picture* made = new I420Picture(MakeBackground());
  return *made;
}

const I420Picture& PlaceholderPicture() { return winrender::no_video_picture(); }

void PaintBackground(const CanvasView& canvas) {
  const I420Picture& bg = BackgroundPicture();
  const int W = canvas.width, H = canvas.height;
  uint8_t* y = canvas.data;
  uint8_t* u = y + size_t(W) * H;
  uint8_t* v = u + size_t(W / 2) * (H / 2);
  // Overwrites the whole canvas, so borders and tiles must be drawn after it.
  libyuv::I420Scale(bg.y(), bg.width, bg.u(), bg.width / 2, bg.v(), bg.width / 2, bg.width, bg.height, y, W, u,
                    W / 2, v, W / 2, W, H, libyuv::kFilterBilinear);
}

}  // namespace frameblend
