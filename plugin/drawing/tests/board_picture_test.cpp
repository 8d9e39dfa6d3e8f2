// Draws one board with every kind of annotation and writes it as
// "test-output/composed_board.png" in the build folder, for a person to look
// at; the test itself checks only that it was written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "plugin/drawing/draw_engine.h"
#include "plugin/drawing/image_file.h"
#include "plugin/drawing/picture_compose.h"
#include "plugin/drawing/tests/fake_host.h"

namespace {

using draw::testing::FakeHost;

// The fields the records below share: source 1, the upper layer, and a centre at the origin. Cases
// that rotate or place themselves otherwise override them afterwards.
DrawElementParam element(DrawElementType type, uint32_t color, int pen) {
  DrawElementParam e = MakeDrawElement(type);
  e.sourceId = 1;
  e.transFlag = 1;
  e.drawFlag = 1;
  e.color = color;
  e.penWidth = pen;
  e.layerPos = LAYER_UP;
  e.centralPt = {0, 0};
  return e;
}

TEST(BoardPicture, EveryAnnotationKindOnOneBoard) {
  const draw::PictureTable pictures;
  FakeHost host(draw::RenderKind::kWhiteBoard);
  host.board_w = 640;
  host.board_h = 360;
  // The reference is kept because the layers are read straight from the source after the engine
  // has drawn on them. Its id, 1, is the one element() puts in each record.
  auto& board = host.add_source(1, 640, 360);
  draw::DrawEngine engine(host, pictures);
  DrawCommandParam clear{};
  clear.head.sourceId = 1;
  // Stops the test on failure, while the drawings below use EXPECT, so that one failing kind still
  // leaves the others in the picture.
  ASSERT_EQ(engine.ClearBoard(clear), 1);

  DrawElementParam arrow = element(ELEMENT_LINE, 0xFFE03030, 4);
  arrow.line.transStartPt = {30, 40};
  arrow.line.transEndPt = {200, 80};
  arrow.line.arrow = 1;
  EXPECT_EQ(engine.DrawLine(arrow), 1);

  std::vector<GEO_Point> wave;
  // 31 points from x 30 to 210, swinging up to 25 pixels around y 150; 180 / 20 is 9 radians, not
  // quite one and a half waves.
  for (int x = 0; x <= 180; x += 6) wave.push_back({30 + x, 150 + static_cast<int>(25 * std::sin(x / 20.0))});
  DrawElementParam curve = element(ELEMENT_CURVE_PATH, 0xFF2060E0, 3);
  // The record holds only a pointer to the points, so `wave` must live and stay unchanged until
  // the call returns.
  curve.curve.points = wave.data();
  curve.curve.pointCount = static_cast<int>(wave.size());
  EXPECT_EQ(engine.DrawCurvaPath(curve), 1);

  DrawElementParam ellipse = element(ELEMENT_ELLIPSE, 0xFF20A040, 3);
  ellipse.ellipse.transRect = {250, 30, 370, 90};
  ellipse.angle = 30;
  // The middle of the rectangle: (250 + 370) / 2 and (30 + 90) / 2.
  ellipse.centralPt = {310, 60};
  EXPECT_EQ(engine.DrawEllipse(ellipse), 1);

  // This and the next three records all go through DrawRectangles and differ in fillType and
  // polygonType. The alpha of 0x80 makes this one about half transparent.
  DrawElementParam filled = element(ELEMENT_RECTANGLES, 0x80F0A020, 2);
  filled.rectangles.transRect = {400, 30, 500, 90};
  filled.rectangles.fillType = 1;
  EXPECT_EQ(engine.DrawRectangles(filled), 1);

  DrawElementParam mosaic = element(ELEMENT_RECTANGLES, 0, 2);
  mosaic.rectangles.transRect = {520, 30, 610, 90};
  mosaic.rectangles.fillType = 2;
  EXPECT_EQ(engine.DrawRectangles(mosaic), 1);

  DrawElementParam triangle = element(ELEMENT_RECTANGLES, 0xFF8040C0, 3);
  triangle.rectangles.transRect = {250, 120, 350, 200};
  triangle.rectangles.polygonType = 1;
  EXPECT_EQ(engine.DrawRectangles(triangle), 1);

  DrawElementParam frame = element(ELEMENT_RECTANGLES, 0xFF3080F0, 1);
  frame.rectangles.transRect = {400, 140, 520, 210};
  frame.rectangles.fillType = 3;
  frame.rectangles.rotateHandle = 1;
  frame.selectType = 0xFF;
  EXPECT_EQ(engine.DrawRectangles(frame), 1);

  DrawElementParam words = element(ELEMENT_TEXT, 0xFF202020, 0);
  words.text.transRect = {30, 230, 330, 290};
  words.text.fontSize = 28;
  words.text.fontFamily = 1;
  // Written as escapes so that the bytes do not depend on the encoding of this source. The space
  // after \xa2 is needed: a hex escape takes in every hex digit that follows, and the A of the
  // next word is one.
  words.text.text = "\xbb\xe1\xd2\xe9\xc5\xfa\xd7\xa2 Annotation";  // 会议批注 in GBK
  EXPECT_EQ(engine.DrawMPUText(words), 1);

  // Flags 0 to 6 side by side, 40 pixels apart from x 60 to 300. Only the left and top of the
  // rectangle are given; right and bottom stay 0.
  for (int flag = 0; flag < 7; ++flag) {
    DrawElementParam icon = element(ELEMENT_PICTURE, 0, 0);
    icon.transFlag = 0;
    icon.picture.transRect = {60 + flag * 40, 330, 0, 0};
    icon.picture.flagType = flag;
    EXPECT_EQ(engine.DrawPng(icon), 1) << flag;
  }
  DrawElementParam stamp = element(ELEMENT_PICTURE, 0, 0);
  stamp.transFlag = 0;
  stamp.picture.transRect = {480, 280, 0, 0};
  stamp.picture.flagType = 9;
  stamp.angle = -15;
  // The same point as the rectangle's left and top, unlike the ellipse, whose centre is the middle
  // of its rectangle.
  stamp.centralPt = {480, 280};
  EXPECT_EQ(engine.DrawPng(stamp), 1);

  DrawElementParam laser = element(ELEMENT_LASER_POINT, 0, 8);
  laser.laser.centerPt = {360, 280};
  EXPECT_EQ(engine.DrawLaserPt(laser), 1);

  // The render's composition: the upper layer over the lower one.
  ASSERT_TRUE(draw::draw_scaled(board.layers[0].cairo(), board.layers[1].cairo(), {0, 0, 640, 360},
                                {0, 0, 640, 360}));
  // Layer 0 now holds the composed picture. Surfaces keep premultiplied pixels while
  // save_argb_image takes straight ones, hence the conversion into a separate buffer.
  std::vector<uint32_t> straight(640 * 360);
  board.layers[0].store_straight(reinterpret_cast<uint8_t*>(straight.data()), 640 * 4);
  // save_argb_image creates its temporary file in this folder and makes no folders itself, so the
  // folder has to exist first.
  std::filesystem::create_directories(DRAWING_PICTURE_DIR);
  const std::string path = std::string(DRAWING_PICTURE_DIR) + "/composed_board.png";
  std::string error;
  ASSERT_TRUE(draw::save_argb_image(path.c_str(), draw::ImageFormat::kPng,
                                    reinterpret_cast<const uint8_t*>(straight.data()), 640, 360, 640 * 4,
                                    &error)) << error;
  std::printf("composed board: %s\n", path.c_str());
}

}  // namespace
