// MediaDrawLineClass: the straight line, plain (geo type 3) or with an
// arrow head at its end point (geo type 1). A line is two end points in
// source coordinates and its bounds are always the rectangle they span, so
// the points sit on opposite corners. While it is drawn it is one line
// element on the upper layer; each local move step sends a command-2
// packet spanning from the press point, and mouse-up sends the end
// command.
//
// Between participants the line travels as an 18-byte record (geo header,
// angle, pen codes, the two points) or, while it is still drawn, as the
// 4-byte header alone. A line drawn and operated here keeps its copy and
// answers a differing record with its own; any other line takes the record.
//
// Threads: no lock; the drawing manager calls every operation under its
// shape lock (see draw_base.h).
#pragma once

#include "inkgeo/shapes/draw_base.h"

class MediaDrawLineClass : public MediaDrawBase {
 public:
  // Header (4), angle (4), colour and width codes (2), two points (8).
  static constexpr int32_t kRecordSize = 18;
  // A line unfinished or selected for longer than this (ms since its last
  // activity) is finished when its record is written.
  static constexpr int64_t kFinishAfterMs = 300000;

  MediaDrawLineClass() = default;
  ~MediaDrawLineClass() override;

  int32_t DrawGeoElement(GEO_DrawActionParam* action) override;
  int32_t MoveGeoElement(GEO_DrawActionParam* action) override;
  // 0, or -3 when the renders refused the element.
  int32_t RePaintGeoElement(uint8_t* work, int32_t workLength, uint8_t drawFlag, int32_t layer,
                            int32_t tag) override;
  // `out` is an array of two GEO_Point (at least GetSerlizeDataLen() bytes
  // are demanded); on a hit it holds the two end points.
  bool CheckeSelected(GEO_Point* point, void* out, int32_t outLength) override;
  // 18 (finished), 4 (still drawn), 0 (left out: deleted, unplaced, or a
  // finished line without length), -5 for a buffer below 18 bytes.
  int32_t SerlizeDataInfo(uint8_t* buffer, int32_t length, int32_t detail) override;
  // Bytes consumed (4 or 18); -1 short or another line's record, -2 a
  // detail record below 18 bytes, -3 unreadable header.
  int32_t UnSerlizeDataInfo(int32_t streamId, const uint8_t* buffer, int32_t length, uint8_t* work,
                            int32_t workLength, GEO_Rect* repaintArea, GeoLostSet* lostSet,
                            uint16_t remoteSequence, uint8_t* localDelete) override;
  void SetForceFinish(uint8_t user) override;
  int32_t GetSerlizeDataLen() override { return kRecordSize; }
  void SynGeoDataToOther() override;
  // Pen change (kind 1), rotation (handle 9) or stretching one end point
  // (corner handles 1, 3, 5, 7). Any other handle changes nothing.
  int32_t EditeGeoData(int32_t kind, uint32_t color, int32_t width, GEO_Point point, GEO_Rect* repaintArea,
                       int32_t mouseStatus) override;
  // Only the end points' handles, drawn on the frame's two corners.
  int32_t DrawSelectedFlage(int32_t drawFlag) override;
  // Bounds; an arrow line's widened by twice the width on every side.
  int32_t GetGeoRect(GEO_Rect* out) override;
  // An arrow's head is three widths long and three wide however short the
  // line: its base corners reach up to 3.4 widths from the tip, past the
  // start point, where the bounds give two.
  int32_t PaintReach() override;
  // The rotate handle or the corner of an end point (the end point wins
  // when both are near), turned with the line.
  int32_t CheckIsCanEdite(GEO_Point* point) override;
  // The begin point; -1 when it is unset.
  int32_t getFirstPoint(GEO_Point* out) override;
  int32_t swapOptData(GEO_OptData* entry) override;

  GEO_Point beginPoint() const { return m_begPoint; }
  GEO_Point endPoint() const { return m_endPoint; }
  uint32_t sendCount() const { return m_sendCount; }
  int32_t editEnd() const { return m_editEnd; }

 private:
  // The renders' answer; equal to the source id means drawn.
  int32_t drawLineClass(int32_t drawFlag, const GEO_Point& from, const GEO_Point& to, int32_t layer);
  void serlizeDrawCmd(const GEO_Point& from, const GEO_Point& to, int32_t mouseStatus);
  void setPoints(const GEO_Point& begin, const GEO_Point& end);
  void readDetail(int32_t streamId, const GEO_GeoIndent& header, float angle, uint32_t color, int16_t width,
                  const GEO_Point& begin, const GEO_Point& end, GEO_Rect* repaintArea);

  GEO_Point m_begPoint = kUnsetPoint;
  GEO_Point m_endPoint = kUnsetPoint;
  uint32_t m_sendCount = 0;
  GEO_Point m_centerOffset = kUnsetPoint;
  GEO_Point m_orgCenter = kUnsetPoint;
  GEO_Rect m_editRect = kUnsetRect;
  int32_t m_editEnd = 0;
};
