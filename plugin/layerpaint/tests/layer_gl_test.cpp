// The layer pipeline draws only over the tiles of a layer that hold ink:
// what it draws must be what drawing the whole layer gives. Each case
// uploads a series of layers, as a render does when its layers change, and
// after each one compares the composed pixels with those of a second
// pipeline whose layers hold transparent, non-zero pixels away from the
// ink, so that every tile holds "ink" and is refilled and drawn whole. Both draw into off-screen drawables of real windows on the test
// display (Xvfb with Mesa), read back with glReadPixels.
#include <GL/glew.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "plugin/drawing/ink_tiles.h"
#include "plugin/layerpaint/layer_gl.h"
#include "plugin/winrender/tests/x_test_window.h"

namespace layerpaint {
namespace {

using winrender::testing::XTestWindow;

// A 160 x 112 layer is five by four tiles (the lowest row half as high);
// drawn magnified three to four times and offset in a 700 x 360 window, so
// that a texel next to a tile's edge spreads over window pixels beyond it.
constexpr int kLw = 160, kLh = 112, kWw = 700, kWh = 360;
const EntryView kView{{30, 20, 640, 320}, {30, 20, 640, 320}};
static_assert(draw::kInkTile == 32, "the cases place their ink at the edges of 32-pixel tiles");

struct Ink {
  int x, y, width, height;
  uint32_t premultiplied;  // 0xAARRGGBB
};
constexpr uint32_t kBlue = 0xFF0000FF, kHalfRed = 0x80800000, kHalfGreen = 0x80008000;

// A layer as the drawing engine leaves it: premultiplied, 0 where empty.
std::vector<uint32_t> layer_of(const std::vector<Ink>& inks) {
  std::vector<uint32_t> pixels(size_t(kLw) * kLh, 0);
  for (const Ink& ink : inks)
    for (int y = ink.y; y < ink.y + ink.height; ++y)
      for (int x = ink.x; x < ink.x + ink.width; ++x) pixels[size_t(y) * kLw + x] = ink.premultiplied;
  return pixels;
}

// The same layer with a transparent non-zero pixel wherever no ink of
// either layer (`all_ink`) lies within two pixels: every tile then holds
// something, and no filtered read mixes it with ink (a read of such pixels
// alone, in both layers, blends with nothing).
std::vector<uint32_t> filled_layer_of(const std::vector<Ink>& inks, const std::vector<Ink>& all_ink) {
  std::vector<uint32_t> out = layer_of(inks);
  const std::vector<uint32_t> any = layer_of(all_ink);
  for (int y = 0; y < kLh; ++y)
    for (int x = 0; x < kLw; ++x) {
      bool near_ink = false;
      for (int v = std::max(0, y - 2); v <= std::min(kLh - 1, y + 2); ++v)
        for (int u = std::max(0, x - 2); u <= std::min(kLw - 1, x + 2); ++u) near_ink |= any[size_t(v) * kLw + u] != 0;
      if (!near_ink) out[size_t(y) * kLw + x] = 1;
    }
  return out;
}

class Pipeline {
 public:
  bool open() {
    window_ = std::make_unique<XTestWindow>(kWw, kWh);
    if (!window_->ok()) return false;
    gl_ = LayerGl::create(window_->id());
    return gl_ && gl_->make_current() && gl_->init_gl();
  }
  ~Pipeline() {
    if (gl_ && gl_->make_current()) gl_->release_gl();
  }
  // Uploads the layers and composes them over a grey page; the window's
  // pixels, bottom row first, as RGBA words.
  std::vector<uint32_t> compose(const std::vector<uint32_t>& down, const std::vector<uint32_t>* up) {
    EXPECT_TRUE(gl_->make_current());
    gl_->poll_window();
    EXPECT_TRUE(gl_->begin_frame());
    gl_->clear_window(kWw, kWh, 0.5f, 0.5f, 0.5f, 1);
    gl_->set_view(kView);
    gl_->upload_layer(0, reinterpret_cast<const uint8_t*>(down.data()), kLw * 4, 0, 0, kLw, kLh);
    if (up != nullptr) gl_->upload_layer(1, reinterpret_cast<const uint8_t*>(up->data()), kLw * 4, 0, 0, kLw, kLh);
    gl_->draw(up != nullptr ? kMix : kBgra);
    std::vector<uint32_t> pixels(size_t(kWw) * kWh);
    glReadPixels(0, 0, kWw, kWh, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    gl_->present();
    return pixels;
  }

 private:
  std::unique_ptr<XTestWindow> window_;
  std::unique_ptr<LayerGl> gl_;
};

// Pixels whose channels differ by more than `tolerance`, and where the
// first is. The software rasteriser may round a filtered read one step
// differently where a scissor cuts its block of pixels, so the comparison
// allows one step; a pixel missed or blended twice is off by more.
std::string differences(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int tolerance) {
  int count = 0, first = -1;
  for (size_t i = 0; i < a.size(); ++i) {
    for (int shift = 0; shift < 32; shift += 8) {
      if (std::abs(int((a[i] >> shift) & 0xFF) - int((b[i] >> shift) & 0xFF)) > tolerance) {
        if (count++ == 0) first = int(i);
        break;
      }
    }
  }
  if (count == 0) return "";
  char seen[64];
  std::snprintf(seen, sizeof seen, ": %08x against %08x", a[size_t(first)], b[size_t(first)]);
  return std::to_string(count) + " pixels, the first at (" + std::to_string(first % kWw) + ", " +
         std::to_string(kWh - 1 - first / kWw) + " from the top)" + seen;
}

TEST(LayerGl, DrawingOnlyTheInkedTilesGivesThePixelsOfTheWholeLayer) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the xvfb test service";
  struct Case {
    const char* what;
    // The lower layer's ink after each upload; with `upper`, the upper
    // layer's too (both layers mixed).
    std::vector<std::vector<Ink>> down;
    std::vector<std::vector<Ink>> upper;
  };
  const std::vector<Ink> none;
  const Case cases[] = {
      {"ink on the last column and row of a tile reaches the window pixels past its edge",
       {{{31, 5, 1, 15, kBlue}, {5, 31, 15, 1, kBlue}, {64, 33, 1, 12, kBlue}}},
       {}},
      {"two far-apart tiles, then the ink of one erased",
       {{{2, 2, 10, 10, kBlue}, {140, 96, 10, 10, kHalfRed}}, {{140, 96, 10, 10, kHalfRed}}},
       {}},
      {"ink erased at a tile's edge next to ink kept over the edge",
       {{{30, 5, 2, 20, kBlue}, {32, 12, 2, 20, kBlue}}, {{32, 12, 2, 20, kBlue}}},
       {}},
      {"half-transparent ink around the whole page blends once everywhere",
       {{{0, 0, kLw, 2, kHalfRed}, {0, kLh - 2, kLw, 2, kHalfRed}, {0, 0, 2, kLh, kHalfRed},
         {kLw - 2, 0, 2, kLh, kHalfRed}, {40, 15, 20, 15, kHalfGreen}}},
       {}},
      {"ink moved from one tile to another",
       {{{40, 10, 5, 5, kHalfGreen}}, {{120, 70, 5, 5, kHalfGreen}}, none},
       {}},
      {"both layers in different tiles, the upper one's ink erased",
       {{{3, 3, 10, 10, kHalfRed}}, {{3, 3, 10, 10, kHalfRed}}},
       {{{50, 20, 20, 15, kHalfGreen}, {10, 10, 12, 12, kBlue}}, none}},
  };
  Pipeline tiled, whole;
  ASSERT_TRUE(tiled.open() && whole.open()) << "no GL on the test display";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from empty layers on both.
    const std::vector<uint32_t> empty = layer_of(none);
    tiled.compose(empty, c.upper.empty() ? nullptr : &empty);
    for (size_t step = 0; step < c.down.size(); ++step) {
      SCOPED_TRACE("upload " + std::to_string(step + 1));
      std::vector<Ink> all_ink = c.down[step];
      if (!c.upper.empty()) all_ink.insert(all_ink.end(), c.upper[step].begin(), c.upper[step].end());
      const std::vector<uint32_t> down = layer_of(c.down[step]);
      const std::vector<uint32_t> reference = filled_layer_of(c.down[step], all_ink);
      std::vector<uint32_t> up, reference_up;
      if (!c.upper.empty()) {
        up = layer_of(c.upper[step]);
        reference_up = filled_layer_of(c.upper[step], all_ink);
      }
      const std::vector<uint32_t> seen = tiled.compose(down, c.upper.empty() ? nullptr : &up);
      const std::vector<uint32_t> expected = whole.compose(reference, c.upper.empty() ? nullptr : &reference_up);
      EXPECT_EQ(differences(seen, expected, 1), "");
    }
  }
}

}  // namespace
}  // namespace layerpaint
