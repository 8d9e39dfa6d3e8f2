/*
 * Keeps one freehand stroke as a chain of fixed-size point blocks with a running bounding box, and
 * draws, moves, resizes, rotates and hit-tests it. Local steps are drawn, stored and sent on as
 * small commands; whole records carry the stroke between users, with its points or as a summary of
 * pen, angle, box and count. A receiver without authority follows these records and asks for the
 * points when count or size disagrees, while the side with authority answers a mismatch with its
 * own data. The block list, m_pointCount and m_geoRect must change together, because buffer sizes,
 * drawing and record comparison rely on them.
 */
#include "inkgeo/shapes/draw_curve.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "avcore/include/avcore_annotation.h"
#include "inkgeo/engine/geo_bytes.h"
#include "inkgeo/shapes/geo_log.h"

namespace {

// A record of a stroke being drawn or deleted stops at its header; one of
// any other state is read whole, as a finished stroke's.
bool StopsAtHeader(int32_t state) { return state == GEO_HEADER_DRAWING || state == GEO_HEADER_DELETED; }

// The count word of a curve record read whole (geo header first, `length`
// bytes received): the points it names and whether it carries them (the
// detail form). False for a record too short for its head or one that
// stops at its header.
bool ReadRecordCount(const uint8_t* buffer, int32_t length, int32_t* points, bool* detail) {
  constexpr int32_t head = MediaDrawCurv::kRecordHeadSize;
  GEO_GeoIndent header;
  bool selected = false;
  int32_t state = 0;
  // The length is tested against the whole head first, so the two count bytes at its end can be
  // read below. StopsAtHeader comes last because it needs the state that the header parse fills
  // in.
  if (buffer == nullptr || length < head ||
      MediaDrawBase::S_UnSerlizeGeoHeaderInfo(buffer, length, &header, &selected, &state) < 0 || StopsAtHeader(state))
    return false;
  // The count word is the last two bytes of the head, low byte first. Bytes F1 00 give 241: 241 >>
  // 1 is 120 points, and the set lowest bit says that the points follow.
  const uint16_t countField = static_cast<uint16_t>(buffer[head - 2] | (buffer[head - 1] << 8));
  *points = countField >> 1;
  *detail = (countField & 1) != 0;
  return true;
}

// Bytes per point in the sizes GetSerlizeDataLen reports. Whole GEO_Point values are copied into
// work buffers checked against that size, so this must not be smaller than sizeof(GEO_Point).
constexpr int32_t kPointBytes = 8;
constexpr int32_t kSerlizeFixed = 19;
// Bytes per point inside a record, where x and y are two bytes each. That is half of kPointBytes,
// so a length computed with one constant cannot stand in for the other.
constexpr int32_t kRecordPointBytes = 4;
constexpr int32_t kSyncWaitMs = 700;
constexpr int32_t kRepaintSlackBytes = 50;

// The nothrow form reports exhausted memory as an empty pointer instead of an exception, so a
// caller has to test the result before using it.
std::unique_ptr<MG_LinePointArry> NewBlock() {
  return std::unique_ptr<MG_LinePointArry>(new (std::nothrow) MG_LinePointArry);
}

}  // namespace

MediaDrawCurv::~MediaDrawCurv() {
  clearCurveData();
  GEO_LOG_WARNING("DrawCurv::~MediaDrawCurv 销毁对象:%s", getGeoDescribe().c_str());
}

// ------------------------------------------------------------ points

bool MediaDrawCurv::hasRoomFor(int32_t n) {
  // Past kMaxPoints the curve simply stops growing. m_fullNoted limits the error to one log entry,
  // because a long drag would otherwise write one for each further step.
  if (m_pointCount + n <= kMaxPoints) return true;
  if (!m_fullNoted) {
    m_fullNoted = true;
    GEO_LOG_ERROR("[GEO]DrawCurv::PushPoint curve full:%s,pCount:%d", getGeoDescribe().c_str(), m_pointCount);
  }
  return false;
}

// Appends a point and grows the box. A repeat of the last point counts as success but is not
// stored, so (5,5), (5,5), (6,5) leaves two points. Failures are -3 for a full curve, -1 when the
// first block cannot be allocated and -2 for a later one; none of them changes the list, the count
// or the box.
int32_t MediaDrawCurv::PushPoint(const GEO_Point& p) {
  GEO_Point last;
  if (getLastPointFromList(&last) == 0 && last == p) return 0;
  if (!hasRoomFor(1)) return -3;
  if (m_pointList.empty() || m_pointList.back()->count >= MG_LinePointArry::kSlots) {
    bool first = m_pointList.empty();
    std::unique_ptr<MG_LinePointArry> block = NewBlock();
    if (!block) {
      GEO_LOG_ERROR("[GEO]DrawCurv::PushPoint failed new MG_LinePointArry error%d", first ? 1 : 2);
      return first ? -1 : -2;
    }
    m_pointList.push_back(std::move(block));
  }
  MG_LinePointArry& b = *m_pointList.back();
  // The point goes into the next free slot before either count moves. The block's count and
  // m_pointCount rise together, since copyPoints walks the blocks while points() sizes its vector
  // from the total.
  b.points[b.count] = p;
  ++b.count;
  ++m_pointCount;
  updateGeoRect(p);
  return 0;
}

// Grows the box just enough to hold p. A box with -1 as its left or bottom counts as unset and
// collapses onto p. After (10,20) and then (5,30), it has left 5, right 10, top 20 and bottom 30.
void MediaDrawCurv::updateGeoRect(const GEO_Point& p) {
  GEO_Rect& r = m_geoRect;
  if (r.bottom == -1 || r.left == -1) {
    r = {p.x, p.y, p.x, p.y};
    return;
  }
  r.left = std::min(r.left, p.x);
  r.right = std::max(r.right, p.x);
  r.top = std::min(r.top, p.y);
  r.bottom = std::max(r.bottom, p.y);
}

// An empty curve is a normal case, met by PushPoint before the first point, and returns -1 without
// logging. A positive count with no stored block breaks the agreement between the two and is
// logged. On failure out is left untouched.
int32_t MediaDrawCurv::getLastPointFromList(GEO_Point* out) {
  if (m_pointCount <= 0) return -1;
  if (m_pointList.empty() || m_pointList.back()->count < 1) {
    GEO_LOG_ERROR("[GEO]DrawCurv::getLastPointFromList failed 没有数据:%s,pCount:%d", getGeoDescribe().c_str(),
                  m_pointCount);
    return -1;
  }
  const MG_LinePointArry& b = *m_pointList.back();
  *out = b.points[b.count - 1];
  return 0;
}

// Unlike getLastPointFromList, this writes out even when it fails: the caller then holds (-1,-1)
// together with the -1 result.
int32_t MediaDrawCurv::getFirstPoint(GEO_Point* out) {
  *out = {-1, -1};
  if (m_pointCount <= 0 || m_pointList.empty() || m_pointList.front()->count < 1) return -1;
  *out = m_pointList.front()->points[0];
  return 0;
}

// Drops the points, the backup and the box together. Identity, pen, angle and status stay, which
// lets readDetail refill the same curve. A caller that still needs the old box for repainting must
// copy it first.
void MediaDrawCurv::clearCurveData() {
  m_pointCount = 0;
  m_pointList.clear();
  m_backupList.clear();
  m_geoRect = kUnsetRect;
}

// out must have room for m_pointCount points; nothing here checks it. Blocks may be partly filled,
// so the target advances by each block's own count.
void MediaDrawCurv::copyPoints(GEO_Point* out) const {
  for (const auto& b : m_pointList) {
    std::copy(b->points, b->points + b->count, out);
    out += b->count;
  }
}

// The drawing and hit-test calls take one contiguous array, which the block list is not, so they
// work on this flat copy. Changing the copy does not change the curve.
std::vector<GEO_Point> MediaDrawCurv::points() const {
  std::vector<GEO_Point> all(static_cast<size_t>(m_pointCount));
  copyPoints(all.data());
  return all;
}

// The size a caller must provide for repainting, hit-testing or serializing: 100 points need 8 *
// 100 + 19 = 819 bytes. GrowthOfRecord, WholeSizeOfSummary and GrowthOfStep repeat the formula for
// predicted counts and must be kept in step with it.
int32_t MediaDrawCurv::GetSerlizeDataLen() { return kPointBytes * m_pointCount + kSerlizeFixed; }

// Points are stored unrotated, and the angle is applied about the box centre at drawing time. With
// no angle the centre has no use and (0,0) is passed.
GEO_Point MediaDrawCurv::rotationCentre() const {
  return m_angle == 0.0f ? GEO_Point{0, 0} : getRectCenter(&m_geoRect);
}

// ------------------------------------------------------------ drawing

int32_t MediaDrawCurv::drawLine(const GEO_Point& from, const GEO_Point& to) {
  // Draws one segment of a growing stroke on LAYER_UP; finishAndRepaint later puts the whole curve
  // on LAYER_DOWN. DrawGeoElement takes a return value equal to m_sourceId as success and anything
  // else as failure.
  DrawElementParam e = MakeDrawElement(ELEMENT_LINE);
  e.sourceId = m_sourceId;
  e.drawFlag = 0;
  e.transFlag = 1;
  e.color = m_penColor;
  e.penWidth = m_lineWidth;
  e.layerPos = LAYER_UP;
  e.angle = m_angle;
  e.centralPt = rotationCentre();
  e.line.startPt = from;
  e.line.endPt = to;
  e.line.arrow = 0;
  return DrawOnSource(&e);
}

// Draws the whole curve as one path. The element holds the caller's pointer, so the array has to
// stay alive until DrawOnSource returns.
int32_t MediaDrawCurv::drawLineClass(const GEO_Point* points, int32_t count, int32_t drawFlag, int32_t layer) {
  DrawElementParam e = MakeDrawElement(ELEMENT_CURVE_PATH);
  e.sourceId = m_sourceId;
  e.drawFlag = drawFlag;
  e.transFlag = 1;
  e.color = m_penColor;
  e.penWidth = m_lineWidth;
  e.layerPos = layer;
  e.angle = m_angle;
  e.centralPt = rotationCentre();
  e.curve.points = points;
  e.curve.pointCount = count;
  e.curve.transPoints = nullptr;
  if (m_sourceId < 0 && m_streamId < 0)
    GEO_LOG_WARNING("[GEO]DrawCurv::drawLineClass param is error %s", getGeoDescribe().c_str());
  return DrawOnSource(&e);
}

// Takes one step of a stroke, local or remote. A local press at (10,10) only stores that point; a
// move to (14,12) then draws (10,10)-(14,12), stores the end and sends the segment. A remote step
// brings its own firstPoint. The release finishes the curve even when its last segment adds
// nothing or fails to draw.
int32_t MediaDrawCurv::DrawGeoElement(GEO_DrawActionParam* p) {
  if (int32_t ret = CheckDrawAction("DrawCurv", p, GEO_STATUS_FINISH); ret != 0) return ret;
  const bool local = p->fromRemote == 0;
  if (local) {
    // Mapping comes first because the rest of the step compares, stores and sends currentPoint in
    // mapped coordinates.
    if (MapDrawPoint("DrawCurv", p) != 0) return -2;
    if (p->mouseStatus == GEO_MOUSE_DOWN) {
      p->firstPoint = p->currentPoint;
      pushOptPos(GEO_OPT_CREATE, m_angle, kUnsetPoint);
    } else {
      // A local step carries just the new position, so its segment starts where the previous step
      // ended. m_lastPoint is updated after this for the same reason.
      p->firstPoint = m_lastPoint;
    }
    m_lastPoint = p->currentPoint;
    if (m_sourceManage) m_optSequence = m_sourceManage->GetPacketId();
  }
  // The first step to reach a curve without a stream or source gives it its identity and pen.
  // Later steps skip this, so a pen change in the middle of a stroke does not affect it.
  if (m_streamId < 0 || m_sourceId < 0) {
    m_geoId = p->geoId;
    m_ownerId = static_cast<int8_t>(p->ownerId);
    m_streamId = p->streamId;
    m_sourceId = p->sourceId;
    m_penColor = p->color;
    m_lineWidth = p->lineWidth;
    m_geoType = p->geoType;
    SetGeoStatus(GEO_STATUS_START, __LINE__);
  }

  if (p->mouseStatus == GEO_MOUSE_DOWN) {
    // This branch serves remote steps, since a local press has just had firstPoint set to
    // currentPoint. The points are stored after the draw succeeds, so a failed draw returns -3
    // without adding them.
    if (p->firstPoint != p->currentPoint) {
      int32_t ret = drawLine(p->firstPoint, p->currentPoint);
      if (ret != m_sourceId) {
        GEO_LOG_ERROR("[GEO]DrawCurv::DrawGeoElement failed,start drawLine error:%s,srcPt(%d,%d),%s,from,ret:%d",
                      getGeoDescribe().c_str(), p->firstPoint.x, p->firstPoint.y,
                      FormatPoint(p->currentPoint).c_str(), ret);
        return -3;
      }
      PushPoint(p->firstPoint);
      PushPoint(p->currentPoint);
    } else {
      PushPoint(p->currentPoint);
    }
    m_lastActivity = GetTickMs();
    GEO_LOG_WARNING("[GEO]DrawCurv::DrawGeoElement success,start KeyValue:%s begPoint %s,%s",
                    getGeoDescribe().c_str(), FormatPoint(p->firstPoint).c_str(),
                    FormatPen(GEO_PenInfo(m_penColor, m_lineWidth)).c_str());
    return 0;
  }

  // A local step needs a stroke already in progress, and -4 keeps it from extending a finished
  // one. Remote steps are not held to this test here.
  if (local && m_geoStatus != GEO_STATUS_START && m_geoStatus != GEO_STATUS_DRAWING) {
    GEO_LOG_ERROR("[GEO]DrawCurv::DrawGeoElement draw failed,drawLine error:%s,status error(drawstatus:%d,geoStatus:%d)",
                  getGeoDescribe().c_str(), p->mouseStatus, m_geoStatus);
    return -4;
  }
  // If no start was stored, the segment's first point becomes the start of the curve, so the point
  // list matches what gets drawn.
  if (m_pointCount == 0) PushPoint(p->firstPoint);
  // The caller receives the box as it was before the last segment, so this has to run before any
  // further PushPoint.
  if (p->mouseStatus == GEO_MOUSE_UP) p->previousRect = m_geoRect;
  // Remote steps can have a hole between them. With (30,30) stored and a step from (40,40) to
  // (45,42), the piece (30,30)-(40,40) is drawn and (40,40) stored first, then the step itself
  // follows.
  if (!local && m_pointCount > 0 && hasRoomFor(1)) {
    GEO_Point last;
    if (getLastPointFromList(&last) == 0 && last != p->firstPoint) {
      // A segment went missing in between: join the gap.
      int32_t ret = drawLine(last, p->firstPoint);
      if (ret == m_sourceId)
        PushPoint(p->firstPoint);
      else
        GEO_LOG_ERROR("[GEO]DrawCurv::DrawGeoElement draw failed,drawLine error:%s,%s,ret:%d 1",
                      getGeoDescribe().c_str(), FormatPoint(p->firstPoint).c_str(), ret);
    }
  }
  // A full curve stops growing where it is; its end still finishes it.
  if (p->firstPoint == p->currentPoint || !hasRoomFor(1)) {
    // The release still has to end the stroke although there is no segment to draw. SetForceFinish
    // also sends the end command when the curve belongs to this user, which the early return would
    // otherwise skip.
    if (p->mouseStatus == GEO_MOUSE_UP) SetForceFinish(static_cast<uint8_t>(m_manageId));
    return 0;
  }
  int32_t ret = drawLine(p->firstPoint, p->currentPoint);
  if (ret != m_sourceId) {
    // A failed last segment must not leave the stroke open, so the release finishes it before the
    // error is returned.
    if (p->mouseStatus == GEO_MOUSE_UP) SetForceFinish(static_cast<uint8_t>(m_manageId));
    GEO_LOG_ERROR("[GEO]DrawCurv::DrawGeoElement draw failed,drawLine error:%s,%s,ret:%d 2",
                  getGeoDescribe().c_str(), FormatPoint(p->currentPoint).c_str(), ret);
    return -3;
  }
  PushPoint(p->currentPoint);
  m_lastActivity = GetTickMs();
  // Only local steps are sent on; echoing a remote one would send it round again. The press itself
  // is not sent: its point travels as the start of the first moved segment.
  if (p->mouseStatus == GEO_MOUSE_MOVE && local) serlizeDrawCmd(p->firstPoint, p->currentPoint, GEO_MOUSE_MOVE);
  if (p->mouseStatus == GEO_MOUSE_UP) {
    SetGeoStatus(GEO_STATUS_FINISH, __LINE__);
    if (local) serlizeDrawCmd(p->firstPoint, p->currentPoint, GEO_MOUSE_UP);
    GEO_LOG_WARNING("[GEO][TESTT]DrawCurv::DrawGeoElement draw finish:%s,rect:%s,from:%d,packetId:%d",
                    getGeoDescribe().c_str(), FormatRect(m_geoRect).c_str(), p->fromRemote,
                    m_sourceManage ? m_sourceManage->GetPacketId() : -1);
  }
  m_lastActivity = GetTickMs();
  return 0;
}

void MediaDrawCurv::serlizeDrawCmd(const GEO_Point& from, const GEO_Point& to, int32_t mouseStatus) {
  // The end of a stroke goes out too, with its last segment (or its last
  // point twice when the end added none): the others, and every recording
  // of the session, get the stroke whole and finished at once instead of
  // from the next whole data.
  if (!m_cmdBuff || m_sourceManage == nullptr) {
    GEO_LOG_ERROR("[GEO]DrawCurv::serlizeDrawCmd failed SerLize error %s", getGeoDescribe().c_str());
    return;
  }
  // The fields are narrowed to their width in the command, for example geoId to 16 bits.
  // UnSerlizeDataInfo casts its own geoId the same way before comparing, or larger ids would never
  // match.
  GEO_CmdDrawCurv cmd;
  cmd.cmdType = static_cast<uint8_t>(getCmdType(m_geoType));
  cmd.sourceId = static_cast<uint8_t>(m_sourceId);
  cmd.optSequence = m_optSequence;
  cmd.ownerId = static_cast<uint8_t>(m_ownerId);
  cmd.cmdStatus = static_cast<uint8_t>(getCmdStatus(mouseStatus));
  cmd.colorIndex = m_sourceManage->TransColor(m_penColor);
  cmd.penCode = S_TransPenWidth(m_lineWidth);
  cmd.geoId = static_cast<uint16_t>(m_geoId);
  cmd.firstPoint = from;
  cmd.secondPoint = to;
  int32_t n = cmd.Serlize(m_cmdBuff.get(), m_cmdBuffCap);
  if (n < 1) {
    GEO_LOG_ERROR("[GEO]DrawCurv::serlizeDrawCmd failed SerLize error %s,ret:%d", getGeoDescribe().c_str(), n);
    return;
  }
  dataCallBack(m_cmdBuff.get(), n, 1, cmd.cmdStatus, 0);
}

// Ends a stroke that got no regular final segment. A curve already at GEO_STATUS_FINISH or beyond
// is left alone, so a second call sends nothing.
void MediaDrawCurv::SetForceFinish(uint8_t user) {
  if (m_geoStatus >= GEO_STATUS_FINISH) {
    GEO_LOG_WARNING("[GEO]:DrawCurv SetForceFinish failed %s m_geoGeoStatus is error:%d", getGeoDescribe().c_str(),
                    m_geoStatus);
    return;
  }
  SetGeoStatus(GEO_STATUS_FINISH, __LINE__);
  // Only the owner announces the end, and only for a curve with at least two points. m_ownerId is
  // held as a signed byte: owner 200 is stored as -56, and the cast turns it back into 200 for the
  // comparison.
  if (user == static_cast<uint8_t>(m_ownerId) && m_pointCount > 1) {
    if (m_sourceManage) m_optSequence = m_sourceManage->GetPacketId();
    GEO_Point last;
    // Sending the last point twice makes a segment of no length. A receiver's DrawGeoElement sees
    // firstPoint equal to currentPoint on release and finishes its copy without adding a point.
    if (getLastPointFromList(&last) == 0) serlizeDrawCmd(last, last, GEO_MOUSE_UP);
    GEO_LOG_WARNING(
        "[GEO]:DrawCurv SetForceFinish manageId:%d,stream:%d,sourceId:%d,ownerId:%d,geoId:%d,geoType:%d,rect:%s",
        m_manageId, m_streamId, m_sourceId, m_ownerId, m_geoId, m_geoType, FormatRect(m_geoRect).c_str());
  } else {
    GEO_LOG_WARNING(
        "[GEO]:DrawCurv SetForceFinish manageId:%d,stream:%d,sourceId:%d,ownerId:%d,geoId:%d,geoType:%d,pCount:%d",
        m_manageId, m_streamId, m_sourceId, m_ownerId, m_geoId, m_geoType, m_pointCount);
  }
}

// Redraws the whole curve on the given layer. Fewer than two points make no line and return 0. A
// failed draw is logged but also returns 0; -1 means that no buffer could be allocated. tag is
// used for the log lines alone.
int32_t MediaDrawCurv::RePaintGeoElement(uint8_t* work, int32_t workLength, uint8_t drawFlag, int32_t layer,
                                         int32_t tag) {
  if (m_pointCount < 2) {
    GEO_LOG_ERROR("[GEO]DrawCurv::RePaintGeoElement failed ,no point need draw:%s LayerPos:%d，pont:%d",
                  getGeoDescribe().c_str(), layer, m_pointCount);
    return 0;
  }
  const int32_t need = GetSerlizeDataLen();
  std::unique_ptr<uint8_t[]> own;
  // A missing or short work buffer is not fatal: a temporary one replaces it and is released on
  // return. Callers such as finishAndRepaint rely on this by passing null and 0.
  if (work == nullptr || workLength < need) {
    own.reset(new (std::nothrow) uint8_t[static_cast<size_t>(need + kRepaintSlackBytes)]);
    if (!own) {
      GEO_LOG_ERROR("[GEO]DrawCurv::RePaintGeoElement failed,buff is NULL:%s（t_buf:%p,buffLen:%d,needLen:%d）LayerPos:%d",
                    getGeoDescribe().c_str(), static_cast<void*>(work), workLength, need, layer);
      return -1;
    }
    GEO_LOG_ERROR("[GEO]DrawCurv::RePaintGeoElement failed,buff is error:%s（t_buf:%p,buffLen:%d,needLen:%d）LayerPos:%d",
                  getGeoDescribe().c_str(), static_cast<void*>(work), workLength, need, layer);
    work = own.get();
  }
  int64_t start = GetTickMs();
  // The work buffer is a byte buffer; the points go in through memcpy so
  // that its alignment does not matter.
  std::vector<GEO_Point> all = points();
  std::memcpy(work, all.data(), all.size() * sizeof(GEO_Point));
  int32_t ret = drawLineClass(all.data(), m_pointCount, drawFlag ? 1 : 0, layer);
  if (ret == m_sourceId)
    GEO_LOG_MESSAGE("[GEO]DrawCurv::RePaintGeoElement success,draw:%s,poinCount:%d,LayerPos:%d,line:%d",
                    getGeoDescribe().c_str(), m_pointCount, layer, tag);
  else
    GEO_LOG_ERROR("[GEO]DrawCurv::RePaintGeoElement failed ,drawCurvePath error draw:%s,poinCount:%d,ret:%d,LayerPos:%d,line:%d",
                  getGeoDescribe().c_str(), m_pointCount, ret, layer, tag);
  // The repaint counter restarts on a change of layer, so the logged value tells how many repaints
  // the previous layer had.
  if (layer != m_lastLayer) {
    GEO_LOG_WARNING("[GEO]DrawCurv::RePaintGeoElement change layer:%s,rect:%s,poinCount:%d,LayerPos:%d,proLayer:%d,pCount:%d,line:%d",
                    getGeoDescribe().c_str(), FormatRect(m_geoRect).c_str(), m_pointCount, layer, m_lastLayer,
                    m_repaintCount, tag);
    m_repaintCount = 0;
    m_lastLayer = layer;
  }
  ++m_repaintCount;
  if (GetTickMs() - start > 1)
    GEO_LOG_WARNING("[GEO]DrawCurv::RePaintGeoElement:%s,poinCount:%d,LayerPos:%d", getGeoDescribe().c_str(),
                    m_pointCount, layer);
  return 0;
}

// Tells whether a point hits the stroke. The cheap box test runs first, and only a point inside
// goes on to the exact test against the line. The caller must supply a buffer of GetSerlizeDataLen
// bytes; unlike RePaintGeoElement, no replacement is allocated here.
bool MediaDrawCurv::CheckeSelected(GEO_Point* point, void* work, int32_t workLength) {
  if (m_geoStatus != GEO_STATUS_FINISH && m_geoStatus != GEO_STATUS_MOVE) {
    GEO_LOG_ERROR("[GEO]DrawCurv::CheckeSelected failed,rect is no finish error:%s,geoStatus:%d",
                  getGeoDescribe().c_str(), m_geoStatus);
    return false;
  }
  if (work == nullptr || workLength < GetSerlizeDataLen()) {
    GEO_LOG_ERROR("[GEO]DrawCurv::CheckeSelected failed,buff is error:%s", getGeoDescribe().c_str());
    return false;
  }
  if (m_pointCount < 2) {
    GEO_LOG_ERROR("[GEO]DrawCurv::CheckeSelected failed ,no point need draw:%s", getGeoDescribe().c_str());
    return false;
  }
  GEO_Point q;
  // The stored points are unrotated, so the tested point is turned back into their frame instead
  // of turning the whole curve. m_lastPoint keeps the point as it was given, even when the box
  // test then misses.
  if (!TurnBackIntoFrame(point, &q, "CheckeSelected")) return false;
  m_lastPoint = *point;
  if (!checkPointInRect(&q)) return false;
  std::vector<GEO_Point> all = points();
  std::memcpy(work, all.data(), all.size() * sizeof(GEO_Point));
  DrawCommandParam cmd = MakeDrawCommand(CMD_CHECK_SELECT);
  cmd.head.sourceId = m_sourceId;
  cmd.checkSelect.point = q;
  cmd.checkSelect.transFlag = 1;
  cmd.checkSelect.points = all.data();
  cmd.checkSelect.pointCount = m_pointCount;
  cmd.checkSelect.penWidth = m_lineWidth;
  cmd.checkSelect.graphType = 0;
  return DrawCommand(m_streamId, &cmd) == 1;
}

// ------------------------------------------------------------ moving and editing

int32_t MediaDrawCurv::MoveGeoElement(GEO_DrawActionParam* p) {
  // Shifts the curve by the vector getMoveVector derives from the step. p also carries results
  // back: previousRect gets the old box, firstPoint the reference point and currentPoint the
  // shift, no longer a position. A caller must not read currentPoint as a position afterwards.
  if (p == nullptr) {
    GEO_LOG_ERROR("[GEO]DrawCurv::DrawGeoElement failed,_param is NULL");
    return -1;
  }
  p->previousRect = m_geoRect;
  m_lastActivity = GetTickMs();
  const bool local = p->fromRemote == 0;
  if (local && p->mouseStatus == GEO_MOUSE_DOWN) m_moveStepCount = 0;
  GEO_Point first, vector;
  if (getMoveVector(p, &first, &vector) != 0) {
    // A release without a usable vector still ends the drag normally: it reports a zero shift and
    // the curve's first point. Any other step in that situation fails with -6.
    if (p->mouseStatus == GEO_MOUSE_UP) {
      p->currentPoint = {0, 0};
      getFirstPoint(&p->firstPoint);
      return 0;
    }
    return -6;
  }
  p->currentPoint = vector;
  p->firstPoint = first;
  if (vector.x == 0 && vector.y == 0) {
    GEO_LOG_ERROR("[GEO]DrawCurv::MoveGeoElement failed,pos is no change %s,from:%d,trans:%s",
                  getGeoDescribe().c_str(), p->fromRemote, FormatPoint(vector).c_str());
    return 0;
  }
  int32_t check = checkMoveRectValid(&vector);
  if (check == 0) {
    GEO_LOG_ERROR("[GEO]DrawCurv::MoveGeoElement failed,pos is invalid %s,from:%d,trans:%s",
                  getGeoDescribe().c_str(), p->fromRemote, FormatPoint(vector).c_str());
    return 0;
  }
  // The check can block one axis and leave the other free: -1 cancels the horizontal part and -2
  // the vertical one. A vector (8,3) with result -1 becomes (0,3), so the curve slides along the
  // edge.
  if (check == -1) vector.x = 0;
  if (check == -2) vector.y = 0;
  // The undo entry is pushed once per drag, at the first step that really shifts the curve and
  // before the points change. The press resets the counter, so a click without movement leaves no
  // entry.
  if (local && ++m_moveStepCount == 1) pushOptPos(GEO_OPT_MOVE, m_angle, first);
  for (auto& b : m_pointList)
    for (int i = 0; i < b->count; ++i) b->points[i].Offset(vector.x, vector.y);
  p->currentPoint = vector;
  p->firstPoint = first;
  // Box and corners must follow the points. The backup and the m_orig corners stay where they
  // were: scaleCurvePoints maps from that original box onto the current corners, so moved corners
  // are enough to carry the shift into a later resize.
  offsetGeoRect(&m_geoRect, &vector);
  m_cornerA.Offset(vector.x, vector.y);
  m_cornerB.Offset(vector.x, vector.y);
  SetGeoStatus(GEO_STATUS_MOVE, __LINE__);
  if (p->mouseStatus == GEO_MOUSE_UP)
    GEO_LOG_WARNING("[GEO]DrawCurv::MoveGeoElement success,move nd:optUser:%d,%s", p->ownerId,
                    getGeoDescribe().c_str());
  return 0;
}

int32_t MediaDrawCurv::CheckIsCanEdite(GEO_Point* point) {
  int32_t before = m_editHandle;
  int32_t handle = MediaDrawBase::CheckIsCanEdite(point);
  // The references tell which coordinate of the two edit corners a handle drives. Another handle
  // starts a new choice, so they are cleared and EditeGeoData picks them again. While the handle
  // stays the same they are kept.
  if (m_editHandle != before) m_leftRef = m_rightRef = m_topRef = m_bottomRef = nullptr;
  return handle;
}

// Copies the blocks from the live list to the backup for direction 0, and back again otherwise.
// The copies are deep, so scaling the live points leaves the backup as it was.
void MediaDrawCurv::backupAllCurveData(int direction) {
  BlockList& from = direction == 0 ? m_pointList : m_backupList;
  BlockList& to = direction == 0 ? m_backupList : m_pointList;
  // A filled target is never overwritten. That keeps the first backup, taken before any scaling,
  // and it is why scaleCurvePoints clears the live list before restoring.
  if (!to.empty() || from.empty()) return;
  for (const auto& b : from) {
    std::unique_ptr<MG_LinePointArry> copy = NewBlock();
    if (!copy) {
      GEO_LOG_ERROR("[GEO]DrawCurv::backupAllCurveData failed new MG_LinePointArry error");
      return;
    }
    *copy = *b;
    to.push_back(std::move(copy));
  }
}

// Maps the curve from its original box onto the box spanned by a and b. It starts from the backup
// on each call, so the rounding of integer division does not build up over a long drag.
void MediaDrawCurv::scaleCurvePoints(const GEO_Point& a, const GEO_Point& b) {
  if (m_pointCount < 2) return;
  if (!m_backupList.empty()) {
    m_pointList.clear();
    backupAllCurveData(1);
  } else {
    backupAllCurveData(0);
  }
  const int32_t L = m_origTopLeft.x, R = m_origBottomRight.x;
  const int32_t T = m_origTopLeft.y, B = m_origBottomRight.y;
  for (auto& block : m_pointList) {
    for (int i = 0; i < block->count; ++i) {
      GEO_Point& p = block->points[i];
      // With L = 100, R = 200, a.x = 100 and b.x = 300, x = 150 becomes 200 * 50 / 100 + 100 =
      // 200. If a.x is greater than b.x the curve is mirrored. The product is formed in 64 bits to
      // avoid overflow, and an axis without extent is skipped because it would divide by zero.
      if (R != L) p.x = static_cast<int32_t>(int64_t{b.x - a.x} * (p.x - L) / (R - L) + a.x);
      if (B != T) p.y = static_cast<int32_t>(int64_t{b.y - a.y} * (p.y - T) / (B - T) + a.y);
    }
  }
}

// Kind 1 changes the pen, kind 0 rotates or resizes by the handle chosen in CheckIsCanEdite.
// repaintArea may be null and is written only when something changes. An invalid point, or a curve
// of fewer than two points, leaves the geometry alone and returns 0.
int32_t MediaDrawCurv::EditeGeoData(int32_t kind, uint32_t color, int32_t width, GEO_Point point,
                                    GEO_Rect* repaintArea, int32_t mouseStatus) {
  if (kind == 1) {
    // A color of 0 and a width of 0 or less mean "keep the present one", so a caller can change
    // either without knowing the other.
    if (color != 0 && color != m_penColor) {
      if (repaintArea) *repaintArea = m_geoRect;
      m_penColor = color;
      SetGeoStatus(GEO_STATUS_MOVE, __LINE__);
    }
    if (width > 0 && width != m_lineWidth) {
      if (repaintArea) *repaintArea = m_geoRect;
      m_lineWidth = static_cast<int16_t>(width);
      SetGeoStatus(GEO_STATUS_MOVE, __LINE__);
    }
  }
  m_lastActivity = GetTickMs();
  if (kind != 0 || !point.IsValid() || m_pointCount < 2) return 0;
  // The first geometric edit fixes the reference for the later ones: the backup and the box
  // belonging to it are taken together, because scaleCurvePoints needs both from the same moment.
  if (!m_origTopLeft.IsValid()) {
    backupAllCurveData(0);
    m_origTopLeft = m_geoRect.TopLeft();
    m_origBottomRight = m_geoRect.BottomRight();
    m_cornerA = m_origTopLeft;
    m_cornerB = m_origBottomRight;
  }
  // The undo entry is taken at the press, before this edit alters corners or angle. It must follow
  // the block above, which gives the corners their first valid values.
  if (mouseStatus == GEO_MOUSE_DOWN) pushOptLinePos(GEO_OPT_EDIT, m_cornerA, m_cornerB, m_angle);

  if (m_editHandle == GEO_HANDLE_ROTATE) {
    GEO_Point c = getRectCenter(&m_geoRect);
    // The angle is measured from a point straight above the centre, so pulling the handle there
    // gives the upright position. Only m_angle changes; points and box stay unrotated.
    GEO_Point reference{c.x, c.y - kRotateReferenceLift};
    float angle = getRotateAngle(reference, c, point);
    if (angle != m_angle) {
      m_angle = angle;
      if (repaintArea) *repaintArea = m_geoRect;
      SetGeoStatus(GEO_STATUS_MOVE, __LINE__);
    }
    return 0;
  }
  if (m_editHandle < GEO_HANDLE_TOP_LEFT || m_editHandle > GEO_HANDLE_LEFT) return 0;

  // The drag works on its own corners, free of any centre shift, and remembers the centre it began
  // with. Later steps measure against these values, not against the previous step.
  if (mouseStatus == GEO_MOUSE_DOWN) {
    m_centerOffset = {0, 0};
    m_editRect = m_geoRect;
    m_editCornerA = m_cornerA;
    m_editCornerB = m_cornerB;
    m_orgCenter = getRectCenter(&m_geoRect);
  }
  // The two corners may lie in any order, for instance after mirroring. For A.x = 300 and B.x =
  // 100 the left reference points to B.x. The choice is not repeated during the drag, so an edge
  // pulled past its opposite keeps driving the same coordinate and flips the curve.
  if (m_leftRef == nullptr) {
    bool aLeft = m_editCornerA.x <= m_editCornerB.x;
    m_leftRef = aLeft ? &m_editCornerA.x : &m_editCornerB.x;
    m_rightRef = aLeft ? &m_editCornerB.x : &m_editCornerA.x;
    bool aTop = m_editCornerA.y <= m_editCornerB.y;
    m_topRef = aTop ? &m_editCornerA.y : &m_editCornerB.y;
    m_bottomRef = aTop ? &m_editCornerB.y : &m_editCornerA.y;
  }
  GEO_Point center = getRectCenter(&m_geoRect);
  GEO_Point p;
  int32_t ret = getRotateAfterPos(m_streamId, m_sourceId, &center, &point, m_angle, &p);
  if (ret != 0) {
    GEO_LOG_ERROR("[GEO]DrawCurv::EditeGeoData failed ,getRotateAfterPos eror:%s,Center:%s,angle:%f,ret:%d",
                  getGeoDescribe().c_str(), FormatPoint(center).c_str(), static_cast<double>(m_angle), ret);
    return ret;
  }
  // The live box is the edit box plus m_centerOffset, so the offset comes off before the point
  // goes into an edit corner. With an offset of 6, a turned-back x of 156 sets the corner to 150.
  p.Offset(-m_centerOffset.x, -m_centerOffset.y);
  // Corner handles write one horizontal and one vertical coordinate, edge handles a single one,
  // which leaves the other dimension as it was.
  switch (m_editHandle) {
    case GEO_HANDLE_TOP_LEFT: *m_leftRef = p.x, *m_topRef = p.y; break;
    case GEO_HANDLE_TOP: *m_topRef = p.y; break;
    case GEO_HANDLE_TOP_RIGHT: *m_rightRef = p.x, *m_topRef = p.y; break;
    case GEO_HANDLE_RIGHT: *m_rightRef = p.x; break;
    case GEO_HANDLE_BOTTOM_RIGHT: *m_rightRef = p.x, *m_bottomRef = p.y; break;
    case GEO_HANDLE_BOTTOM: *m_bottomRef = p.y; break;
    case GEO_HANDLE_BOTTOM_LEFT: *m_leftRef = p.x, *m_bottomRef = p.y; break;
    case GEO_HANDLE_LEFT: *m_leftRef = p.x; break;
    default: break;
  }
  GEO_Rect w0 = m_geoRect;
  m_editRect = getRectFromTwoPoint(m_editCornerA, m_editCornerB);
  GEO_Point c = getRectCenter(&m_editRect);
  GEO_Point q;
  // Resizing moves the centre about which the curve is rotated. This call gives the position the
  // centre should take at the current angle. If it fails, the live box, corners and points are
  // still those of the last good step.
  ret = getCenterMoveVector(m_streamId, m_sourceId, &m_orgCenter, &c, m_angle, &q);
  if (ret != 0) {
    GEO_LOG_ERROR("[GEO]DrawCurv::EditeGeoData failed ,getCenterMoveVector eror:%s,Center:%s,angle:%f,ret:%d",
                  getGeoDescribe().c_str(), FormatPoint(m_orgCenter).c_str(), static_cast<double>(m_angle), ret);
    return ret;
  }
  // The difference between wanted and plain centre shifts box and corners alike. If one of them
  // missed the shift, points scaled to the corners would no longer fill m_geoRect.
  m_centerOffset = {q.x - c.x, q.y - c.y};
  m_geoRect = m_editRect;
  m_geoRect.Offset(m_centerOffset.x, m_centerOffset.y);
  m_cornerA = {m_editCornerA.x + m_centerOffset.x, m_editCornerA.y + m_centerOffset.y};
  m_cornerB = {m_editCornerB.x + m_centerOffset.x, m_editCornerB.y + m_centerOffset.y};
  scaleCurvePoints(m_cornerA, m_cornerB);
  // The old box is reported so that the area the curve leaves gets repainted; the new box stands
  // in when the old one was never set. A step without effect keeps the status.
  if (m_geoRect != w0) {
    if (repaintArea) {
      *repaintArea = w0;
      if (!repaintArea->IsValid()) *repaintArea = m_geoRect;
    }
    SetGeoStatus(GEO_STATUS_MOVE, __LINE__);
  }
  return 0;
}

// Exchanges the curve's corners and angle with those in the entry and rebuilds points and box from
// them. The entry then holds the former state, so applying it a second time reverses the change.
int32_t MediaDrawCurv::swapOptData(GEO_OptData* op) {
  std::swap(m_cornerA, op->lineStart);
  std::swap(m_cornerB, op->lineEnd);
  std::swap(m_angle, op->angle);
  scaleCurvePoints(m_cornerA, m_cornerB);
  m_geoRect = getRectFromTwoPoint(m_cornerA, m_cornerB);
  return 0;
}

// ------------------------------------------------------------ records

int32_t MediaDrawCurv::SerlizeDataInfo(uint8_t* buffer, int32_t length, int32_t detail) {
  // Writes this curve's record and returns its length. 0 means there is nothing to write, -5 that
  // the buffer is too small. An unfinished stroke yields its header alone; a finished one adds the
  // sixteen fixed bytes, and detail adds the points.
  if (m_geoStatus >= GEO_STATUS_DELETE || m_sourceId < 0) return 0;
  if (m_geoStatus >= GEO_STATUS_FINISH && m_pointCount <= 1) {
    GEO_LOG_ERROR("[GEO]DrawCurv::SerlizeDataInfo invalid curn:%s geoStatus:%d,pCount:%d", getGeoDescribe().c_str(),
                  m_geoStatus, m_pointCount);
    return 0;
  }
  if (m_pointCount > kMaxPoints) {
    // The count field could not say how many points follow.
    GEO_LOG_ERROR("[GEO]DrawCurv::SerlizeDataInfo too many points:%s,pCount:%d", getGeoDescribe().c_str(),
                  m_pointCount);
    return 0;
  }
  // The required size is the in-memory one, 8 bytes per point, even for a summary. A buffer that
  // would just hold the bytes written can therefore still be refused.
  if (buffer == nullptr || length < GetSerlizeDataLen()) {
    GEO_LOG_ERROR("[GEO]DrawCurv::SerlizeDataInfo buff is not enough:%s,bufflen:%d,needLen:%d",
                  getGeoDescribe().c_str(), length, GetSerlizeDataLen());
    return -5;
  }
  // A stroke or move left idle for kFinishAfterMs is closed here, so a lost release does not keep
  // it open. This must come before the header is written and before the test below, so that the
  // record already goes out as finished.
  if (m_geoStatus < GEO_STATUS_FINISH || m_geoStatus == GEO_STATUS_MOVE) {
    if (GetTickMs() - m_lastActivity < kFinishAfterMs) {
      GEO_LOG_ERROR("[GEO]DrawCurv::SerlizeDataInfo no finish:%s,geoStatus:%d", getGeoDescribe().c_str(), m_geoStatus);
    } else {
      SetGeoStatus(GEO_STATUS_FINISH, __LINE__);
      RePaintGeoElement(nullptr, 0, 1, LAYER_DOWN, __LINE__);
      GEO_LOG_ERROR("[GEO]DrawCurv::SerlizeDataInfo not finish draw force finish:%s,geoStatus:%d",
                    getGeoDescribe().c_str(), m_geoStatus);
    }
  }
  if (SerlizeGeoHeaderInfo(buffer, length) < 0) {
    GEO_LOG_ERROR("[GEO]DrawCurv::SerlizeGeoHeaderInfo failed no enough buff draw:%s,(_pBuff:%p,len:%d)",
                  getGeoDescribe().c_str(), static_cast<void*>(buffer), length);
    return -5;
  }
  if (m_geoStatus < GEO_STATUS_FINISH) return kGeoHeaderSize;
  inkgeo::ByteWriter w(buffer + kGeoHeaderSize, static_cast<size_t>(length - kGeoHeaderSize));
  // The angle travels as the raw bits of the float, which keeps it exact. UnSerlizeDataInfo
  // compares angles with !=, so a rounded value would look like a change on every record.
  uint32_t angleBits;
  std::memcpy(&angleBits, &m_angle, sizeof angleBits);
  w.U32(angleBits);
  w.U8(m_sourceManage ? m_sourceManage->TransColor(m_penColor) : 0);
  w.U8(S_TransPenWidth(m_lineWidth));
  // The box goes out as left, right, top, bottom, not in corner order. UnSerlizeDataInfo reads the
  // fields in the same sequence, so both must change together.
  w.I16(static_cast<int16_t>(m_geoRect.left));
  w.I16(static_cast<int16_t>(m_geoRect.right));
  w.I16(static_cast<int16_t>(m_geoRect.top));
  w.I16(static_cast<int16_t>(m_geoRect.bottom));
  // The shift leaves 15 bits for the count and the lowest bit for detail: 120 points give 240 as a
  // summary and 241 with points.
  w.U16(static_cast<uint16_t>(m_pointCount << 1 | (detail ? 1 : 0)));
  if (detail) {
    for (const auto& b : m_pointList)
      for (int i = 0; i < b->count; ++i) {
        w.I16(static_cast<int16_t>(b->points[i].x));
        w.I16(static_cast<int16_t>(b->points[i].y));
      }
    GEO_LOG_WARNING("[GEO]DrawCurv::SerlizeGeoHeaderInfo 打包为全量包 buff draw:%s,pCount:%d",
                    getGeoDescribe().c_str(), m_pointCount);
  }
  return kGeoHeaderSize + static_cast<int32_t>(w.position());
}

// Sends the whole curve with its points to the others. The new packet id goes into the packet
// alone; m_optSequence is not changed. When SerlizeDataInfo has nothing to write, nothing is sent.
void MediaDrawCurv::SynGeoDataToOther() {
  const int32_t size = GetSerlizeDataLen() + kSyncSlackBytes;
  std::unique_ptr<uint8_t[]> packet(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
  if (!packet) {
    GEO_LOG_WARNING("[GEO]DrawCurv::SynGeoDataToOther faile new space error:%s,%s,pCount:%d",
                    getGeoDescribe().c_str(), FormatRect(m_geoRect).c_str(), m_pointCount);
    return;
  }
  // Three bytes precede the record: the command, then the packet id with its low byte first, so id
  // 0x0102 goes out as 02 01. The offset 3 in the calls below has to match this prefix.
  packet[0] = GEO_CMD_SYNC_GEO;
  uint16_t id = m_sourceManage ? m_sourceManage->GetPacketId() : 0;
  packet[1] = static_cast<uint8_t>(id);
  packet[2] = static_cast<uint8_t>(id >> 8);
  int32_t n = SerlizeDataInfo(packet.get() + 3, size - 3, 1);
  if (n >= 1) dataCallBack(packet.get(), 3 + n, 1, GEO_CMD_STATUS_END, kSyncWaitMs);
  GEO_LOG_WARNING("[GEO]DrawCurv::SynGeoDataToOther success :%s,%s,pCount:%d", getGeoDescribe().c_str(),
                  FormatRect(m_geoRect).c_str(), m_pointCount);
}

void MediaDrawCurv::takeIdentity(int32_t streamId, const GEO_GeoIndent& h) {
  m_streamId = streamId;
  m_sourceId = h.sourceId;
  m_geoId = h.geoId;
  m_geoType = h.geoType;
  m_ownerId = static_cast<int8_t>(h.ownerId);
}

// Turns the copy into a finished curve and draws it on the lower layer. The null buffer is
// intended, since RePaintGeoElement allocates its own.
void MediaDrawCurv::finishAndRepaint() {
  SetGeoStatus(GEO_STATUS_FINISH, __LINE__);
  RePaintGeoElement(nullptr, 0, 1, LAYER_DOWN, __LINE__);
}

// Applies one record and returns the bytes it took up, so a caller can step to whatever follows,
// or a negative value on failure. repaintArea is unset first and stays so when nothing needs
// repainting. localDelete becomes 1 when the sender still has a curve that was deleted here.
int32_t MediaDrawCurv::UnSerlizeDataInfo(int32_t streamId, const uint8_t* buffer, int32_t length, uint8_t*, int32_t,
                                         GEO_Rect* repaintArea, GeoLostSet* lostSet, uint16_t remoteSequence,
                                         uint8_t* localDelete) {
  GEO_Rect ignoredArea;
  if (repaintArea == nullptr) repaintArea = &ignoredArea;
  *repaintArea = kUnsetRect;
  if (buffer == nullptr || length < kGeoHeaderSize) {
    GEO_LOG_ERROR("[GEO]DrawCurv::UnSerlizeDataInfo buff is not enough:%s,bufflen:%d,needLen:%d",
                  getGeoDescribe().c_str(), length, kGeoHeaderSize);
    return -1;
  }
  GEO_GeoIndent header;
  bool selected = false;
  int32_t state = 0;
  if (S_UnSerlizeGeoHeaderInfo(buffer, length, &header, &selected, &state) < 0) {
    GEO_LOG_ERROR("[GEO]DrawCurv::UnSerlizeDataInfo SerlizeGeoHeaderInfo failed no enough buff draw:%s,(_pBuff:%p,len:%d)",
                  getGeoDescribe().c_str(), static_cast<const void*>(buffer), length);
    return -3;
  }
  // A curve that already has a stream accepts only records for its own geo and source ids. A new
  // one has no identity yet and takes it from the record further down.
  if (m_streamId >= 1 && (header.geoId != static_cast<uint16_t>(m_geoId) || header.sourceId != m_sourceId)) {
    GEO_LOG_ERROR("[GEO]DrawCurv::UnSerlizeDataInfo SerlizeGeoHeaderInfo failed data error:%s,(uSourceId:%d,rGeoId:%d)",
                  getGeoDescribe().c_str(), header.sourceId, header.geoId);
    return -1;
  }
  // Authority decides who gives way. Without it the curve adopts what the record says; with it the
  // curve keeps its data and, if the record's sequence is not behind ours, sends that data back.
  const bool authority = hasLocalAuthority();
  const int32_t diff = SequenceDiff(remoteSequence, m_optSequence);
  if (selected != m_selected) {
    if (!authority) {
      *repaintArea = m_geoRect;
      m_selected = selected;
      GEO_LOG_WARNING("[GEO]DrawCurv::UnSerlizeDataInfo selected status is error:%s,(uSourceId:%d,rGeoId:%d),status:%d,sleceted:%d",
                      getGeoDescribe().c_str(), header.sourceId, header.geoId, m_geoStatus, selected ? 1 : 0);
      // Selection and status move together: a finished curve that gets selected counts as being
      // moved, and a deselected one returns to finished.
      if (m_geoStatus == GEO_STATUS_MOVE && !selected) SetGeoStatus(GEO_STATUS_FINISH, __LINE__);
      else if (m_geoStatus == GEO_STATUS_FINISH && selected) SetGeoStatus(GEO_STATUS_MOVE, __LINE__);
    } else if (diff >= 0) {
      SynGeoDataToOther();
      GEO_LOG_WARNING("[GEO]DrawCurv::UnSerlizeDataInfo SynGeoDataToOther success :%s,(uSourceId:%d,rGeoId:%d),sleceted:%d",
                      getGeoDescribe().c_str(), header.sourceId, header.geoId, selected ? 1 : 0);
    }
  }
  // The sender has the stroke still open. If it is finished here and the sequence is not behind,
  // the whole curve goes back so the sender can close its copy. Nothing follows the header in this
  // state, so its size is the length consumed.
  if (state == GEO_HEADER_DRAWING) {
    if (m_optSequence != kNoOptSequence && diff >= 0) {
      if (m_geoStatus == GEO_STATUS_DELETE && localDelete) *localDelete = 1;
      if (m_geoStatus == GEO_STATUS_FINISH || m_geoStatus == GEO_STATUS_MOVE) SynGeoDataToOther();
      GEO_LOG_WARNING("[GEO]DrawCurv::SerlizeGeoHeaderInfo local finish recv no finish :%s,Squen(L:%d,R:%d),geoStatus:%d",
                      getGeoDescribe().c_str(), m_optSequence, remoteSequence, m_geoStatus);
    }
    return kGeoHeaderSize;
  }
  if (state == GEO_HEADER_DELETED) {
    if (diff >= 0 && m_geoStatus < GEO_STATUS_DELETE) {
      *repaintArea = m_geoRect;
      // The box is reported before the status changes so the caller can wipe the area. An already
      // deleted curve, or a record behind our sequence, changes nothing but still consumes the
      // header.
      SetGeoStatus(GEO_STATUS_DELETE, __LINE__);
      GEO_LOG_ERROR("[GEO]DrawCurv::UnSerlizeDataInfo success geo is deleted buff draw:%s,(_pBuff:%p,len:%d)",
                    getGeoDescribe().c_str(), static_cast<const void*>(buffer), length);
    }
    return kGeoHeaderSize;
  }
  // The full head is demanded only here, because records of drawn or deleted strokes end at the
  // header and have returned above.
  if (length - kGeoHeaderSize < kRecordHeadSize - kGeoHeaderSize) {
    GEO_LOG_ERROR("[GEO]DrawCurv::UnSerlizeDataInfo buffer is not engough error:%s,bufflen:%d,needLen:%d",
                  getGeoDescribe().c_str(), length, kRecordHeadSize);
    return -4;
  }
  inkgeo::ByteReader r(buffer + kGeoHeaderSize, static_cast<size_t>(length - kGeoHeaderSize));
  uint32_t angleBits = r.U32();
  float angle;
  std::memcpy(&angle, &angleBits, sizeof angle);
  uint8_t colorIndex = r.U8();
  uint32_t color = m_sourceManage ? m_sourceManage->GetColor(colorIndex) : 0xff000000;
  int16_t width = static_cast<int16_t>(S_TransPenCode(r.U8()));
  GEO_Rect rect;
  rect.left = r.I16();
  rect.right = r.I16();
  rect.top = r.I16();
  rect.bottom = r.I16();
  uint16_t countField = r.U16();
  const int32_t n = countField >> 1;
  const bool detail = (countField & 1) != 0;
  // A count of 0 describes no curve to compare with, so the head is consumed and pen, angle and
  // points stay as they are.
  if (n == 0) return kRecordHeadSize;
  if (detail) {
    // With 120 points the record needs the head plus 4 * 120 = 480 bytes. A record cut short is
    // refused before any point is read, which leaves the present points intact.
    const int32_t need = kRecordHeadSize + kRecordPointBytes * n;
    if (length < need) {
      GEO_LOG_ERROR("[GEO]DrawCurv::UnSerlizeDataInfo recv detail bufflen error:%s,bufflen:%d,needLen:%d",
                    getGeoDescribe().c_str(), length, need);
      return -3;
    }
    if (!authority) {
      readDetail(streamId, header, buffer + kRecordHeadSize, n, angle, color, width, rect, repaintArea);
    } else if (diff > 0) {
      // meetRecordOfDeleted can bring the curve back to finished, so the next test is a separate
      // if and not an else: a revived curve is compared at once and resent if it differs.
      if (m_geoStatus == GEO_STATUS_DELETE) meetRecordOfDeleted(remoteSequence, n, repaintArea, localDelete);
      if (m_geoStatus == GEO_STATUS_FINISH || m_geoStatus == GEO_STATUS_MOVE) {
        if (rect != m_geoRect || n != m_pointCount || angle != m_angle) {
          SynGeoDataToOther();
          GEO_LOG_ERROR("[GEO]DrawCurv::UnSerlizeDataInfo not:%s,optSquen(L:%u,R:%u),cout:%d",
                        getGeoDescribe().c_str(), m_optSequence, remoteSequence, n);
        }
        if (color != m_penColor || width != m_lineWidth) {
          SynGeoDataToOther();
          GEO_LOG_ERROR("[GEO]DrawCurv::UnSerlizeDataInfo not:%s,optSquen(L:%u,R:%u),cout:%d",
                        getGeoDescribe().c_str(), m_optSequence, remoteSequence, n);
        }
      }
    }
    return need;
  }
  // Without authority a summary can update pen and angle, shift the curve or lead to a request for
  // points. With authority it is only compared, and a difference in count, box or angle sends our
  // data out.
  if (!authority) {
    readSummary(streamId, header, n, angle, color, width, rect, repaintArea, lostSet);
  } else if (diff >= 0) {
    if (m_geoStatus == GEO_STATUS_DELETE) meetRecordOfDeleted(remoteSequence, n, repaintArea, localDelete);
    if ((m_geoStatus == GEO_STATUS_FINISH || m_geoStatus == GEO_STATUS_MOVE) &&
        (n != m_pointCount || rect != m_geoRect || angle != m_angle))
      SynGeoDataToOther();
  }
  return kRecordHeadSize;
}

int32_t MediaDrawCurv::GrowthOfRecord(const uint8_t* buffer, int32_t length, int32_t* recordLength) const {
  // Predicts the size in GetSerlizeDataLen terms that the curve would have after this record,
  // without changing it; 0 means no growth. recordLength is written only for a result other than
  // 0.
  int32_t n = 0;
  bool detail = false;
  if (!ReadRecordCount(buffer, length, &n, &detail) || n == 0) return 0;  // it keeps nothing more
  // This repeats GetSerlizeDataLen, which is not const and so cannot be called from here.
  const int32_t own = kPointBytes * m_pointCount + kSerlizeFixed;
  const int32_t length0 = detail ? kRecordHeadSize + kRecordPointBytes * n : kRecordHeadSize;
  if (m_geoStatus < GEO_STATUS_DELETE) {
    // A live curve grows only by the points a detail record gives it; our
    // own keeps its own points whatever the record says.
    if (!detail || hasLocalAuthority()) return 0;
    *recordLength = length0;
    return kPointBytes * n + kSerlizeFixed;
  }
  if (hasLocalAuthority()) {
    // Our own curve comes back, with its own points, only where another
    // user deleted it; deleted here, the record only has us tell the
    // deletion again.
    if (m_geoStatus != GEO_STATUS_DELETE || m_deleteUserId == static_cast<uint8_t>(m_manageId)) return 0;
    *recordLength = length0;
    return own;
  }
  // Another owner's curve that is not live comes back with the record: with
  // the record's points from a detail record, with its own from a summary.
  *recordLength = length0;
  return detail ? kPointBytes * n + kSerlizeFixed : own;
}

// Tells how large the curve would be once the points behind a summary arrive. A summary announcing
// 50 points gives 8 * 50 + 19 = 419, although the record itself is just a head.
int32_t MediaDrawCurv::WholeSizeOfSummary(const uint8_t* buffer, int32_t length, int32_t* recordLength) const {
  int32_t n = 0;
  bool detail = false;
  // A detail record, or one announcing no points, announces nothing.
  if (!ReadRecordCount(buffer, length, &n, &detail) || detail || n == 0) return 0;
  *recordLength = kRecordHeadSize;
  return kPointBytes * n + kSerlizeFixed;  // GetSerlizeDataLen with the n points it announces
}

// Predicts the curve's size after a step by following the storing rules of DrawGeoElement on a
// local count, with no change to the curve. If those rules change, this has to follow. A finished
// curve reports its present size.
int32_t MediaDrawCurv::GrowthOfStep(const GEO_DrawActionParam& p) {
  if (m_geoStatus >= GEO_STATUS_FINISH) return GetSerlizeDataLen();  // refused (-20)
  int32_t n = m_pointCount;
  GEO_Point last = kUnsetPoint;
  bool hasLast = getLastPointFromList(&last) == 0;
  // PushPoint's rule: a repeat of the last point is not stored, and past
  // kMaxPoints nothing is.
  auto push = [&](const GEO_Point& q) {
    if ((hasLast && q == last) || n >= kMaxPoints) return;
    ++n;
    last = q;
    hasLast = true;
  };
  if (p.fromRemote == 0) {
    // The local point is mapped onto the source only by the step itself.
    return kPointBytes * std::min(n + 1, kMaxPoints) + kSerlizeFixed;
  }
  if (p.mouseStatus == GEO_MOUSE_DOWN) {
    push(p.firstPoint);
    push(p.currentPoint);
  } else {
    // With 10 points ending at (5,5), a step from (8,8) to (9,9) adds both the joined gap and the
    // new end: 12 points, 115 bytes. Without a gap the second push repeats the last point and adds
    // nothing.
    if (n == 0) push(p.firstPoint);
    push(p.firstPoint);  // the gap joined, when a step went missing
    if (p.firstPoint != p.currentPoint) push(p.currentPoint);
  }
  return kPointBytes * n + kSerlizeFixed;
}

// Called on the side with authority when a record shows that someone still has a curve deleted
// here. If this user deleted it, the deletion stands and is reported; otherwise the curve is
// restored.
void MediaDrawCurv::meetRecordOfDeleted(uint16_t remoteSequence, int32_t n, GEO_Rect* repaintArea,
                                        uint8_t* localDelete) {
  if (m_deleteUserId == static_cast<uint8_t>(m_manageId)) {
    // Deleted here: the caller tells the others again.
    if (localDelete) *localDelete = 1;
    GEO_LOG_ERROR("[GEO]DrawCurv::UnSerlizeDataInfo local have delete:%s,optSquen(L:%u,R:%u),cout:%d",
                  getGeoDescribe().c_str(), m_optSequence, remoteSequence, n);
    return;
  }
  // Deleted by someone else: the owner refuses it.
  *repaintArea = m_geoRect;
  SetGeoStatus(GEO_STATUS_FINISH, __LINE__);
  GEO_LOG_WARNING("[GEO]DrawCurv::UnSerlizeDataInfo local delete recv no:%s,optSquen(L:%u,R:%u),cout:%d",
                  getGeoDescribe().c_str(), m_optSequence, remoteSequence, n);
}

// Replaces the points of a curve without authority by those of the record. The caller has already
// checked that pts holds n points. A deleted copy is brought back, and an unknown curve takes its
// identity from the header.
void MediaDrawCurv::readDetail(int32_t streamId, const GEO_GeoIndent& header, const uint8_t* pts, int32_t n,
                               float angle, uint32_t color, int16_t width, const GEO_Rect& rect,
                               GEO_Rect* repaintArea) {
  if (m_geoStatus > GEO_STATUS_MOVE) {
    *repaintArea = m_geoRect;
    SetGeoStatus(GEO_STATUS_FINISH, __LINE__);
    GEO_LOG_ERROR("[GEO]DrawCurv::SerlizeGeoHeaderInfo success find back draw:%s,(_pBuff:%p,len:%d)",
                  getGeoDescribe().c_str(), static_cast<const void*>(pts), n);
  }
  if (m_streamId < 0 || m_sourceId < 0) {
    m_penColor = color, m_lineWidth = width;
    takeIdentity(streamId, header);
    GEO_LOG_WARNING("[GEO]DrawCurv::UnSerlizeDataInfo recv new curve:%s", getGeoDescribe().c_str());
  }
  // The angle is taken over before the shortcut below, because a pure rotation leaves count and
  // box equal and would be missed there.
  if (angle != m_angle) {
    m_angle = angle;
    m_penColor = color, m_lineWidth = width;
    *repaintArea = m_geoRect;
  }
  // An equal count and box on a finished curve are taken as the same points, which spares the
  // rebuild when whole data arrives again.
  if (n == m_pointCount && rect == m_geoRect && m_geoStatus >= GEO_STATUS_FINISH) return;
  *repaintArea = m_geoRect;
  // The old box was saved for repainting just above, since this call unsets it.
  clearCurveData();
  // Every point of the record is kept, repeats included, so that the two
  // sides agree on the count and the next summary does not ask again.
  inkgeo::ByteReader r(pts, static_cast<size_t>(n) * kRecordPointBytes);
  for (int32_t i = 0; i < n; ++i) {
    GEO_Point p;
    p.x = r.I16();
    p.y = r.I16();
    if (m_pointList.empty() || m_pointList.back()->count >= MG_LinePointArry::kSlots) {
      std::unique_ptr<MG_LinePointArry> block = NewBlock();
      if (!block) {
        GEO_LOG_ERROR("[GEO]DrawCurv::PushPoint failed new MG_LinePointArry error2");
        // Running out of memory keeps the points read so far, with count and box matching them.
        // The lower count differs from the next summary, and readSummary then asks for the points
        // again.
        break;
      }
      m_pointList.push_back(std::move(block));
    }
    MG_LinePointArry& b = *m_pointList.back();
    b.points[b.count++] = p;
    ++m_pointCount;
    // The box is rebuilt from the points and not copied from the record, so it always encloses
    // what is really stored.
    updateGeoRect(p);
  }
  m_penColor = color, m_lineWidth = width;
  GEO_Point first;
  getFirstPoint(&first);
  GEO_LOG_WARNING("[GEO]DrawCurv::UnSerlizeDataInfo recv detail update data:%s,point:%s,pointCount(L:%d:%d)",
                  getGeoDescribe().c_str(), FormatPoint(first).c_str(), m_pointCount, n);
  // A curve that had no box before has no old area to repaint, so the new box is reported instead.
  if (!repaintArea->IsValid()) *repaintArea = m_geoRect;
  if (m_geoStatus < GEO_STATUS_FINISH) {
    SetGeoStatus(GEO_STATUS_FINISH, __LINE__);
    GEO_LOG_WARNING("[GEO]DrawRect::UnSerlizeDataInfo detail finish Geo Status and repain:%s, rect:%s,pCount:%d_1",
                    getGeoDescribe().c_str(), FormatRect(m_geoRect).c_str(), m_pointCount);
  }
}

// Compares a curve without authority with a record that carries no points. Equal count and box
// finish an open stroke, a box of equal size elsewhere moves it, and any other difference asks for
// the points.
void MediaDrawCurv::readSummary(int32_t streamId, const GEO_GeoIndent& header, int32_t n, float angle,
                                uint32_t color, int16_t width, const GEO_Rect& rect, GEO_Rect* repaintArea,
                                GeoLostSet* lostSet) {
  auto askAgain = [&](const char* note) {
    // Identity is set before GetGeoIndent is called, so that a curve known from this summary alone
    // is requested under the right ids.
    takeIdentity(streamId, header);
    if (lostSet) {
      // A request that cannot be stored is logged and dropped. Count or box still disagree
      // afterwards, so the next summary leads here again.
      try {
        lostSet->insert(GetGeoIndent());
      } catch (const std::bad_alloc&) {
        GEO_LOG_ERROR("[GEO]DrawCurv::UnSerlizeDataInfo lost set full:%s", getGeoDescribe().c_str());
      }
    }
    GEO_LOG_WARNING("[GEO]DrawCurv::UnSerlizeDataInfo 设置补发请求:%s%s", getGeoDescribe().c_str(), note);
  };
  if (m_geoStatus > GEO_STATUS_MOVE) {
    *repaintArea = m_geoRect;
    SetGeoStatus(GEO_STATUS_FINISH, __LINE__);
    GEO_LOG_ERROR("[GEO]DrawCurv::SerlizeGeoHeaderInfo success find back draw:%s,(_pBuff:%p,len:%d)",
                  getGeoDescribe().c_str(), static_cast<const void*>(repaintArea), n);
  }
  // With equal counts, pen and angle can be taken over on their own; no points are needed for
  // them.
  if (n == m_pointCount && (color != m_penColor || width != m_lineWidth || angle != m_angle)) {
    m_angle = angle;
    *repaintArea = m_geoRect;
    m_penColor = color, m_lineWidth = width;
  }
  // The final step was missed but the points are complete, so the stroke can be closed without
  // asking for anything.
  if (rect == m_geoRect && n == m_pointCount && m_geoStatus < GEO_STATUS_FINISH) {
    finishAndRepaint();
    GEO_LOG_WARNING("[GEO]DrawRect::UnSerlizeDataInfo finish Geo Status and repain:%s, rect:%s,pCount:%d_3",
                    getGeoDescribe().c_str(), FormatRect(m_geoRect).c_str(), m_pointCount);
  }
  if (n != m_pointCount) {
    askAgain("");
    return;
  }
  if (rect == m_geoRect) return;
  m_penColor = color, m_lineWidth = width;
  // Equal width and height at another place mean a move. Ours spanning 10 to 60 and 20 to 40
  // against 30 to 80 and 25 to 45 gives the offset (20,5), so the present points can be shifted
  // and need not be sent.
  if (rect.right - rect.left == m_geoRect.right - m_geoRect.left &&
      rect.bottom - rect.top == m_geoRect.bottom - m_geoRect.top) {
    *repaintArea = m_geoRect;
    GEO_DrawActionParam move;
    move.streamId = m_streamId;
    move.sourceId = m_sourceId;
    move.geoId = m_geoId;
    move.ownerId = m_manageId;
    // Marking the step as remote keeps MoveGeoElement from adding an undo entry for a move this
    // user did not make.
    move.fromRemote = 1;
    GEO_Point first;
    getFirstPoint(&first);
    GEO_Point offset{rect.left - m_geoRect.left, rect.top - m_geoRect.top};
    // The step names the place where the curve's first point should end up, not the offset: a
    // first point at (12,22) with offset (20,5) gives (32,27).
    move.firstPoint = {first.x + offset.x, first.y + offset.y};
    move.currentPoint = {0, 0};
    int32_t ret = MoveGeoElement(&move);
    if (ret == 0)
      GEO_LOG_WARNING("[GEO]DrawCurv::UnSerlizeDataInfo recv summary MoveGeoElement success :%s,move:%s,pCount:%d",
                      getGeoDescribe().c_str(), FormatPoint(offset).c_str(), m_pointCount);
    else
      GEO_LOG_ERROR("[GEO]DrawCurv::UnSerlizeDataInfo recv summary MoveGeoElement failed :%s,move:%s,pCount:%d,ret:%d",
                    getGeoDescribe().c_str(), FormatPoint(offset).c_str(), m_pointCount, ret);
  } else {
    // Another size means a resize, and the new points cannot be told from the box. Our box is left
    // as it is, so later summaries keep asking until the points arrive; meanwhile an open stroke
    // is shown as finished.
    askAgain(" 1");
    if (m_geoStatus < GEO_STATUS_FINISH) {
      finishAndRepaint();
      GEO_LOG_WARNING("[GEO]DrawRect::UnSerlizeDataInfo finish Geo Status and repain:%s, rect:%s,pCount:%d_2",
                      getGeoDescribe().c_str(), FormatRect(m_geoRect).c_str(), m_pointCount);
    }
  }
}
