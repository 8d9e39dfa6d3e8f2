// A received board operation repaints only what it changed; the pixels it
// leaves must be those of a repaint of the whole layers. Each test draws
// through the real drawing engine on two Cairo layers, applies operations
// to overlapping shapes and shapes at the source's edges, and after each
// step compares both layers with a full repaint of the same store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "inkgeo/engine/geo_cmd.h"
#include "inkgeo/engine/geo_limits.h"
#include "inkgeo/engine/mouse_action_listen.h"
#include "inkgeo/engine/tests/real_drawing_host.h"
#include "inkgeo/testing/fake_avcore.h"

namespace {

using namespace inkgeo::testing;

constexpr int32_t kWidth = 640, kHeight = 400;
constexpr uint8_t kPeer = 9;  // the sender of the list and move commands

// A board whose annotation engine draws through the real drawing engine;
// `keepsClip` false: renders that keep no clip for an area repaint;
// `knowsKeep` false: renders that know neither the keep nor the release;
// `eraser`: an eraser comes before each release of a kept clip, across the
// top-left corner of the released area; `laser`: laser points are drawn.
class Board {
 public:
  explicit Board(bool keepsClip = true, draw::RenderKind kind = draw::RenderKind::kVirtualLayer,
                 bool knowsKeep = true, bool eraser = false, bool laser = false)
      : drawing_(kSource, kWidth, kHeight, laser, keepsClip, kind) {
    if (!knowsKeep) drawing_.ForgetKeptClipCommands();
    if (eraser) {
      drawing_.EraseBeforeRelease([](const GEO_Rect& r) {
        return GEO_Rect{r.left - 12, r.top - 12, (r.left + r.right) / 2, (r.top + r.bottom) / 2};
      });
    }
    EXPECT_EQ(StartLiveBoard(engine_, drawing_, kWidth, kHeight), 0);
  }
  ~Board() {
    engine_.UnInit();
    FakeAvCore::Instance().Reset();
  }

  void push(const std::vector<uint8_t>& packet) {
    engine_.OnPushCmdData(packet.data(), static_cast<int32_t>(packet.size()));
  }

  // A rectangle drawn here, by the local participant: its creation joins
  // the undo history.
  void drawLocalRect(const GEO_Rect& r, uint32_t colour, int16_t pen, int32_t type = GEO_TYPE_RECT) {
    for (int32_t status : {GEO_MOUSE_DOWN, GEO_MOUSE_MOVE, GEO_MOUSE_UP}) {
      GEO_DrawActionParam a;
      a.SetGeoIndent(kBoard, kSource, 0, 0);
      a.geoType = type;
      a.color = colour;
      a.lineWidth = pen;
      a.fromRemote = 0;
      a.mouseStatus = status;
      a.firstPoint = {r.left, r.top};
      a.currentPoint = status == GEO_MOUSE_DOWN ? GEO_Point{r.left + 5, r.top + 5} : GEO_Point{r.right, r.bottom};
      engine_.manager().DrawGeoElement(&a);
    }
  }
  void history(int32_t kind) { engine_.manager().OnDrawCommand(kind); }
  InkGeometryManager& manager() { return engine_.manager(); }

  // Whole clears of a layer recorded since the records were last cleared.
  size_t wholeClears() { return FakeAvCore::Instance().commands(CMD_CLEAR_BOARD).size(); }

  // Both layers repainted whole; erases made before releases until now are
  // forgotten.
  void repaintWhole() {
    repaintWholeOnly();
    drawing_.TakeErases();
  }
  void repaintWholeOnly() {
    InkGeometryManager& m = engine_.manager();
    auto lock = m.LockShapes();
    m.rePaintDownLayer(kBoard, kSource, kUnsetRect, GEO_GeoIndent{}, __LINE__);
    m.rePaintUpLayer(kBoard, kSource, kUnsetRect, GEO_GeoIndent{}, __LINE__);
  }

  // Pixels of `layer` with any cover.
  long litPixels(int layer) {
    const std::vector<uint8_t> px = drawing_.host().pixels(layer);
    long n = 0;
    for (size_t i = 0; i < px.size(); i += 4) n += px[i + 3] != 0 ? 1 : 0;
    return n;
  }

  // Pixels of `layer` that differ from a repaint of the whole layers (and
  // the erases made before releases since the last whole repaint, again)
  // by more than rounding; the board is left repainted whole.
  std::pair<long, long> differsFromWhole() {
    const std::vector<uint8_t> now[2] = {drawing_.host().pixels(0), drawing_.host().pixels(1)};
    const auto erases = drawing_.TakeErases();
    repaintWholeOnly();
    for (const auto& [layer, r] : erases) EXPECT_GE(drawing_.Erase(layer, r), 0);
    long n[2] = {0, 0};
    for (int layer = 0; layer < 2; ++layer) {
      const std::vector<uint8_t> whole = drawing_.host().pixels(layer);
      for (size_t i = 0; i < whole.size(); i += 4) {
        int most = 0;
        for (size_t c = 0; c < 4; ++c) most = std::max(most, std::abs(int{now[layer][i + c]} - int{whole[i + c]}));
        if (most > 2) ++n[layer];
      }
    }
    if (!erases.empty()) repaintWhole();
    return {n[0], n[1]};
  }

 private:
  RealDrawing drawing_;
  MouseActionListen engine_;
};

// Command 15 with a finished stroke's full record: a zigzag of `points`
// points from `at`.
std::vector<uint8_t> Stroke(int32_t owner, uint16_t geoId, GEO_Point at, int32_t colour, int32_t pen, int32_t points) {
  std::vector<uint8_t> out{GEO_CMD_SYNC_GEO, 1, 0};
  auto u16 = [&](int32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  out.push_back(static_cast<uint8_t>(GEO_TYPE_CURVE << 3 | GEO_HEADER_FINISHED << 1));
  out.push_back(static_cast<uint8_t>(kSource << 4 | owner));
  u16(geoId);
  out.insert(out.end(), 4, 0);  // angle 0
  out.push_back(static_cast<uint8_t>(colour));
  out.push_back(static_cast<uint8_t>(pen));
  std::vector<GEO_Point> pts;
  for (int32_t i = 0; i < points; ++i) pts.push_back({at.x + i * 3, at.y + (i % 8) * 5});
  GEO_Rect box{pts[0].x, pts[0].y, pts[0].x, pts[0].y};
  for (GEO_Point p : pts) {
    box = {std::min(box.left, p.x), std::min(box.top, p.y), std::max(box.right, p.x), std::max(box.bottom, p.y)};
  }
  u16(box.left), u16(box.right), u16(box.top), u16(box.bottom);
  u16(points << 1 | 1);
  for (GEO_Point p : pts) u16(p.x), u16(p.y);
  return out;
}

// A rectangle (or ellipse) drawn by a peer: started, then ended at `r`.
void DrawRect(Board& b, int32_t owner, uint16_t geoId, int32_t type, const GEO_Rect& r, int32_t colour, int32_t pen) {
  GEO_CmdDrawRect c;
  c.sourceId = kSource, c.geoType = type, c.ownerId = static_cast<uint8_t>(owner), c.geoId = geoId;
  c.colorIndex = static_cast<uint8_t>(colour), c.penCode = static_cast<uint8_t>(pen);
  c.cmdStatus = GEO_CMD_STATUS_START, c.rect = {r.left, r.top, r.left + 5, r.top + 5};
  b.push(Written(c));
  c.cmdStatus = GEO_CMD_STATUS_END, c.rect = r;
  b.push(Written(c));
}

std::vector<uint8_t> Flag(int32_t owner, uint16_t geoId, const GEO_Rect& r) {
  GEO_CmdDrawFlag c;
  c.sourceId = kSource, c.geoType = GEO_TYPE_ICON, c.ownerId = static_cast<uint8_t>(owner), c.geoId = geoId;
  c.rect = r;
  return Written(c);
}

std::vector<uint8_t> Text(int32_t owner, uint16_t geoId, const GEO_Rect& r, int32_t size) {
  GEO_CmdDrawText c;
  c.sourceId = kSource, c.ownerId = static_cast<uint8_t>(owner), c.geoId = geoId, c.rect = r;
  c.colorIndex = 5, c.fontCode = 1, c.textSize = static_cast<uint8_t>(size);
  const char text[] = "board text";
  EXPECT_EQ(c.SetText(text, static_cast<int32_t>(std::strlen(text))), 0);
  return Written(c);
}

struct Named {
  int32_t owner;
  uint16_t geoId;
};

std::vector<uint8_t> List(uint8_t type, const std::vector<Named>& shapes) {
  GEO_CmdSelectGeo c(type);
  c.ownerId = kPeer;
  for (Named s : shapes) c.AddItem({static_cast<uint8_t>(s.owner), static_cast<uint8_t>(kSource), s.geoId});
  return Written(c);
}

std::vector<uint8_t> Move(uint8_t status, const std::vector<Named>& shapes, GEO_Point from, GEO_Point to) {
  GEO_CmdMoveGeo c;
  c.ownerId = kPeer;
  c.moveStatus = status;
  for (Named s : shapes) c.AddItem({static_cast<uint8_t>(s.owner), static_cast<uint8_t>(kSource), s.geoId, from, to});
  return Written(c);
}

void ExpectSameAsWhole(Board& b, const std::string& what) {
  const auto [down, up] = b.differsFromWhole();
  EXPECT_EQ(down, 0) << what << ": pixels of the down layer differ from a whole repaint";
  EXPECT_EQ(up, 0) << what << ": pixels of the up layer differ from a whole repaint";
}

// Rectangles X, then Y over X's left end and Z over X's right end:
// deleting Z must leave Y over X.
TEST(BoardPixels, DeletingALaterShapeKeepsTheOrderOfTheOthers) {
  Board b;
  DrawRect(b, 8, 1, GEO_TYPE_RECT, {100, 100, 400, 200}, 3, 6);
  DrawRect(b, 8, 2, GEO_TYPE_RECT, {60, 120, 180, 180}, 12, 6);
  DrawRect(b, 8, 3, GEO_TYPE_RECT, {340, 120, 460, 180}, 22, 6);
  b.repaintWhole();
  b.push(List(GEO_CMD_DELETE, {{8, 3}}));
  ExpectSameAsWhole(b, "delete of Z");
}

// A stroke near the top-left corner with a wide pen reaches past the
// source's edges: deleting it must not erase a flag further on.
TEST(BoardPixels, DeletingAShapeAtTheCornerErasesOnlyItsArea) {
  Board b;
  b.push(Stroke(8, 1, {5, 5}, 3, 8, 20));
  b.push(Flag(8, 2, {300, 150, 340, 190}));
  b.repaintWhole();
  b.push(List(GEO_CMD_DELETE, {{8, 1}}));
  ExpectSameAsWhole(b, "delete of the corner stroke");
}

// Random boards of overlapping strokes, rectangles, ellipses, flags and
// text boxes, some reaching past the source's edges, some drawn here, and
// random steps of every received operation and of undo and redo. On a
// dense board nearly every shape overlaps others, so an area repaint
// reaches shapes that reach far out of it; where the renders keep a clip
// such an operation still repaints its area only, never the whole layer.
TEST(BoardPixels, EveryOperationLeavesTheLayersOfAWholeRepaint) {
  enum Op {
    kAdd, kDelete, kDeleteAgain, kFindBack, kDeleteTwo, kSelect, kRelease, kMove, kSync, kUndo, kRedo, kOps
  };
  const char* const names[kOps] = {"add",     "delete", "repeated delete",   "find-back", "two-shape delete", "select",
                                   "release", "move",   "sync shift/shrink", "undo",      "redo"};
  const struct BoardCase {
    const char* what;
    int32_t shapes;
    uint32_t seeds;
    int32_t steps;
    bool keepsClip;
    draw::RenderKind kind = draw::RenderKind::kVirtualLayer;
    bool knowsKeep = true;
    bool eraser = false;
  } boards[] = {
      {"sparse board", 20, 6, 120, true},
      {"dense board", 400, 2, 100, true},
      {"sparse board, renders keeping no clip", 20, 3, 120, false},
      {"dense board, renders keeping no clip", 400, 1, 60, false},
      {"sparse board, whiteboard render", 20, 2, 120, true, draw::RenderKind::kWhiteBoard},
      {"dense board, whiteboard render", 400, 1, 100, true, draw::RenderKind::kWhiteBoard},
      {"sparse board, renders knowing no keep or release", 20, 2, 120, true, draw::RenderKind::kVirtualLayer, false},
      {"dense board, renders knowing no keep or release", 400, 1, 60, true, draw::RenderKind::kVirtualLayer, false},
      {"sparse board, an eraser before each release", 20, 2, 120, true, draw::RenderKind::kVirtualLayer, true, true},
      {"dense board, an eraser before each release", 400, 1, 60, true, draw::RenderKind::kVirtualLayer, true, true},
      {"sparse board, whiteboard render, an eraser before each release", 20, 1, 120, true,
       draw::RenderKind::kWhiteBoard, true, true},
  };
  for (const BoardCase& bc : boards) {
    for (uint32_t seed = 1; seed <= bc.seeds; ++seed) {
      SCOPED_TRACE(::testing::Message() << bc.what << ", seed " << seed);
      Board b(bc.keepsClip, bc.kind, bc.knowsKeep, bc.eraser);
      std::mt19937 rng(seed);
      auto pick = [&](int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng); };
      struct Shape {
        Named name;
        bool stroke;
        GEO_Point at;
      };
      std::vector<Shape> shapes;
      uint16_t nextId = 100;
      auto add = [&] {
        const int32_t owner = 8 + pick(0, 7);
        const uint16_t geoId = nextId++;
        // A third of the shapes at an edge of the source, the rest in the
        // middle, where they overlap.
        const int32_t where = pick(0, 5);
        GEO_Point at{pick(120, 380), pick(80, 260)};
        if (where == 0) at = {pick(-20, 12), pick(-20, 12)};
        if (where == 1) at = {pick(kWidth - 60, kWidth - 5), pick(kHeight - 50, kHeight - 5)};
        const int32_t kind = pick(0, 5);
        const int32_t colour = pick(1, 30), pen = pick(1, 8);
        const GEO_Rect box{at.x, at.y, at.x + pick(16, 180), at.y + pick(16, 120)};
        if (kind == 5) {
          // Drawn here: not named by the peer's commands, only undone and
          // redone.
          b.drawLocalRect(box, 0xff000000u | static_cast<uint32_t>(pick(0, 0xffffff)), static_cast<int16_t>(pen));
          return;
        }
        if (kind == 0) b.push(Stroke(owner, geoId, {std::max(at.x, 0), std::max(at.y, 0)}, colour, pen, pick(2, 50)));
        if (kind == 1) DrawRect(b, owner, geoId, GEO_TYPE_RECT, box, colour, pen);
        if (kind == 2) DrawRect(b, owner, geoId, GEO_TYPE_ELLIPSE, box, colour, pen);
        if (kind == 3) b.push(Flag(owner, geoId, {at.x, at.y, at.x + pick(16, 64), at.y + pick(16, 64)}));
        if (kind == 4) b.push(Text(owner, geoId, box, pick(10, 40)));
        shapes.push_back({{owner, geoId}, kind == 0, at});
      };
      // The peer's owners share 1,000 shapes: a dense board stays within it.
      while (static_cast<int32_t>(shapes.size()) < bc.shapes) add();
      b.repaintWhole();
      for (int32_t step = 0; step < bc.steps; ++step) {
        const Op op = static_cast<Op>(pick(0, kOps - 1));
        const Shape& s = shapes[static_cast<size_t>(pick(0, static_cast<int32_t>(shapes.size()) - 1))];
        const Shape& other = shapes[static_cast<size_t>(pick(0, static_cast<int32_t>(shapes.size()) - 1))];
        FakeAvCore::Instance().ClearRecords();
        switch (op) {
          case kAdd: add(); break;
          case kDelete: b.push(List(GEO_CMD_DELETE, {s.name})); break;
          case kDeleteAgain:
            b.push(List(GEO_CMD_DELETE, {s.name}));
            b.push(List(GEO_CMD_DELETE, {s.name}));
            break;
          case kFindBack: b.push(List(GEO_CMD_FIND_BACK, {s.name})); break;
          case kDeleteTwo: b.push(List(GEO_CMD_DELETE, {s.name, other.name})); break;
          case kSelect: b.push(List(GEO_CMD_SELECT, {s.name})); break;
          case kRelease: b.push(List(GEO_CMD_RELEASE, {s.name})); break;
          case kMove: {
            const GEO_Point from{s.at.x + 1, s.at.y + 1};
            b.push(Move(GEO_MOUSE_UP, {s.name}, from, {from.x + pick(-60, 60), from.y + pick(-60, 60)}));
            break;
          }
          case kSync:
            // The stroke's record again, moved and with fewer or more points.
            if (s.stroke) {
              const GEO_Point to{std::max(s.at.x + pick(-30, 30), 0), std::max(s.at.y + pick(-30, 30), 0)};
              b.push(Stroke(s.name.owner, s.name.geoId, to, pick(1, 30), pick(1, 8), pick(2, 50)));
            }
            break;
          case kUndo: b.history(GEO_HISTORY_UNDO); break;
          case kRedo: b.history(GEO_HISTORY_REDO); break;
          case kOps: break;
        }
        // A whole repaint puts selected shapes over the others on the down
        // layer; a selection and a new shape are drawn where they stand in
        // the order of arrival instead. Those steps only set the board up:
        // the operations that repaint an area (a move too) are held to the
        // whole repaint.
        if (op == kAdd || op == kSelect) {
          b.repaintWhole();
          continue;
        }
        if (bc.keepsClip && bc.knowsKeep) {
          EXPECT_EQ(b.wholeClears(), 0u) << "step " << step << ": " << names[op] << " repainted a whole layer";
        }
        ExpectSameAsWhole(b, (::testing::Message() << "step " << step << ": " << names[op] << " of "
                                                   << s.name.owner << "/" << s.name.geoId)
                                 .GetString());
      }
    }
  }
}

// Only a source whose render took a background picture has its down layer
// repainted whole (a clipped clear would erase the picture there): a
// peer's background path with no picture drawn here changes nothing about
// a delete's area repaint.
TEST(BoardPixels, OnlyABackgroundPictureDrawnMakesTheDownLayerRepaintWhole) {
  const char* dir = std::getenv("TMPDIR");
  const std::string picture = std::string(dir && *dir ? dir : "/tmp") + "/board_pixels_background.png";
  {
    std::ofstream out(picture, std::ios::binary);
    out << "picture";  // the renders here only ask whether it can be read
  }
  enum class Background { kNone, kPeersPath, kPeersPathTwice, kDrawnHere };
  const struct {
    const char* what;
    Background background;
    bool whole;
  } cases[] = {
      {"no background", Background::kNone, false},
      {"a peer's background path, no picture drawn", Background::kPeersPath, false},
      {"two peers' background paths, no picture drawn", Background::kPeersPathTwice, false},
      {"a background picture drawn on the source", Background::kDrawnHere, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Board b;
    for (uint16_t i = 0; i < 12; ++i)
      b.push(Stroke(8, i, {20 + 45 * i, 40 + 25 * (i % 5)}, 3 + i, 4, 30));
    auto peersPath = [&](const char* path) {
      GEO_CmdDrawBackGround bg;
      bg.ownerId = kPeer;
      bg.pathLength = static_cast<uint16_t>(std::strlen(path));
      std::memcpy(bg.path, path, bg.pathLength);
      b.push(Written(bg));
    };
    if (c.background == Background::kPeersPath || c.background == Background::kPeersPathTwice) peersPath("docs/p1.png");
    if (c.background == Background::kPeersPathTwice) peersPath("docs/p2.png");
    if (c.background == Background::kDrawnHere) {
      ASSERT_EQ(b.manager().onDrawBackGround("docs/p1.png", picture.c_str(), 1), 1);
    }
    b.repaintWhole();
    for (uint16_t i = 0; i < 12; i += 3) {
      FakeAvCore::Instance().ClearRecords();
      b.push(List(GEO_CMD_DELETE, {{8, i}}));
      size_t downClears = 0;
      for (const auto& r : FakeAvCore::Instance().commands(CMD_CLEAR_BOARD))
        downClears += r.command.head.layerPos == LAYER_DOWN && r.command.head.sourceId == kSource;
      if (c.whole) {
        EXPECT_GT(downClears, 0u) << "delete of " << i << " erased the picture with a clipped clear";
      } else {
        EXPECT_EQ(downClears, 0u) << "delete of " << i << " repainted the whole down layer";
      }
      ExpectSameAsWhole(b, (::testing::Message() << "delete of " << i).GetString());
    }
  }
  std::remove(picture.c_str());
}

// One packet naming shapes far apart repaints each one's area, not all
// that lies between them: a delete of two strokes at opposite corners of a
// board full of strokes paints no more than deleting each alone, and the
// layers equal a whole repaint. Every pair of corners, and groups of three
// and four corners (the areas kept apart fill up).
TEST(BoardPixels, APacketNamingFarApartShapesRepaintsEachArea) {
  constexpr int32_t kColumns = 12, kRows = 8;
  auto grid = [](Board& b) {
    for (int32_t r = 0; r < kRows; ++r)
      for (int32_t c = 0; c < kColumns; ++c)
        b.push(Stroke(8 + (r * kColumns + c) % 8, static_cast<uint16_t>(r * kColumns + c), {10 + c * 52, 10 + r * 48},
                      3 + c, 3, 14));
    b.repaintWhole();
  };
  auto cornerOf = [](int32_t k) {
    const int32_t r = k / 2 == 0 ? 0 : kRows - 1, c = k % 2 == 0 ? 0 : kColumns - 1;
    const int32_t id = r * kColumns + c;
    return Named{8 + id % 8, static_cast<uint16_t>(id)};
  };
  auto painted = [] {
    size_t n = 0;
    for (const auto& e : FakeAvCore::Instance().elements()) n += e.element.elementType == ELEMENT_CURVE_PATH;
    return n;
  };
  std::vector<std::vector<int32_t>> groups;
  for (int32_t a = 0; a < 4; ++a)
    for (int32_t z = a + 1; z < 4; ++z) groups.push_back({a, z});
  groups.push_back({0, 1, 3});
  groups.push_back({0, 1, 2, 3});
  for (const auto& group : groups) {
    std::vector<Named> named;
    for (int32_t k : group) named.push_back(cornerOf(k));
    SCOPED_TRACE(::testing::Message() << group.size() << " corners from " << group.front() << " to " << group.back());
    size_t alone = 0;
    {
      Board b;
      grid(b);
      for (Named n : named) {
        FakeAvCore::Instance().ClearRecords();
        b.push(List(GEO_CMD_DELETE, {n}));
        alone += painted();
      }
    }
    Board b;
    grid(b);
    FakeAvCore::Instance().ClearRecords();
    b.push(List(GEO_CMD_DELETE, named));
    EXPECT_LE(painted(), alone) << "strokes painted by one packet against one packet each";
    EXPECT_EQ(b.wholeClears(), 0u);
    ExpectSameAsWhole(b, "delete of far-apart strokes");
  }
}

// A whiteboard stream with its two renders, each drawing through the real
// drawing engine and taking the background picture it is sent; made
// anew, a render shows none and its layers are blank.
class TwoRenderBoard {
 public:
  TwoRenderBoard()
      : drawing_(kSource, kWidth, kHeight, /*laser=*/false, /*keepsClip=*/true, draw::RenderKind::kWhiteBoard,
                 Backdrop::kPicture, /*renders=*/2) {
    EXPECT_EQ(StartLiveBoard(engine_, drawing_, kWidth, kHeight), 0);
  }
  ~TwoRenderBoard() {
    engine_.UnInit();
    FakeAvCore::Instance().Reset();
  }
  void push(const std::vector<uint8_t>& packet) {
    engine_.OnPushCmdData(packet.data(), static_cast<int32_t>(packet.size()));
  }
  InkGeometryManager& manager() { return engine_.manager(); }
  MouseActionListen& engine() { return engine_; }
  OneSourceHost& render(int i) { return drawing_.host(i); }
  // Pixels of each render's down layer that differ from a whole repaint
  // of the same store by more than rounding; the layers are left
  // repainted whole.
  std::vector<long> downDiffersFromWhole() {
    const std::vector<uint8_t> now[2] = {drawing_.host(0).pixels(0), drawing_.host(1).pixels(0)};
    {
      InkGeometryManager& m = engine_.manager();
      auto lock = m.LockShapes();
      m.rePaintDownLayer(kBoard, kSource, kUnsetRect, GEO_GeoIndent{}, __LINE__);
      m.rePaintUpLayer(kBoard, kSource, kUnsetRect, GEO_GeoIndent{}, __LINE__);
    }
    std::vector<long> n;
    for (int r = 0; r < 2; ++r) {
      const std::vector<uint8_t> whole = drawing_.host(r).pixels(0);
      long k = 0;
      for (size_t i = 0; i < whole.size(); i += 4) {
        int most = 0;
        for (size_t c = 0; c < 4; ++c) most = std::max(most, std::abs(int{now[r][i + c]} - int{whole[i + c]}));
        if (most > 2) ++k;
      }
      n.push_back(k);
    }
    return n;
  }

 private:
  RealDrawing drawing_;
  MouseActionListen engine_;
};

// A background picture stays on a render until that render is made anew,
// and a stream's other render knows nothing of that: deletes after the
// picture was drawn leave both renders' down layers as a whole repaint
// would, after either render was made anew and became ready (with the
// picture still stored, or forgotten by a full reset first), after a full
// reset alone, and after the stream table was reset to the same stream or
// the stream removed and added again while its renders lived on.
TEST(BoardPixels, DeletesKeepThePictureOnEveryRenderThatShowsIt) {
  const char* dir = std::getenv("TMPDIR");
  const std::string picture = std::string(dir && *dir ? dir : "/tmp") + "/board_pixels_shown.png";
  {
    std::ofstream out(picture, std::ios::binary);
    out << "picture";  // the renders here only ask whether it can be read
  }
  enum class Then { kNothing, kReady0, kReady1, kFullReset, kFullResetReady1, kStreamReset, kStreamReadded };
  const struct {
    const char* what;
    Then then;
  } cases[] = {
      {"the picture drawn", Then::kNothing},
      {"render 0 made anew and ready: the stored picture drawn again", Then::kReady0},
      {"render 1 made anew and ready: the stored picture drawn again", Then::kReady1},
      {"a full reset: the renders still show the picture", Then::kFullReset},
      {"a full reset, then render 1 made anew and ready: render 0 still shows it", Then::kFullResetReady1},
      {"the stream table reset to the same stream", Then::kStreamReset},
      {"the stream removed and added again", Then::kStreamReadded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TwoRenderBoard b;
    InkGeometryManager& m = b.manager();
    auto strokes = [&] {
      for (uint16_t i = 0; i < 12; ++i) b.push(Stroke(8, i, {20 + 45 * i, 40 + 25 * (i % 5)}, 3 + i, 4, 30));
    };
    ASSERT_EQ(m.onDrawBackGround("docs/p1.png", picture.c_str(), 1), 1);
    m.FlushAllData(kBoard);
    auto ready = [&](int render) {
      b.render(render).MakeAnew();
      m.ResetBackGround();
      m.FlushAllData(kBoard);
    };
    GEO_StreamInfo info{0, kSharerUser, kBoard};
    bool storeReset = false;
    switch (c.then) {
      case Then::kNothing: break;
      case Then::kReady0: ready(0); break;
      case Then::kReady1: ready(1); break;
      case Then::kFullReset: m.OnDeleteAllGeoData(3); break;
      case Then::kFullResetReady1:
        m.OnDeleteAllGeoData(3);
        ready(1);
        break;
      case Then::kStreamReset:
        strokes();
        b.engine().OnResetStreamInfo(&info, 1);
        storeReset = true;
        break;
      case Then::kStreamReadded:
        strokes();
        b.engine().OnRemoveStreamInfo(&info, 1);
        b.engine().OnAddStreamInfo(&info, 1);
        b.engine().OnSetGraphicManagerActor(1);
        storeReset = true;
        break;
    }
    if (storeReset) {
      // The store's reset is queued with the engine's own messages: wait
      // for it to take the strokes drawn before, or it would take the
      // ones drawn next.
      for (long spin = 0; spin < 20000000 && !m.shapes().empty(); ++spin) std::this_thread::yield();
      ASSERT_TRUE(m.shapes().empty()) << "the queued reset of the store never came";
    }
    strokes();
    m.FlushAllData(kBoard);
    const auto drawn = b.downDiffersFromWhole();
    ASSERT_EQ(drawn[0] + drawn[1], 0) << "the strokes themselves";
    for (uint16_t i = 0; i < 12; i += 3) {
      b.push(List(GEO_CMD_DELETE, {{8, i}}));
      const auto n = b.downDiffersFromWhole();
      EXPECT_EQ(n[0], 0) << "delete of " << i << ": render 0's down layer";
      EXPECT_EQ(n[1], 0) << "delete of " << i << ": render 1's down layer";
    }
  }
  std::remove(picture.c_str());
}

// A shape moved away leaves nothing at its old place, on either layer:
// moved by a peer (selected first or not) and released, or selected,
// dragged and released here; the layers are held to a whole repaint after
// every step.
TEST(BoardPixels, AMovedShapeLeavesNothingWhereItWas) {
  enum class Road { kPeerSelected, kPeer, kLocal };
  for (const Road road : {Road::kPeerSelected, Road::kPeer, Road::kLocal}) {
    for (const bool overlapped : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "road " << static_cast<int>(road) << (overlapped ? ", under a flag" : ""));
      Board b;
      // The moved shape, with another shape under it and (in the second
      // round) a later one over part of it.
      b.push(Flag(8, 1, {90, 90, 140, 140}));
      if (road == Road::kLocal) {
        // Filled: a click anywhere inside selects it.
        b.drawLocalRect({100, 100, 300, 200}, 0xff203040u, 4, GEO_TYPE_FILLED_RECT);
      } else {
        b.push(Stroke(9, 2, {100, 100}, 22, 4, 60));
      }
      if (overlapped) b.push(Flag(8, 3, {250, 150, 330, 230}));
      b.repaintWhole();
      if (road == Road::kLocal) {
        InkGeometryManager& m = b.manager();
        GEO_OperateParam sel;
        sel.fromRemote = 0;
        sel.sourceId = kSource;
        sel.streamId = kBoard;
        sel.point = {200, 150};
        m.OnSelectGeometry(sel, false);
        ASSERT_EQ(m.getSelectGeoCount(), 1);
        b.repaintWhole();  // a selection is drawn in the order of arrival
        for (auto [status, at] : {std::pair{GEO_MOUSE_DOWN, GEO_Point{200, 150}}, {GEO_MOUSE_MOVE, GEO_Point{300, 250}},
                                  {GEO_MOUSE_UP, GEO_Point{420, 330}}}) {
          GEO_DrawActionParam a;
          a.streamId = kBoard;
          a.sourceId = kSource;
          a.fromRemote = 0;
          a.mouseStatus = status;
          a.currentPoint = at;
          m.OnMoveGeo(&a);
          // The down layer is what the shape leaves: held to the whole
          // repaint at every step of the drag.
          EXPECT_EQ(b.differsFromWhole().first, 0)
              << "local move step " << status << " to " << at.x << "," << at.y
              << ": pixels of the down layer differ from a whole repaint";
        }
        GEO_OperateParam rel;
        rel.fromRemote = 0;
        m.OnReleaseSelectGeometry(rel, 1);
        ExpectSameAsWhole(b, "local release");
        continue;
      }
      if (road == Road::kPeerSelected) {
        b.push(List(GEO_CMD_SELECT, {{9, 2}}));
        b.repaintWhole();  // a selection is drawn in the order of arrival
      }
      b.push(Move(GEO_MOUSE_UP, {{9, 2}}, {101, 101}, {401, 251}));
      ExpectSameAsWhole(b, "peer's move");
      b.push(List(GEO_CMD_RELEASE, {{9, 2}}));
      ExpectSameAsWhole(b, "peer's release");
    }
  }
}

// Lines, arrows and laser pointers drawn step by step by peers repaint only
// the area each step changes; after every step both layers must be those of
// a repaint of the whole board. Each row is one step of one scenario: the
// kind and pen of the shape, where on the source it is drawn (the middle,
// against an edge, in a corner), whether a peer's laser points at the spot
// and whether the renders keep a clip for an area repaint.
TEST(BoardPixels, LineArrowAndLaserStepsLeaveTheLayersOfAWholeRepaint) {
  uint16_t sequence = 1;
  auto line = [&](int32_t owner, uint16_t geoId, int32_t type, uint8_t status, int32_t pen, GEO_Point from,
                  GEO_Point to) {
    GEO_CmdDrawLine c;
    c.sourceId = kSource, c.geoType = static_cast<uint8_t>(type), c.ownerId = static_cast<uint8_t>(owner);
    c.geoId = geoId, c.optSequence = sequence++, c.cmdStatus = status;
    c.colorIndex = 7, c.penCode = static_cast<uint8_t>(pen);
    c.startPoint = from, c.endPoint = to;
    return Written(c);
  };
  auto laser = [&](int32_t owner, uint16_t geoId, uint8_t status, int32_t size, GEO_Point at) {
    GEO_CmdLaserPen c;
    c.sourceId = kSource, c.ownerId = static_cast<uint8_t>(owner), c.geoId = geoId;
    c.optSequence = sequence++, c.cmdStatus = status, c.laserSize = static_cast<uint8_t>(size), c.point = at;
    return Written(c);
  };
  auto plus = [](GEO_Point p, int32_t dx, int32_t dy) { return GEO_Point{p.x + dx, p.y + dy}; };

  // Where a scenario draws, and a direction from there that runs along the
  // edges it is near.
  const struct Spot {
    const char* name;
    GEO_Point at;
    GEO_Point along;
  } spots[] = {
      {"middle", {300, 200}, {25, 15}},
      {"top-left corner", {3, 4}, {20, 6}},
      {"bottom-right corner", {kWidth - 4, kHeight - 3}, {-20, -6}},
      {"left edge", {2, 200}, {3, 25}},
      {"bottom edge", {320, kHeight - 2}, {25, -2}},
  };
  // Under everything a finished ellipse: a laser dot keeps the smoothing
  // of what its layer drew last, and every shape here draws smoothed, so a
  // dot looks the same whichever shape was painted before it.
  auto ground = [](Board& b, GEO_Point a) {
    DrawRect(b, 10, 1, GEO_TYPE_ELLIPSE, {a.x - 40, a.y - 30, a.x + 40, a.y + 30}, 3, 2);
  };
  // Pen codes of 2 and 12 pixels, and the unknown code's 100.
  const int32_t pens[] = {1, 3, 0};
  const int32_t laserSizes[] = {1, 9, 40};

  std::vector<std::string> wrong;
  std::map<std::string, int> wrongBySteps;
  int rows = 0;
  std::string scenario;
  auto check = [&](Board& b, const char* step) {
    ++rows;
    const auto [down, up] = b.differsFromWhole();
    if (down == 0 && up == 0) return;
    wrong.push_back(scenario + ", " + step + ": " + std::to_string(down) + " down and " + std::to_string(up) +
                    " up pixels differ");
    ++wrongBySteps[step];
  };

  for (const bool keepsClip : {true, false}) {
    const std::string render = keepsClip ? "renders keeping a clip" : "renders keeping none";
    for (const Spot& spot : spots) {
      const GEO_Point a = spot.at, d = spot.along;
      // A line or an arrow drawn, pulled longer, swung back shorter and
      // ended, over a finished ellipse and perhaps under a peer's laser.
      // Its first stretch comes as a line drawn here sends it (a move, no
      // start), after a start at the press point, or in a start that
      // already spans a stretch: the start keeps only its current point.
      enum class Start { kNone, kAtThePress, kSpanning };
      for (const int32_t type : {GEO_TYPE_LINE, GEO_TYPE_ARROW_LINE}) {
        for (const int32_t pen : pens) {
          for (const bool pointedAt : {false, true}) {
            for (const Start start : {Start::kNone, Start::kAtThePress, Start::kSpanning}) {
              scenario = std::string(type == GEO_TYPE_LINE ? "line" : "arrow") + " pen " + std::to_string(pen) +
                         " at " + spot.name + (pointedAt ? " under a laser" : "") +
                         (start == Start::kNone         ? ", no start"
                          : start == Start::kAtThePress ? ", started at the press"
                                                        : ", started spanning a stretch") +
                         ", " + render;
              SCOPED_TRACE(scenario);
              Board b(keepsClip, draw::RenderKind::kVirtualLayer, true, false, /*laser=*/true);
              ground(b, a);
              if (pointedAt) b.push(laser(11, 1, GEO_CMD_STATUS_START, 9, plus(a, d.x / 2, d.y / 2)));
              b.repaintWhole();
              if (start == Start::kAtThePress) {
                b.push(line(12, 1, type, GEO_CMD_STATUS_START, pen, a, a));
                check(b, "start at the press");
              } else if (start == Start::kSpanning) {
                b.push(line(12, 1, type, GEO_CMD_STATUS_START, pen, a, plus(a, 2 * d.x, d.y)));
                check(b, "start spanning a stretch");
              }
              b.push(line(12, 1, type, GEO_CMD_STATUS_CONTINUE, pen, a, plus(a, d.x, d.y)));
              check(b, "first stretch");
              b.push(line(12, 1, type, GEO_CMD_STATUS_CONTINUE, pen, a, plus(a, 3 * d.x, 3 * d.y)));
              check(b, "next step, longer");
              b.push(line(12, 1, type, GEO_CMD_STATUS_CONTINUE, pen, a, plus(a, d.x - d.y / 2, d.y + d.x / 2)));
              check(b, "next step, swung back");
              b.push(line(12, 1, type, GEO_CMD_STATUS_END, pen, a, plus(a, 2 * d.x, 2 * d.y)));
              check(b, "end");
            }
          }
        }
      }
      // A laser switched on over a finished ellipse and a peer's line in
      // progress, moved a little and far, met by another peer's laser,
      // outlived by the line, and switched off; the other laser ends as
      // its owner starts a shape.
      for (const int32_t size : laserSizes) {
        scenario = "laser size " + std::to_string(size) + " at " + spot.name + ", " + render;
        SCOPED_TRACE(scenario);
        Board b(keepsClip, draw::RenderKind::kVirtualLayer, true, false, /*laser=*/true);
        ground(b, a);
        b.push(line(13, 1, GEO_TYPE_ARROW_LINE, GEO_CMD_STATUS_START, 3, plus(a, -d.x, -d.y), plus(a, d.x, d.y)));
        b.push(line(13, 1, GEO_TYPE_ARROW_LINE, GEO_CMD_STATUS_CONTINUE, 3, plus(a, -d.x, -d.y),
                    plus(a, d.x + 2, d.y + 1)));
        b.repaintWhole();
        const long litBefore = b.litPixels(1);
        b.push(laser(9, 1, GEO_CMD_STATUS_START, size, a));
        EXPECT_GT(b.litPixels(1), litBefore) << "the laser was not drawn at all";
        check(b, "laser on");
        b.push(laser(9, 1, GEO_CMD_STATUS_CONTINUE, size, plus(a, d.x / 4, d.y / 4)));
        check(b, "laser moved a little");
        b.push(laser(9, 1, GEO_CMD_STATUS_CONTINUE, size, plus(a, 4 * d.x, 4 * d.y)));
        check(b, "laser moved far");
        b.push(laser(9, 1, GEO_CMD_STATUS_CONTINUE, size, plus(a, d.x / 3, d.y / 3)));
        check(b, "laser moved back");
        b.push(laser(14, 1, GEO_CMD_STATUS_START, size, plus(a, d.x / 2, d.y / 2)));
        check(b, "another owner's laser on");
        b.push(laser(14, 1, GEO_CMD_STATUS_CONTINUE, size, plus(a, d.x / 5, d.y / 5)));
        check(b, "another owner's laser moved");
        b.push(line(13, 1, GEO_TYPE_ARROW_LINE, GEO_CMD_STATUS_END, 3, plus(a, -d.x, -d.y), plus(a, d.x, d.y)));
        check(b, "line under the lasers ended");
        b.push(laser(9, 1, GEO_CMD_STATUS_END, size, plus(a, d.x / 3, d.y / 3)));
        check(b, "laser off");
        // A third owner's laser is the oldest of its shapes in progress when
        // one too many of them joins the board (each made by a continuation,
        // which ends no earlier shape): the laser is ended.
        b.push(laser(15, 1, GEO_CMD_STATUS_START, size, plus(a, d.x / 2, d.y / 2)));
        b.repaintWhole();
        for (uint16_t id = 10; id < 10 + inkgeo::limits::kMaxOpenShapesPerOwner; ++id) {
          const GEO_Point from = plus(a, -3 * d.x + (id - 10) * 4, -3 * d.y);
          b.push(line(15, id, GEO_TYPE_LINE, GEO_CMD_STATUS_CONTINUE, 1, from, plus(from, 2, 9)));
        }
        check(b, "laser ended as one shape too many of its owner joins");
        // Its owner's next shape ends the other laser.
        b.push(line(14, 2, GEO_TYPE_LINE, GEO_CMD_STATUS_START, 1, plus(a, -d.x, d.y), plus(a, -d.x + 3, d.y + 2)));
        check(b, "another owner's laser ended by its next shape");
      }
    }
  }
  std::string byStep;
  for (const auto& [step, n] : wrongBySteps) byStep += "\n  " + step + ": " + std::to_string(n);
  std::string rowsText;
  for (const std::string& w : wrong) rowsText += "\n  " + w;
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << rows << " steps differ from a whole repaint, by step:"
                             << byStep << "\nrows:" << rowsText;
  std::printf("%zu of %d steps differ from a whole repaint\n", wrong.size(), rows);
}

// A laser pointer over a board full of selected strokes (all on the up
// layer): each laser packet repaints where the dot was and where it is, and
// no stroke lies near either spot, so none may be painted again, however
// far the dot jumps. The dot comes as laser commands and as command 15
// records; a laser switched off repaints only where it was.
TEST(BoardPixels, ALaserPacketPaintsNoStrokeFarFromItsSpots) {
  constexpr int32_t kStrokes = 300, kSelectedPerPacket = 25;
  const GEO_Point corners[] = {{8, 8}, {kWidth - 8, 8}, {8, kHeight - 8}, {kWidth - 8, kHeight - 8}};
  uint16_t sequence = 1;
  auto laserCmd = [&](int32_t owner, uint16_t geoId, uint8_t status, GEO_Point at) {
    GEO_CmdLaserPen c;
    c.sourceId = kSource, c.ownerId = static_cast<uint8_t>(owner), c.geoId = geoId;
    c.optSequence = sequence++, c.cmdStatus = status, c.laserSize = 9, c.point = at;
    return Written(c);
  };
  auto laserRecord = [&](int32_t owner, GEO_Point at) {
    std::vector<uint8_t> o{GEO_CMD_SYNC_GEO};
    auto u16 = [&](int32_t v) {
      o.push_back(static_cast<uint8_t>(v));
      o.push_back(static_cast<uint8_t>(v >> 8));
    };
    u16(sequence);
    o.push_back(static_cast<uint8_t>(GEO_TYPE_LASER << 3 | GEO_HEADER_DRAWING << 1));
    o.push_back(static_cast<uint8_t>(kSource << 4 | owner));
    u16(1), u16(sequence++), u16(at.x), u16(at.y);
    o.push_back(9);
    return o;
  };
  struct Drawn {
    size_t elements = 0, strokes = 0, points = 0;
  };
  auto drawn = [] {
    Drawn d;
    for (const auto& e : FakeAvCore::Instance().elements()) {
      ++d.elements;
      d.strokes += e.element.elementType == ELEMENT_CURVE_PATH;
      d.points += e.curvePoints.size();
    }
    FakeAvCore::Instance().ClearRecords();
    return d;
  };

  for (const bool keepsClip : {true, false}) {
    Board b(keepsClip, draw::RenderKind::kVirtualLayer, true, false, /*laser=*/true);
    // Strokes in the middle of the source, their selection frames well
    // clear of the corners.
    std::vector<Named> strokes;
    for (int32_t i = 0; i < kStrokes; ++i) {
      strokes.push_back({8 + i % 6, static_cast<uint16_t>(100 + i)});
      b.push(Stroke(strokes.back().owner, strokes.back().geoId, {200 + (i * 7) % 240, 160 + (i * 13) % 70}, 3, 2, 20));
    }
    for (size_t k = 0; k < strokes.size(); k += kSelectedPerPacket)
      b.push(List(GEO_CMD_SELECT, std::vector<Named>(strokes.begin() + static_cast<std::ptrdiff_t>(k),
                                                     strokes.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                           strokes.size(), k + kSelectedPerPacket)))));
    b.repaintWhole();
    FakeAvCore::Instance().ClearRecords();

    std::vector<std::string> wrong;
    auto row = [&](const std::string& what, const std::vector<uint8_t>& packet) {
      b.push(packet);
      const Drawn d = drawn();
      // At most the dot drawn and, where the other laser sits at the
      // same spot, both dots painted again.
      if (d.strokes != 0 || d.elements > 3)
        wrong.push_back(what + ": " + std::to_string(d.elements) + " elements, " + std::to_string(d.strokes) +
                        " strokes, " + std::to_string(d.points) + " points");
    };
    const std::string render = keepsClip ? "renders keeping a clip" : "renders keeping none";
    uint16_t use = 1;
    for (size_t from = 0; from < 4; ++from) {
      for (size_t to = 0; to < 4; ++to) {
        if (from == to) continue;
        const std::string jump = " from corner " + std::to_string(from) + " to " + std::to_string(to) + ", " + render;
        row("laser on" + jump, laserCmd(9, use, GEO_CMD_STATUS_START, corners[from]));
        row("laser moved" + jump, laserCmd(9, use, GEO_CMD_STATUS_CONTINUE, corners[to]));
        // Switched off with a point among the strokes: only where the dot
        // was is repainted.
        row("laser off" + jump, laserCmd(9, use++, GEO_CMD_STATUS_END, {320, 200}));
        row("laser record to the first corner" + jump, laserRecord(7, corners[from]));
        row("laser record moved" + jump, laserRecord(7, corners[to]));
      }
    }
    std::string rows;
    for (const std::string& w : wrong) rows += "\n  " + w;
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " laser packets painted strokes or more than the dot:" << rows;
    ExpectSameAsWhole(b, "after the laser packets, " + render);
  }
}

// A shape in progress ended by its owner goes from the up layer into the
// down layer with all its reach: ended here (the drawing tool let go), by
// the local participant's next shape, or, received, as one shape too many
// of its owner in progress. Each row: the kind and pen of the shape, how it
// is ended, and whether the renders keep a clip; the board must then be
// that of a whole repaint.
TEST(BoardPixels, AShapeInProgressEndedByItsOwnerLeavesNoCopyOnTheUpLayer) {
  const GEO_Point at{300, 200};
  const int32_t kinds[] = {GEO_TYPE_LINE, GEO_TYPE_ARROW_LINE, GEO_TYPE_RECT, GEO_TYPE_ELLIPSE, GEO_TYPE_CURVE};
  auto kindName = [](int32_t type) {
    switch (type) {
      case GEO_TYPE_LINE: return "line";
      case GEO_TYPE_ARROW_LINE: return "arrow";
      case GEO_TYPE_RECT: return "rectangle";
      case GEO_TYPE_ELLIPSE: return "ellipse";
      default: return "curve";
    }
  };
  auto local = [&at](Board& b, int32_t type, int32_t status, GEO_Point to, int16_t pen) {
    GEO_DrawActionParam a;
    a.SetGeoIndent(kBoard, kSource, 0, 0);
    a.geoType = type, a.color = 0xff20a040u, a.lineWidth = pen, a.fromRemote = 0, a.mouseStatus = status;
    a.firstPoint = at, a.currentPoint = to;
    b.manager().DrawGeoElement(&a);
  };
  uint16_t sequence = 1;
  auto received = [&](int32_t type, uint16_t geoId, int32_t pen, GEO_Point from, GEO_Point to) {
    if (type == GEO_TYPE_LINE || type == GEO_TYPE_ARROW_LINE) {
      GEO_CmdDrawLine c;
      c.sourceId = kSource, c.geoType = static_cast<uint8_t>(type), c.ownerId = 15, c.geoId = geoId;
      c.optSequence = sequence++, c.cmdStatus = GEO_CMD_STATUS_CONTINUE, c.colorIndex = 7;
      c.penCode = static_cast<uint8_t>(pen), c.startPoint = from, c.endPoint = to;
      return Written(c);
    }
    if (type == GEO_TYPE_CURVE) {
      GEO_CmdDrawCurv c;
      c.sourceId = kSource, c.ownerId = 15, c.geoId = geoId, c.optSequence = sequence++;
      c.cmdStatus = GEO_CMD_STATUS_CONTINUE, c.colorIndex = 11, c.penCode = static_cast<uint8_t>(pen);
      c.firstPoint = from, c.secondPoint = to;
      return Written(c);
    }
    GEO_CmdDrawRect c;
    c.sourceId = kSource, c.geoType = type, c.ownerId = 15, c.geoId = geoId, c.optSequence = sequence++;
    c.colorIndex = 9, c.penCode = static_cast<uint8_t>(pen), c.cmdStatus = GEO_CMD_STATUS_CONTINUE;
    c.rect = MediaDrawBase::getRectFromTwoPoint(from, to);
    return Written(c);
  };

  std::vector<std::string> wrong;
  int rows = 0;
  auto check = [&](Board& b, const std::string& what) {
    ++rows;
    const auto [down, up] = b.differsFromWhole();
    if (down != 0 || up != 0)
      wrong.push_back(what + ": " + std::to_string(down) + " down and " + std::to_string(up) + " up pixels differ");
  };
  for (const bool keepsClip : {true, false}) {
    const std::string render = keepsClip ? ", renders keeping a clip" : ", renders keeping none";
    for (const int32_t type : kinds) {
      // Pens of 2 and 30 pixels drawn here; codes of 2 and 12 pixels and
      // the unknown code's 100 received.
      for (const int16_t pen : {int16_t{2}, int16_t{30}}) {
        for (const bool byNextShape : {false, true}) {
          Board b(keepsClip);
          DrawRect(b, 10, 1, GEO_TYPE_ELLIPSE, {at.x - 40, at.y - 30, at.x + 40, at.y + 30}, 3, 2);
          b.repaintWhole();
          local(b, type, GEO_MOUSE_DOWN, at, pen);
          local(b, type, GEO_MOUSE_MOVE, {at.x + 6, at.y + 2}, pen);
          const std::string what = std::string(kindName(type)) + " pen " + std::to_string(pen) + " drawn here";
          if (byNextShape) {
            GEO_DrawActionParam next;
            next.SetGeoIndent(kBoard, kSource, 0, 0);
            next.geoType = GEO_TYPE_LINE, next.color = 0xff2040a0u, next.lineWidth = 2, next.fromRemote = 0;
            next.mouseStatus = GEO_MOUSE_DOWN, next.firstPoint = next.currentPoint = {100, 100};
            b.manager().DrawGeoElement(&next);
            check(b, what + ", ended by its next shape" + render);
          } else {
            GEO_GeoIndent last;
            ASSERT_EQ(b.manager().getProGeoIndent(b.manager().manageId(), &last), 0);
            b.manager().OnForceFinishLocalGeo(last, 1);
            check(b, what + ", ended as the tool lets go" + render);
          }
        }
      }
      for (const int32_t pen : {1, 3, 0}) {
        Board b(keepsClip);
        DrawRect(b, 10, 1, GEO_TYPE_ELLIPSE, {at.x - 40, at.y - 30, at.x + 40, at.y + 30}, 3, 2);
        b.push(received(type, 1, pen, at, {at.x + 6, at.y + 2}));
        b.repaintWhole();
        for (uint16_t id = 10; id < 10 + inkgeo::limits::kMaxOpenShapesPerOwner; ++id) {
          const GEO_Point from{20 + (id - 10) * 5, 330};
          b.push(received(GEO_TYPE_LINE, id, 1, from, {from.x + 2, from.y + 9}));
        }
        check(b, std::string(kindName(type)) + " pen code " + std::to_string(pen) +
                     " received, ended as one shape too many of its owner" + render);
      }
    }
  }
  std::string text;
  for (const std::string& w : wrong) text += "\n  " + w;
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << rows << " rows differ from a whole repaint:" << text;
}

}  // namespace
