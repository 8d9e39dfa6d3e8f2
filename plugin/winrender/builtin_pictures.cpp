/*
 * Paints grey pictures in memory: a solid field first, then shapes that overwrite luma bytes, and
 * for the notices a caption blended on top. The shapes share one helper that clips a bounding box
 * to the picture and tests pixel centres, so a later shape covers an earlier one. Chroma stays at
 * the field's neutral value throughout. The public functions keep the finished pictures in
 * function-local statics and hand out references to them.
 */
#include "plugin/winrender/builtin_pictures.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "plugin/winrender/caption_mask.h"

namespace winrender {

namespace {

// Drawing on the luma plane only: the pictures are grey.
class LumaCanvas {
 public:
  // Keeps a reference, so the picture must outlive the canvas.
  explicit LumaCanvas(I420Picture& picture) : p_(picture) {}

  void disc(double cx, double cy, double r, uint8_t luma) {
    each(cx - r, cy - r, cx + r, cy + r, [&](double x, double y) {
      return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
    }, luma);
  }
  void ring(double cx, double cy, double r, double thickness, uint8_t luma) {
    each(cx - r, cy - r, cx + r, cy + r, [&](double x, double y) {
      // The band grows inwards from `r`, so the outer edge stays put whatever the thickness.
      double d = std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy));
      return d <= r && d >= r - thickness;
    }, luma);
  }
  void frame(double x0, double y0, double x1, double y1, double thickness, uint8_t luma) {
    each(x0, y0, x1, y1, [&](double x, double y) {
      return x < x0 + thickness || x > x1 - thickness || y < y0 + thickness || y > y1 - thickness;
    }, luma);
  }
  // The camera's eyepiece: a wedge opening to the right.
  void wedge(double x0, double y0, double x1, double y1, double thickness, uint8_t luma) {
    double cy = (y0 + y1) / 2, half = (y1 - y0) / 2;
    each(x0, y0, x1, y1, [&](double x, double y) {
      // The half-height grows linearly from 40% at x0 to 100% at x1; halfway along it is 70%.
      double reach = half * (0.4 + 0.6 * (x - x0) / (x1 - x0));
      double d = std::abs(y - cy);
      return d <= reach && (d >= reach - thickness || x > x1 - thickness);
    }, luma);
  }
  void line(double x0, double y0, double x1, double y1, double thickness, uint8_t luma) {
    double dx = x1 - x0, dy = y1 - y0, length2 = dx * dx + dy * dy;
    each(std::min(x0, x1) - thickness, std::min(y0, y1) - thickness,
         std::max(x0, x1) + thickness, std::max(y0, y1) + thickness, [&](double x, double y) {
      // Projects the pixel on the segment; the clamp keeps the nearest point between the ends,
      // which rounds them off. The ends must differ, as length2 is the divisor.
      double t = std::clamp(((x - x0) * dx + (y - y0) * dy) / length2, 0.0, 1.0);
      double px = x0 + t * dx - x, py = y0 + t * dy - y;
      return px * px + py * py <= thickness * thickness / 4;
    }, luma);
  }
  // A coverage mask laid over the picture in `ink`, centred on (cx, cy).
  void mask(const CaptionMask& m, double cx, double cy, uint8_t ink) {
    int left = int(cx - m.width / 2.0), top = int(cy - m.height / 2.0);
    for (int my = 0; my < m.height; ++my) {
      int y = top + my;
      if (y < 0 || y >= p_.height) continue;
      for (int mx = 0; mx < m.width; ++mx) {
        int x = left + mx;
        if (x < 0 || x >= p_.width) continue;
        unsigned a = m.coverage[size_t(my) * m.width + mx];
        uint8_t& under = p_.data[size_t(y) * p_.width + x];
        // Adding 127 rounds to nearest: under 110, ink 30 and coverage 128 give 17937 / 255 = 70.
        // Coverage 0 keeps the old value and 255 gives the ink.
        under = uint8_t((under * (255 - a) + ink * a + 127) / 255);
      }
    }
  }

 private:
  template <typename Inside>
  void each(double x0, double y0, double x1, double y1, Inside inside, uint8_t luma) {
    // Clipping here keeps every write inside the luma plane, even for a shape partly off the
    // picture.
    int left = std::max(0, int(x0)), top = std::max(0, int(y0));
    int right = std::min(p_.width - 1, int(x1) + 1), bottom = std::min(p_.height - 1, int(y1) + 1);
    for (int y = top; y <= bottom; ++y)
      for (int x = left; x <= right; ++x)
        if (inside(x + 0.5, y + 0.5)) p_.data[size_t(y) * p_.width + x] = luma;
  }
  I420Picture& p_;
};

// A web camera in a disc, centred on the picture; the unit is the disc's radius.
I420Picture camera_picture(int width, int height, uint8_t field, uint8_t disc, uint8_t ink,
                           bool crossed) {
  I420Picture picture = solid_i420(width, height, field, 128, 128);
  LumaCanvas canvas(picture);
  // At 1280 x 720 this gives cy 302.4, r 158.4 and a stroke t of about 9.5.
  double cx = width / 2.0, cy = height * 0.42, r = height * 0.22, t = r * 0.06;
  canvas.disc(cx, cy, r, disc);
  canvas.frame(cx - r * 0.55, cy - r * 0.3, cx + r * 0.2, cy + r * 0.3, t, ink);
  canvas.ring(cx - r * 0.175, cy, r * 0.16, t, ink);
  canvas.wedge(cx + r * 0.2, cy - r * 0.25, cx + r * 0.55, cy + r * 0.25, t, ink);
  if (crossed) canvas.line(cx - r * 0.6, cy - r * 0.6, cx + r * 0.6, cy + r * 0.6, t * 1.5, ink);
  return picture;
}

// The crossed-out camera with the notice's caption below the disc, in dark
// grey on the mid grey field.
I420Picture notice(int reason) {
  I420Picture picture = camera_picture(1280, 720, 110, 90, 200, true);
  LumaCanvas(picture).mask(notice_caption_mask(reason), 640, 720 * 0.76, 30);
  return picture;
}

}  // namespace

const I420Picture& no_video_picture() {
  static const I420Picture picture = camera_picture(640, 360, 34, 28, 90, false);
  return picture;
}

const I420Picture& notice_picture(int reason) {
  // Both notices are drawn on the first call, whichever reason it asks for; C++ runs a static's
  // initialiser once even with concurrent callers.
  static const I420Picture local = notice(0);
  static const I420Picture remote = notice(1);
  // Every reason other than 1 gets the local notice.
  return reason == 1 ? remote : local;
}

}  // namespace winrender
