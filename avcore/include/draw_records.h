// The annotation draw records: what the annotation engine fills and hands by
// pointer through AvCore's DrawElement and DrawCommand to the annotation
// renders (render slots 12 and 13), which read them and write their answers
// back into them. AvCore passes them on unread.
//
// The records cross three libraries (the annotation engine, AvCore, the
// render plug-ins), so their byte layout is fixed: every offset below is
// checked. Only fields that some side reads or writes are named; the rest is
// reserved and zero. Little-endian; coordinates are i32.
//
// Ownership: the caller owns a record (usually on its stack) for the length
// of one DrawElement/DrawCommand call; pointers inside it (curve points,
// text, pictures, id arrays) are borrowed for that call only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

constexpr int32_t kUnsetCoordinate = 0x4000;
constexpr int32_t kMaxCoordinate = 0x3fff;

// A point in source or window coordinates; valid coordinates are at most
// 0x3fff. Trivial (it lives in the records' unions), so it has no
// constructor: a new point is kUnsetPoint.
struct GEO_Point {
  int32_t x;
  int32_t y;

  // Both coordinates at most 0x3fff, compared as signed numbers: negative
  // coordinates count as valid, the unset 0x4000 does not.
  constexpr bool IsValid() const { return x <= kMaxCoordinate && y <= kMaxCoordinate; }
  constexpr void Set(int32_t nx, int32_t ny) { x = nx, y = ny; }
  constexpr void Offset(int32_t dx, int32_t dy) { x += dx, y += dy; }
  friend constexpr bool operator==(const GEO_Point&, const GEO_Point&) = default;
};
static_assert(sizeof(GEO_Point) == 8);
static_assert(offsetof(GEO_Point, y) == 4);
constexpr GEO_Point kUnsetPoint{kUnsetCoordinate, kUnsetCoordinate};

// A rectangle; a new one is kUnsetRect (all four edges -1, not valid).
struct GEO_Rect {
  int32_t left, top, right, bottom;

  // Some extent on one axis (zero width with positive height counts) and
  // right and bottom within the coordinate range.
  constexpr bool IsValid() const {
    return (left < right || top < bottom) && right <= kMaxCoordinate && bottom <= kMaxCoordinate;
  }
  constexpr GEO_Point TopLeft() const { return {left, top}; }
  constexpr GEO_Point BottomRight() const { return {right, bottom}; }
  // Moves all four edges.
  constexpr void Offset(int32_t dx, int32_t dy) { left += dx, right += dx, top += dy, bottom += dy; }
  friend constexpr bool operator==(const GEO_Rect&, const GEO_Rect&) = default;
};
static_assert(sizeof(GEO_Rect) == 16);
static_assert(std::is_trivial_v<GEO_Point> && std::is_trivial_v<GEO_Rect>);
static_assert(offsetof(GEO_Rect, top) == 4 && offsetof(GEO_Rect, right) == 8 && offsetof(GEO_Rect, bottom) == 12);
constexpr GEO_Rect kUnsetRect{-1, -1, -1, -1};

enum DrawElementType : int32_t {
  ELEMENT_LINE = 0,
  ELEMENT_CURVE_PATH = 1,
  ELEMENT_RECTANGLES = 2,
  ELEMENT_ELLIPSE = 3,
  ELEMENT_PICTURE = 4,
  ELEMENT_TEXT = 5,
  ELEMENT_LASER_POINT = 6,
};

enum DrawLayer : int32_t { LAYER_DOWN = 0, LAYER_UP = 1 };

// ------------------------------------------------------------ draw elements

// The parts behind the 48-byte head, one per element type (offsets given
// from the start of the whole record).
struct DrawLineData {             // type 0
  GEO_Point startPt;              // 48
  GEO_Point endPt;                // 56
  GEO_Point transStartPt;         // 64, written by the render
  GEO_Point transEndPt;           // 72, written by the render
  int32_t arrow;                  // 80, non-zero: arrow head at the end
};
struct DrawCurveData {            // type 1
  const GEO_Point* points;        // 48
  int32_t pointCount;             // 56
  int32_t reserved;
  GEO_Point* transPoints;         // 64, room for pointCount; window-pixel mode only
};
struct DrawRectanglesData {       // type 2
  GEO_Rect rect;                  // 48
  GEO_Rect transRect;             // 64, written by the render
  int32_t polygonType;            // 80: 0 quadrangle, 1 isosceles triangle
  int32_t fillType;               // 84: 0 outline, 1 fill, 2 mosaic, 3 selection frame
  uint8_t rotateHandle;           // 88: non-zero, the frame gets a rotation handle
};
struct DrawEllipseData {          // type 3
  GEO_Rect rect;                  // 48
  GEO_Rect transRect;             // 64, written by the render
};
struct DrawPictureData {          // type 4
  GEO_Rect rect;                  // 48
  GEO_Rect transRect;             // 64, written by the render
  int32_t chartlet;               // 80: 0 built-in picture, else pasted pixels
  int32_t reserved;
  union {                         // 88
    int32_t flagType;             // built-in picture 0-9
    const uint32_t* imageData;    // pasted: ARGB rows of imageWidth * 4 bytes
  };
  int32_t reserved2;              // 96
  int32_t imageWidth;             // 100
  int32_t imageHeight;            // 104
};
struct DrawTextData {             // type 5
  GEO_Rect rect;                  // 48
  GEO_Rect transRect;             // 64, written by the render
  int32_t fontSize;               // 80, in and out
  int32_t reserved;
  const char* text;               // 88, NUL-terminated, at most 127 bytes
  int32_t fontFamily;             // 96, key 0-3
  int32_t fontStyle;              // 100, key 0-3
};
struct DrawLaserData {            // type 6
  GEO_Point centerPt;             // 48, may be overwritten with the translated centre
  GEO_Rect laserRect;             // 56, written by the render
};

// One drawing instruction. Value-initialise (`DrawElementParam e{};`) and set
// the fields of one element type; MakeDrawElement gives the engine's "new"
// element (head defaults, points unset, rectangles -1).
struct DrawElementParam {
  int16_t result;         // 0: the answer of the last render (low 16 bits)
  int16_t selectType;     // 2: handle mask of a selection frame
  int32_t elementType;    // 4: DrawElementType
  int32_t reserved;       // 8
  int32_t sourceId;       // 12
  int32_t drawFlag;       // 16: non-zero, show the layer at once
  int32_t transFlag;      // 20: 0 window coordinates, 1 source coordinates
  uint32_t color;         // 24: ARGB
  int32_t penWidth;       // 28
  int32_t layerPos;       // 32: DrawLayer; others are refused by the renders
  float angle;            // 36: degrees, clockwise
  GEO_Point centralPt;    // 40: rotation centre
  union {                 // 48
    DrawLineData line;
    DrawCurveData curve;
    DrawRectanglesData rectangles;
    DrawEllipseData ellipse;
    DrawPictureData picture;
    DrawTextData text;
    DrawLaserData laser;
  };
};
static_assert(offsetof(DrawElementParam, selectType) == 2);
static_assert(offsetof(DrawElementParam, elementType) == 4);
static_assert(offsetof(DrawElementParam, sourceId) == 12);
static_assert(offsetof(DrawElementParam, drawFlag) == 16);
static_assert(offsetof(DrawElementParam, transFlag) == 20);
static_assert(offsetof(DrawElementParam, color) == 24);
static_assert(offsetof(DrawElementParam, penWidth) == 28);
static_assert(offsetof(DrawElementParam, layerPos) == 32);
static_assert(offsetof(DrawElementParam, angle) == 36);
static_assert(offsetof(DrawElementParam, centralPt) == 40);
static_assert(offsetof(DrawElementParam, line) == 48);
static_assert(offsetof(DrawElementParam, line.transStartPt) == 64);
static_assert(offsetof(DrawElementParam, line.arrow) == 80);
static_assert(offsetof(DrawElementParam, curve.pointCount) == 56);
static_assert(offsetof(DrawElementParam, curve.transPoints) == 64);
static_assert(offsetof(DrawElementParam, rectangles.transRect) == 64);
static_assert(offsetof(DrawElementParam, rectangles.polygonType) == 80);
static_assert(offsetof(DrawElementParam, rectangles.fillType) == 84);
static_assert(offsetof(DrawElementParam, rectangles.rotateHandle) == 88);
static_assert(offsetof(DrawElementParam, picture.chartlet) == 80);
static_assert(offsetof(DrawElementParam, picture.flagType) == 88);
static_assert(offsetof(DrawElementParam, picture.imageData) == 88);
static_assert(offsetof(DrawElementParam, picture.imageWidth) == 100);
static_assert(offsetof(DrawElementParam, picture.imageHeight) == 104);
static_assert(offsetof(DrawElementParam, text.fontSize) == 80);
static_assert(offsetof(DrawElementParam, text.text) == 88);
static_assert(offsetof(DrawElementParam, text.fontFamily) == 96);
static_assert(offsetof(DrawElementParam, text.fontStyle) == 100);
static_assert(offsetof(DrawElementParam, laser.laserRect) == 56);
static_assert(sizeof(DrawElementParam) == 112);

// A new element of `type`: answer, mask and layer 0, angle 0, the centre and
// every point of the type unset, its rectangles -1.
inline DrawElementParam MakeDrawElement(DrawElementType type) {
  DrawElementParam e{};
  e.elementType = type;
  e.centralPt = kUnsetPoint;
  switch (type) {
    case ELEMENT_LINE:
      e.line.startPt = e.line.endPt = e.line.transStartPt = e.line.transEndPt = kUnsetPoint;
      break;
    case ELEMENT_CURVE_PATH: break;
    case ELEMENT_RECTANGLES:
    case ELEMENT_ELLIPSE:
    case ELEMENT_PICTURE:
    case ELEMENT_TEXT:
      e.ellipse.rect = e.ellipse.transRect = kUnsetRect;  // shared by the four layouts
      break;
    case ELEMENT_LASER_POINT:
      e.laser.centerPt = kUnsetPoint;
      e.laser.laserRect = kUnsetRect;
      break;
  }
  return e;
}

// ------------------------------------------------------------ draw commands

enum DrawCommandType : uint32_t {
  CMD_CLEAR_BOARD = 0,
  CMD_SET_CLIP_REGION = 1,
  CMD_COLLISION_DETECT = 2,
  CMD_CHECK_SELECT = 3,
  CMD_BOUND_CHECK = 4,
  CMD_COORD_TRANSLATE = 5,
  CMD_SYNC_SOURCE = 6,
  CMD_BOARD_LAYOUT = 7,
  CMD_SAVE_SNAPSHOT = 8,
  CMD_REVERSE_POINT = 9,
  CMD_SETBLACKGROUND = 10,
};

// The 20-byte head every command starts with.
struct DrawCommandHead {
  uint32_t cmdType;      // 0: DrawCommandType
  int32_t reserved;      // 4: the synchronisation requests write 1
  int32_t sourceId;      // 8: the whiteboard render compares its low 16 bits
  int32_t layerPos;      // 12
  int16_t answerCount;   // 16: renders that have answered
  int16_t answer;        // 18: the first render's answer
};
static_assert(sizeof(DrawCommandHead) == 20);

// One struct per command, each beginning with the head, so that every
// payload sits at its fixed offset (the head is 20 bytes and some payloads
// hold 8-byte pointers at 24 and 40).
struct DrawClearBoardCmd {         // 0
  DrawCommandHead head;
  GEO_Point point;                 // 20
  int32_t transFlag;               // 28: 1 the source of sourceId, 0 the source under point
};
// What a clip region command asks of the layer, in its head's `reserved`
// field: 0 (every caller that sets nothing) erases the rectangle, the
// eraser. kClipKeep erases it and keeps it as the layer's clip: every shape
// drawn on that layer afterwards is clipped to it, until a command with
// kClipRelease (which erases nothing) or a whole clear of the layer; a
// render that keeps no clip refuses it (-1) and erases nothing.
constexpr int32_t kClipKeep = 2;
constexpr int32_t kClipRelease = 3;
struct DrawClipRegionCmd {         // 1
  DrawCommandHead head;
  GEO_Rect rectA;                  // 20
  GEO_Rect transRect;              // 36, written
  int32_t transFlag;               // 52
  int32_t drawFlag;                // 56
};
struct DrawCollisionCmd {          // 2
  DrawCommandHead head;
  GEO_Rect rectA;                  // 20
  int32_t transFlag;               // 36
  GEO_Rect rectB;                  // 40
};
struct DrawCheckSelectCmd {        // 3
  DrawCommandHead head;
  GEO_Point point;                 // 20
  int32_t transFlag;               // 28
  GEO_Point transPoint;            // 32, written
  const GEO_Point* points;         // 40
  int32_t pointCount;              // 48
  GEO_Rect shapeRect;              // 52
  int32_t penWidth;                // 68
  int32_t graphType;               // 72: 0 polyline, 1 ellipse, 2 rectangle, 3 triangle
};
struct DrawBoundCheckCmd {         // 4
  DrawCommandHead head;
  GEO_Rect rectA;                  // 20
  int32_t transFlag;               // 36
};
struct DrawCoordTranslateCmd {     // 5
  DrawCommandHead head;
  GEO_Point point;                 // 20: window point
  GEO_Point transPoint;            // 28: source point, written
};
struct DrawSyncSourceCmd {         // 6
  DrawCommandHead head;
  int32_t reserved;
  const int32_t* sourceIds;        // 24
  int32_t count;                   // 32, at least 1
};
struct BoardLayoutEntry {
  int32_t sourceId, width, height, order;
};
struct DrawBoardLayoutCmd {        // 7
  DrawCommandHead head;
  int32_t reserved;
  const BoardLayoutEntry* layoutEntries;  // 24
  int32_t count;                   // 32, at most 10
};
constexpr int kDrawCommandPathBytes = 1024;
struct DrawPathCmd {               // 8 SaveSnapshot, 10 background picture
  DrawCommandHead head;
  char path[kDrawCommandPathBytes];  // 20, NUL-terminated
};
struct DrawReversePointCmd {       // 9
  DrawCommandHead head;
  float angle;                     // 20
  GEO_Point point;                 // 24
  GEO_Point transPoint;            // 32, written
  GEO_Point centralPt;             // 40
};

// One command or question to the renders: the head and the payload of its
// command type. The longest command (a path) is 1044 bytes; the record's
// size is that rounded to its 8-byte alignment.
union DrawCommandParam {
  DrawCommandHead head;
  DrawClearBoardCmd clearBoard;
  DrawClipRegionCmd clipRegion;
  DrawCollisionCmd collision;
  DrawCheckSelectCmd checkSelect;
  DrawBoundCheckCmd boundCheck;
  DrawCoordTranslateCmd coordTranslate;
  DrawSyncSourceCmd syncSource;
  DrawBoardLayoutCmd boardLayout;
  DrawPathCmd path;
  DrawReversePointCmd reversePoint;
};
static_assert(offsetof(DrawClearBoardCmd, transFlag) == 28);
static_assert(offsetof(DrawClipRegionCmd, drawFlag) == 56);
static_assert(offsetof(DrawCollisionCmd, rectB) == 40);
static_assert(offsetof(DrawCheckSelectCmd, transPoint) == 32);
static_assert(offsetof(DrawCheckSelectCmd, points) == 40);
static_assert(offsetof(DrawCheckSelectCmd, pointCount) == 48);
static_assert(offsetof(DrawCheckSelectCmd, shapeRect) == 52);
static_assert(offsetof(DrawCheckSelectCmd, penWidth) == 68);
static_assert(offsetof(DrawCheckSelectCmd, graphType) == 72);
static_assert(offsetof(DrawBoundCheckCmd, transFlag) == 36);
static_assert(offsetof(DrawCoordTranslateCmd, transPoint) == 28);
static_assert(offsetof(DrawSyncSourceCmd, sourceIds) == 24);
static_assert(offsetof(DrawSyncSourceCmd, count) == 32);
static_assert(offsetof(DrawBoardLayoutCmd, layoutEntries) == 24);
static_assert(offsetof(DrawPathCmd, path) == 20);
static_assert(offsetof(DrawReversePointCmd, point) == 24);
static_assert(offsetof(DrawReversePointCmd, centralPt) == 40);
static_assert(sizeof(BoardLayoutEntry) == 16);
static_assert(sizeof(DrawCommandParam) == 1048);

// A new command of `type`: the head zero but for the type, every point of
// the payload unset and its rectangles -1; the rest (paths included) zero.
inline DrawCommandParam MakeDrawCommand(DrawCommandType type) {
  DrawCommandParam c{};
  c.head.cmdType = type;
  switch (type) {
    case CMD_CLEAR_BOARD: c.clearBoard.point = kUnsetPoint; break;
    case CMD_SET_CLIP_REGION: c.clipRegion.rectA = c.clipRegion.transRect = kUnsetRect; break;
    case CMD_COLLISION_DETECT: c.collision.rectA = c.collision.rectB = kUnsetRect; break;
    case CMD_CHECK_SELECT:
      c.checkSelect.point = c.checkSelect.transPoint = kUnsetPoint;
      c.checkSelect.shapeRect = kUnsetRect;
      break;
    case CMD_BOUND_CHECK: c.boundCheck.rectA = kUnsetRect; break;
    case CMD_COORD_TRANSLATE: c.coordTranslate.point = c.coordTranslate.transPoint = kUnsetPoint; break;
    case CMD_REVERSE_POINT:
      c.reversePoint.point = c.reversePoint.transPoint = c.reversePoint.centralPt = kUnsetPoint;
      break;
    case CMD_SYNC_SOURCE:
    case CMD_BOARD_LAYOUT:
    case CMD_SAVE_SNAPSHOT:
    case CMD_SETBLACKGROUND: break;
  }
  return c;
}
