/*
 * Paints, moves, edits and exchanges shapes made of one rectangle and an angle, with KindOf
 * turning the geo type into what the renders are told. A local step has its rectangle spanned from
 * the press point, while a remote one brings its own. From there both share one path that paints
 * the first rectangle, stores it in m_geoRect and finishes on release; local moves and releases
 * also send a command. Records carry the finished shape between participants, and their writer and
 * reader agree on the layout through HasPen.
 */
#include "inkgeo/shapes/draw_rect.h"

#include <cstring>

#include "avcore/include/avcore_annotation.h"
#include "inkgeo/engine/geo_bytes.h"
#include "inkgeo/shapes/geo_log.h"

namespace {

// These go to dataCallBack as its wait argument: 100 for a move step, 500 for the end command, 600
// for a whole record.
constexpr int32_t kSyncWaitMs = 600;
constexpr int32_t kEndWaitMs = 500;
constexpr int32_t kMoveWaitMs = 100;

// How each kind is drawn and hit-tested.
struct RectKind {
  int32_t elementType;
  int32_t polygonType;
  int32_t fillType;
  int32_t outline;  // 0: hit anywhere inside; else the renders' outline test
};

// A triangle is drawn as a rectangle element with polygonType 1 and tested with outline 3. A type
// not listed is treated as the plain rectangle.
RectKind KindOf(int32_t geoType) {
  switch (geoType) {
    case GEO_TYPE_ELLIPSE: return {ELEMENT_ELLIPSE, 0, 0, 1};
    case GEO_TYPE_FILLED_RECT: return {ELEMENT_RECTANGLES, 0, 1, 0};
    case GEO_TYPE_MOSAIC_RECT: return {ELEMENT_RECTANGLES, 0, 2, 0};
    case GEO_TYPE_TRIANGLE: return {ELEMENT_RECTANGLES, 1, 0, 3};
    // Outline 0 makes the dashed kind hit anywhere inside, like the filled and mosaic ones.
    case GEO_TYPE_DASH_RECT: return {ELEMENT_RECTANGLES, 0, 3, 0};
    default: return {ELEMENT_RECTANGLES, 0, 0, 2};  // GEO_TYPE_RECT
  }
}

}  // namespace

// The record's writer, reader and size calculation all ask this. Adding or removing a kind moves
// the rectangle in its record by two bytes, so both ends must change together.
bool MediaDrawRectClass::HasPen(int32_t geoType) {
  return geoType == GEO_TYPE_RECT || geoType == GEO_TYPE_ELLIPSE || geoType == GEO_TYPE_FILLED_RECT ||
         geoType == GEO_TYPE_TRIANGLE;
}

MediaDrawRectClass::~MediaDrawRectClass() {
  GEO_LOG_WARNING("DrawRectClass::~MediaDrawRectClass 销毁对象:%s", getGeoDescribe().c_str());
}

// ------------------------------------------------------------ drawing

int32_t MediaDrawRectClass::drawRectangleClass(int32_t drawFlag, const GEO_Rect& rect, int32_t transFlag,
                                               int32_t layer) {
  const RectKind kind = KindOf(m_geoType);
  DrawElementParam e = MakeDrawElement(static_cast<DrawElementType>(kind.elementType));
  e.sourceId = m_sourceId;
  e.drawFlag = drawFlag;
  e.transFlag = transFlag;
  e.color = m_penColor;
  e.penWidth = m_lineWidth;
  e.layerPos = layer;
  e.angle = m_angle;
  // The pivot is the centre of the stored m_geoRect, not of the rect argument, so m_geoRect must
  // be current when a turned shape is painted.
  e.centralPt = m_angle == 0.0f ? GEO_Point{0, 0} : getRectCenter(&m_geoRect);
  if (kind.elementType == ELEMENT_ELLIPSE) {
    e.ellipse.rect = rect;
  } else {
    e.rectangles.rect = rect;
    e.rectangles.polygonType = kind.polygonType;
    e.rectangles.fillType = kind.fillType;
  }
  if (m_streamId < 0 || m_sourceId < 0)
    GEO_LOG_WARNING("[GEO]:DrawRect::drawRectangleClass param is error  %s ", getGeoDescribe().c_str());
  // Callers take a result other than m_sourceId as a failed draw.
  return DrawOnSource(&e);
}

int32_t MediaDrawRectClass::DrawGeoElement(GEO_DrawActionParam* p) {
  if (int32_t ret = CheckDrawAction("DrawRect", p, GEO_STATUS_FINISH); ret != 0) return ret;
  const bool local = p->fromRemote == 0;
  // Remote steps skip this because their p->rect arrives ready. A local step also takes a fresh
  // sequence here, which the command sent further down carries.
  if (local) {
    if (MapDrawPoint("DrawRect", p) != 0) return -2;
    SpanFromPress(p);
    p->rect = getRectFromTwoPoint(p->firstPoint, p->currentPoint);
    if (m_sourceManage) m_optSequence = m_sourceManage->GetPacketId();
  }
  auto takeIdentity = [&] {
    m_streamId = p->streamId;
    m_sourceId = p->sourceId;
    m_geoId = p->geoId;
    m_ownerId = static_cast<int8_t>(p->ownerId);
    m_penColor = p->color;
    m_lineWidth = p->lineWidth;
    m_geoType = p->geoType;
  };
  // Identity is taken from whichever step comes first, so a remote shape can begin with a move or
  // release when its press did not arrive.
  if (m_streamId < 0 || m_sourceId < 0) {
    SetGeoStatus(GEO_STATUS_START, __LINE__);
    takeIdentity();
  }

  if (p->mouseStatus == GEO_MOUSE_DOWN) {
    SetGeoStatus(GEO_STATUS_START, __LINE__);
    // An invalid rectangle at the press is accepted unpainted; a later step then finds no previous
    // box and paints it. A failed paint returns before m_geoRect is set. No command goes out for a
    // press.
    if (p->rect.IsValid()) {
      int32_t ret = drawRectangleClass(0, p->rect, 1, LAYER_UP);
      if (ret != m_sourceId) {
        GEO_LOG_ERROR("[GEO]DrawRect::DrawGeoElement failed,start drawLine error:%s,srcPt(%d,%d),%s,from:%d,ret:%d",
                      getGeoDescribe().c_str(), p->firstPoint.x, p->firstPoint.y, FormatRect(p->rect).c_str(),
                      p->fromRemote, ret);
        return -3;
      }
    }
    m_geoRect = p->rect;
    m_lastActivity = GetTickMs();
    GEO_LOG_WARNING("[GEO]DrawRect::DrawGeoElement success,start KeyValue:%s begPoint %s,%s",
                    getGeoDescribe().c_str(), FormatPoint(m_lastPoint).c_str(),
                    FormatPen(GEO_PenInfo(m_penColor, m_lineWidth)).c_str());
    return 0;
  }

  if (local && m_geoStatus != GEO_STATUS_START && m_geoStatus != GEO_STATUS_DRAWING) {
    GEO_LOG_ERROR("[GEO]DrawRect::DrawGeoElement draw failed,drawLine error:%s,status error(drawstatus:%d,geoStatus:%d)",
                  getGeoDescribe().c_str(), p->mouseStatus, m_geoStatus);
    return -4;
  }
  p->previousRect = m_geoRect;
  // An unchanged rectangle needs no paint and no move packet, but a release must still end the
  // shape, and SetForceFinish then sends the end command for the owner.
  if (p->rect == m_geoRect) {
    if (p->mouseStatus == GEO_MOUSE_UP) SetForceFinish(static_cast<uint8_t>(m_manageId));
    return 0;
  }
  if (!p->previousRect.IsValid()) {
    // Nothing drawn yet: draw here. Later steps are painted by the
    // manager's repaint of the area left behind.
    int32_t ret = drawRectangleClass(0, p->rect, 1, LAYER_UP);
    if (ret != m_sourceId) {
      // Even when painting fails, a release finishes the shape; otherwise it would stay unfinished
      // until FinishWhenIdle settles it.
      if (p->mouseStatus == GEO_MOUSE_UP) SetForceFinish(static_cast<uint8_t>(m_manageId));
      GEO_LOG_ERROR("[GEO]DrawRect::DrawGeoElement draw failed,drawLine error:%s,srcPt(%d,%d),%s,ret:%d",
                    getGeoDescribe().c_str(), p->firstPoint.x, p->firstPoint.y, FormatRect(p->rect).c_str(), ret);
      return -3;
    }
  }
  m_geoRect = p->rect;
  m_lastActivity = GetTickMs();
  if (p->mouseStatus == GEO_MOUSE_MOVE) {
    if (local) serlizeDrawCmd(p->rect, GEO_MOUSE_MOVE);
  } else if (p->mouseStatus == GEO_MOUSE_UP) {
    SetGeoStatus(GEO_STATUS_FINISH, __LINE__);
    GEO_LOG_MESSAGE("[GEO]DrawRect::DrawGeoElement sucess finish :%s,rect:%s", getGeoDescribe().c_str(),
                    FormatRect(m_geoRect).c_str());
    if (local) serlizeDrawCmd(p->rect, GEO_MOUSE_UP);
  }
  return 0;
}

// Packs the members and the given rectangle into m_cmdBuff and sends them. The caller must set
// m_optSequence first, as it is copied as it stands.
void MediaDrawRectClass::serlizeDrawCmd(const GEO_Rect& rect, int32_t drawStatus) {
  if (!m_cmdBuff) {
    GEO_LOG_ERROR("[GEO]DrawRect::serlizeDrawCmd failed SerLize buff is NULL error %s", getGeoDescribe().c_str());
    return;
  }
  GEO_CmdDrawRect cmd;
  cmd.sourceId = static_cast<uint8_t>(m_sourceId);
  cmd.optSequence = m_optSequence;
  cmd.cmdStatus = static_cast<uint8_t>(getCmdStatus(drawStatus));
  cmd.colorIndex = m_sourceManage ? m_sourceManage->TransColor(m_penColor) : 0;
  cmd.penCode = S_TransPenWidth(m_lineWidth);
  cmd.ownerId = static_cast<uint8_t>(m_ownerId);
  cmd.geoId = static_cast<uint16_t>(m_geoId);
  cmd.rect = rect;
  cmd.geoType = static_cast<uint8_t>(m_geoType);
  int32_t n = cmd.Serlize(m_cmdBuff.get(), m_cmdBuffCap);
  if (n < 1) {
    GEO_LOG_ERROR("[GEO]DrawRect::serlizeDrawCmd failed SerLize error %s,ret:%d", getGeoDescribe().c_str(), n);
    return;
  }
  // A move step gives end flag 0 and wait 100, a release flag 1 and wait 500.
  const bool end = drawStatus != GEO_MOUSE_MOVE;
  dataCallBack(m_cmdBuff.get(), n, end ? 1 : 0, drawStatus, drawStatus == GEO_MOUSE_UP ? kEndWaitMs : kMoveWaitMs);
}

// The status is set before the owner test, so the shape finishes locally for any user, but only
// the owner goes on to tell the others. DrawGeoElement passes the local id, so the release of
// somebody else's shape is not echoed.
void MediaDrawRectClass::SetForceFinish(uint8_t user) {
  if (m_geoStatus >= GEO_STATUS_FINISH) {
    GEO_LOG_WARNING("[GEO]:DrawRect SetForceFinish failed %s m_geoGeoStatus is error:%d", getGeoDescribe().c_str(),
                    m_geoStatus);
    return;
  }
  SetGeoStatus(GEO_STATUS_FINISH, __LINE__);
  if (user != static_cast<uint8_t>(m_ownerId)) {
    GEO_LOG_WARNING("[GEO]:DrawRect SetForceFinish（mangeId:%d,stream:%d,sourceId:%d,ownerId:%d,geoId:%d,drawType:%d）",
                    m_manageId, m_streamId, m_sourceId, m_ownerId, m_geoId, m_geoType);
    return;
  }
  // A new sequence is taken so that the end command is not sent under that of an earlier step.
  if (m_sourceManage) m_optSequence = m_sourceManage->GetPacketId();
  serlizeDrawCmd(m_geoRect, GEO_MOUSE_UP);
  GEO_LOG_WARNING(
      "[GEO]:DrawRect SetForceFinish end notify other Finish（mangeId:%d,stream:%d,sourceId:%d,ownerId:%d,geoId:%d,"
      "drawType:%d）rect:%s",
      m_manageId, m_streamId, m_sourceId, m_ownerId, m_geoId, m_geoType, FormatRect(m_geoRect).c_str());
}

// The work buffer is unused, so FinishWhenIdle can pass null. An invalid box is logged and returns
// 0; -3 is for a failed paint alone.
int32_t MediaDrawRectClass::RePaintGeoElement(uint8_t*, int32_t, uint8_t, int32_t layer, int32_t tag) {
  const int64_t start = GetTickMs();
  if (!m_geoRect.IsValid()) {
    GEO_LOG_ERROR("[GEO]DrawRect::RePaintGeoElement draw failed,rect data error:%s,%s", getGeoDescribe().c_str(),
                  FormatRect(m_geoRect).c_str());
  } else {
    int32_t ret = drawRectangleClass(0, m_geoRect, 1, layer);
    if (ret != m_sourceId) {
      GEO_LOG_ERROR("[GEO]DrawRect::RePaintGeoElement draw failed,rect error:%s,%s,ret:%d,LayerPos:%d",
                    getGeoDescribe().c_str(), FormatRect(m_geoRect).c_str(), ret, layer);
      return -3;
    }
    if (layer != m_lastLayer) {
      GEO_LOG_WARNING("[GEO]DrawRect::RePaintGeoElement change layer:%s,rect:%s,LayerPos:%d,proLayer:%d,pCount:%d,line:%d",
                      getGeoDescribe().c_str(), FormatRect(m_geoRect).c_str(), layer, m_lastLayer, m_repaintCount,
                      tag);
      m_repaintCount = 0;
      m_lastLayer = layer;
    }
    ++m_repaintCount;
    GEO_LOG_MESSAGE("[GEO]DrawRect::RePaintGeoElement success:%s,%s,ret:%d,LayerPos:%d", getGeoDescribe().c_str(),
                    FormatRect(m_geoRect).c_str(), ret, layer);
  }
  const int64_t used = GetTickMs() - start;
  if (used > 1)
    GEO_LOG_ERROR("[GEO]DrawRect::RePaintGeoElement %s,userTime:%d", getGeoDescribe().c_str(),
                  static_cast<int32_t>(used));
  return 0;
}

// ------------------------------------------------------------ moving, hits, edits

int32_t MediaDrawRectClass::MoveGeoElement(GEO_DrawActionParam* p) { return MoveFrame(p, "DrawRect"); }

// The box test comes first, and the renders are asked only about outline kinds. The point q is
// already turned back, so the command passes the upright box and no angle.
bool MediaDrawRectClass::CheckeSelected(GEO_Point* point, void*, int32_t) {
  GEO_Point q;
  if (!HitInFrame(point, &q, "DrawRect")) return false;
  const RectKind kind = KindOf(m_geoType);
  if (kind.outline == 0) return true;
  DrawCommandParam cmd = MakeDrawCommand(CMD_CHECK_SELECT);
  cmd.head.sourceId = m_sourceId;
  cmd.checkSelect.point = q;
  cmd.checkSelect.transFlag = 1;
  cmd.checkSelect.points = nullptr;
  cmd.checkSelect.pointCount = 0;
  cmd.checkSelect.shapeRect = m_geoRect;
  cmd.checkSelect.penWidth = m_lineWidth;
  cmd.checkSelect.graphType = kind.outline;
  return DrawCommand(m_streamId, &cmd) == 1;
}

int32_t MediaDrawRectClass::EditeGeoData(int32_t kind, uint32_t color, int32_t width, GEO_Point point,
                                         GEO_Rect* repaintArea, int32_t mouseStatus) {
  GEO_Rect ignoredArea;
  if (repaintArea == nullptr) repaintArea = &ignoredArea;
  if (kind == 1) ChangePen(color, width, repaintArea);
  // A pen change counts as activity too, which delays FinishWhenIdle. It then stops at the next
  // test, so it does not resize.
  m_lastActivity = GetTickMs();
  if (kind != 0 || !point.IsValid()) return 0;
  return EditFrame(m_edit, point, repaintArea, mouseStatus, "DrawRect");
}

// ------------------------------------------------------------ records

int32_t MediaDrawRectClass::SerlizeDataInfo(uint8_t* buffer, int32_t length, int32_t) {
  // Zero bytes means the shape has no record to give: it is deleted, or not placed on a source
  // yet.
  if (m_geoStatus >= GEO_STATUS_DELETE || m_sourceId < 0) return 0;
  if (m_geoStatus >= GEO_STATUS_FINISH && !m_geoRect.IsValid()) {
    GEO_LOG_WARNING("[GEO]DrawRect::SerlizeDataInfo invalid curn:%s geoStatus:%d,line:%s", getGeoDescribe().c_str(),
                    m_geoStatus, FormatRect(m_geoRect).c_str());
    return 0;
  }
  const int32_t need = GetSerlizeDataLen();
  // This may finish an idle shape, so the status test on the next line has to follow it.
  if (WriteRecordHead("DrawRect", buffer, length, need, kFinishAfterMs) != 0) return -5;
  if (m_geoStatus < GEO_STATUS_FINISH) return kGeoHeaderSize;
  inkgeo::ByteWriter w(buffer + kGeoHeaderSize, static_cast<size_t>(length - kGeoHeaderSize));
  // The angle's bits are copied unchanged into an integer, so the reader can rebuild exactly the
  // same float.
  uint32_t angleBits;
  std::memcpy(&angleBits, &m_angle, sizeof angleBits);
  w.U32(angleBits);
  if (HasPen(m_geoType)) {
    w.U8(m_sourceManage ? m_sourceManage->TransColor(m_penColor) : 0);
    w.U8(S_TransPenWidth(m_lineWidth));
  }
  // The order is left, right, top, bottom, and the reader relies on it. After the 4-byte header
  // and 4-byte angle, the rectangle starts at byte 10 with pen codes and at byte 8 without.
  w.I16(static_cast<int16_t>(m_geoRect.left));
  w.I16(static_cast<int16_t>(m_geoRect.right));
  w.I16(static_cast<int16_t>(m_geoRect.top));
  w.I16(static_cast<int16_t>(m_geoRect.bottom));
  return need;
}

void MediaDrawRectClass::SynGeoDataToOther() { SendSyncRecord("DrawRect", kSyncWaitMs); }

int32_t MediaDrawRectClass::UnSerlizeDataInfo(int32_t streamId, const uint8_t* buffer, int32_t length, uint8_t*,
                                              int32_t, GEO_Rect* repaintArea, GeoLostSet*, uint16_t remoteSequence,
                                              uint8_t* localDelete) {
  GEO_Rect ignoredArea;
  if (repaintArea == nullptr) repaintArea = &ignoredArea;
  RecordHead head;
  int32_t ret = ReadRecordHead("DrawRect", buffer, length, GetSerlizeDataLen(), repaintArea, remoteSequence,
                               localDelete, &head);
  // A nonzero value ends the work: an error, or a header-only record that ReadRecordHead has
  // already handled.
  if (ret != 0) return ret;
  const GEO_GeoIndent& h = head.header;
  // The record's own kind decides its layout: a new shape has no kind yet.
  const bool pen = HasPen(m_streamId < 0 || m_sourceId < 0 ? h.geoType : m_geoType);
  const int32_t need = pen ? kPenRecordSize : kPlainRecordSize;
  if (length < need) {
    GEO_LOG_ERROR("[GEO]DrawRect::UnSerlizeDataInfo buff is not enough 2:%s,bufflen:%d,needLen:%d",
                  getGeoDescribe().c_str(), length, need);
    return -2;
  }
  inkgeo::ByteReader r(buffer + kGeoHeaderSize, static_cast<size_t>(need - kGeoHeaderSize));
  uint32_t angleBits = r.U32();
  float angle;
  std::memcpy(&angle, &angleBits, sizeof angle);
  uint32_t color = m_penColor;
  int16_t width = m_lineWidth;
  if (pen) {
    uint8_t colorIndex = r.U8();
    color = m_sourceManage ? m_sourceManage->GetColor(colorIndex) : 0xff000000;
    width = static_cast<int16_t>(S_TransPenCode(r.U8()));
  }
  GEO_Rect rect;
  rect.left = r.I16();
  rect.right = r.I16();
  rect.top = r.I16();
  rect.bottom = r.I16();

  // This side's copy wins, so nothing below this block runs. An older record is consumed in
  // silence. Otherwise the deleted case comes first, because it can bring the shape back to
  // FINISH, and the comparison after it then applies.
  if (head.authority) {
    if (!head.notOlder) return need;
    MeetRecordWhileDeleted("DrawRect", remoteSequence, repaintArea, localDelete);
    if ((m_geoStatus == GEO_STATUS_FINISH || m_geoStatus == GEO_STATUS_MOVE) && (rect != m_geoRect || angle != m_angle))
      SynGeoDataToOther();
    return need;
  }
  // A full record shows that the shape is alive at its sender, so the local deletion is undone.
  if (m_geoStatus >= GEO_STATUS_DELETE) {
    *repaintArea = m_geoRect;
    SetGeoStatus(GEO_STATUS_FINISH, __LINE__);
    GEO_LOG_ERROR("[GEO]DrawRect::UnSerlizeDataInfo success find back draw:%s,(_pBuff:%p,len:%d)",
                  getGeoDescribe().c_str(), static_cast<const void*>(buffer), length);
  }
  // A turn or pen change has to be caught by itself, since the block below is skipped for a
  // finished shape whose rectangle is the same.
  if (angle != m_angle || (pen && (color != m_penColor || width != m_lineWidth))) {
    m_angle = angle;
    *repaintArea = m_geoRect;
    if (pen) m_penColor = color, m_lineWidth = width;
  }
  if (rect != m_geoRect || m_geoStatus < GEO_STATUS_FINISH) {
    *repaintArea = m_geoRect;
    // A new shape has no old box to clear, so the area is the new one. The geo type must be stored
    // here, as HasPen goes by m_geoType from the next record on.
    if (m_streamId < 0 || m_sourceId < 0) {
      *repaintArea = rect;
      m_streamId = streamId;
      m_sourceId = h.sourceId;
      m_ownerId = static_cast<int8_t>(h.ownerId);
      m_geoId = h.geoId;
      m_geoType = h.geoType;
      if (pen) m_penColor = color, m_lineWidth = width;
      GEO_LOG_WARNING("[GEO]DrawRect::UnSerlizeDataInfo init data geo:%s,rect:%s", getGeoDescribe().c_str(),
                      FormatRect(rect).c_str());
    } else {
      GEO_LOG_WARNING("[GEO]DrawRect::UnSerlizeDataInfo update local data geo:%s,rect:%s", getGeoDescribe().c_str(),
                      FormatRect(rect).c_str());
    }
    m_geoRect = rect;
    // If the old box was unset, the new one stands in, so the caller gets an area to repaint.
    if (!repaintArea->IsValid()) *repaintArea = m_geoRect;
    if (m_geoStatus < GEO_STATUS_FINISH) {
      SetGeoStatus(GEO_STATUS_FINISH, __LINE__);
      GEO_LOG_WARNING("[GEO]DrawRect::UnSerlizeDataInfo finish Geo Status and repain:%s,rect:%s",
                      getGeoDescribe().c_str(), FormatRect(m_geoRect).c_str());
    }
  }
  return need;
}
