// MediaDrawLaserPen: the laser pointer (geo type 22), one dot on a source
// while a participant points. It keeps only its current position, cannot
// be selected, moved or edited, and leaves no history; it lives until its
// owner lets go (mouse-up), a record says it is gone, or the engine ends
// it.
//
// Its record is 11 bytes: geo header, the laser's own operation sequence,
// the point and the width (not a pen code).
//
// Threads: no lock; the drawing manager calls every operation under its
// shape lock (see draw_base.h).
#pragma once

#include "inkgeo/shapes/draw_base.h"

class MediaDrawLaserPen : public MediaDrawBase {
 public:
  static constexpr int32_t kRecordSize = 11;
  // The renders draw every dot this wide.
  static constexpr int32_t kDotWidth = 9;

  MediaDrawLaserPen() = default;
  ~MediaDrawLaserPen() override = default;

  // 0; -1 no action; -2 a local point not on a source; -3 the first dot
  // refused (status 6); -20 the laser has ended.
  int32_t DrawGeoElement(GEO_DrawActionParam* action) override;
  // Always -8: a laser does not move.
  int32_t MoveGeoElement(GEO_DrawActionParam* action) override;
  int32_t RePaintGeoElement(uint8_t* work, int32_t workLength, uint8_t drawFlag, int32_t layer,
                            int32_t tag) override;
  // Never hit.
  bool CheckeSelected(GEO_Point* point, void* out, int32_t outLength) override;
  // 11; 0 for an ended laser; -5 short buffer.
  int32_t SerlizeDataInfo(uint8_t* buffer, int32_t length, int32_t detail) override;
  // 11, or -1 short or another laser's record, -3 unreadable header, -3
  // the first dot refused.
  int32_t UnSerlizeDataInfo(int32_t streamId, const uint8_t* buffer, int32_t length, uint8_t* work,
                            int32_t workLength, GEO_Rect* repaintArea, GeoLostSet* lostSet,
                            uint16_t remoteSequence, uint8_t* localDelete) override;
  // Ends the laser (status 5); nothing is sent.
  void SetForceFinish(uint8_t user) override;
  int32_t GetSerlizeDataLen() override { return kRecordSize; }
  // The glow reaches a dot's width past the dot's bounds, and its soft
  // edge one pixel more; the laser's width plays no part in what is drawn.
  int32_t PaintReach() override { return kDotWidth + 1; }
  void SynGeoDataToOther() override;
  int32_t EditeGeoData(int32_t, uint32_t, int32_t, GEO_Point, GEO_Rect*, int32_t) override { return 0; }
  int32_t getFirstPoint(GEO_Point* out) override { return boxFirstPoint(out); }
  int32_t swapOptData(GEO_OptData*) override { return 0; }

  GEO_Point laserPoint() const { return m_laserPoint; }
  GEO_Rect bounds() const { return m_geoRect; }

 private:
  int32_t drawLaserPoint(const GEO_Point& point, GEO_Rect* out, int32_t transFlag, int32_t drawFlag, int32_t layer);
  void serlizeDrawCmd(const GEO_Point& point, int32_t width, int32_t mouseStatus);
  // The record whatever the status: 11, or -5.
  int32_t writeRecord(uint8_t* buffer, int32_t length);

  GEO_Point m_laserPoint = kUnsetPoint;
  uint32_t m_sendCount = 0;
};
