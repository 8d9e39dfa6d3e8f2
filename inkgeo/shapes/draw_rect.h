// MediaDrawRectClass: the shapes described by an axis-aligned rectangle and
// an angle: rectangle outline (geo type 4), ellipse (5), filled rectangle
// (18), mosaic rectangle (19), triangle (20) and dashed rectangle (21).
// While drawn the shape is one element on the upper layer; each local move
// step sends a command-3 packet with the rectangle spanned from the press
// point, mouse-up the end command.
//
// Between participants the shape travels as a record: geo header, angle,
// pen codes (not for the mosaic and dashed kinds, which have no pen) and
// the rectangle; the header alone while it is still drawn. A shape drawn
// and operated here keeps its copy and answers a differing record with its
// own; any other shape takes the record.
//
// Threads: no lock; the drawing manager calls every operation under its
// shape lock (see draw_base.h).
#pragma once

#include "inkgeo/shapes/draw_base.h"

class MediaDrawRectClass : public MediaDrawBase {
 public:
  // Header (4), angle (4), colour and width codes (2), rectangle (8); the
  // kinds without a pen leave out the codes.
  static constexpr int32_t kPenRecordSize = 18;
  static constexpr int32_t kPlainRecordSize = 16;
  static constexpr int64_t kFinishAfterMs = 300000;

  MediaDrawRectClass() = default;
  ~MediaDrawRectClass() override;

  // True for the kinds whose record carries the pen (4, 5, 18, 20).
  static bool HasPen(int32_t geoType);

  int32_t DrawGeoElement(GEO_DrawActionParam* action) override;
  int32_t MoveGeoElement(GEO_DrawActionParam* action) override;
  int32_t RePaintGeoElement(uint8_t* work, int32_t workLength, uint8_t drawFlag, int32_t layer,
                            int32_t tag) override;
  // Outline kinds ask the renders; the filled kinds are hit anywhere inside.
  bool CheckeSelected(GEO_Point* point, void* out, int32_t outLength) override;
  // 18 or 16 (finished), 4 (still drawn), 0 (left out), -5 short buffer.
  int32_t SerlizeDataInfo(uint8_t* buffer, int32_t length, int32_t detail) override;
  // Bytes consumed (4, 16 or 18); -1 short or another shape's, -2 a
  // finished record too short, -3 unreadable header.
  int32_t UnSerlizeDataInfo(int32_t streamId, const uint8_t* buffer, int32_t length, uint8_t* work,
                            int32_t workLength, GEO_Rect* repaintArea, GeoLostSet* lostSet,
                            uint16_t remoteSequence, uint8_t* localDelete) override;
  void SetForceFinish(uint8_t user) override;
  int32_t GetSerlizeDataLen() override { return HasPen(m_geoType) ? kPenRecordSize : kPlainRecordSize; }
  // The size of the step's kind while the shape is not placed yet.
  int32_t GrowthOfStep(const GEO_DrawActionParam& action) override {
    const bool placed = m_streamId >= 0 && m_sourceId >= 0;
    return HasPen(placed ? m_geoType : action.geoType) ? kPenRecordSize : kPlainRecordSize;
  }
  void SynGeoDataToOther() override;
  // Pen change (kind 1), rotation (handle 9) or resize (handles 1-8). Any
  // other handle changes nothing.
  int32_t EditeGeoData(int32_t kind, uint32_t color, int32_t width, GEO_Point point, GEO_Rect* repaintArea,
                       int32_t mouseStatus) override;
  // The top-left corner; -1 for invalid bounds.
  int32_t getFirstPoint(GEO_Point* out) override { return boxFirstPoint(out); }
  int32_t swapOptData(GEO_OptData* entry) override { return swapBoxOptData(entry); }

  GEO_Rect bounds() const { return m_geoRect; }

 private:
  int32_t drawRectangleClass(int32_t drawFlag, const GEO_Rect& rect, int32_t transFlag, int32_t layer);
  void serlizeDrawCmd(const GEO_Rect& rect, int32_t drawStatus);

  FrameEdit m_edit;
};
