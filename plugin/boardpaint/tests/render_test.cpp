// The whiteboard through the plug-in's exports, as the host uses it, into a
// real X window on the test display: a board with a background picture and
// recorded shapes, letterboxed into a window wider than the board. The
// window is left as a PNG (test-output/boardpaint_whiteboard.png) for a
// person to look at.
#include <filesystem>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cairo.h>

#include <condition_variable>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "avcore/include/draw_records.h"
#include "avcore/include/zr_media_callback.h"
#include "avcore/include/zr_media_render.h"
#include "platform/module.h"
#include "plugin/drawing/image_file.h"
#include "plugin/winrender/tests/x_test_window.h"

namespace {

using winrender::testing::Rgb;
using winrender::testing::XTestWindow;
using winrender::testing::to_string;

// A 640 x 360 picture (the board's aspect): light grey with a dark grey
// square in its middle.
std::string background_png(const std::string& dir) {
  const std::string path = dir + "/background.png";
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 640, 360);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
  cairo_rectangle(cr, 280, 140, 80, 80);
  cairo_fill(cr);
  cairo_destroy(cr);
  EXPECT_EQ(cairo_surface_write_to_png(s, path.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(s);
  return path;
}

DrawElementParam element(DrawElementType type, uint32_t color, int layer) {
  DrawElementParam e = MakeDrawElement(type);
  e.sourceId = 1;
  e.transFlag = 1;  // recorded shapes carry board coordinates
  e.color = color;
  e.penWidth = 12;
  e.layerPos = layer;
  e.drawFlag = 1;
  return e;
}

class BoardPaintRender : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the xvfb test service";
    plat::Error error;
    module_ = plat::Module::load(BOARDPAINT_PLUGIN_PATH, error);
    ASSERT_TRUE(module_.loaded()) << error.message;
    create = module_.function<CreateVideoRenderFunc>("CreateVideoRender");
    destroy = module_.function<DestroyVideoRenderFunc>("DestroyVideoRender");
    ASSERT_TRUE(create && destroy);
  }
  plat::Module module_;
  CreateVideoRenderFunc create = nullptr;
  DestroyVideoRenderFunc destroy = nullptr;
};

// Counts the record's pictures.
class Sink : public IZRMediaCallback {
 public:
  void OnMediaFrame(int, int, const uint8_t* data, int length) override {
    std::lock_guard lock(mutex_);
    if (data != nullptr && length > 0) ++frames_;
    arrived_.notify_all();
  }
  void OnMRMediaFrame(int, int, const uint8_t*, int) override {}
  bool wait_for_frame() {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return frames_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  int frames_ = 0;
};

TEST_F(BoardPaintRender, BackgroundAndRecordedShapesInALetterboxedWindow) {
  EXPECT_EQ(create(nullptr), nullptr);

  // 1000 x 540 shows the 1920 x 1080 board 960 wide with 20-pixel bars.
  XTestWindow window(1000, 540);
  ASSERT_TRUE(window.ok());
  VideoRenderCreateParam p{};
  p.width = 1920;
  p.height = 1080;
  p.frameRate = 25;
  p.displayWindow = window.id();
  IZRMediaRender* render = create(&p);
  ASSERT_NE(render, nullptr);
  VirtualLayerInfo board{};
  board.sourceid = 1;
  board.srcW = 1920;
  board.srcH = 1080;
  board.fmt = 5;
  board.dstW = 1920;
  board.dstH = 1080;
  board.order = 1;
  ASSERT_EQ(render->SetVirtualLayerInfo(1920, 1080, &board, 1), 0);

  std::string dir_text = (std::filesystem::temp_directory_path() / "boardpaint-XXXXXX").string();
  char* dir = dir_text.data();
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string bg_path = background_png(dir);
  DrawCommandParam bg = MakeDrawCommand(CMD_SETBLACKGROUND);
  std::snprintf(bg.path.path, sizeof bg.path.path, "%s", bg_path.c_str());
  ASSERT_EQ(render->DrawCommand(&bg), 1);
  DrawCommandParam clear = MakeDrawCommand(CMD_CLEAR_BOARD);
  clear.head.sourceId = 1;
  ASSERT_EQ(render->DrawCommand(&clear), 1);

  // A red filled rectangle and a blue line on the down layer, a green
  // ellipse outline on the up layer.
  DrawElementParam rect = element(ELEMENT_RECTANGLES, 0xFFE02020, LAYER_DOWN);
  rect.rectangles.rect = {200, 200, 600, 500};
  rect.rectangles.fillType = 1;
  rect.centralPt = {400, 350};
  ASSERT_EQ(render->DrawElement(&rect), 1);
  DrawElementParam line = element(ELEMENT_LINE, 0xFF2040E0, LAYER_DOWN);
  line.line.startPt = {1000, 900};
  line.line.endPt = {1800, 900};
  line.centralPt = {0, 0};
  ASSERT_EQ(render->DrawElement(&line), 1);
  DrawElementParam ellipse = element(ELEMENT_ELLIPSE, 0xFF20C040, LAYER_UP);
  ellipse.ellipse.rect = {1200, 150, 1700, 550};
  ellipse.centralPt = {1450, 350};
  ASSERT_EQ(render->DrawElement(&ellipse), 1);

  ASSERT_EQ(render->Start(), 0);
  struct Probe {
    const char* what;
    int x, y;
    Rgb colour;
  } probes[] = {
      {"left bar", 5, 270, {0, 0, 0}},
      {"right bar", 995, 270, {0, 0, 0}},
      {"background", 40, 20, {217, 217, 217}},
      {"background square", 500, 270, {77, 77, 77}},
      {"rectangle", 20 + 200, 175, {224, 32, 32}},
      {"line", 20 + 700, 450, {32, 64, 224}},
      {"ellipse top", 20 + 725, 75, {32, 192, 64}},
  };
  for (const Probe& probe : probes) {
    Rgb seen;
    EXPECT_TRUE(window.wait_for(probe.x, probe.y, probe.colour, 24, &seen))
        << probe.what << ": " << to_string(seen);
  }

  std::vector<uint32_t> pixels;
  int w = 0, h = 0;
  ASSERT_TRUE(window.capture(&pixels, &w, &h));
  mkdir(BOARDPAINT_PICTURE_DIR, 0755);
  std::string write_error;
  EXPECT_TRUE(draw::save_argb_image(BOARDPAINT_PICTURE_DIR "/boardpaint_whiteboard.png", draw::ImageFormat::kPng,
                                    reinterpret_cast<const uint8_t*>(pixels.data()), w, h, w * 4,
                                    &write_error))
      << write_error;

  EXPECT_EQ(render->Stop(), 0);
  EXPECT_EQ(render->Stop(), 0);
  destroy(render);
  unlink(bg_path.c_str());
  rmdir(dir);
}

// The capture-send role: the layer 1:1 at the window's top-left over a
// transparent background, and record frames of the layer with the latest
// captured picture.
TEST_F(BoardPaintRender, CaptureLayerAtTheTopLeftAndRecordFrames) {
  XTestWindow window(1280, 720);
  ASSERT_TRUE(window.ok());
  VideoRenderCreateParam p{};
  p.displayWindow = window.id();
  IZRMediaRender* render = create(&p);
  ASSERT_NE(render, nullptr);
  const BoardLayoutEntry layout[] = {{1, 640, 360, 1}};
  DrawCommandParam c = MakeDrawCommand(CMD_BOARD_LAYOUT);
  c.boardLayout.layoutEntries = layout;
  c.boardLayout.count = 1;
  ASSERT_EQ(render->DrawCommand(&c), 0);

  DrawElementParam rect = element(ELEMENT_RECTANGLES, 0xFFE02020, LAYER_DOWN);
  rect.rectangles.rect = {0, 0, 640, 360};
  rect.rectangles.fillType = 1;
  rect.centralPt = {320, 180};
  ASSERT_EQ(render->DrawElement(&rect), 1);

  const std::vector<uint8_t> picture(640 * 360 * 3 / 2, 128);
  ASSERT_EQ(render->InputMediaFrame(picture.data(), int(picture.size()), 640, 360), 0);
  Sink sink;
  ASSERT_EQ(render->SetCallback(&sink), 0);
  ASSERT_EQ(render->Start(), 0);
  Rgb seen;
  EXPECT_TRUE(window.wait_for(320, 180, {224, 32, 32}, 24, &seen)) << to_string(seen);
  EXPECT_TRUE(window.wait_for(639, 359, {224, 32, 32}, 24, &seen)) << to_string(seen);
  EXPECT_TRUE(window.wait_for(900, 500, {0, 0, 0}, 8, &seen)) << to_string(seen);
  EXPECT_TRUE(sink.wait_for_frame());
  EXPECT_EQ(render->SetCallback(nullptr), 0);
  EXPECT_EQ(render->Stop(), 0);
  destroy(render);
}

}  // namespace

namespace {

// The drawing thread and the stream's thread change the board while the
// render thread shows it: entries are replaced as a source grows, layers
// are drawn and flushed, repaints are forced. Nothing may be read after it
// was freed (run under the address sanitizer).
TEST_F(BoardPaintRender, BoardChangesWhileTheRenderThreadShowsIt) {
  XTestWindow window(480, 270);
  ASSERT_TRUE(window.ok());
  VideoRenderCreateParam p{};
  p.width = 1920;
  p.height = 1080;
  p.displayWindow = window.id();
  IZRMediaRender* render = create(&p);
  ASSERT_NE(render, nullptr);
  ASSERT_EQ(render->Start(), 0);
  const int32_t ids[] = {1};
  for (int i = 0; i < 40; ++i) {
    VirtualLayerInfo board{};
    board.sourceid = 1;
    board.srcW = int16_t(640 + 32 * i);
    board.srcH = int16_t(360 + 18 * i);
    board.fmt = 5;
    board.order = 1;
    ASSERT_EQ(render->SetVirtualLayerInfo(1920, 1080, &board, 1), 0);
    DrawElementParam rect = element(ELEMENT_RECTANGLES, 0xFF000000u | uint32_t(i * 6000), i % 2);
    rect.rectangles.rect = {i * 10, i * 5, i * 10 + 200, i * 5 + 100};
    rect.centralPt = {i * 10 + 100, i * 5 + 50};
    EXPECT_EQ(render->DrawElement(&rect), 1);
    DrawCommandParam sync = MakeDrawCommand(CMD_SYNC_SOURCE);
    sync.head.layerPos = i % 3 == 0 ? 10 : 2;
    sync.syncSource.sourceIds = ids;
    sync.syncSource.count = 1;
    EXPECT_EQ(render->DrawCommand(&sync), 0);
  }
  Rgb seen;
  EXPECT_TRUE(window.wait_for(240, 135, {255, 255, 255}, 8, &seen)) << to_string(seen);
  EXPECT_EQ(render->Stop(), 0);
  ASSERT_EQ(render->Start(), 0) << "a render starts again after a stop";
  EXPECT_EQ(render->Stop(), 0);
  destroy(render);
}

}  // namespace
