/*
 * Puts a picture on a source at one click, keeps the rectangle the renders give it, and passes
 * that rectangle to other users as a command or a record. Placing and repainting both go through
 * drawFlagClass, where success means the source id comes back. A local click starts from a point
 * and sends the resulting rectangle; a received placement starts from a rectangle. m_geoRect and
 * m_angle are the state that repaints and records share, and a placement stores m_geoRect only
 * once its draw has succeeded.
 */
#include "inkgeo/shapes/draw_flag.h"

#include <cstring>

#include "avcore/include/avcore_annotation.h"
#include "inkgeo/engine/geo_bytes.h"
#include "inkgeo/shapes/geo_log.h"

namespace {

constexpr int32_t kCmdWaitMs = 500;
constexpr int32_t kSyncWaitMs = 600;
// Bits of the corner handles 1, 3, 5, 7.
constexpr int16_t kCornerHandles = 0x55;

// The three stamps must keep consecutive type numbers, since the test is a range: 13, 14 and 15
// pass, 12 and 16 do not.
bool IsStamp(int32_t geoType) { return geoType >= GEO_TYPE_STAMP && geoType <= GEO_TYPE_STAMP + 2; }

}  // namespace

MediaDrawFlagClass::~MediaDrawFlagClass() {
  GEO_LOG_WARNING("DrawFlagClass::~MediaDrawFlagClass 销毁对象:%s", getGeoDescribe().c_str());
}

// Returns what DrawOnSource returns; callers take anything but the source id as a refusal. placed
// is filled even then, so check the result before using it.
int32_t MediaDrawFlagClass::drawFlagClass(int32_t drawFlag, const GEO_Rect& rect, GEO_Rect* placed, int32_t transFlag,
                                          int32_t layer) {
  DrawElementParam e = MakeDrawElement(ELEMENT_PICTURE);
  e.sourceId = m_sourceId;
  e.drawFlag = drawFlag;
  e.transFlag = transFlag;
  e.layerPos = layer;
  e.angle = m_angle;
  // A turned picture needs its pivot, and that is the centre of m_geoRect rather than of rect. A
  // repaint passes m_geoRect as rect, so there the two are the same.
  e.centralPt = m_angle == 0.0f ? GEO_Point{0, 0} : getRectCenter(&m_geoRect);
  e.picture.rect = rect;
  e.picture.chartlet = 0;
  e.picture.flagType = GeoFlagPictureIndex(m_geoType);
  int32_t ret = DrawOnSource(&e);
  if (placed) *placed = e.picture.transRect;
  if (m_streamId < 0 && m_sourceId < 0)
    GEO_LOG_WARNING("[GEO]DrawFlag::drawFlagClass param is error %s", getGeoDescribe().c_str());
  return ret;
}

int32_t MediaDrawFlagClass::DrawGeoElement(GEO_DrawActionParam* p) {
  if (int32_t ret = CheckDrawAction("DrawFlag", p, GEO_STATUS_FINISH); ret != 0) return ret;
  if (m_streamId < 0 || m_sourceId < 0) {
    m_streamId = p->streamId;
    m_sourceId = p->sourceId;
    m_geoId = p->geoId;
    m_ownerId = static_cast<int8_t>(p->ownerId);
    m_penColor = p->color;
    m_lineWidth = p->lineWidth;
    m_geoType = p->geoType;
  }
  // One click is the whole drawing, so there is no start or drawing phase; a refused draw below
  // replaces this with the invalid status.
  SetGeoStatus(GEO_STATUS_FINISH, __LINE__);
  m_lastActivity = GetTickMs();
  GEO_Rect placed = kUnsetRect;
  if (p->fromRemote == 0) {
    // Both corners are the click, so a click at (120, 80) gives a rectangle of no extent there;
    // the picture's real rectangle comes back in placed.
    p->rect = getRectFromTwoPoint(p->currentPoint, p->currentPoint);
    int32_t ret = drawFlagClass(1, p->rect, &placed, 0, LAYER_DOWN);
    if (ret != p->sourceId) {
      SetGeoStatus(GEO_STATUS_INVALID, __LINE__);
      GEO_LOG_ERROR(
          "[GEO]DrawFlag::DrawGeoElement failed,drawFlagClass error stream:%d,sourceId:%d,ownerId:%d,geoId:%d,"
          "drawStatus:%d,%s,ret:%d",
          p->streamId, p->sourceId, p->ownerId, p->geoId, p->mouseStatus, FormatRect(p->rect).c_str(), ret);
      return -2;
    }
    pushOptPos(GEO_OPT_CREATE, m_angle, kUnsetPoint);
    m_geoRect = placed;
    // The packet id has to be taken before serlizeDrawCmd, which copies m_optSequence into the
    // command. The placed rectangle is sent, not the click, so receivers need not work out the
    // size.
    if (m_sourceManage) m_optSequence = m_sourceManage->GetPacketId();
    serlizeDrawCmd(placed);
    GEO_LOG_MESSAGE("[GEO]DrawFlag::DrawGeoElement success,drawFlagClass key:%s,rect:%s", getGeoDescribe().c_str(),
                    FormatRect(m_geoRect).c_str());
    return 0;
  }
  int32_t ret = drawFlagClass(1, p->rect, &placed, 1, LAYER_DOWN);
  if (ret != m_sourceId) {
    SetGeoStatus(GEO_STATUS_INVALID, __LINE__);
    GEO_LOG_ERROR("[GEO]DrawFlag::DrawGeoElement draw remote failed,drawLine error:%s,rect:%s,ret:%d",
                  getGeoDescribe().c_str(), FormatRect(p->rect).c_str(), ret);
    return -3;
  }
  // On a source no render shows now nothing placed it: its own rectangle
  // holds until the source shows.
  m_geoRect = placed.IsValid() ? placed : p->rect;
  SetGeoStatus(GEO_STATUS_FINISH, __LINE__);
  GEO_LOG_MESSAGE("[GEO]DrawFlag::DrawGeoElement draw remote success:%s,rect:%s,ret:%d", getGeoDescribe().c_str(),
                  FormatRect(m_geoRect).c_str(), ret);
  return 0;
}

// Source id, owner and type each travel in one byte and the geo id in two, so they must fit those
// sizes. Without a buffer, or after a failed write, nothing is sent, yet the flag stays placed
// locally.
void MediaDrawFlagClass::serlizeDrawCmd(const GEO_Rect& rect) {
  if (!m_cmdBuff) {
    GEO_LOG_ERROR("[GEO]DrawFlag::serlizeDrawCmd failed SerLize buff is NULL error %s", getGeoDescribe().c_str());
    return;
  }
  GEO_CmdDrawFlag cmd;
  cmd.sourceId = static_cast<uint8_t>(m_sourceId);
  cmd.optSequence = m_optSequence;
  cmd.ownerId = static_cast<uint8_t>(m_ownerId);
  cmd.geoId = static_cast<uint16_t>(m_geoId);
  cmd.rect = rect;
  cmd.geoType = static_cast<uint8_t>(m_geoType);
  int32_t n = cmd.Serlize(m_cmdBuff.get(), m_cmdBuffCap);
  if (n < 1) {
    GEO_LOG_ERROR("[GEO]DrawFlag::serlizeDrawCmd failed SerLize error %s,ret:%d", getGeoDescribe().c_str(), n);
    return;
  }
  dataCallBack(m_cmdBuff.get(), n, 1, GEO_CMD_STATUS_END, kCmdWaitMs);
}

int32_t MediaDrawFlagClass::RePaintGeoElement(uint8_t*, int32_t, uint8_t, int32_t layer, int32_t tag) {
  const int64_t start = GetTickMs();
  // A flag without a valid rectangle is logged and skipped but still gives 0; -3 is kept for a
  // draw the renders refuse.
  if (!m_geoRect.IsValid()) {
    GEO_LOG_ERROR("[GEO]DrawFlag::RePaintGeoElement draw failed,data error:%s,rect %s", getGeoDescribe().c_str(),
                  FormatRect(m_geoRect).c_str());
  } else {
    GEO_Rect placed = kUnsetRect;
    int32_t ret = drawFlagClass(0, m_geoRect, &placed, 1, layer);
    if (ret != m_sourceId) {
      GEO_LOG_ERROR("[GEO]DrawFlag::RePaintGeoElement draw failed,drawFlag error:%s,rect:%s,ret:%d",
                    getGeoDescribe().c_str(), FormatRect(m_geoRect).c_str(), ret);
      return -3;
    }
    // A render that leaves the placed rectangle unset keeps the flag where it is.
    if (placed.IsValid()) m_geoRect = placed;
    // m_repaintCount counts repaints in a row on one layer. After three on one layer, a repaint on
    // another logs 3, restarts from 0 and ends at 1.
    if (layer != m_lastLayer) {
      GEO_LOG_WARNING("[GEO]DrawFlag::RePaintGeoElement change layer :%s,rect:%s,LayerPos:%d,proLayer:%d,pCount:%d,line:%d",
                      getGeoDescribe().c_str(), FormatRect(m_geoRect).c_str(), layer, m_lastLayer, m_repaintCount,
                      tag);
      m_repaintCount = 0;
      m_lastLayer = layer;
    }
    ++m_repaintCount;
    GEO_LOG_MESSAGE("[GEO]DrawFlag::RePaintGeoElement draw success :%s,rect %s", getGeoDescribe().c_str(),
                    FormatRect(m_geoRect).c_str());
  }
  const int64_t used = GetTickMs() - start;
  if (used > 1)
    GEO_LOG_ERROR("[GEO]DrawFlag::RePaintGeoElement %s,userTime:%d", getGeoDescribe().c_str(),
                  static_cast<int32_t>(used));
  return 0;
}

int32_t MediaDrawFlagClass::MoveGeoElement(GEO_DrawActionParam* p) { return MoveFrame(p, "DrawFlag"); }

bool MediaDrawFlagClass::CheckeSelected(GEO_Point* point, void*, int32_t) {
  GEO_Point q;
  return HitInFrame(point, &q, "DrawFlag");
}

int32_t MediaDrawFlagClass::CheckIsCanEdite(GEO_Point* point) {
  int32_t handle = MediaDrawBase::CheckIsCanEdite(point);
  // The base leaves its choice in m_editHandle, so for a stamp that is cleared too, not just the
  // result. Edge handles are the even ones: 4 is refused, 5 passes, and the upper bound keeps the
  // rotate handle out of the test.
  if (IsStamp(m_geoType) && m_editHandle < GEO_HANDLE_ROTATE && m_editHandle % 2 == 0) {
    m_editHandle = GEO_HANDLE_NONE;
    return GEO_HANDLE_NONE;
  }
  return handle;
}

// Handle n is bit n - 1, so 0x55 (bits 0, 2, 4 and 6) shows 1, 3, 5 and 7. Icons use the same
// mask, though CheckIsCanEdite refuses edges only for stamps.
int32_t MediaDrawFlagClass::DrawSelectedFlage(int32_t drawFlag) { return DrawSelectionFrame(drawFlag, kCornerHandles); }

int32_t MediaDrawFlagClass::EditeGeoData(int32_t kind, uint32_t color, int32_t width, GEO_Point point,
                                         GEO_Rect* repaintArea, int32_t mouseStatus) {
  GEO_Rect ignoredArea;
  if (repaintArea == nullptr) repaintArea = &ignoredArea;
  if (kind == 1) ChangePen(color, width, repaintArea);
  m_lastActivity = GetTickMs();
  // kind 0 is a handle edit and kind 1 a pen change; any other kind, or kind 0 with an unset
  // point, only renews m_lastActivity.
  if (kind != 0 || !point.IsValid()) return 0;
  return EditFrame(m_edit, point, repaintArea, mouseStatus, "DrawFlag", true);
}

void MediaDrawFlagClass::SetForceFinish(uint8_t) {
  if (m_geoStatus >= GEO_STATUS_FINISH) {
    GEO_LOG_WARNING("[GEO]:DrawFlag SetForceFinish failed %s m_geoGeoStatus is error:%d", getGeoDescribe().c_str(),
                    m_geoStatus);
    return;
  }
  SetGeoStatus(GEO_STATUS_FINISH, __LINE__);
  GEO_LOG_WARNING(
      "[GEO]:DrawFlag SetForceFinish end notify other Finish（mangeId:%d,stream:%d,sourceId:%d,ownerId:%d,geoId:%d,"
      "drawType:%d）rect:%s",
      m_manageId, m_streamId, m_sourceId, m_ownerId, m_geoId, m_geoType, FormatRect(m_geoRect).c_str());
}

// ------------------------------------------------------------ records

int32_t MediaDrawFlagClass::SerlizeDataInfo(uint8_t* buffer, int32_t length, int32_t) {
  if (m_geoStatus >= GEO_STATUS_DELETE || m_sourceId < 0) return 0;
  if (WriteRecordHead("DrawFlag", buffer, length, kRecordSize, kFinishAfterMs) != 0) return -5;
  // The status is tested after the head is written because WriteRecordHead may finish a flag that
  // has waited kFinishAfterMs; it then gets the full 16 bytes instead of the 4 of the header.
  if (m_geoStatus < GEO_STATUS_FINISH) return kGeoHeaderSize;
  inkgeo::ByteWriter w(buffer + kGeoHeaderSize, static_cast<size_t>(length - kGeoHeaderSize));
  uint32_t angleBits;
  // The angle travels as its raw bits, so the reader gets the same float back and its exact
  // comparison with m_angle sees no rounding.
  std::memcpy(&angleBits, &m_angle, sizeof angleBits);
  w.U32(angleBits);
  // Right comes before top, and the reader must keep that order. Coordinates must fit 16 bits,
  // -32768 to 32767; header 4, angle 4 and four sides of 2 make 16.
  w.I16(static_cast<int16_t>(m_geoRect.left));
  w.I16(static_cast<int16_t>(m_geoRect.right));
  w.I16(static_cast<int16_t>(m_geoRect.top));
  w.I16(static_cast<int16_t>(m_geoRect.bottom));
  return kRecordSize;
}

void MediaDrawFlagClass::SynGeoDataToOther() { SendSyncRecord("DrawFlag", kSyncWaitMs); }

int32_t MediaDrawFlagClass::UnSerlizeDataInfo(int32_t streamId, const uint8_t* buffer, int32_t length, uint8_t*,
                                              int32_t, GEO_Rect* repaintArea, GeoLostSet*, uint16_t remoteSequence,
                                              uint8_t* localDelete) {
  GEO_Rect ignoredArea;
  if (repaintArea == nullptr) repaintArea = &ignoredArea;
  RecordHead head;
  int32_t ret = ReadRecordHead("DrawFlag", buffer, length, kRecordSize, repaintArea, remoteSequence, localDelete, &head);
  // Not always an error: a header-only record ends here too, with its 4 bytes as the result.
  if (ret != 0) return ret;
  if (length < kRecordSize) {
    GEO_LOG_ERROR("[GEO]DrawFlag::UnSerlizeDataInfo buff is not enough 2:%s,bufflen:%d,needLen:%d",
                  getGeoDescribe().c_str(), length, kRecordSize);
    return -2;
  }
  if (m_geoStatus < GEO_STATUS_FINISH) SetGeoStatus(GEO_STATUS_FINISH, __LINE__);
  inkgeo::ByteReader r(buffer + kGeoHeaderSize, static_cast<size_t>(kRecordSize - kGeoHeaderSize));
  uint32_t angleBits = r.U32();
  float angle;
  std::memcpy(&angle, &angleBits, sizeof angle);
  GEO_Rect rect;
  rect.left = r.I16();
  rect.right = r.I16();
  rect.top = r.I16();
  rect.bottom = r.I16();
  // With authority the record never replaces the rectangle or angle held here. An older one is
  // just consumed; one that is not older but differs makes a finished or moving flag send its own
  // state out.
  if (head.authority) {
    if (!head.notOlder) return kRecordSize;
    MeetRecordWhileDeleted("DrawFlag", remoteSequence, repaintArea, localDelete);
    if ((m_geoStatus == GEO_STATUS_FINISH || m_geoStatus == GEO_STATUS_MOVE) && (rect != m_geoRect || angle != m_angle)) {
      SynGeoDataToOther();
      GEO_LOG_ERROR("[GEO]DrawFlag::SerlizeGeoHeaderInfo success geo is no finish buff draw:%s,(_pBuff:%p,len:%d)",
                    getGeoDescribe().c_str(), static_cast<const void*>(buffer), length);
    }
    return kRecordSize;
  }
  // Without authority a finished record outranks a local delete: the flag comes back, and its
  // rectangle is reported for repainting even if nothing else changed.
  if (m_geoStatus >= GEO_STATUS_DELETE) {
    *repaintArea = m_geoRect;
    SetGeoStatus(GEO_STATUS_FINISH, __LINE__);
    GEO_LOG_ERROR("[GEO]DrawFlag::SerlizeGeoHeaderInfo success find back draw:%s,(_pBuff:%p,len:%d)",
                  getGeoDescribe().c_str(), static_cast<const void*>(buffer), length);
  }
  if (rect == m_geoRect && angle == m_angle) return kRecordSize;
  // repaintArea takes the old rectangle before m_geoRect is replaced below, to clear the place the
  // flag leaves.
  m_angle = angle;
  *repaintArea = m_geoRect;
  // A flag filled for the first time has no old place, so its new rectangle is the area to
  // repaint.
  if (m_streamId < 0 || m_sourceId < 0) {
    *repaintArea = rect;
    const GEO_GeoIndent& h = head.header;
    m_streamId = streamId;
    m_sourceId = h.sourceId;
    m_geoId = h.geoId;
    m_geoType = h.geoType;
    m_ownerId = static_cast<int8_t>(h.ownerId);
    GEO_LOG_WARNING("[GEO]DrawFlag::UnSerlizeDataInfo init data geo:%s,rect:%s", getGeoDescribe().c_str(),
                    FormatRect(rect).c_str());
  } else {
    GEO_LOG_WARNING("[GEO]DrawFlag::UnSerlizeDataInfo update data:%s,rect:%s", getGeoDescribe().c_str(),
                    FormatRect(rect).c_str());
  }
  m_geoRect = rect;
  if (!repaintArea->IsValid()) *repaintArea = m_geoRect;
  return kRecordSize;
}
