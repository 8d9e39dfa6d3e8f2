// MediaDrawCurv: the freehand pen stroke (geo type 2). A curve grows one
// segment per step, from the local mouse (one step per mouse move) or from
// received command-1 packets (two points each); while it grows only the new
// segment is drawn, as a line element on the upper layer, and a repaint
// draws the whole path as one element. Points live in blocks of 50 that
// never move once stored.
//
// Between participants the curve also travels as a record in whole-data
// and sync packets (geo header, angle, pen, bounds, point count, and in a
// detail record every point). Reading a record reconciles the local copy
// with it: a curve drawn and operated here answers a differing newer record
// with its own state; any other curve follows the record, asks for the full
// points through the lost set when the count or size changed, and follows
// moves from the bounds alone.
//
// A curve holds at most kMaxPoints points, what the record's 15-bit count
// carries: past it the stroke stops growing (the user sees it end where it
// stopped) and still finishes as usual, so every record's count matches
// its points.
//
// Threads: no lock; the drawing manager calls every operation under its
// shape lock (see draw_base.h).
#pragma once

#include <list>
#include <memory>

#include "inkgeo/shapes/draw_base.h"

class MediaDrawCurv : public MediaDrawBase {
 public:
  // Header (4), angle (4), colour and width codes (2), bounds (8), count (2).
  static constexpr int32_t kRecordHeadSize = 20;
  // Rebuilding an unfinished or moved curve's record waits this long for
  // the stroke to end (ms since its last update).
  static constexpr int64_t kFinishAfterMs = 300001;
  // The most points a record counts (15 bits).
  static constexpr int32_t kMaxPoints = 0x7fff;

  MediaDrawCurv() = default;
  ~MediaDrawCurv() override;

  int32_t DrawGeoElement(GEO_DrawActionParam* action) override;
  int32_t MoveGeoElement(GEO_DrawActionParam* action) override;
  // 0, or -1 when no buffer could be had; a refused draw is only logged.
  int32_t RePaintGeoElement(uint8_t* work, int32_t workLength, uint8_t drawFlag, int32_t layer,
                            int32_t tag) override;
  bool CheckeSelected(GEO_Point* point, void* work, int32_t workLength) override;
  // Bytes written (4 unfinished, 20 summary, 20 + 4n detail); 0 when the
  // curve is left out (deleted, unplaced, finished with fewer than two
  // points); -5 for a buffer shorter than GetSerlizeDataLen().
  int32_t SerlizeDataInfo(uint8_t* buffer, int32_t length, int32_t detail) override;
  // Bytes of the record consumed; -1 short record or another curve's; -3
  // unreadable header or a detail record shorter than its points; -4 a
  // finished record shorter than 20 bytes.
  int32_t UnSerlizeDataInfo(int32_t streamId, const uint8_t* buffer, int32_t length, uint8_t* work,
                            int32_t workLength, GEO_Rect* repaintArea, GeoLostSet* lostSet,
                            uint16_t remoteSequence, uint8_t* localDelete) override;
  void SetForceFinish(uint8_t user) override;
  // 8 * points + 19 for what the record leaves the curve holding: a detail
  // record of another owner's curve its points, a record that brings a
  // curve back the points it then holds; 0 for a record that keeps nothing
  // more (a summary of a live curve, any record of our own but the one that
  // brings back a curve another user deleted).
  int32_t GrowthOfRecord(const uint8_t* buffer, int32_t length, int32_t* recordLength) const override;
  int32_t WholeSizeOfSummary(const uint8_t* buffer, int32_t length, int32_t* recordLength) const override;
  // The points the step appends as DrawGeoElement would push them (a
  // received step's first point too when a step went missing in between),
  // up to kMaxPoints; a local step appends at most one.
  int32_t GrowthOfStep(const GEO_DrawActionParam& action) override;
  int32_t GetSerlizeDataLen() override;
  bool HoldsNothing() override { return m_pointCount == 0; }
  void SynGeoDataToOther() override;
  int32_t EditeGeoData(int32_t kind, uint32_t color, int32_t width, GEO_Point point, GEO_Rect* repaintArea,
                       int32_t mouseStatus) override;
  int32_t CheckIsCanEdite(GEO_Point* point) override;
  int32_t getFirstPoint(GEO_Point* out) override;
  int32_t swapOptData(GEO_OptData* entry) override;

  // 0 stored or a repeat of the last point (not stored); -1/-2 when a
  // block could not be had, -3 when the curve holds kMaxPoints (the point
  // is lost).
  int32_t PushPoint(const GEO_Point& p);
  // 0, or -1 when there is no point.
  int32_t getLastPointFromList(GEO_Point* out);

  int32_t pointCount() const { return m_pointCount; }
  int32_t blockCount() const { return static_cast<int32_t>(m_pointList.size()); }
  // Every point in drawing order.
  std::vector<GEO_Point> points() const;

 protected:
  // Frees every block of both lists; the bounds become unset.
  void clearCurveData();

 private:
  using BlockList = std::list<std::unique_ptr<MG_LinePointArry>>;

  void updateGeoRect(const GEO_Point& p);
  int32_t drawLine(const GEO_Point& from, const GEO_Point& to);
  int32_t drawLineClass(const GEO_Point* points, int32_t count, int32_t drawFlag, int32_t layer);
  void serlizeDrawCmd(const GEO_Point& from, const GEO_Point& to, int32_t mouseStatus);
  void scaleCurvePoints(const GEO_Point& a, const GEO_Point& b);
  void backupAllCurveData(int direction);
  // Copies every point back to back into `out` (room for m_pointCount).
  void copyPoints(GEO_Point* out) const;
  GEO_Point rotationCentre() const;
  // Takes identity from a record header and the board's stream.
  void takeIdentity(int32_t streamId, const GEO_GeoIndent& header);
  void finishAndRepaint();
  // A record still showing a curve of local authority deleted here.
  void meetRecordOfDeleted(uint16_t remoteSequence, int32_t n, GEO_Rect* repaintArea, uint8_t* localDelete);
  // A detail record: rebuilds the points from the record when needed.
  void readDetail(int32_t streamId, const GEO_GeoIndent& header, const uint8_t* pts, int32_t n, float angle,
                  uint32_t color, int16_t width, const GEO_Rect& rect, GEO_Rect* repaintArea);
  void readSummary(int32_t streamId, const GEO_GeoIndent& header, int32_t n, float angle, uint32_t color,
                   int16_t width, const GEO_Rect& rect, GEO_Rect* repaintArea, GeoLostSet* lostSet);

  // Room for `n` more points; logs once per curve when there is none.
  bool hasRoomFor(int32_t n);

  bool m_fullNoted = false;
  int32_t* m_leftRef = nullptr;
  int32_t* m_rightRef = nullptr;
  int32_t* m_topRef = nullptr;
  int32_t* m_bottomRef = nullptr;
  BlockList m_pointList;
  BlockList m_backupList;
  int32_t m_pointCount = 0;
  GEO_Point m_origTopLeft = kUnsetPoint;
  GEO_Point m_origBottomRight = kUnsetPoint;
  GEO_Point m_cornerA = kUnsetPoint;
  GEO_Point m_cornerB = kUnsetPoint;
  GEO_Point m_editCornerA = kUnsetPoint;
  GEO_Point m_editCornerB = kUnsetPoint;
  GEO_Point m_centerOffset = kUnsetPoint;
  GEO_Point m_orgCenter = kUnsetPoint;
  GEO_Rect m_editRect = kUnsetRect;
};
