// The text box against the fake media framework: drawing once, its command,
// refusals, resizing, and its records written, read back and reconciled.
#include "inkgeo/shapes/draw_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "inkgeo/shapes/tests/test_shape.h"
#include "inkgeo/testing/fake_avcore.h"

namespace {

using inkgeo::testing::FakeAvCore;
using inkgeo::testing::RecordingExit;

using namespace inkgeo::testing::shape_fixture;

using TestText = inkgeo::testing::OpenShape<MediaDrawText>;

// A text box is placed in a single GEO_MOUSE_PLACE step. Locally the renders decide its extent,
// which the hook below imitates; a received text brings its rectangle along and keeps it, whatever
// the hook lays out.
class DrawTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeAvCore& av = ShowSource();
    // Renders that lay a text out 8 units per byte and one font size high,
    // in source coordinates.
    av.SetElementHook([](int32_t, int, DrawElementParam* e) -> std::optional<int32_t> {
      if (e->elementType != ELEMENT_TEXT) return std::nullopt;
      GEO_Rect r = e->text.rect;
      // With transFlag other than 1 the rectangle is in window coordinates: {150, 80} less {100,
      // 50} gives {50, 30}.
      if (e->transFlag != 1) r.Offset(-kSourceWindow.left, -kSourceWindow.top);
      // "Hello" is 5 bytes, so 40 wide; at font size 20 the box becomes {50, 30, 90, 50}.
      const int32_t w = 8 * static_cast<int32_t>(std::strlen(e->text.text));
      e->text.transRect = {r.left, r.top, r.left + w, r.top + e->text.fontSize};
      // The answer names the source the text landed on. It has to be the box's own, or the text is
      // refused.
      return kSource;
    });
    box.SetCallbackFun(&exit, &manager, 7, 7, kLocal);
  }
  int32_t Local(const std::string& text, GEO_Point window, TestText& t) {
    GEO_DrawActionParam a;
    a.SetGeoIndent(kBoard, kSource, kLocal, 9);
    a.geoType = GEO_TYPE_TEXT;
    a.color = kBlack;
    // For a text this carries the font size, not a pen width: it comes back as textSize in the
    // command and as the size byte of the record.
    a.lineWidth = 20;
    a.fontType = 4;
    a.mouseStatus = GEO_MOUSE_PLACE;
    a.currentPoint = window;
    // The parameter's field is not const, hence the cast. The pointer is into the caller's string,
    // which outlives the call.
    a.text = const_cast<char*>(text.data());
    a.textLength = static_cast<int32_t>(text.size());
    return t.DrawGeoElement(&a);
  }
  static int32_t Remote(const std::string& text, GEO_Rect rect, TestText& t) {
    GEO_DrawActionParam a;
    a.SetGeoIndent(kBoard, kSource, kRemoteOwner, 40);
    a.geoType = GEO_TYPE_TEXT;
    a.color = kBlack;
    a.lineWidth = 20;
    a.fontType = 2;
    a.fromRemote = 1;
    a.mouseStatus = GEO_MOUSE_PLACE;
    // In source coordinates and taken as it stands, even with right less than left, as the golden
    // record shows.
    a.rect = rect;
    a.text = const_cast<char*>(text.data());
    a.textLength = static_cast<int32_t>(text.size());
    return t.DrawGeoElement(&a);
  }
  // detail 1 asks for the full record, 0 for the summary. The buffer has the full length, and the
  // result is trimmed to what was written; an error gives an empty vector, which then fails the
  // caller's comparison.
  std::vector<uint8_t> Record(TestText& t, int32_t detail) {
    std::vector<uint8_t> out(static_cast<size_t>(t.GetSerlizeDataLen()));
    int32_t n = t.SerlizeDataInfo(out.data(), static_cast<int32_t>(out.size()), detail);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

  RecordingExit exit;
  GlobalSourceManage manager;
  TestText box;
};

TEST_F(DrawTextTest, ALocalTextIsDrawnOnceAndSentAsCommandFive) {
  ASSERT_EQ(Local("Hello", {150, 80}, box), 0);
  EXPECT_EQ(box.GetGeoStatus(), GEO_STATUS_FINISH);
  EXPECT_EQ(box.bounds(), (GEO_Rect{50, 30, 90, 50}));
  EXPECT_EQ(box.text(), "Hello");
  auto elements = FakeAvCore::Instance().elements();
  ASSERT_EQ(elements.size(), 1u);
  EXPECT_EQ(elements[0].element.transFlag, 0);  // the renders place the window point
  EXPECT_EQ(elements[0].element.drawFlag, 1);
  EXPECT_EQ(elements[0].element.text.fontFamily, 3);  // font code 4
  EXPECT_EQ(elements[0].element.centralPt, (GEO_Point{0, 0}));
  ASSERT_EQ(exit.sent.size(), 1u);
  EXPECT_EQ(exit.sent[0].flag, 1);
  EXPECT_EQ(exit.sent[0].wait, 800);
  GEO_CmdDrawText cmd;
  const auto& bytes = exit.sent[0].bytes;
  // The command's length varies with the text: a fixed part and one byte per text byte.
  ASSERT_EQ(cmd.UnSerlize(bytes.data(), static_cast<int32_t>(bytes.size())), GEO_CmdDrawText::kFixedSize + 5);
  EXPECT_EQ(std::string(cmd.text(), 5), "Hello");
  EXPECT_EQ(cmd.rect, (GEO_Rect{50, 30, 90, 50}));
  EXPECT_EQ(cmd.fontCode, 4);
  EXPECT_EQ(cmd.textSize, 20);
  EXPECT_EQ(box.undoHistory().size(), 1u);

  // The box is finished by its first text, so a second one gets -20 and changes nothing.
  EXPECT_EQ(Local("again", {150, 80}, box), -20);
  EXPECT_EQ(box.text(), "Hello");
}

// However a text is refused, the outcome is the same: -2, an invalid box without text, an empty
// record and nothing sent to the others.
TEST_F(DrawTextTest, RefusedTextsAreNotSentAndBecomeInvalid) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<int32_t> renders;  // the renders' answer, if hooked
    bool keepsText;
  };
  const Case cases[] = {
      {"drawn on another source", "Hi", 2, false},
      {"refused by the renders", "Hi", -1, false},
      {"longer than a record can say", std::string(MediaDrawText::kMaxTextLength + 1, 'x'), std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.renders) {
      int32_t answer = *c.renders;
      // The answer is captured by value because the hook stays installed after this iteration's
      // locals are gone.
      FakeAvCore::Instance().SetElementHook([answer](int32_t, int, DrawElementParam*) { return std::optional(answer); });
    }
    TestText t;
    t.SetCallbackFun(&exit, &manager, 7, 7, kLocal);
    EXPECT_EQ(Local(c.text, {150, 80}, t), -2);
    EXPECT_EQ(t.GetGeoStatus(), GEO_STATUS_INVALID);
    EXPECT_TRUE(t.text().empty());
    uint8_t buf[64];
    // Zero, not an error code: an invalid box simply adds nothing to a record stream.
    EXPECT_EQ(t.SerlizeDataInfo(buf, sizeof buf, 1), 0);
  }
  EXPECT_TRUE(exit.sent.empty());
  // The longest text a record can carry is taken.
  FakeAvCore::Instance().SetElementHook(nullptr);
  TestText longest;
  ASSERT_EQ(Remote(std::string(MediaDrawText::kMaxTextLength, 'y'), {0, 0, 10, 10}, longest), 0);
  // The 21 bytes besides the text are header 4, angle 4, colour, font and size 3, length 2 and
  // edges 8.
  EXPECT_EQ(longest.GetSerlizeDataLen(), MediaDrawText::kMaxTextLength + 21);
}

TEST_F(DrawTextTest, RecordLengthsAndGoldenBytes) {
  TestText t;
  t.SetCallbackFun(&exit, &manager, 7, 7, kLocal);
  // 300 bytes need the second byte of the length field: 300 << 1 | 1 is 601, or 59 02. The full
  // record is 300 + 21 bytes long.
  ASSERT_EQ(Remote(std::string(300, 'a'), {10, 20, 110, 40}, t), 0);
  EXPECT_EQ(Record(t, 1).size(), 321u);
  EXPECT_EQ(Record(t, 0).size(), 17u);
  std::vector<uint8_t> buf(320);
  EXPECT_EQ(t.SerlizeDataInfo(buf.data(), 320, 1), -5);

  TestText hi;
  hi.SetCallbackFun(&exit, &manager, 7, 7, kLocal);
  // right is -3, left of left: it is written as fd ff and neither swapped nor clipped.
  ASSERT_EQ(Remote("Hi", {10, 20, -3, 40}, hi), 0);
  const std::vector<uint8_t> golden = {GEO_TYPE_TEXT << 3, kSource << 4 | kRemoteOwner, 40, 0,  // header
                                       0, 0, 0, 0, 22, 2, 20,                                // angle, colour, font, size
                                       2 << 1 | 1, 0,                                        // two bytes, detail
                                       10, 0, 0xfd, 0xff, 20, 0, 40, 0,                      // left, right, top, bottom
                                       'H', 'i'};
  EXPECT_EQ(Record(hi, 1), golden);
  // The lowest bit of the length field is 0 here, which marks a summary. It still tells the text's
  // length, but ends after left and top: 13 + 4 = 17 bytes.
  const std::vector<uint8_t> summary = {GEO_TYPE_TEXT << 3, kSource << 4 | kRemoteOwner, 40, 0, 0, 0, 0, 0, 22, 2, 20,
                                        2 << 1, 0, 10, 0, 20, 0};
  EXPECT_EQ(Record(hi, 0), summary);

  // Read back by a new box: the same record again.
  TestText copy;
  copy.SetCallbackFun(&exit, &manager, 7, 7, kLocal);
  GEO_Rect area;
  uint8_t del = 0;
  ASSERT_EQ(copy.UnSerlizeDataInfo(kBoard, golden.data(), static_cast<int32_t>(golden.size()), nullptr, 0, &area,
                                   nullptr, 1, &del),
            static_cast<int32_t>(golden.size()));
  EXPECT_EQ(copy.text(), "Hi");
  EXPECT_EQ(copy.GetGeoStatus(), GEO_STATUS_FINISH);
  EXPECT_EQ(copy.GetGeoIndent(), hi.GetGeoIndent());
  EXPECT_EQ(area, (GEO_Rect{10, 20, -3, 40}));
  EXPECT_EQ(Record(copy, 1), golden);

  // Short records stop at the first short part.
  for (auto [cut, result] : {std::pair{3, -1}, std::pair{12, -2}, std::pair{22, -3}}) {
    TestText s;
    EXPECT_EQ(s.UnSerlizeDataInfo(kBoard, golden.data(), cut, nullptr, 0, &area, nullptr, 1, &del), result) << cut;
  }
}

TEST_F(DrawTextTest, ASummaryForAnEmptyBoxAsksForTheDetailAndDrawsNothing) {
  TestText hi;
  ASSERT_EQ(Remote("Hi", {10, 20, 30, 40}, hi), 0);
  std::vector<uint8_t> summary = Record(hi, 0);
  ASSERT_EQ(summary.size(), 17u);
  FakeAvCore::Instance().ClearRecords();
  TestText empty;
  GEO_Rect area;
  // Collects the identities whose detail has to be asked for. The box takes the identity from the
  // summary at once, but has no text to draw yet.
  GeoLostSet lost;
  uint8_t del = 0;
  ASSERT_EQ(empty.UnSerlizeDataInfo(kBoard, summary.data(), 17, nullptr, 0, &area, &lost, 1, &del), 17);
  EXPECT_EQ(empty.GetGeoIndent(), hi.GetGeoIndent());
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(*lost.begin(), hi.GetGeoIndent());
  EXPECT_TRUE(FakeAvCore::Instance().elements().empty());
  EXPECT_FALSE(area.IsValid());
}

TEST_F(DrawTextTest, ADetailRecordNeverReplacesTextThatIsThere) {
  TestText sender;
  sender.SetCallbackFun(&exit, &manager, 7, 7, kLocal);
  ASSERT_EQ(Remote("Other", {50, 60, 90, 80}, sender), 0);
  std::vector<uint8_t> rec = Record(sender, 1);
  // The top byte of the angle's little-endian float: 00 00 00 42 is 32.0f.
  rec[4 + 3] = 0x42;  // angle 32.0f
  rec[8] = 5;         // another colour
  rec[10] = 30;       // another size

  TestText mine;
  mine.SetCallbackFun(&exit, &manager, 7, 7, kLocal);
  // Remote() gives both boxes the same identity, so the record is about this very shape and may
  // change its place, angle and colour.
  ASSERT_EQ(Remote("Mine", {10, 20, 30, 40}, mine), 0);
  GEO_Rect area;
  uint8_t del = 0;
  ASSERT_EQ(mine.UnSerlizeDataInfo(kBoard, rec.data(), static_cast<int32_t>(rec.size()), nullptr, 0, &area, nullptr, 1,
                                   &del),
            static_cast<int32_t>(rec.size()));
  EXPECT_EQ(mine.text(), "Mine");
  EXPECT_EQ(mine.bounds(), (GEO_Rect{50, 60, 90, 80}));
  EXPECT_EQ(mine.angle(), 32.0f);
  EXPECT_EQ(mine.GetPenInfo().lineWidth, 3);  // a text box's pen is always width 3
  EXPECT_EQ(mine.GetPenInfo().color, manager.GetColor(5));
  // The old bounds: the place the box has left needs repainting.
  EXPECT_EQ(area, (GEO_Rect{10, 20, 30, 40}));
}

TEST_F(DrawTextTest, EdgeHandlesMoveOneEdge) {
  struct Case {
    int32_t handle;
    GEO_Point to;
    GEO_Rect want;
  };
  // The 500 in the other coordinate must have no effect. The rectangle is also far larger than
  // "Hi" would be laid out, so the edit keeps the dragged extent.
  for (const Case& c : {Case{GEO_HANDLE_TOP, {500, 10}, {100, 10, 200, 140}},
                        Case{GEO_HANDLE_RIGHT, {260, 500}, {100, 100, 260, 140}}}) {
    SCOPED_TRACE(c.handle);
    TestText t;
    ASSERT_EQ(Remote("Hi", {100, 100, 200, 140}, t), 0);
    t.SetEditHandle(c.handle);
    GEO_Rect area;
    ASSERT_EQ(t.EditeGeoData(0, 0, 0, {150, 120}, &area, GEO_MOUSE_DOWN), 0);
    ASSERT_EQ(t.EditeGeoData(0, 0, 0, c.to, &area, GEO_MOUSE_MOVE), 0);
    EXPECT_EQ(t.bounds(), c.want);
    EXPECT_EQ(t.GetGeoStatus(), GEO_STATUS_MOVE);
  }
  TestText t;
  ASSERT_EQ(Remote("Hi", {100, 100, 200, 140}, t), 0);
  // Not a handle that can be pulled: the press is accepted with 0 but leaves no undo entry.
  t.SetEditHandle(GEO_HANDLE_INSIDE);
  GEO_Rect area = kUnsetRect;
  EXPECT_EQ(t.EditeGeoData(0, 0, 0, {150, 120}, &area, GEO_MOUSE_DOWN), 0);
  EXPECT_EQ(t.bounds(), (GEO_Rect{100, 100, 200, 140}));
  EXPECT_TRUE(t.undoHistory().empty());
}

}  // namespace
