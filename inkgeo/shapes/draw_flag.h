// MediaDrawFlagClass: a ready-made picture put on the board with one click,
// seven small icons (geo types 8-12, 16, 17) and three stamps (13-15). The
// renders place the picture around the click and hand back the rectangle
// it occupies; the flag is finished as soon as it is placed and then moves,
// resizes (always square; stamps only by their corners) and turns like the
// rectangle family. A placement the renders refuse leaves an inert flag
// (status 6) that never draws, selects or goes into a record.
//
// Its record is 16 bytes: geo header, angle and the rectangle (left,
// right, top, bottom); the header alone while it is unfinished.
//
// Threads: no lock; the drawing manager calls every operation under its
// shape lock (see draw_base.h).
#pragma once

#include "inkgeo/shapes/draw_base.h"

class MediaDrawFlagClass : public MediaDrawBase {
 public:
  static constexpr int32_t kRecordSize = 16;
  // A flag unfinished or selected this long is finished when written.
  static constexpr int64_t kFinishAfterMs = 30000;

  MediaDrawFlagClass() = default;
  ~MediaDrawFlagClass() override;

  // 0; -1 no action; -2 a local placement refused; -3 a received one
  // refused; -20 already placed.
  int32_t DrawGeoElement(GEO_DrawActionParam* action) override;
  int32_t MoveGeoElement(GEO_DrawActionParam* action) override;
  int32_t RePaintGeoElement(uint8_t* work, int32_t workLength, uint8_t drawFlag, int32_t layer,
                            int32_t tag) override;
  // Anywhere inside the (turned) rectangle.
  bool CheckeSelected(GEO_Point* point, void* out, int32_t outLength) override;
  // 16 (finished), 4 (unfinished), 0 (left out), -5 short buffer.
  int32_t SerlizeDataInfo(uint8_t* buffer, int32_t length, int32_t detail) override;
  // Bytes consumed (4 or 16); -1 short or another flag's, -2 a finished
  // record below 16 bytes, -3 unreadable header.
  int32_t UnSerlizeDataInfo(int32_t streamId, const uint8_t* buffer, int32_t length, uint8_t* work,
                            int32_t workLength, GEO_Rect* repaintArea, GeoLostSet* lostSet,
                            uint16_t remoteSequence, uint8_t* localDelete) override;
  void SetForceFinish(uint8_t user) override;
  int32_t GetSerlizeDataLen() override { return kRecordSize; }
  // Until a record or a placement gave it a source and a rectangle (a
  // record of an unset rectangle gives neither; a flag placed at a point
  // has a rectangle of no extent, and holds it).
  bool HoldsNothing() override { return m_sourceId < 0 || m_geoRect == kUnsetRect; }
  void SynGeoDataToOther() override;
  // Resize (square) or turn; any handle but 1-9 changes nothing.
  int32_t EditeGeoData(int32_t kind, uint32_t color, int32_t width, GEO_Point point, GEO_Rect* repaintArea,
                       int32_t mouseStatus) override;
  // Only the four corner handles are drawn.
  int32_t DrawSelectedFlage(int32_t drawFlag) override;
  // The base's handle; a stamp's edge handles are refused (0).
  int32_t CheckIsCanEdite(GEO_Point* point) override;
  int32_t getFirstPoint(GEO_Point* out) override { return boxFirstPoint(out); }
  int32_t swapOptData(GEO_OptData* entry) override { return swapBoxOptData(entry); }

  GEO_Rect bounds() const { return m_geoRect; }

 private:
  int32_t drawFlagClass(int32_t drawFlag, const GEO_Rect& rect, GEO_Rect* placed, int32_t transFlag, int32_t layer);
  void serlizeDrawCmd(const GEO_Rect& rect);

  FrameEdit m_edit;
};
