// A document render's record under Xvfb, through the real render and
// record: a record registered while the render runs records from its next
// picture and nothing after it is taken off; the pictures of a changing
// document reach it at most at its frame rate; a source's ink lands where
// its layout puts it, whatever its size. Tests wait for pictures; the
// period is checked on the pictures' arrival stamps, as a receiving stream
// would stamp them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "plugin/layerpaint/layer_render.h"
#include "plugin/layerpaint/tests/layout_items.h"
#include "plugin/snapwriter/tests/picture_sink.h"
#include "plugin/winrender/tests/test_files.h"
#include "plugin/winrender/tests/x_test_window.h"

namespace layerpaint {
namespace {

using snaptest::PictureSink;
using testing::item;
using winrender::testing::XTestWindow;

constexpr int kW = 320, kH = 240;
constexpr auto kLimit = std::chrono::seconds(10);  // a failure bound, not a figure
constexpr int kRecordFps = 10;                     // what the document render asks of its record

struct Document {
  Document() : window(kW, kH) {}
  // The render on the window, started with `layout`.
  bool start(const std::vector<VirtualLayerInfo>& layout) {
    if (!window.ok()) return false;
    VideoRenderCreateParam p{};
    p.width = kW;
    p.height = kH;
    p.displayWindow = window.id();
    return render.InitRender(&p) == 0 &&
           render.SetVirtualLayerInfo(kW, kH, layout.data(), int(layout.size())) == 0 && render.Start() == 0;
  }
  bool start() {
    if (!start({item(1, kW, kH, kFmtI420, 0, 0, kW, kH, 1)})) return false;
    // A layer never drawn on is not recorded.
    DrawElementParam line = testing::line_element(1, {0, 20}, {100, 20}, 6);
    render.DrawElement(&line);
    return true;
  }
  // A grey picture of the document.
  void show(uint8_t luma, int64_t stamp) {
    std::vector<uint8_t> picture(size_t(kW) * kH * 3 / 2, 128);
    std::fill(picture.begin(), picture.begin() + kW * kH, luma);
    render.InputMediaFrame(picture.data(), int(picture.size()), stamp, kW, kH);
  }
  bool rest() { return render.pass_watch().wait_idle(render.request_look(), kLimit); }
  ~Document() {
    render.SetCallback(nullptr);
    render.Stop();
    render.ReleaseRender();
  }

  XTestWindow window;
  ZRVirtualLayerRender render;
};

// Whether a record picture shows the grey picture `luma` away from the ink.
bool shows(const std::vector<uint8_t>& picture, int luma) {
  return picture.size() >= size_t(kW) * kH && std::abs(picture[size_t(200) * kW + 200] - luma) < 8;
}

TEST(LayerRecord, ARecordRegisteredWhileTheRenderRunsRecordsFromItsNextPicture) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the xvfb test service";
  PictureSink sink;  // outlives the render
  Document d;
  ASSERT_TRUE(d.start());
  d.show(60, 1);
  ASSERT_TRUE(d.rest());

  ASSERT_EQ(d.render.SetCallback(&sink), 0);
  d.show(160, 2);
  EXPECT_GE(sink.wait_for_picture(0, [](const auto& p) { return shows(p, 160); }), 0)
      << "the next picture never reached the record";

  // Taken off: no picture after the call returned.
  ASSERT_EQ(d.render.SetCallback(nullptr), 0);
  const size_t stopped = sink.count();
  d.show(90, 3);
  ASSERT_TRUE(d.rest());
  EXPECT_EQ(sink.count(), stopped) << "pictures after the record was taken off";

  // Registered again: from the next picture on, nothing from before.
  ASSERT_EQ(d.render.SetCallback(&sink), 0);
  d.show(200, 4);
  ASSERT_TRUE(sink.wait_for(stopped + 1));
  EXPECT_TRUE(shows(sink.pictures()[stopped], 200)) << "the first picture after registering again is stale";
}

TEST(LayerRecord, PicturesOfAChangingDocumentReachTheRecordAtMostAtItsFrameRate) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the xvfb test service";
  // The slack covers only the moment between the record's clock and the
  // sink's; a second hand-over within one period shows far below it.
  constexpr int64_t kSlackUs = 1000;
  constexpr int64_t kPeriodUs = int64_t(1000 / kRecordFps) * 1000;
  constexpr size_t kPictures = 8;
  PictureSink sink;  // outlives the render
  Document d;
  ASSERT_TRUE(d.start());
  ASSERT_EQ(d.render.SetCallback(&sink), 0);
  // Two pictures for every one the record hands over: the document changes
  // faster than the record takes it.
  int64_t stamp = 1;
  for (size_t n = 0; n < kPictures; ++n) {
    d.show(uint8_t(40 + 20 * n), stamp++);
    d.show(uint8_t(50 + 20 * n), stamp++);
    ASSERT_TRUE(sink.wait_for(n + 1)) << n;
  }
  EXPECT_GE(sink.shortest_spacing_us(), kPeriodUs - kSlackUs);
}

// The shown source's ink reaches the record where the layout puts it over
// the picture, whether its layer is larger than the part of the picture it
// covers (scaled down before the record takes it: the largest source, a
// clipped one) or smaller (scaled up by
// the record). The left half of the source's shown part is inked white,
// the picture is black.
TEST(LayerRecord, TheShownSourcesInkLandsWhereTheLayoutPutsIt) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the xvfb test service";
  struct Case {
    const char* what;
    int src_w, src_h;
    int clip_left, clip_right;  // 0 right: the full width
  } cases[] = {
      {"the largest source", 6400, 4800, 0, 0},
      {"the largest source, its right half clipped off", 6400, 4800, 0, 3200},
      {"the largest source, clipped to its middle", 6400, 4800, 1600, 4800},
      {"a small source scaled up", 64, 48, 0, 0},
  };
  // Mixed at (80, 60)-(240, 180) in canvas pixels.
  constexpr int kX = 80, kY = 60, kDw = 160, kDh = 120;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PictureSink sink;  // outlives the render
    std::vector<VirtualLayerInfo> layout = {item(1, kW, kH, kFmtI420, 0, 0, kW, kH, 1),
                                            item(7, c.src_w, c.src_h, kFmtRgba, kX, kY, kDw, kDh, 2)};
    layout[1].clipLeft = c.clip_left;
    layout[1].clipRight = c.clip_right;
    Document d;
    ASSERT_TRUE(d.start(layout));
    ZRVirtualLayerRender& render = d.render;
    ASSERT_EQ(render.SetCallback(&sink), 0);
    const int part_left = c.clip_left, part_right = c.clip_right == 0 ? c.src_w : c.clip_right;
    {
      std::lock_guard lock(render.drawing_mutex());
      draw::LayerTarget t;
      ASSERT_TRUE(render.find_layer(7, 0, &t));
      draw::CairoContext cr = draw::make_context(t.surface);
      cairo_set_source_rgba(cr.get(), 1, 1, 1, 1);
      cairo_rectangle(cr.get(), part_left, 0, (part_right - part_left) / 2.0, c.src_h);
      cairo_fill(cr.get());
      cairo_surface_flush(t.surface);
      *t.flush_flag = draw::kFlushRequested;
    }
    std::vector<uint8_t> picture(size_t(kW) * kH * 3 / 2, 128);
    std::fill(picture.begin(), picture.begin() + kW * kH, 16);
    auto luma = [](const std::vector<uint8_t>& out, int x, int y) { return int(out[size_t(y) * kW + x]); };
    render.InputMediaFrame(picture.data(), int(picture.size()), 1, kW, kH);
    const long at = sink.wait_for_picture(0, [&](const std::vector<uint8_t>& out) {
      return out.size() == picture.size() && luma(out, kX + kDw / 4, kY + kDh / 2) > 200;
    });
    ASSERT_GE(at, 0) << "the ink never reached the record";
    const std::vector<uint8_t> out = sink.pictures()[size_t(at)];
    struct Point {
      int x, y;
      bool white;
      const char* where;
    } points[] = {
        {kX + 4, kY + 4, true, "the inked half's top left"},
        {kX + kDw / 2 - 4, kY + kDh - 4, true, "the inked half's bottom right"},
        {kX + kDw / 2 + 4, kY + kDh / 2, false, "the clean half"},
        {kX + kDw - 4, kY + 4, false, "the clean half's top right"},
        {kX - 4, kY + kDh / 2, false, "left of the source"},
        {kX + kDw / 4, kY - 4, false, "above the source"},
        {kX + kDw / 4, kY + kDh + 4, false, "below the source"},
    };
    for (const Point& pt : points) {
      if (pt.white)
        EXPECT_GT(luma(out, pt.x, pt.y), 200) << pt.where;
      else
        EXPECT_LT(luma(out, pt.x, pt.y), 40) << pt.where;
    }
  }
}

// The ink lands in the record where the window shows it, for a canvas of
// the pictures' size, of half and of twice their size, of odd sizes and
// of another shape than the pictures (wider or taller): the source is mixed over the middle of the canvas, its left half
// inked white over a black picture, and read back from the record in
// picture pixels.
TEST(LayerRecord, InkLandsWhereItShowsForEveryCanvasAndPictureSize) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the xvfb test service";
  struct Case {
    const char* what;
    int canvas_w, canvas_h;
    int picture_w, picture_h;
  } cases[] = {
      {"equal", 320, 240, 320, 240},
      {"canvas twice the pictures", 640, 480, 320, 240},
      {"canvas half the pictures", 320, 240, 640, 480},
      {"canvas smaller, same shape", 200, 150, 320, 240},
      {"odd sizes", 322, 242, 482, 362},
      {"4:3 canvas, 16:9 pictures", 320, 240, 640, 360},
      {"16:9 canvas, 4:3 pictures", 640, 360, 320, 240},
      {"16:9 canvas, 4:3 pictures of its width", 320, 180, 320, 240},
      {"4:3 canvas, 16:9 pictures of its width", 320, 240, 320, 180},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PictureSink sink;  // outlives the render
    // The source over the middle half of the canvas, in canvas pixels.
    const int x = c.canvas_w / 4, y = c.canvas_h / 4, dw = c.canvas_w / 2, dh = c.canvas_h / 2;
    const std::vector<VirtualLayerInfo> layout = {
        item(1, c.canvas_w, c.canvas_h, kFmtI420, 0, 0, c.canvas_w, c.canvas_h, 1),
        item(7, 320, 240, kFmtRgba, x, y, dw, dh, 2)};
    Document d;
    ASSERT_TRUE(d.window.ok());
    VideoRenderCreateParam p{};
    p.width = kW;
    p.height = kH;
    p.displayWindow = d.window.id();
    ASSERT_EQ(d.render.InitRender(&p), 0);
    ASSERT_EQ(d.render.SetVirtualLayerInfo(c.picture_w, c.picture_h, layout.data(), int(layout.size())), 0);
    ASSERT_EQ(d.render.Start(), 0);
    ASSERT_EQ(d.render.SetCallback(&sink), 0);
    {
      std::lock_guard lock(d.render.drawing_mutex());
      draw::LayerTarget t;
      ASSERT_TRUE(d.render.find_layer(7, 0, &t));
      draw::CairoContext cr = draw::make_context(t.surface);
      cairo_set_source_rgba(cr.get(), 1, 1, 1, 1);
      cairo_rectangle(cr.get(), 0, 0, 160, 240);
      cairo_fill(cr.get());
      cairo_surface_flush(t.surface);
      *t.flush_flag = draw::kFlushRequested;
    }
    const int pw = c.picture_w, ph = c.picture_h;
    std::vector<uint8_t> picture(size_t(pw) * ph * 3 / 2, 128);
    std::fill(picture.begin(), picture.begin() + size_t(pw) * ph, 16);
    ASSERT_EQ(d.render.InputMediaFrame(picture.data(), int(picture.size()), 1, pw, ph), 0);
    // Where the source lies on the picture, in picture pixels.
    const double sx = double(pw) / c.canvas_w, sy = double(ph) / c.canvas_h;
    const int left = int(x * sx), top = int(y * sy), right = int((x + dw) * sx), bottom = int((y + dh) * sy);
    const int middle = (left + right) / 2;
    auto luma = [pw](const std::vector<uint8_t>& out, int px, int py) { return int(out[size_t(py) * pw + px]); };
    const long at = sink.wait_for_picture(0, [&](const std::vector<uint8_t>& out) {
      if (out.size() != picture.size()) return false;
      for (int py = 0; py < ph; py += 4)
        for (int px = 0; px < pw; px += 4)
          if (luma(out, px, py) > 200) return true;
      return false;
    });
    if (at < 0) {
      ADD_FAILURE() << "no ink reached the record";
      continue;
    }
    const std::vector<uint8_t> out = sink.pictures()[size_t(at)];
    struct Point {
      int x, y;
      bool white;
      const char* where;
    } points[] = {
        {left + 4, top + 4, true, "the inked half's top left"},
        {middle - 4, bottom - 4, true, "the inked half's bottom right"},
        {(left + middle) / 2, (top + bottom) / 2, true, "the inked half's middle"},
        {middle + 4, (top + bottom) / 2, false, "the clean half"},
        {right - 4, top + 4, false, "the clean half's top right"},
        {left - 4, (top + bottom) / 2, false, "left of the source"},
        {(left + middle) / 2, top - 4, false, "above the source"},
        {(left + middle) / 2, bottom + 4, false, "below the source"},
    };
    for (const Point& pt : points) {
      if (pt.white)
        EXPECT_GT(luma(out, pt.x, pt.y), 200) << pt.where << " (" << pt.x << ", " << pt.y << ")";
      else
        EXPECT_LT(luma(out, pt.x, pt.y), 40) << pt.where << " (" << pt.x << ", " << pt.y << ")";
    }
    // Where the white lies in the record, printed for every size pair.
    int x0 = pw, y0 = ph, x1 = -1, y1 = -1;
    for (int py = 0; py < ph; ++py)
      for (int px = 0; px < pw; ++px)
        if (luma(out, px, py) > 128) {
          x0 = std::min(x0, px), y0 = std::min(y0, py);
          x1 = std::max(x1, px), y1 = std::max(y1, py);
        }
    std::printf("[ ink      ] %-26s canvas %dx%d, pictures %dx%d: white (%d, %d)-(%d, %d), "
                "expected (%d, %d)-(%d, %d)\n",
                c.what, c.canvas_w, c.canvas_h, pw, ph, x0, y0, x1 + 1, y1 + 1, left, top, middle, bottom);
  }
}

// An export of a document showing one source at the largest size, its
// whole layer inked, copies that layer at the size it records (the part of
// the 320 x 240 picture it covers), not at the source's: 123 MB a copy. The
// window alone needs the DOWN layer, its texture and the GL driver's working
// memory for them (about 450 MB in a process of its own); the export's
// copies at the source's size took it to about 930 MB, and one such copy
// would pass the bound.
TEST(LayerRecord, AnExportOfTheLargestSourceCopiesItsLayerAtTheRecordedSize) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "resident memory under a sanitizer counts its shadow";
#endif
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the xvfb test service";
  constexpr long kBoundKb = 560L << 10;
  PictureSink sink;  // outlives the render
  ASSERT_TRUE(winrender::testing::reset_peak());
  const long before_kb = winrender::testing::status_kb("VmRSS");
  {
    Document d;
    ASSERT_TRUE(d.start({item(1, kW, kH, kFmtI420, 0, 0, kW, kH, 1),
                         item(7, 6400, 4800, kFmtRgba, 0, 0, kW, kH, 2)}));
    ASSERT_EQ(d.render.SetCallback(&sink), 0);
    {
      std::lock_guard lock(d.render.drawing_mutex());
      draw::LayerTarget t;
      ASSERT_TRUE(d.render.find_layer(7, 0, &t));
      draw::CairoContext cr = draw::make_context(t.surface);
      cairo_set_source_rgba(cr.get(), 1, 1, 1, 0.5);
      cairo_paint(cr.get());  // ink on every tile: the whole layer is live
      cairo_surface_flush(t.surface);
      *t.flush_flag = draw::kFlushRequested;
    }
    for (int64_t stamp = 1; stamp <= 3; ++stamp) {
      d.show(16, stamp);
      ASSERT_TRUE(sink.wait_for(size_t(stamp))) << stamp;
    }
  }
  const long grown_kb = winrender::testing::status_kb("VmHWM") - before_kb;
  std::printf("[ peak     ] +%ld kB with the largest source and an export\n", grown_kb);
  EXPECT_LE(grown_kb, kBoundKb);
}

}  // namespace
}  // namespace layerpaint
