// LayerPaint through its exports, drawing into real X windows on the test
// display (Xvfb with Mesa), read back with XGetImage.
#include <string>
#include <filesystem>
#include <gtest/gtest.h>
#include <libyuv/convert.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unistd.h>
#include <sys/stat.h>
#include <functional>
#include <vector>

#include "avcore/include/draw_records.h"
#include "avcore/include/zr_media_callback.h"
#include "avcore/include/zr_media_render.h"
#include "platform/module.h"
#include "plugin/drawing/picture_compose.h"
#include "plugin/layerpaint/tests/layout_items.h"
#include "plugin/winrender/builtin_pictures.h"
#include "plugin/winrender/tests/test_files.h"
#include "plugin/winrender/tests/x_test_window.h"

#include <X11/Xlib.h>

namespace layerpaint {
namespace {

using winrender::testing::Rgb;
using winrender::testing::XTestWindow;

const Rgb kRed{200, 30, 30}, kGreen{30, 200, 30}, kBlue{30, 30, 200}, kWhite{220, 220, 220};
const Rgb kGrey{128, 128, 128}, kBlack{0, 0, 0};

struct Exports {
  CreateVideoRenderFunc create = nullptr;
  DestroyVideoRenderFunc destroy = nullptr;
};

Exports load_plugin() {
  plat::Error error;
  plat::Module module = plat::Module::load(LAYERPAINT_PLUGIN_PATH, error);
  EXPECT_TRUE(module.loaded()) << error.message;
  Exports e;
  e.create = module.function<CreateVideoRenderFunc>("CreateVideoRender");
  e.destroy = module.function<DestroyVideoRenderFunc>("DestroyVideoRender");
  EXPECT_TRUE(e.create && e.destroy);
  return e;
}

std::vector<uint8_t> i420_of(int w, int h, const std::function<Rgb(int, int)>& paint) {
  std::vector<uint8_t> argb(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      Rgb c = paint(x, y);
      uint8_t* p = &argb[(size_t(y) * w + x) * 4];
      p[0] = uint8_t(c.b), p[1] = uint8_t(c.g), p[2] = uint8_t(c.r), p[3] = 255;
    }
  std::vector<uint8_t> i420(size_t(w) * h * 3 / 2);
  uint8_t* y = i420.data();
  uint8_t* u = y + size_t(w) * h;
  uint8_t* v = u + size_t(w) * h / 4;
  libyuv::ARGBToI420(argb.data(), w * 4, y, w, u, w / 2, v, w / 2, w, h);
  return i420;
}

// The colour an I420 picture has at (x, y) once converted to RGB.
Rgb colour_at(const uint8_t* i420, int w, int h, int x, int y) {
  std::vector<uint32_t> argb(size_t(w) * h);
  EXPECT_TRUE(draw::i420_to_argb(i420, w, h, reinterpret_cast<uint8_t*>(argb.data()), w * 4));
  const uint32_t p = argb[size_t(y) * w + x];
  return Rgb{int((p >> 16) & 0xFF), int((p >> 8) & 0xFF), int(p & 0xFF)};
}

// Maps a window of the test display on a connection of its own.
void map_window(uint64_t id) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XMapWindow(display, static_cast<Window>(id));
  XSync(display, False);
  XCloseDisplay(display);
}


// The layout a receive stream sends for a picture without one: the canvas
// (source 1) and one annotation source (7) over all of it.
std::vector<VirtualLayerInfo> plain_layout(int w, int h) {
  return {testing::item(1, w, h, 0, 0, 0, w, h, 1), testing::item(7, w, h, 5, 0, 0, w, h, 2)};
}

class LayerRender : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the xvfb test service";
    plugin_ = load_plugin();
  }
  IZRMediaRender* create(const XTestWindow& window, int aspx = 0, int aspy = 0) {
    VideoRenderCreateParam p{};
    p.width = 320;
    p.height = 240;
    p.displayWindow = window.id();
    p.aspx = aspx;
    p.aspy = aspy;
    IZRMediaRender* render = plugin_.create(&p);
    EXPECT_NE(render, nullptr);
    return render;
  }
  // A started render on `window` with the plain layout of a `w` x `h`
  // document, and `picture` sent to it when given.
  IZRMediaRender* start_document(XTestWindow& window, int w, int h, const std::vector<uint8_t>* picture,
                                 int aspx = 0, int aspy = 0) {
    IZRMediaRender* render = create(window, aspx, aspy);
    if (render == nullptr) return nullptr;
    auto layout = plain_layout(w, h);
    EXPECT_EQ(render->SetVirtualLayerInfo(w, h, layout.data(), int(layout.size())), 0);
    EXPECT_EQ(render->Start(), 0);
    if (picture != nullptr) {
      EXPECT_EQ(render->InputMediaFrame(picture->data(), int(picture->size()), int64_t(1), w, h), 0);
    }
    return render;
  }
  void finish(IZRMediaRender* render) {
    if (render == nullptr) return;
    EXPECT_EQ(render->Stop(), 0);
    plugin_.destroy(render);
  }
  void expect_colour(XTestWindow& window, int x, int y, const Rgb& expected, int tolerance, const char* what) {
    Rgb seen;
    EXPECT_TRUE(window.wait_for(x, y, expected, tolerance, &seen))
        << what << " at (" << x << ", " << y << "): expected " << to_string(expected) << ", saw "
        << to_string(seen);
  }
  Exports plugin_;
};

TEST_F(LayerRender, CreationRefusesBadRecords) {
  XTestWindow window(64, 64);
  ASSERT_TRUE(window.ok());
  EXPECT_EQ(plugin_.create(nullptr), nullptr);
  struct Case {
    const char* what;
    int width, height;
    uint64_t window;
  };
  const Case cases[] = {{"zero width", 0, 240, window.id()},
                        {"negative height", 320, -2, window.id()},
                        {"no window", 320, 240, 0},
                        {"not a window", 320, 240, 0x7fffff0}};
  for (const Case& c : cases) {
    VideoRenderCreateParam p{};
    p.width = c.width;
    p.height = c.height;
    p.displayWindow = c.window;
    EXPECT_EQ(plugin_.create(&p), nullptr) << c.what;
  }
  plugin_.destroy(nullptr);  // logged, nothing else
}

TEST_F(LayerRender, StartTwiceRunsOneThreadAndStopWithoutStartIsFine) {
  XTestWindow window(64, 64);
  ASSERT_TRUE(window.ok());
  IZRMediaRender* render = create(window);
  ASSERT_NE(render, nullptr);
  EXPECT_EQ(render->Stop(), 0);
  EXPECT_EQ(render->Start(), 0);
  EXPECT_EQ(render->Start(), 0);
  EXPECT_EQ(render->NotifyStopReceiving(5), 0);
  // A stopped render starts again on the same window.
  EXPECT_EQ(render->Stop(), 0);
  EXPECT_EQ(render->Start(), 0);
  finish(render);
}

TEST_F(LayerRender, NoVideoPictureBeforeTheFirstFrameFittedAndCentred) {
  const winrender::I420Picture& none = winrender::no_video_picture();  // 640 x 360
  const Rgb field = colour_at(none.y(), none.width, none.height, 8, 8);
  // A square window letterboxes the 16:9 picture: bars above and below.
  XTestWindow window(200, 200);
  ASSERT_TRUE(window.ok());
  IZRMediaRender* render = create(window);
  ASSERT_NE(render, nullptr);
  ASSERT_EQ(render->Start(), 0);
  expect_colour(window, 4, 100, field, 3, "picture's field");
  expect_colour(window, 100, 10, kBlack, 3, "bar above");
  expect_colour(window, 100, 190, kBlack, 3, "bar below");
  finish(render);
}

TEST_F(LayerRender, DefaultPicturesByStateUntilTheFirstFrame) {
  const std::string dir = winrender::testing::make_temp_dir();
  const std::string blue = dir + "/none.png", red = dir + "/local.jpg";
  ASSERT_TRUE(winrender::testing::write_png(blue, 642, 481, 30, 30, 200));  // cut to 640 x 480
  ASSERT_TRUE(winrender::testing::write_jpeg(red, 64, 48, 200, 30, 30));
  XTestWindow window(160, 120);
  ASSERT_TRUE(window.ok());
  IZRMediaRender* render = create(window);
  ASSERT_NE(render, nullptr);
  EXPECT_EQ(render->SetDefaultPicture(0, blue.c_str()), 0);
  EXPECT_EQ(render->SetDefaultPicture(1, red.c_str()), 0);
  EXPECT_EQ(render->SetDefaultPicture(2, (dir + "/missing.png").c_str()), -1);
  EXPECT_EQ(render->SetDefaultPicture(2, nullptr), -1);
  ASSERT_EQ(render->Start(), 0);
  expect_colour(window, 80, 60, kBlue, 18, "picture 0 before the first frame");
  EXPECT_EQ(render->NotifyStopReceiving(0), 0);
  expect_colour(window, 80, 60, kRed, 18, "picture 1 after a local bandwidth stop");
  // Picture 2 was never set: the built-in no-video picture stands in.
  EXPECT_EQ(render->NotifyStopReceiving(1), 0);
  const winrender::I420Picture& none = winrender::no_video_picture();
  expect_colour(window, 2, 20, colour_at(none.y(), none.width, none.height, 8, 8), 3, "no-video picture");
  finish(render);
  std::remove(blue.c_str());
  std::remove(red.c_str());
  rmdir(dir.c_str());
}

// Regression: one entry the render refused made it refuse the whole
// layout, and with it every picture until the layout changed: the document
// froze. Each bad entry is skipped; the canvas and the other sources stay.
TEST_F(LayerRender, ABadLayoutEntryIsSkippedAndTheDocumentStillShows) {
  constexpr int w = 320, h = 240;
  const std::vector<uint8_t> red = i420_of(w, h, [](int, int) { return kRed; });
  const VirtualLayerInfo canvas = testing::item(1, w, h, 0, 0, 0, w, h, 1);
  const VirtualLayerInfo board = testing::item(7, w, h, 5, 0, 0, w, h, 2);
  struct Case {
    const char* what;
    VirtualLayerInfo bad;
  } cases[] = {
      {"width above 6400", testing::item(3, 6401, 480, 5, 0, 0, 10, 10, 3)},
      {"a size read from a u16 beyond i16", testing::item(3, 32767, 480, 5, 0, 0, 10, 10, 3)},
      {"format 3", testing::item(3, 64, 48, 3, 0, 0, 10, 10, 3)},
      {"negative id", testing::item(-3, 64, 48, 5, 0, 0, 10, 10, 3)},
      {"layers beyond the render's memory bound", testing::item(3, 6400, 4800, 5, 0, 0, 10, 10, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XTestWindow window(w, h);
    ASSERT_TRUE(window.ok());
    IZRMediaRender* render = create(window);
    ASSERT_NE(render, nullptr);
    // The big source before the bad one fills most of the layer memory.
    const VirtualLayerInfo big = testing::item(4, 6400, 4000, 5, 0, 0, 0, 0, 4);
    const std::vector<VirtualLayerInfo> layout = {canvas, board, big, c.bad};
    EXPECT_EQ(render->SetVirtualLayerInfo(w, h, layout.data(), int(layout.size())), 0);
    ASSERT_EQ(render->Start(), 0);
    EXPECT_EQ(render->InputMediaFrame(red.data(), int(red.size()), int64_t(1), w, h), 0);
    expect_colour(window, w / 2, h / 2, kRed, 12, "the document's picture");
    finish(render);
  }
}

TEST_F(LayerRender, ColourBarsShowTheirColours) {
  const int w = 320, h = 240;
  const Rgb bars[] = {kRed, kGreen, kBlue, kWhite, kGrey};
  auto picture = i420_of(w, h, [&](int x, int) { return bars[x * 5 / w]; });
  XTestWindow window(w, h);
  ASSERT_TRUE(window.ok());
  IZRMediaRender* render = start_document(window, w, h, &picture);
  ASSERT_NE(render, nullptr);
  for (int i = 0; i < 5; ++i) {
    const int x = i * w / 5 + w / 10;
    expect_colour(window, x, h / 2, colour_at(picture.data(), w, h, x, h / 2), 3, "bar");
  }
  finish(render);
}

TEST_F(LayerRender, RenderModesPlaceTheCanvas) {
  // 320 x 240 quadrants: red, green / blue, white.
  auto picture = i420_of(320, 240, [](int x, int y) {
    return y < 120 ? (x < 160 ? kRed : kGreen) : (x < 160 ? kBlue : kWhite);
  });
  struct Point {
    int x, y;
    Rgb colour;
  };
  struct Case {
    const char* what;
    int aspx, aspy;
    std::vector<Point> points;
  };
  // A 400 x 200 window is wider than the 4:3 canvas.
  const Case cases[] = {
      {"stretch", -1, -1, {{10, 10, kRed}, {390, 190, kWhite}}},
      {"fit: pillars", 0, 0, {{10, 100, kBlack}, {390, 100, kBlack}, {80, 50, kRed}, {320, 150, kWhite}}},
      {"fill: the canvas is cut", -2, -2, {{10, 20, kRed}, {390, 180, kWhite}}},
      {"box 1:1", 1, 1, {{60, 100, kBlack}, {120, 50, kRed}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XTestWindow window(400, 200);
    ASSERT_TRUE(window.ok());
    IZRMediaRender* render = start_document(window, 320, 240, &picture, c.aspx, c.aspy);
    ASSERT_NE(render, nullptr);
    for (const Point& p : c.points) expect_colour(window, p.x, p.y, p.colour, 18, c.what);
    finish(render);
  }
}

// An opaque blue 8-pixel stroke of source 7 on `layer`, in document
// coordinates; `shape` is ELEMENT_CURVE_PATH or ELEMENT_LINE, whose points
// the caller sets.
DrawElementParam blue_stroke(DrawElementType shape, int layer) {
  DrawElementParam e = MakeDrawElement(shape);
  e.sourceId = 7;
  e.transFlag = 1;
  e.drawFlag = 1;
  e.layerPos = layer;
  e.color = 0xFF0000FF;
  e.penWidth = 8;
  e.centralPt = {0, 0};
  return e;
}

TEST_F(LayerRender, ACurveOnLayerZeroAppearsOverTheDocument) {
  const int w = 320, h = 240;
  auto picture = i420_of(w, h, [](int, int) { return kGrey; });
  XTestWindow window(w, h);
  ASSERT_TRUE(window.ok());
  IZRMediaRender* render = start_document(window, w, h, &picture);
  ASSERT_NE(render, nullptr);
  expect_colour(window, 160, 120, colour_at(picture.data(), w, h, 160, 120), 3, "document");

  const GEO_Point points[] = {{20, 120}, {160, 118}, {300, 120}};
  DrawElementParam e = blue_stroke(ELEMENT_CURVE_PATH, LAYER_DOWN);
  e.curve.points = points;
  e.curve.pointCount = 3;
  EXPECT_EQ(render->DrawElement(&e), 7);
  EXPECT_EQ(e.result, 7);
  expect_colour(window, 160, 119, Rgb{0, 0, 255}, 20, "curve");
  expect_colour(window, 160, 60, colour_at(picture.data(), w, h, 160, 60), 3, "document beside it");
  finish(render);
}

// A layer is refilled only where it holds ink now or held it before, and
// drawn only over the window pixels that can read its ink. Ink erased in one
// place and drawn across it must leave the document bare where nothing is
// drawn now, and the new ink must show, on either layer.
TEST_F(LayerRender, InkErasedInOnePlaceAndDrawnInAnotherShowsOnlyTheNewInk) {
  const int w = 320, h = 240;
  auto picture = i420_of(w, h, [](int, int) { return kGrey; });
  const Rgb document = colour_at(picture.data(), w, h, 160, 60);
  const Rgb blue{0, 0, 255};
  const GEO_Point upper[] = {{20, 60}, {160, 60}, {300, 60}};
  DrawElementParam first = blue_stroke(ELEMENT_CURVE_PATH, LAYER_DOWN);
  first.curve.points = upper;
  first.curve.pointCount = 3;
  // The second ink spans the first one's place (a line from the top left
  // to the bottom right): what was erased there must be refilled too.
  auto line = [](int layer) {
    DrawElementParam e = blue_stroke(ELEMENT_LINE, layer);
    e.line.startPt = {20, 20};
    e.line.endPt = {300, 220};
    return e;
  };
  struct Case {
    const char* what;
    int second_layer;  // where the second stroke goes
  };
  for (const Case& c : {Case{"both strokes on the lower layer", LAYER_DOWN},
                        Case{"the second stroke on the upper layer", LAYER_UP}}) {
    SCOPED_TRACE(c.what);
    XTestWindow window(w, h);
    ASSERT_TRUE(window.ok());
    IZRMediaRender* render = start_document(window, w, h, &picture);
    ASSERT_NE(render, nullptr);
    ASSERT_EQ(render->DrawElement(&first), 7);
    expect_colour(window, 160, 60, blue, 20, "first stroke");

    DrawCommandParam erase = MakeDrawCommand(CMD_SET_CLIP_REGION);
    erase.head.sourceId = 7;
    erase.head.layerPos = LAYER_DOWN;
    erase.clipRegion.transFlag = 1;
    erase.clipRegion.drawFlag = 1;
    erase.clipRegion.rectA = {0, 40, w - 1, 80};
    EXPECT_EQ(render->DrawCommand(&erase), 7);
    DrawElementParam second = line(c.second_layer);
    ASSERT_EQ(render->DrawElement(&second), 7);
    for (int x : {24, 160, 296}) expect_colour(window, x, 20 + (x - 20) * 200 / 280, blue, 20, "the line");
    for (int x : {160, 296}) expect_colour(window, x, 60, document, 3, "where the first stroke was");
    expect_colour(window, 160, 200, document, 3, "beside the line");
    finish(render);
  }
}

TEST_F(LayerRender, APictureSentWhileHiddenShowsOnceMapped) {
  const int w = 160, h = 120;
  auto picture = i420_of(w, h, [](int, int) { return kGreen; });
  XTestWindow window(w, h);
  ASSERT_TRUE(window.ok());
  window.unmap();
  IZRMediaRender* render = start_document(window, w, h, &picture);
  ASSERT_NE(render, nullptr);
  // The picture waits in the queue while nothing can be seen, and is shown
  // once the window is.
  map_window(window.id());
  expect_colour(window, 80, 60, colour_at(picture.data(), w, h, 80, 60), 3, "after mapping");
  finish(render);
}

// Keeps the first composed picture the record output delivers.
class Sink : public IZRMediaCallback {
 public:
  void OnMediaFrame(int source, int type, const uint8_t* data, int length) override {
    std::lock_guard lock(mutex_);
    if (!picture_.empty()) return;
    source_ = source;
    type_ = type;
    picture_.assign(data, data + length);
    arrived_.notify_all();
  }
  void OnMRMediaFrame(int, int, const uint8_t*, int) override {}
  bool wait(std::vector<uint8_t>* picture, int* source, int* type) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return !picture_.empty(); })) return false;
    *picture = picture_;
    *source = source_;
    *type = type_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<uint8_t> picture_;
  int source_ = -1, type_ = -1;
};

TEST_F(LayerRender, RecordOutputDeliversTheComposedPictureAndSnapshotsWrite) {
  const int w = 160, h = 120;
  auto picture = i420_of(w, h, [](int, int) { return kGrey; });
  XTestWindow window(w, h);
  ASSERT_TRUE(window.ok());
  IZRMediaRender* render = create(window);
  ASSERT_NE(render, nullptr);
  auto layout = plain_layout(w, h);
  ASSERT_EQ(render->SetVirtualLayerInfo(w, h, layout.data(), int(layout.size())), 0);
  DrawElementParam e = testing::line_element(7, {0, 60}, {160, 60}, 10);
  ASSERT_EQ(render->DrawElement(&e), 7);

  Sink sink, second;
  EXPECT_EQ(render->SetCallback(&sink), 0);
  EXPECT_EQ(render->SetCallback(&second), 0) << "the first sink stays";
  ASSERT_EQ(render->Start(), 0);
  ASSERT_EQ(render->InputMediaFrame(picture.data(), int(picture.size()), int64_t(1), w, h), 0);
  std::vector<uint8_t> composed;
  int source = 0, type = 0;
  ASSERT_TRUE(sink.wait(&composed, &source, &type));
  EXPECT_EQ(source, 10);
  EXPECT_EQ(type, 0);
  ASSERT_EQ(composed.size(), size_t(w) * h * 3 / 2);
  EXPECT_LT(composed[size_t(60) * w + 80], 80) << "the blue line (dark luma) over the grey page";
  EXPECT_GT(composed[size_t(20) * w + 80], 100) << "the grey page";
  EXPECT_EQ(render->SetCallback(nullptr), 0);
  EXPECT_EQ(render->SetCallback(nullptr), 0);

  std::string dir_text = (std::filesystem::temp_directory_path() / "layerpaint_snapXXXXXX").string();
  char* dir = dir_text.data();
  ASSERT_NE(mkdtemp(dir), nullptr);
  DrawCommandParam snap = MakeDrawCommand(CMD_SAVE_SNAPSHOT);
  const std::string path = std::string(dir) + "/page.png";
  std::strcpy(snap.path.path, path.c_str());
  EXPECT_EQ(render->DrawCommand(&snap), 0);
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
  unlink(path.c_str());
  rmdir(dir);
  finish(render);
}

}  // namespace
}  // namespace layerpaint
