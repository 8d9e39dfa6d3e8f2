/*
 * Sends picture, laser, clear and erase requests through the draw engine to a fake host and
 * compares the resulting layers; one test calls the background crop function directly. A host
 * stands for one of two renders and owns sources, whose layers each have a flush flag and a
 * smoothing mode. The engine works on the host it was given, so the host must outlive it. Requests
 * are passed by reference, since the engine writes computed rectangles back into them. Success is
 * answered with the source id, except for the whiteboard's pasted pictures, and refusal with -1.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "plugin/drawing/background_crop.h"
#include "plugin/drawing/draw_engine.h"
#include "plugin/drawing/tests/fake_host.h"

namespace {

using draw::RenderKind;
using draw::testing::alpha_at;
using draw::testing::drawn;
using draw::testing::empty;
using draw::testing::extent_of;
using draw::testing::FakeHost;
using draw::testing::pictures;
using draw::testing::pixel_at;

// Builds a request for source 1. With trans_flag 0 the engine takes the left and top of rect as an
// anchor and computes transRect itself; with 1 it takes rect as the box to fill.
DrawElementParam png(int flag, int trans_flag, GEO_Rect rect) {
  DrawElementParam e = MakeDrawElement(ELEMENT_PICTURE);
  e.sourceId = 1;
  e.transFlag = trans_flag;
  e.centralPt = {0, 0};
  e.picture.rect = rect;
  e.picture.flagType = flag;
  return e;
}

TEST(DrawEngine, BuiltInPicturesArePlacedAroundTheirAnchor) {
  // The anchor is (100, 200) in each row. Flag 1 gives a 30 x 30 box ending at y = 200, flag 0
  // centres that box on the anchor, flag 8 reaches 83 to every side, and flag 4 is 29 wide and
  // starts 7 left of the anchor.
  struct Case {
    int flag;
    GEO_Rect expected;
  } cases[] = {
      {1, {85, 170, 115, 200}},  // the anchor at the middle of the bottom edge
      {8, {17, 117, 183, 283}},  // a stamp centred at its own size
      {0, {85, 185, 115, 215}},
      {4, {93, 170, 122, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    FakeHost host(RenderKind::kVirtualLayer);
    // The source and its place in the window have the same size, so window and source coordinates
    // agree and the expected boxes need no conversion.
    host.add_source(1, 400, 400, {0, 0, 400, 400});
    draw::DrawEngine engine(host, pictures());
    DrawElementParam e = png(c.flag, 0, {100, 200, 0, 0});
    ASSERT_EQ(engine.DrawPng(e), 1);
    EXPECT_EQ(e.picture.transRect.left, c.expected.left);
    EXPECT_EQ(e.picture.transRect.top, c.expected.top);
    EXPECT_EQ(e.picture.transRect.right, c.expected.right);
    EXPECT_EQ(e.picture.transRect.bottom, c.expected.bottom);
    const auto drawn_box = extent_of(host.source(0).layers[0]);
    if (drawn_box.width() > 0) {  // the grey stamps are only half opaque
      EXPECT_GE(drawn_box.left, c.expected.left - 1);
      EXPECT_LE(drawn_box.right, c.expected.right);
    }
  }
  FakeHost host(RenderKind::kVirtualLayer);
  host.add_source(1, 400, 400, {0, 0, 400, 400});
  draw::DrawEngine engine(host, pictures());
  DrawElementParam unknown = png(10, 1, {0, 0, 30, 30});
  EXPECT_EQ(engine.DrawPng(unknown), -1);
  DrawElementParam stretched = png(0, 1, {0, 0, 200, 100});
  ASSERT_EQ(engine.DrawPng(stretched), 1);
  // Fitted without distortion, a 30 x 30 icon could be no wider than the box's height of 100, so a
  // drawn width above 120 shows that width and height are scaled separately.
  EXPECT_GT(extent_of(host.source(0).layers[0]).width(), 120) << "mode 1 stretches the icon to its box";
}

TEST(DrawEngine, PastedPictures) {
  std::vector<uint32_t> pixels(200 * 100, 0xFF00FF00);
  // The element holds a bare pointer into pixels, which therefore has to outlive the draw calls.
  // With transFlag 1 the coordinates are already those of the source, so transRect equals rect.
  auto chartlet = [&](GEO_Rect rect) {
    DrawElementParam e = MakeDrawElement(ELEMENT_PICTURE);
    e.sourceId = 1;
    e.transFlag = 1;
    e.centralPt = {50, 50};  // a pasted picture is neither turned nor moved
    e.angle = 45;
    e.picture.chartlet = 1;
    e.picture.rect = e.picture.transRect = rect;
    e.picture.imageData = pixels.data();
    e.picture.imageWidth = 200;
    e.picture.imageHeight = 100;
    return e;
  };
  FakeHost layer(RenderKind::kVirtualLayer);
  layer.add_source(1, 400, 400, {0, 0, 400, 400});
  draw::DrawEngine layer_engine(layer, pictures());
  DrawElementParam scaled = chartlet({10, 10, 110, 60});
  // The virtual layer fits the 200 x 100 picture into the rectangle, 110 - 10 = 100 by 60 - 10 =
  // 50.
  ASSERT_EQ(layer_engine.DrawChartlet(scaled), 1);
  auto box = extent_of(layer.source(0).layers[0]);
  EXPECT_EQ(box.width(), 100);
  EXPECT_EQ(box.height(), 50);
  EXPECT_EQ(layer.source(0).flush[0], draw::kFlushRequested);

  FakeHost board(RenderKind::kWhiteBoard);
  board.add_source(1, 400, 400);
  draw::DrawEngine board_engine(board, pictures());
  DrawElementParam own_size = chartlet({10, 10, 110, 60});
  // The whiteboard takes only the corner from the same rectangle: the picture keeps its 200 x 100
  // pixels from x = 10 on, and success is answered with 0 instead of the source id.
  ASSERT_EQ(board_engine.DrawChartlet(own_size), 0);
  box = extent_of(board.source(0).layers[0]);
  EXPECT_EQ(box.width(), 200);
  EXPECT_EQ(box.height(), 100);
  EXPECT_EQ(box.left, 10);

  struct Refused {
    const char* what;
    DrawElementParam e;
  } refused[] = {
      {"empty width", chartlet({10, 10, 10, 60})},
      {"source 0", [&] { auto e = chartlet({10, 10, 110, 60}); e.sourceId = 0; return e; }()},
      {"no pixels", [&] { auto e = chartlet({10, 10, 110, 60}); e.picture.imageData = nullptr; return e; }()},
      {"too wide", [&] { auto e = chartlet({10, 10, 110, 60}); e.picture.imageWidth = 6401; return e; }()},
      {"no height", [&] { auto e = chartlet({10, 10, 110, 60}); e.picture.imageHeight = 0; return e; }()},
  };
  // The width of 6401 has to be refused before pixels are read: the buffer holds 20000 of them,
  // while 100 such rows would need 640100.
  for (auto& r : refused) EXPECT_EQ(layer_engine.DrawChartlet(r.e), -1) << r.what;
}

TEST(DrawEngine, LaserPointerGlowAndCore) {
  struct Case {
    RenderKind kind;
    draw::BoardRole role;
    int rim_alpha;  // at the rim of the glow
  } cases[] = {
      {RenderKind::kVirtualLayer, draw::BoardRole::kBoard, 80},
      {RenderKind::kWhiteBoard, draw::BoardRole::kProc, 120},
      {RenderKind::kWhiteBoard, draw::BoardRole::kBoard, 0},
  };
  for (const Case& c : cases) {
    FakeHost host(c.kind);
    host.board_role = c.role;
    host.add_source(1, 200, 200);
    draw::DrawEngine engine(host, pictures());
    DrawElementParam e = MakeDrawElement(ELEMENT_LASER_POINT);
    e.sourceId = 1;
    e.penWidth = 10;
    e.laser.centerPt = {100, 100};
    ASSERT_EQ(engine.DrawLaserPt(e), 1);
    // The reported rectangle reaches one pen width, 10, from the centre, while the glow reaches
    // two: row 81 is just inside its rim at 80 and row 78 beyond it.
    EXPECT_EQ(e.laser.laserRect.left, 90);
    EXPECT_EQ(e.laser.laserRect.bottom, 110);
    auto& layer = host.source(0).layers[0];
    EXPECT_EQ(pixel_at(layer, 100, 100), 0xFFFFFFFFu) << "white core";
    EXPECT_EQ(pixel_at(layer, 100, 90) & 0xFFFFFF, 0xFF0000u) << "red glow";
    // How far the glow fades depends on the render and the board's role; the tolerance of 30
    // covers the step from the rim to the probed pixel.
    EXPECT_NEAR(alpha_at(layer, 100, 81), c.rim_alpha, 30);
    EXPECT_EQ(alpha_at(layer, 100, 78), 0) << "nothing beyond the glow";
  }
  FakeHost host(RenderKind::kVirtualLayer);
  host.add_source(1, 200, 200);
  draw::DrawEngine engine(host, pictures());
  DrawElementParam odd = MakeDrawElement(ELEMENT_LASER_POINT);
  odd.sourceId = 1;
  odd.penWidth = 5;
  odd.laser.centerPt = {100, 100};
  ASSERT_EQ(engine.DrawLaserPt(odd), 1);
  // Green tells core from glow, since white has it in full and the red glow has next to none.
  auto green = [&](int x) { return static_cast<int>((pixel_at(host.source(0).layers[0], x, 100) >> 8) & 0xFF); };
  EXPECT_GT(green(98), 200) << "5 / 2 = 2: the white core starts at 98";
  EXPECT_LT(green(97), 30);
}

// A rectangle outline leaves its layer unsmoothed for the fills that
// follow it; the laser dot is smoothed whatever its layer drew before, on
// both renders, and leaves the layer's mode as it found it.
TEST(DrawEngine, LaserDotIsTheSameWhateverTheLayerDrewBefore) {
  for (const RenderKind kind : {RenderKind::kVirtualLayer, RenderKind::kWhiteBoard}) {
    // Size 1 is the edge case: 1 / 2 = 0 leaves the core no radius, and the dot must still come
    // out alike in both modes.
    for (const int size : {1, 3, 9, 40}) {
      SCOPED_TRACE(::testing::Message() << (kind == RenderKind::kWhiteBoard ? "whiteboard" : "virtual layer")
                                        << ", size " << size);
      // A new host for each dot keeps the runs apart. It is handed back as a pointer because its
      // layers are compared after the engine is gone; moving the pointer leaves the host itself at
      // the address the engine refers to.
      auto dot = [&](draw::Smoothing before) {
        auto host = std::make_unique<FakeHost>(kind);
        host->add_source(1, 200, 200).smoothing[LAYER_UP] = before;
        draw::DrawEngine engine(*host, pictures());
        DrawElementParam e = MakeDrawElement(ELEMENT_LASER_POINT);
        e.sourceId = 1;
        e.layerPos = LAYER_UP;
        e.penWidth = size;
        e.laser.centerPt = {100, 100};
        // EXPECT, since an ASSERT returns without a value and cannot stand in a lambda that
        // returns the host.
        EXPECT_EQ(engine.DrawLaserPt(e), 1);
        EXPECT_EQ(host->source(0).smoothing[LAYER_UP], before) << "the layer's mode changed";
        return host;
      };
      auto smoothed = dot(draw::Smoothing::kAntiAlias), after_outline = dot(draw::Smoothing::kNone);
      auto& a = smoothed->source(0).layers[LAYER_UP];
      auto& b = after_outline->source(0).layers[LAYER_UP];
      int differ = 0;
      for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 200; ++x) differ += pixel_at(a, x, y) != pixel_at(b, x, y);
      EXPECT_EQ(differ, 0) << "pixels of the dot differ after an unsmoothed drawing";
    }
  }
}

TEST(DrawEngine, BackgroundCropKeepsThePicturesAspectRatio) {
  // The crop takes the full width and a centred band of the board's ratio: 1600 * 1080 / 1920 =
  // 900 rows, leaving (1200 - 900) / 2 = 150 above. For 1000 x 1000 the 562.5 rows are cut to 562,
  // so the band runs from 219 to 781.
  struct Case {
    int pw, ph;
    GEO_Rect expected;
    bool exact;  // the crop has the board's aspect ratio exactly, so it is kept
  } cases[] = {
      {1600, 1200, {0, 150, 1600, 1050}, true},
      {3840, 2160, {0, 0, 3840, 2160}, true},
      {1000, 1000, {0, 219, 1000, 781}, false},
  };
  for (const Case& c : cases) {
    GEO_Rect crop{0, 0, 0, 0};
    EXPECT_TRUE(draw::fit_background_crop(1920, 1080, c.pw, c.ph, &crop));
    EXPECT_EQ(crop.left, c.expected.left);
    EXPECT_EQ(crop.top, c.expected.top);
    EXPECT_EQ(crop.right, c.expected.right);
    EXPECT_EQ(crop.bottom, c.expected.bottom);
    // The crop is also an input: one that already has the board's ratio is kept and the call
    // answers false. 562 rows for 1000 columns miss 16:9 slightly, so that crop is computed again
    // and the answer is true.
    EXPECT_NE(draw::fit_background_crop(1920, 1080, c.pw, c.ph, &crop), c.exact);
  }
}

DrawCommandParam clear_cmd(int source, int layer) {
  DrawCommandParam c{};
  c.head.cmdType = CMD_CLEAR_BOARD;
  c.head.sourceId = source;
  c.head.layerPos = layer;
  c.clearBoard.transFlag = 1;
  return c;
}

TEST(DrawEngine, ClearingLayers) {
  FakeHost layer(RenderKind::kVirtualLayer);
  auto& s = layer.add_source(1, 50, 50, {0, 0, 50, 50});
  // A flush left pending from before, so that the clear can be seen to withdraw it.
  s.flush[0] = draw::kFlushRequested;
  draw::Canvas(s.layers[0].cairo()).clear(0xFFFF0000);
  draw::DrawEngine engine(layer, pictures());
  DrawCommandParam c = clear_cmd(1, 0);
  ASSERT_EQ(engine.ClearBoard(c), 1);
  EXPECT_TRUE(empty(s.layers[0], 25, 25));
  EXPECT_EQ(s.flush[0], draw::kFlushNone) << "a clear shows only with the next flushing drawing";

  FakeHost board(RenderKind::kWhiteBoard);
  board.board_w = 192;
  board.board_h = 108;
  board.add_source(3, 192, 108);
  board.add_source(4, 192, 108);
  board.background_picture = std::make_unique<draw::ArgbSurface>(160, 120);
  draw::Canvas(board.background_picture->cairo()).clear(0xFF0000FF);
  draw::DrawEngine board_engine(board, pictures());
  DrawCommandParam down = clear_cmd(4, 0);
  // Source 4 is asked for, but 3 was added first and the whiteboard works on that one, so the
  // pixels are read from source(0).
  ASSERT_EQ(board_engine.ClearBoard(down), 3) << "the whiteboard clears its first source";
  EXPECT_EQ(pixel_at(board.source(0).layers[0], 5, 5), 0xFF0000FFu) << "the picture covers the board";
  // The board's ratio applied to 160 x 120 gives 160 * 108 / 192 = 90 rows, so (120 - 90) / 2 = 15
  // are skipped at the top.
  EXPECT_EQ(board.crop.top, 15);
  DrawCommandParam up = clear_cmd(4, 1);
  ASSERT_EQ(board_engine.ClearBoard(up), 3);
  EXPECT_EQ(alpha_at(board.source(0).layers[1], 5, 5), 0) << "the upper layer of a board is transparent";
}

TEST(DrawEngine, ErasingARectangle) {
  struct Case {
    RenderKind kind;
    int layer;
    int draw_flag;
    bool erased_20;  // (20, 20): the bottom-right corner of (10, 10)-(20, 20)
    uint8_t flush;
    // Rows that stop at flush take these two defaults; erased_to 0 selects the check for
    // transparency below.
    draw::BoardRole role = draw::BoardRole::kProc;  // clears to transparent
    uint32_t erased_to = 0;                         // a pixel erased on a board
  } cases[] = {
      {RenderKind::kVirtualLayer, 0, 1, true, draw::kFlushRequested},
      {RenderKind::kWhiteBoard, 0, 1, false, draw::kFlushRequested},
      {RenderKind::kWhiteBoard, 1, 1, false, draw::kFlushNone},
      // A board's lower layer is erased to the board's white; its upper
      // layer to transparent, so the lower one shows through.
      {RenderKind::kWhiteBoard, 0, 1, false, draw::kFlushRequested, draw::BoardRole::kBoard, 0xFFFFFFFFu},
      {RenderKind::kWhiteBoard, 1, 1, false, draw::kFlushNone, draw::BoardRole::kBoard},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    FakeHost host(c.kind);
    host.board_role = c.role;
    auto& s = host.add_source(1, 50, 50, {0, 0, 50, 50});
    draw::Canvas(s.layers[c.layer].cairo()).clear(0xFFFF0000);
    draw::DrawEngine engine(host, pictures());
    DrawCommandParam cmd{};
    cmd.head.cmdType = CMD_SET_CLIP_REGION;
    cmd.head.sourceId = 1;
    cmd.head.layerPos = c.layer;
    cmd.clipRegion.transFlag = 1;
    cmd.clipRegion.drawFlag = c.draw_flag;
    cmd.clipRegion.rectA = cmd.clipRegion.transRect = {10, 10, 20, 20};
    ASSERT_EQ(engine.SetRectanglesClipRegion(cmd), 1);
    auto& layer = s.layers[c.layer];
    if (c.erased_to != 0) {
      EXPECT_EQ(pixel_at(layer, 10, 10), c.erased_to);
      EXPECT_EQ(pixel_at(layer, 19, 19), c.erased_to);
    } else {
      EXPECT_TRUE(empty(layer, 10, 10));
      EXPECT_TRUE(empty(layer, 19, 19));
      // The virtual layer counts the right and bottom edges as part of the rectangle, the
      // whiteboard stops one pixel before them. (21, 21) lies outside by either rule.
      EXPECT_EQ(empty(layer, 20, 20), c.erased_20);
    }
    EXPECT_TRUE(drawn(layer, 21, 21));
    EXPECT_EQ(s.flush[c.layer], c.flush);
  }
}

// A rectangle reaching past an edge of the layer erases what of it lies on
// the layer and nothing more, past any edge and on either render.
TEST(DrawEngine, ErasingPastAnEdgeStopsAtTheLayer) {
  // The layer is 50 x 50, so its last column and row are 49. Where the rectangle ends on the
  // layer, the render's own edge rule holds: a bottom of 20 erases through row 20 on the virtual
  // layer and through 19 on the whiteboard.
  struct Case {
    RenderKind kind;
    GEO_Rect rect;
    GEO_Rect erased;  // edges included
  };
  const Case cases[] = {
      {RenderKind::kVirtualLayer, {30, 10, 80, 20}, {30, 10, 49, 20}},
      {RenderKind::kVirtualLayer, {-200, -150, 9, 12}, {0, 0, 9, 12}},
      {RenderKind::kVirtualLayer, {-20, 30, 70, 90}, {0, 30, 49, 49}},
      {RenderKind::kWhiteBoard, {30, 10, 80, 20}, {30, 10, 49, 19}},
      {RenderKind::kWhiteBoard, {-200, -150, 9, 12}, {0, 0, 8, 11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    FakeHost host(c.kind);
    host.board_role = draw::BoardRole::kBoard;
    host.board_w = host.board_h = 50;
    auto& s = host.add_source(1, 50, 50, {0, 0, 50, 50});
    draw::Canvas(s.layers[1].cairo()).clear(0xFFFF0000);
    draw::DrawEngine engine(host, pictures());
    DrawCommandParam cmd{};
    cmd.head.sourceId = 1;
    cmd.head.layerPos = 1;
    cmd.clipRegion.transFlag = 1;
    cmd.clipRegion.rectA = cmd.clipRegion.transRect = c.rect;
    ASSERT_EQ(engine.SetRectanglesClipRegion(cmd), 1);
    // Every pixel is compared, so an erase that is shifted or one pixel too large is found
    // wherever it happens; ASSERT stops at the first wrong one.
    for (int y = 0; y < 50; ++y)
      for (int x = 0; x < 50; ++x) {
        const bool inside = x >= c.erased.left && x <= c.erased.right && y >= c.erased.top && y <= c.erased.bottom;
        ASSERT_EQ(empty(s.layers[1], x, y), inside) << "at " << x << "," << y;
      }
  }
}

// An erase that keeps its rectangle as the layer's clip: the shapes drawn
// after it reach only that rectangle, until the clip is released or the
// layer cleared whole; keeping a second rectangle first releases the first
// (its repaint stays); a plain erase while it is kept stays erased after
// the release, inside the rectangle as outside; a render that keeps no
// clip refuses the keep and erases nothing, and takes a release as done.
TEST(DrawEngine, AKeptClipHoldsUntilReleased) {
  // Each value is a way for the kept clip to end, in some cases after a second keep or a plain
  // erase. All of them lead to the same last check, that a fill reaches the whole layer.
  enum End { kRelease, kWholeClear, kKeepAgainRelease, kKeepAgainWholeClear, kEraseRelease };
  const struct Case {
    RenderKind kind;
    End end;
  } cases[] = {
      {RenderKind::kVirtualLayer, kRelease},          {RenderKind::kVirtualLayer, kWholeClear},
      {RenderKind::kVirtualLayer, kKeepAgainRelease}, {RenderKind::kVirtualLayer, kKeepAgainWholeClear},
      {RenderKind::kWhiteBoard, kRelease},            {RenderKind::kWhiteBoard, kWholeClear},
      {RenderKind::kWhiteBoard, kKeepAgainRelease},   {RenderKind::kWhiteBoard, kKeepAgainWholeClear},
      {RenderKind::kVirtualLayer, kEraseRelease},     {RenderKind::kWhiteBoard, kEraseRelease},
  };
  constexpr uint32_t kRed = 0xFFFF0000, kGreen = 0xFF00FF00;
  // The probes follow from the overlap: (12, 12) lies only in first, (30, 30) only in second, (17,
  // 17) in both, and (5, 5) and (42, 42) in neither.
  const GEO_Rect first{10, 10, 20, 20}, second{15, 15, 35, 35};  // they overlap
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    FakeHost host(c.kind);
    host.board_role = draw::BoardRole::kProc;
    host.board_w = host.board_h = 50;
    auto& s = host.add_source(1, 50, 50, {0, 0, 50, 50});
    auto& layer = s.layers[LAYER_DOWN];
    draw::Canvas(layer.cairo()).clear(kRed);
    draw::DrawEngine engine(host, pictures());
    // A release also carries a rectangle, but it does not pick the clip: releasing with first ends
    // the clip kept for second as well.
    auto clip = [&](DrawCommandType type, const GEO_Rect& r) {
      DrawCommandParam cmd = MakeDrawCommand(type);
      cmd.head.sourceId = 1;
      cmd.head.layerPos = LAYER_DOWN;
      cmd.clipRegion.transFlag = 1;
      cmd.clipRegion.rectA = cmd.clipRegion.transRect = r;
      return engine.SetRectanglesClipRegion(cmd);
    };
    // Green over red shows how far a drawing got: the filled box spans the 50 x 50 layer, so
    // pixels that stay red were held back by the clip.
    auto fillAll = [&] {
      DrawElementParam e = MakeDrawElement(ELEMENT_RECTANGLES);
      e.sourceId = 1;
      e.transFlag = 1;
      e.color = kGreen;
      e.penWidth = 1;
      e.layerPos = LAYER_DOWN;
      e.rectangles.rect = e.rectangles.transRect = {0, 0, 49, 49};
      e.rectangles.fillType = 1;
      return engine.DrawRectangles(e);
    };
    // An ASSERT in a lambda leaves only the lambda, so after a failed clear the switch still goes
    // on to the last fill.
    auto wholeClear = [&] {
      DrawCommandParam clear = MakeDrawCommand(CMD_CLEAR_BOARD);
      clear.head.sourceId = 1;
      clear.head.layerPos = LAYER_DOWN;
      clear.clearBoard.transFlag = 1;
      ASSERT_GE(engine.ClearBoard(clear), 0);
      EXPECT_NE(pixel_at(layer, 5, 5), kRed) << "a whole clear stopped at the kept clip";
    };
    ASSERT_EQ(clip(CMD_KEEP_CLIP_REGION, first), 1);
    EXPECT_TRUE(empty(layer, 12, 12));
    ASSERT_EQ(fillAll(), 1);
    if (c.end == kKeepAgainRelease || c.end == kKeepAgainWholeClear) {
      // The first clip has to be released before the second rectangle is erased; a release coming
      // after the erase could bring the first area's green back into the part they share, at (17,
      // 17).
      ASSERT_EQ(clip(CMD_KEEP_CLIP_REGION, second), 1);
      EXPECT_EQ(pixel_at(layer, 12, 12), kGreen) << "the first area's repaint was lost";
      EXPECT_TRUE(empty(layer, 17, 17)) << "the first area came back over the second's erase";
      EXPECT_TRUE(empty(layer, 30, 30));
      ASSERT_EQ(fillAll(), 1);
    }
    if (c.end == kEraseRelease) {
      // Across the kept rectangle's corner: half inside, half outside.
      ASSERT_EQ(clip(CMD_SET_CLIP_REGION, second), 1);
      EXPECT_TRUE(empty(layer, 30, 30));
    }
    switch (c.end) {
      case kEraseRelease:
        ASSERT_EQ(clip(CMD_RELEASE_CLIP_REGION, first), 1);
        EXPECT_TRUE(empty(layer, 17, 17)) << "the release brought back what was erased inside the kept clip";
        EXPECT_TRUE(empty(layer, 30, 30));
        EXPECT_EQ(pixel_at(layer, 12, 12), kGreen);
        EXPECT_EQ(pixel_at(layer, 5, 5), kRed) << "drawn outside the kept clip";
        break;
      case kRelease:
      case kKeepAgainRelease:
        ASSERT_EQ(clip(CMD_RELEASE_CLIP_REGION, first), 1);
        EXPECT_EQ(pixel_at(layer, 12, 12), kGreen);
        if (c.end == kKeepAgainRelease) {
          EXPECT_EQ(pixel_at(layer, 17, 17), kGreen);
          EXPECT_EQ(pixel_at(layer, 30, 30), kGreen);
        }
        EXPECT_EQ(pixel_at(layer, 5, 5), kRed) << "drawn outside the kept clip";
        EXPECT_EQ(pixel_at(layer, 42, 42), kRed) << "drawn outside the kept clip";
        // With nothing kept any more, a release still answers with the source id and must leave
        // the layer as it is.
        ASSERT_EQ(clip(CMD_RELEASE_CLIP_REGION, first), 1);
        EXPECT_EQ(pixel_at(layer, 12, 12), kGreen) << "a second release changed the layer";
        break;
      case kWholeClear:
      case kKeepAgainWholeClear:
        wholeClear();
        break;
    }
    // Released or dropped: the next drawing reaches the whole layer.
    ASSERT_EQ(fillAll(), 1);
    EXPECT_EQ(pixel_at(layer, 5, 5), kGreen);
    EXPECT_EQ(pixel_at(layer, 42, 42), kGreen);
  }
  // A render that keeps no clip.
  FakeHost host(RenderKind::kVirtualLayer);
  host.keeps_clip = false;
  auto& s = host.add_source(1, 50, 50, {0, 0, 50, 50});
  draw::Canvas(s.layers[LAYER_DOWN].cairo()).clear(kRed);
  draw::DrawEngine engine(host, pictures());
  DrawCommandParam cmd = MakeDrawCommand(CMD_KEEP_CLIP_REGION);
  cmd.head.sourceId = 1;
  cmd.clipRegion.transFlag = 1;
  cmd.clipRegion.rectA = cmd.clipRegion.transRect = {10, 10, 20, 20};
  // The refusal has to come before the erase: (12, 12) lies in the rectangle and keeps its red.
  EXPECT_EQ(engine.SetRectanglesClipRegion(cmd), -1);
  EXPECT_EQ(pixel_at(s.layers[LAYER_DOWN], 12, 12), kRed);
  cmd.head.cmdType = CMD_RELEASE_CLIP_REGION;
  EXPECT_EQ(engine.SetRectanglesClipRegion(cmd), 1);
  EXPECT_EQ(pixel_at(s.layers[LAYER_DOWN], 12, 12), kRed);
}

// The clip region command's head word is not read: whatever it holds, on
// either render, with a clip kept or not, the command erases its rectangle
// and keeps nothing, so the next drawing reaches the whole layer.
TEST(DrawEngine, TheClipRegionCommandIsAPlainEraseWhateverItsHeadWord) {
  constexpr uint32_t kRed = 0xFFFF0000, kGreen = 0xFF00FF00;
  const GEO_Rect area{10, 10, 20, 20};
  for (RenderKind kind : {RenderKind::kVirtualLayer, RenderKind::kWhiteBoard}) {
    for (bool keeps : {true, false}) {
      // Zero, single bits, two bits together and all bits; with two renders and two clip settings
      // this makes 20 runs.
      for (uint32_t word : {0u, 1u, 2u, 3u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(::testing::Message() << "kind " << int(kind) << ", keeps " << keeps << ", head word " << word);
        FakeHost host(kind);
        host.keeps_clip = keeps;
        host.board_role = draw::BoardRole::kProc;
        host.board_w = host.board_h = 50;
        auto& s = host.add_source(1, 50, 50, {0, 0, 50, 50});
        auto& layer = s.layers[LAYER_DOWN];
        draw::Canvas(layer.cairo()).clear(kRed);
        draw::DrawEngine engine(host, pictures());
        DrawCommandParam cmd = MakeDrawCommand(CMD_SET_CLIP_REGION);
        cmd.head.sourceId = 1;
        cmd.head.layerPos = LAYER_DOWN;
        cmd.head.reserved = static_cast<int32_t>(word);
        cmd.clipRegion.transFlag = 1;
        cmd.clipRegion.rectA = cmd.clipRegion.transRect = area;
        ASSERT_EQ(engine.SetRectanglesClipRegion(cmd), 1);
        EXPECT_TRUE(empty(layer, 12, 12)) << "the rectangle was not erased";
        EXPECT_EQ(pixel_at(layer, 5, 5), kRed) << "erased outside the rectangle";
        DrawElementParam e = MakeDrawElement(ELEMENT_RECTANGLES);
        e.sourceId = 1;
        e.transFlag = 1;
        e.color = kGreen;
        e.penWidth = 1;
        e.layerPos = LAYER_DOWN;
        e.rectangles.rect = e.rectangles.transRect = {0, 0, 49, 49};
        e.rectangles.fillType = 1;
        // This fill would reveal a clip that was kept: (12, 12) turns green either way, but (5, 5)
        // and (42, 42) would stay red.
        ASSERT_EQ(engine.DrawRectangles(e), 1);
        EXPECT_EQ(pixel_at(layer, 12, 12), kGreen);
        EXPECT_EQ(pixel_at(layer, 5, 5), kGreen) << "the erase kept its rectangle as a clip";
        EXPECT_EQ(pixel_at(layer, 42, 42), kGreen) << "the erase kept its rectangle as a clip";
      }
    }
  }
}

}  // namespace
