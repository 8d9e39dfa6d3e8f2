/*
 * Shows a pointer dot that lives from press to release and is then deleted rather than finished.
 * Each local action is turned into source coordinates, moves the dot and is sent as a command;
 * other users' dots arrive through the same draw call or as records. m_laserPoint and m_geoRect
 * form a pair: the renders give the bounds for the first point, and later points shift both by the
 * same distance, so the bounds must move before the point is replaced. m_optSequence goes into
 * commands and records and decides which records are too old.
 */
#include "inkgeo/shapes/draw_laser.h"

#include <memory>
#include <new>

#include "avcore/include/avcore_annotation.h"
#include "inkgeo/engine/geo_bytes.h"
#include "inkgeo/shapes/geo_log.h"

namespace {

constexpr int32_t kFirstOrEndWaitMs = 250;
constexpr int32_t kEvenWaitMs = 150;
constexpr int32_t kOddWaitMs = 30;
constexpr int32_t kSyncWaitMs = 300;
constexpr int64_t kStaleAfterMs = 60000;

}  // namespace

// laserRect starts unset, so if nothing fills it, out gets an invalid rectangle. Callers take a
// return other than m_sourceId as failure.
int32_t MediaDrawLaserPen::drawLaserPoint(const GEO_Point& point, GEO_Rect* out, int32_t transFlag, int32_t drawFlag,
                                          int32_t layer) {
  DrawElementParam e = MakeDrawElement(ELEMENT_LASER_POINT);
  e.sourceId = m_sourceId;
  e.drawFlag = drawFlag;
  e.transFlag = transFlag;
  e.layerPos = layer;
  // The dot asks for a fixed width: m_lineWidth is kept and sent on but does not set the size
  // here.
  e.penWidth = kDotWidth;
  e.angle = m_angle;
  e.centralPt = m_angle == 0.0f ? GEO_Point{0, 0} : getRectCenter(&m_geoRect);
  e.laser.centerPt = point;
  e.laser.laserRect = kUnsetRect;
  int32_t ret = DrawElement(m_streamId, &e);
  if (out) *out = e.laser.laserRect;
  return ret;
}

int32_t MediaDrawLaserPen::DrawGeoElement(GEO_DrawActionParam* p) {
  // The limit is the deleted status, not the finished one a flag uses, because a laser takes many
  // actions before it ends.
  if (int32_t ret = CheckDrawAction("DrawLaser", p, GEO_STATUS_DELETE); ret != 0) return ret;
  const bool local = p->fromRemote == 0;
  if (local && m_sourceManage) m_optSequence = m_sourceManage->GetPacketId();
  // A release needs no position of its own: the command repeats the last held point, and
  // previousRect gives the caller the area to clear.
  if (local && p->mouseStatus == GEO_MOUSE_UP) {
    SetGeoStatus(GEO_STATUS_DELETE, __LINE__);
    p->previousRect = m_geoRect;
    serlizeDrawCmd(m_laserPoint, m_lineWidth, GEO_MOUSE_UP);
    GEO_LOG_WARNING("[GEO]DrawLaser::DrawGeoElement finish and delete this laser:%s", getGeoDescribe().c_str());
    return 0;
  }
  if (local) {
    // Only local points need converting; received ones are used as they are. The result is written
    // back, so p leaves with source coordinates.
    GEO_Point source;
    int32_t ret = getPointOnSourcePos(p->streamId, p->sourceId, p->currentPoint, &source);
    if (ret != 0) {
      GEO_LOG_ERROR(
          "[GEO]DrawLaser::DrawGeoElement failed,getPointOnSourcePos error stream:%d,sourceId:%d,ownerId:%d,"
          "drawStatus:%d,geoId:%d,%s,ret:%d",
          p->streamId, p->sourceId, p->ownerId, p->mouseStatus, p->geoId, FormatPoint(p->currentPoint).c_str(), ret);
      return -2;
    }
    p->currentPoint = source;
  }
  if (m_streamId < 0 || m_sourceId < 0) {
    m_geoId = p->geoId;
    m_ownerId = static_cast<int8_t>(p->ownerId);
    m_streamId = p->streamId;
    m_sourceId = p->sourceId;
    m_penColor = p->color;
    m_lineWidth = p->lineWidth;
    m_geoType = p->geoType;
  }
  if (p->lineWidth != m_lineWidth) {
    m_lineWidth = p->lineWidth;
    GEO_LOG_ERROR("[GEO]DrawLaser::DrawGeoElement change penInfo:%s penLine:%d", getGeoDescribe().c_str(),
                  m_lineWidth);
  }
  p->previousRect = m_geoRect;
  // With no bounds yet, the dot is drawn at once to learn them from the renders; a refusal here
  // makes the laser invalid. Later points are not drawn here: they only shift the bounds and are
  // left to a repaint.
  if (!m_geoRect.IsValid()) {
    GEO_Rect drawn = kUnsetRect;
    int32_t ret = drawLaserPoint(p->currentPoint, &drawn, 1, 0, LAYER_UP);
    if (ret != m_sourceId) {
      SetGeoStatus(GEO_STATUS_INVALID, __LINE__);
      GEO_LOG_ERROR("[GEO]DrawLaser::DrawGeoElement draw remote failed,drawLine error:%s,point:%s,rect:%s,ret:%d",
                    getGeoDescribe().c_str(), FormatPoint(p->currentPoint).c_str(), FormatRect(drawn).c_str(), ret);
      return -3;
    }
    m_geoRect = drawn;
  } else if (p->currentPoint != m_laserPoint && m_laserPoint.IsValid()) {
    // The bounds go with the dot, so that the caller's repaint covers both
    // where it was (the repaint area) and where it is now.
    m_geoRect.Offset(p->currentPoint.x - m_laserPoint.x, p->currentPoint.y - m_laserPoint.y);
  }
  m_laserPoint = p->currentPoint;
  m_lastActivity = GetTickMs();
  // A local release has already returned, so the last branch serves a received one.
  if (p->mouseStatus == GEO_MOUSE_DOWN)
    SetGeoStatus(GEO_STATUS_START, __LINE__);
  else if (p->mouseStatus == GEO_MOUSE_MOVE)
    SetGeoStatus(GEO_STATUS_DRAWING, __LINE__);
  else
    SetGeoStatus(GEO_STATUS_DELETE, __LINE__);
  // Anything but a move goes out as a press, since the local release was sent above.
  if (local) serlizeDrawCmd(m_laserPoint, m_lineWidth, p->mouseStatus == GEO_MOUSE_MOVE ? GEO_MOUSE_MOVE : GEO_MOUSE_DOWN);
  GEO_LOG_ERROR("[GEO]DrawLaser::DrawGeoElement draw remote success:%s,rect:%s", getGeoDescribe().c_str(),
                FormatRect(m_geoRect).c_str());
  return 0;
}

void MediaDrawLaserPen::serlizeDrawCmd(const GEO_Point& point, int32_t width, int32_t mouseStatus) {
  if (!m_cmdBuff) return;
  GEO_CmdLaserPen cmd;
  cmd.cmdType = static_cast<uint8_t>(getCmdType(GEO_TYPE_LASER));
  cmd.sourceId = static_cast<uint8_t>(m_sourceId);
  cmd.optSequence = m_optSequence;
  cmd.ownerId = static_cast<uint8_t>(m_ownerId);
  cmd.geoId = static_cast<uint16_t>(m_geoId);
  cmd.point = point;
  cmd.laserSize = static_cast<uint8_t>(width);
  cmd.cmdStatus = static_cast<uint8_t>(getCmdStatus(mouseStatus));
  int32_t n = cmd.Serlize(m_cmdBuff.get(), m_cmdBuffCap);
  if (n < 1) {
    GEO_LOG_ERROR("[GEO]DrawLaser::serlizeDrawCmd failed SerLize error %s,ret:%d", getGeoDescribe().c_str(), n);
    return;
  }
  // Only commands that were written count. The waits are 250 at count 1, 150 at 2, 30 at 3 and 150
  // at 4; a release takes 250 at any count.
  ++m_sendCount;
  int32_t wait = kOddWaitMs;
  if (mouseStatus == GEO_MOUSE_UP || m_sendCount == 1)
    wait = kFirstOrEndWaitMs;
  else if (m_sendCount % 2 == 0)
    wait = kEvenWaitMs;
  dataCallBack(m_cmdBuff.get(), n, 1, GEO_CMD_STATUS_END, wait);
}

int32_t MediaDrawLaserPen::MoveGeoElement(GEO_DrawActionParam*) { return -8; }

// A laser cannot be selected, and MoveGeoElement refuses too, so the dot follows draw calls and
// records alone.
bool MediaDrawLaserPen::CheckeSelected(GEO_Point*, void*, int32_t) { return false; }

int32_t MediaDrawLaserPen::RePaintGeoElement(uint8_t*, int32_t, uint8_t, int32_t layer, int32_t) {
  const int64_t start = GetTickMs();
  // The point alone is enough to draw from; the bounds are taken anew from the render below.
  if (!m_laserPoint.IsValid()) {
    GEO_LOG_ERROR("[GEO]DrawLaser::RePaintGeoElement draw failed,data error:%s,rect %s", getGeoDescribe().c_str(),
                  FormatRect(m_geoRect).c_str());
  } else {
    GEO_Rect drawn = kUnsetRect;
    int32_t ret = drawLaserPoint(m_laserPoint, &drawn, 1, 0, layer);
    if (ret != m_sourceId) {
      GEO_LOG_ERROR("[GEO]DrawLaser::RePaintGeoElement draw failed,drawFlag error:%s,rect:%s,ret:%d",
                    getGeoDescribe().c_str(), FormatRect(m_geoRect).c_str(), ret);
      return -3;
    }
    if (layer != m_lastLayer) {
      GEO_LOG_WARNING("[GEO]DrawLaser::RePaintGeoElement change layer:%s,rect:%s,LayerPos:%d,proLayer:%d,pCount:%d",
                      getGeoDescribe().c_str(), FormatRect(m_geoRect).c_str(), layer, m_lastLayer, m_repaintCount);
      m_repaintCount = 0;
      m_lastLayer = layer;
    }
    ++m_repaintCount;
    // An unset result is taken over as well; the next point then finds no bounds and asks the
    // renders again.
    if (drawn != m_geoRect) m_geoRect = drawn;
  }
  const int64_t used = GetTickMs() - start;
  if (used > 1)
    GEO_LOG_ERROR("[GEO]DrawLaser::RePaintGeoElement %s,userTime:%d", getGeoDescribe().c_str(),
                  static_cast<int32_t>(used));
  return 0;
}

void MediaDrawLaserPen::SetForceFinish(uint8_t) {
  // There is no finished state to force, so the end of a laser is its deletion.
  SetGeoStatus(GEO_STATUS_DELETE, __LINE__);
  GEO_LOG_WARNING("[GEO]DrawLaser::SetForceFinish delete laser :%s", getGeoDescribe().c_str());
}

// Shared by SerlizeDataInfo and SynGeoDataToOther, without a status check of its own. After the
// header come seven bytes, sequence 2, x 2, y 2 and width 1, in the order UnSerlizeDataInfo reads
// them.
int32_t MediaDrawLaserPen::writeRecord(uint8_t* buffer, int32_t length) {
  if (buffer == nullptr || length < kRecordSize || SerlizeGeoHeaderInfo(buffer, length) < 0) return -5;
  inkgeo::ByteWriter w(buffer + kGeoHeaderSize, static_cast<size_t>(length - kGeoHeaderSize));
  w.U16(m_optSequence);
  w.I16(static_cast<int16_t>(m_laserPoint.x));
  w.I16(static_cast<int16_t>(m_laserPoint.y));
  w.U8(static_cast<uint8_t>(m_lineWidth));
  return kRecordSize;
}

int32_t MediaDrawLaserPen::SerlizeDataInfo(uint8_t* buffer, int32_t length, int32_t) {
  if (m_geoStatus >= GEO_STATUS_DELETE || m_sourceId < 0) return 0;
  if (buffer == nullptr || length < kRecordSize) {
    GEO_LOG_ERROR("[GEO]DrawLaser::SerlizeDataInfo buff is not enough:%s,bufflen:%d,needLen:%d",
                  getGeoDescribe().c_str(), length, kRecordSize);
    return -5;
  }
  // m_ownerId is kept as a signed byte, so m_manageId gets the same cast: user 200 is -56 on both
  // sides. A stale dot is only logged; its record is still written.
  if (m_ownerId != static_cast<int8_t>(m_manageId) && GetTickMs() - m_lastActivity > kStaleAfterMs)
    GEO_LOG_ERROR("[GEO]DrawLaser::SerlizeDataInfo this no point need draw:%s,status:%d", getGeoDescribe().c_str(),
                  m_geoStatus);
  return writeRecord(buffer, length);
}

void MediaDrawLaserPen::SynGeoDataToOther() {
  // What is left after the three leading bytes must still hold a whole record, or writeRecord
  // returns -5 and nothing is sent.
  const int32_t size = GetSerlizeDataLen() + kSyncSlackBytes;
  std::unique_ptr<uint8_t[]> packet(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
  if (!packet) {
    GEO_LOG_WARNING("[GEO]DrawCurv::SynGeoDataToOther faile new space error:%s,%s", getGeoDescribe().c_str(),
                    FormatPoint(m_laserPoint).c_str());
    return;
  }
  packet[0] = GEO_CMD_SYNC_GEO;
  uint16_t id = m_sourceManage ? m_sourceManage->GetPacketId() : 0;
  // Low byte first: id 0x1234 goes out as 0x34, 0x12. This id belongs to the packet; the record
  // inside keeps the dot's own m_optSequence.
  packet[1] = static_cast<uint8_t>(id);
  packet[2] = static_cast<uint8_t>(id >> 8);
  int32_t n = writeRecord(packet.get() + 3, size - 3);
  if (n < 0) {
    GEO_LOG_ERROR("[GEO]DrawLaser::SynGeoDataToOther failed no enough buff draw:%s,(_pBuff:%p,len:%d),ret:%d",
                  getGeoDescribe().c_str(), static_cast<void*>(packet.get()), size, n);
    return;
  }
  dataCallBack(packet.get(), 3 + n, 1, GEO_CMD_STATUS_END, kSyncWaitMs);
  GEO_LOG_WARNING("[GEO]DrawCurv::SynGeoDataToOther success :%s,%s", getGeoDescribe().c_str(),
                  FormatPoint(m_laserPoint).c_str());
}

int32_t MediaDrawLaserPen::UnSerlizeDataInfo(int32_t streamId, const uint8_t* buffer, int32_t length, uint8_t*,
                                             int32_t, GEO_Rect* repaintArea, GeoLostSet*, uint16_t, uint8_t*) {
  GEO_Rect ignoredArea;
  // The area starts unset, so a failed or ignored record reports nothing to repaint.
  if (repaintArea == nullptr) repaintArea = &ignoredArea;
  *repaintArea = kUnsetRect;
  if (buffer == nullptr || length < kRecordSize) {
    GEO_LOG_ERROR("[GEO]DrawLaser::UnSerlizeDataInfo buff is not enough:%s,bufflen:%d,needLen:%d",
                  getGeoDescribe().c_str(), length, kRecordSize);
    return -1;
  }
  GEO_GeoIndent h;
  bool selected = false;
  int32_t state = 0;
  if (S_UnSerlizeGeoHeaderInfo(buffer, length, &h, &selected, &state) < 0) {
    GEO_LOG_ERROR("[GEO]DrawLaser::UnSerlizeDataInfo SerlizeGeoHeaderInfo failed no enough buff draw:%s,(_pBuff:%p,len:%d),ret:%d",
                  getGeoDescribe().c_str(), static_cast<const void*>(buffer), length, -1);
    return -3;
  }
  if (m_streamId > 0 && (h.geoId != static_cast<uint16_t>(m_geoId) || h.sourceId != m_sourceId)) {
    GEO_LOG_ERROR("[GEO]DrawLaser::UnSerlizeDataInfo SerlizeGeoHeaderInfo failed data error:%s,(uSourceId:%d,rGeoId:%d)",
                  getGeoDescribe().c_str(), h.sourceId, h.geoId);
    return -1;
  }
  if (m_streamId < 0 || m_sourceId < 0) {
    m_geoType = GEO_TYPE_LASER;
    m_streamId = streamId;
    m_sourceId = h.sourceId;
    m_geoId = h.geoId;
    m_ownerId = static_cast<int8_t>(h.ownerId);
    GEO_LOG_WARNING("[GEO]DrawLaser::UnSerlizeDataInfo recv detail init :%s,rect:%s", getGeoDescribe().c_str(),
                    FormatRect(m_geoRect).c_str());
  }
  inkgeo::ByteReader r(buffer + kGeoHeaderSize, static_cast<size_t>(kRecordSize - kGeoHeaderSize));
  const uint16_t sequence = r.U16();
  GEO_Point point;
  point.x = r.I16();
  point.y = r.I16();
  const uint8_t width = r.U8();
  // A drawing record of this user's own dot is not applied; the local state is sent out in answer.
  if (state == GEO_HEADER_DRAWING && h.ownerId == m_manageId) {
    SynGeoDataToOther();
    return kRecordSize;
  }
  // Older records are consumed without effect; an equal sequence still passes.
  if (SequenceDiff(sequence, m_optSequence) < 0) return kRecordSize;
  if (state == GEO_HEADER_DELETED) {
    *repaintArea = m_geoRect;
    SetGeoStatus(GEO_STATUS_INVALID, __LINE__);
    GEO_LOG_ERROR("[GEO]DrawLaser::SerlizeGeoHeaderInfo success geo is deleted buff draw:%s,(_pBuff:%p,len:%d)",
                  getGeoDescribe().c_str(), static_cast<const void*>(buffer), length);
    return kRecordSize;
  }
  SetGeoStatus(GEO_STATUS_DRAWING, __LINE__);
  m_lineWidth = width;
  *repaintArea = m_geoRect;
  // As in DrawGeoElement, the first point is drawn at once to get its bounds. After that bounds
  // and point shift together, while repaintArea keeps the old place.
  if (!m_geoRect.IsValid()) {
    m_laserPoint = point;
    GEO_Rect drawn = kUnsetRect;
    int32_t ret = drawLaserPoint(m_laserPoint, &drawn, 1, 0, LAYER_UP);
    if (ret != m_sourceId) {
      GEO_LOG_ERROR("[GEO]DrawLaser::UnSerlizeDataInfo draw failed,drawFlag error:%s,rect:%s,ret:%d",
                    getGeoDescribe().c_str(), FormatRect(drawn).c_str(), ret);
      return -3;
    }
    *repaintArea = m_geoRect = drawn;
  } else if (point != m_laserPoint) {
    m_geoRect.Offset(point.x - m_laserPoint.x, point.y - m_laserPoint.y);
    m_laserPoint = point;
  }
  return kRecordSize;
}
