/*
 * Draws, moves, hit-tests, edits and exchanges a line kept as two end points, an angle and the
 * bounds derived from them. Local and remote actions share DrawGeoElement and MoveGeoElement, but
 * only local drawing steps map their points, take packet ids and send commands. The status decides
 * what is accepted: drawing steps while unfinished, hit tests once finished or moved, nothing
 * written after deletion. Whichever method changes an end point must also refresh m_geoRect,
 * because repaint areas, turn centres and corner handles are read from it. CheckIsCanEdite has to
 * run before a geometric EditeGeoData, since it stores the handle and the end being dragged.
 */
#include "inkgeo/shapes/draw_line.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "avcore/include/avcore_annotation.h"
#include "inkgeo/engine/geo_bytes.h"
#include "inkgeo/shapes/geo_log.h"

namespace {

// These waits go out as the last argument of SendSyncRecord (the first) or dataCallBack (the other
// three); serlizeDrawCmd picks among the latter by mouse status and send count.
constexpr int32_t kSyncWaitMs = 600;
constexpr int32_t kEndWaitMs = 500;
constexpr int32_t kMarkedWaitMs = 100;
constexpr int32_t kPlainWaitMs = 50;
// Every third move command is marked (flag 1).
constexpr uint32_t kMarkEvery = 3;
// Handles of the selection frame: bits of handles 1 and 5, or 3 and 7.
constexpr int16_t kHandlesTopLeftBottomRight = 17;
// Handle n is bit n-1: handles 1 and 5 give 1 + 16 = 17, handles 3 and 7 give 4 + 64 = 68.
constexpr int16_t kHandlesTopRightBottomLeft = 68;
// Handles 1 to 9 are the only ones an edit can have.
constexpr int32_t kLastEditHandle = GEO_HANDLE_ROTATE;

// Gives the corner that stays put while `handle` is dragged: for bounds from (10,20) to (50,60),
// the top-left handle yields (50,60). A handle that is not a corner yields the unset point;
// EditeGeoData turns those away before it asks.
GEO_Point OppositeCorner(const GEO_Rect& r, int32_t handle) {
  switch (handle) {
    case GEO_HANDLE_TOP_LEFT: return {r.right, r.bottom};
    case GEO_HANDLE_TOP_RIGHT: return {r.left, r.bottom};
    case GEO_HANDLE_BOTTOM_RIGHT: return {r.left, r.top};
    case GEO_HANDLE_BOTTOM_LEFT: return {r.right, r.top};
    default: return kUnsetPoint;
  }
}

}  // namespace

MediaDrawLineClass::~MediaDrawLineClass() {
  GEO_LOG_WARNING("DrawLineClass::~MediaDrawLineClass 销毁对象:%s", getGeoDescribe().c_str());
}

void MediaDrawLineClass::setPoints(const GEO_Point& begin, const GEO_Point& end) {
  m_begPoint = begin;
  m_endPoint = end;
  m_geoRect = getRectFromTwoPoint(begin, end);
}

// ------------------------------------------------------------ drawing

int32_t MediaDrawLineClass::drawLineClass(int32_t drawFlag, const GEO_Point& from, const GEO_Point& to,
                                          int32_t layer) {
  DrawElementParam e = MakeDrawElement(ELEMENT_LINE);
  e.sourceId = m_sourceId;
  e.drawFlag = drawFlag;
  e.transFlag = 1;
  e.color = m_penColor;
  e.penWidth = m_lineWidth;
  e.layerPos = layer;
  e.angle = m_angle;
  // The turn centre comes from the stored bounds, not from the `from` and `to` passed in, so for a
  // turned line m_geoRect must already belong to the points being drawn.
  e.centralPt = m_angle == 0.0f ? GEO_Point{0, 0} : getRectCenter(&m_geoRect);
  e.line.startPt = from;
  e.line.endPt = to;
  e.line.arrow = m_geoType == GEO_TYPE_ARROW_LINE ? 1 : 0;
  if (m_sourceId < 0 && m_streamId < 0)
    GEO_LOG_WARNING("[GEO]DrawCurv::drawLineClass param is error %s", getGeoDescribe().c_str());
  return DrawOnSource(&e);
}

// Handles press, move and release for both local and remote drawing. A press fixes identity and
// start point, a move replaces the end point, a release finishes the line; p->previousRect hands
// the caller the area to repaint.
int32_t MediaDrawLineClass::DrawGeoElement(GEO_DrawActionParam* p) {
  if (int32_t ret = CheckDrawAction("DrawLine", p, GEO_STATUS_FINISH); ret != 0) return ret;
  const bool local = p->fromRemote == 0;
  // Only local points need mapping and spanning from the press point. A point that cannot be
  // mapped ends the step with -2 before any of the line's own fields are set here.
  if (local) {
    if (MapDrawPoint("DrawLine", p) != 0) return -2;
    SpanFromPress(p);
    // Taken before the step is handled, because serlizeDrawCmd writes this id into the command it
    // sends.
    if (m_sourceManage) m_optSequence = m_sourceManage->GetPacketId();
  }
  auto takeIdentity = [&] {
    m_geoType = p->geoType;
    m_geoId = p->geoId;
    m_ownerId = static_cast<int8_t>(p->ownerId);
    m_streamId = p->streamId;
    m_sourceId = p->sourceId;
    m_penColor = p->color;
    m_lineWidth = p->lineWidth;
  };
  // A line that has no stream or source yet takes its identity from whichever action comes first,
  // so a move that arrives without its press still starts a line and passes the status test below.
  if (m_streamId < 0 || m_sourceId < 0) {
    SetGeoStatus(GEO_STATUS_START, __LINE__);
    takeIdentity();
  }
  m_lastActivity = GetTickMs();

  if (p->mouseStatus == GEO_MOUSE_DOWN) {
    SetGeoStatus(GEO_STATUS_START, __LINE__);
    takeIdentity();
    // A press may already carry a stretch, with the first point apart from the current one. If the
    // renders refuse it the points stay as they were, although status and identity are already
    // set.
    if (p->firstPoint != p->currentPoint) {
      int32_t ret = drawLineClass(0, p->firstPoint, p->currentPoint, LAYER_UP);
      if (ret != m_sourceId) {
        GEO_LOG_ERROR("[GEO]DrawLine::DrawGeoElement failed,start drawLine error:%s,srcPt(%d,%d),%s,from,ret:%d",
                      getGeoDescribe().c_str(), p->firstPoint.x, p->firstPoint.y,
                      FormatPoint(p->currentPoint).c_str(), ret);
        return -3;
      }
    }
    if (p->firstPoint != p->currentPoint) {
      // The start keeps the current point alone (so does every board that
      // receives it, and so does the whole data): the stretch just drawn is
      // handed to the caller as the area to repaint, which takes it off.
      setPoints(p->firstPoint, p->currentPoint);
      // Has to run between the two setPoints calls: after the second one the bounds shrink to a
      // single point and the drawn stretch could no longer be reported.
      GetGeoRect(&p->previousRect);
    }
    setPoints(p->currentPoint, p->currentPoint);
    m_lastActivity = GetTickMs();
    GEO_LOG_WARNING("[GEO]DrawLine::DrawGeoElement success,start KeyValue:%s begPoint %s,%s",
                    getGeoDescribe().c_str(), FormatPoint(m_begPoint).c_str(),
                    FormatPen(GEO_PenInfo(m_penColor, m_lineWidth)).c_str());
    return 0;
  }

  // A local step needs a line that is still being drawn; after a finish or a move it gets -4.
  // Remote steps do not go through this test.
  if (local && m_geoStatus != GEO_STATUS_START && m_geoStatus != GEO_STATUS_DRAWING) {
    GEO_LOG_ERROR("[GEO]DrawLine::DrawGeoElement draw failed,drawLine error:%s,status error(drawstatus:%d,geoStatus:%d)",
                  getGeoDescribe().c_str(), p->mouseStatus, m_geoStatus);
    return -4;
  }
  // Read before setPoints replaces the bounds, so the caller receives the area the line is
  // leaving.
  GetGeoRect(&p->previousRect);
  // An unchanged end point needs no drawing and no move command, but a release must still finish
  // the line. SetForceFinish then sends the end command only if the manager's id equals the
  // owner's.
  if (p->currentPoint == m_endPoint) {
    if (p->mouseStatus == GEO_MOUSE_UP) SetForceFinish(static_cast<uint8_t>(m_manageId));
    return 0;
  }
  if (!p->previousRect.IsValid()) {
    // Nothing drawn yet: draw the first segment here. Later steps are
    // painted by the manager's repaint of the area left behind.
    int32_t ret = drawLineClass(0, p->firstPoint, p->currentPoint, LAYER_UP);
    if (ret != m_sourceId) {
      if (p->mouseStatus == GEO_MOUSE_UP) SetForceFinish(static_cast<uint8_t>(m_ownerId));
      GEO_LOG_ERROR("[GEO]DrawLine::DrawGeoElement draw failed,drawLine error:%s,srcPt(%d,%d),%s,ret:%d",
                    getGeoDescribe().c_str(), p->firstPoint.x, p->firstPoint.y, FormatPoint(p->currentPoint).c_str(),
                    ret);
      return -3;
    }
    GEO_LOG_MESSAGE("[GEO][TEST]DrawLine::DrawGeoElement draw sucess:%s,%s,ret:%d,LayerPos:%d",
                    getGeoDescribe().c_str(), FormatPoint(p->currentPoint).c_str(), ret, LAYER_UP);
  }
  // The begin point is set again from the action on every step, and each command carries both
  // points, so a move command that gets lost is made good by the next one.
  setPoints(p->firstPoint, p->currentPoint);
  if (p->mouseStatus == GEO_MOUSE_MOVE) {
    if (local) serlizeDrawCmd(p->firstPoint, p->currentPoint, GEO_MOUSE_MOVE);
  } else if (p->mouseStatus == GEO_MOUSE_UP) {
    SetGeoStatus(GEO_STATUS_FINISH, __LINE__);
    GEO_LOG_ERROR("[GEO]DrawLine::DrawGeoElement sucess finish :%s,line:%s", getGeoDescribe().c_str(),
                  FormatPointPair(m_begPoint, m_endPoint).c_str());
    if (local) serlizeDrawCmd(p->firstPoint, p->currentPoint, GEO_MOUSE_UP);
  }
  return 0;
}

// Packs the whole line into one command and picks flag and wait. Without a buffer, or when packing
// yields less than one byte, nothing is sent and the line's own state stays as it is.
void MediaDrawLineClass::serlizeDrawCmd(const GEO_Point& from, const GEO_Point& to, int32_t mouseStatus) {
  if (!m_cmdBuff) {
    GEO_LOG_ERROR("[GEO]DrawLine::serlizeDrawCmd failed SerLize buff is NULL error %s", getGeoDescribe().c_str());
    return;
  }
  GEO_CmdDrawLine cmd;
  cmd.sourceId = static_cast<uint8_t>(m_sourceId);
  cmd.optSequence = m_optSequence;
  cmd.ownerId = static_cast<uint8_t>(m_ownerId);
  cmd.cmdStatus = static_cast<uint8_t>(getCmdStatus(mouseStatus));
  cmd.colorIndex = m_sourceManage ? m_sourceManage->TransColor(m_penColor) : 0;
  cmd.penCode = S_TransPenWidth(m_lineWidth);
  cmd.geoType = static_cast<uint8_t>(m_geoType);
  cmd.geoId = static_cast<uint16_t>(m_geoId);
  cmd.startPoint = from;
  cmd.endPoint = to;
  int32_t n = cmd.Serlize(m_cmdBuff.get(), m_cmdBuffCap);
  if (n < 1) {
    GEO_LOG_ERROR("[GEO]DrawLine::serlizeDrawCmd failed SerLize error %s,ret:%d", getGeoDescribe().c_str(), n);
    return;
  }
  // Counts packed commands only. Moves 1 and 2 go out with flag 0 and the 50 ms wait, move 3 with
  // flag 1 and 100 ms, and so on; a release has flag 1 and 500 ms whatever the count.
  ++m_sendCount;
  if (mouseStatus > GEO_MOUSE_MOVE)
    dataCallBack(m_cmdBuff.get(), n, 1, mouseStatus, kEndWaitMs);
  else if (m_sendCount % kMarkEvery == 0)
    dataCallBack(m_cmdBuff.get(), n, 1, mouseStatus, kMarkedWaitMs);
  else
    dataCallBack(m_cmdBuff.get(), n, 0, mouseStatus, kPlainWaitMs);
}

// Finishes a line that is still being drawn; calling it again does nothing, because the status is
// then past drawing. The line finishes here for any user, but the others are told only when that
// user is the owner.
void MediaDrawLineClass::SetForceFinish(uint8_t user) {
  if (m_geoStatus > GEO_STATUS_DRAWING) {
    GEO_LOG_WARNING("[GEO]:DrawLine SetForceFinish failed %s m_geoGeoStatus is error:%d", getGeoDescribe().c_str(),
                    m_geoStatus);
    return;
  }
  SetGeoStatus(GEO_STATUS_FINISH, __LINE__);
  // Both sides are compared as unsigned bytes. An owner stored as -1 becomes 255 here and can
  // match a user of 255, which a comparison with the signed value would never do.
  if (user != static_cast<uint8_t>(m_ownerId)) {
    GEO_LOG_WARNING("[GEO]:DrawLine SetForceFinish（mangeId:%d,stream:%d,sourceId:%d,ownerId:%d,geoId:%d,drawType:%d）",
                    m_manageId, m_streamId, m_sourceId, m_ownerId, m_geoId, m_geoType);
    return;
  }
  // The forced end takes its own packet id, even when the drawing step that called it has already
  // taken one.
  if (m_sourceManage) m_optSequence = m_sourceManage->GetPacketId();
  serlizeDrawCmd(m_begPoint, m_endPoint, GEO_MOUSE_UP);
  GEO_LOG_WARNING(
      "[GEO]:DrawLine SetForceFinish end notify other Finish（mangeId:%d,stream:%d,sourceId:%d,ownerId:%d,geoId:%d,"
      "drawType:%d）rect:%s",
      m_manageId, m_streamId, m_sourceId, m_ownerId, m_geoId, m_geoType, FormatRect(m_geoRect).c_str());
}

int32_t MediaDrawLineClass::RePaintGeoElement(uint8_t*, int32_t, uint8_t, int32_t layer, int32_t tag) {
  const int64_t start = GetTickMs();
  // A line without length or width is not handed to the renders. That case is only logged and
  // still returns 0, so the caller sees -3 only for a real refusal.
  if (m_begPoint != m_endPoint && m_lineWidth > 0) {
    int32_t ret = drawLineClass(0, m_begPoint, m_endPoint, layer);
    if (ret != m_sourceId) {
      GEO_LOG_ERROR("[GEO][TEST]DrawLine::RePaintGeoElement draw failed,drawLine error:%s,%s,ret:%d",
                    getGeoDescribe().c_str(), FormatPointPair(m_begPoint, m_endPoint).c_str(), ret);
      return -3;
    }
    // m_repaintCount counts repaints on the current layer: the change logs the old count, then it
    // starts again from zero.
    if (layer != m_lastLayer) {
      GEO_LOG_WARNING("[GEO]DrawLine::RePaintGeoElement change layer:%s,line:%s,LayerPos:%d,proLayer:%d,pCount:%d,line:%d",
                      getGeoDescribe().c_str(), FormatPointPair(m_begPoint, m_endPoint).c_str(), layer, m_lastLayer,
                      m_repaintCount, tag);
      m_repaintCount = 0;
      m_lastLayer = layer;
    }
    ++m_repaintCount;
    GEO_LOG_MESSAGE("[GEO][TEST]DrawLine::RePaintGeoElement draw sucess:%s,%s,ret:%d,LayerPos:%d",
                    getGeoDescribe().c_str(), FormatPointPair(m_begPoint, m_endPoint).c_str(), ret, layer);
  } else {
    GEO_LOG_ERROR("[GEO]DrawLine::RePaintGeoElement draw failed,drawLine data error:%s,%s,layer:%d",
                  getGeoDescribe().c_str(), FormatPointPair(m_begPoint, m_endPoint).c_str(), layer);
  }
  const int64_t used = GetTickMs() - start;
  if (used > 1)
    GEO_LOG_ERROR("[GEO]DrawLine::RePaintGeoElement %s,userTime:%d", getGeoDescribe().c_str(),
                  static_cast<int32_t>(used));
  return 0;
}

// ------------------------------------------------------------ moving, hits, edits

int32_t MediaDrawLineClass::MoveGeoElement(GEO_DrawActionParam* p) {
  if (p == nullptr) {
    GEO_LOG_ERROR("[GEO]DrawLine::MoveGeoElement failed,_param is NULL");
    return -1;
  }
  m_lastActivity = GetTickMs();
  const bool local = p->fromRemote == 0;
  // Starts a new drag, so that its first effective step stores one undo entry.
  if (local && p->mouseStatus == GEO_MOUSE_DOWN) m_moveStepCount = 0;
  p->previousRect = m_geoRect;
  GEO_Point first, vector;
  // When no move vector can be had, a release still ends the drag normally with a zero shift and
  // 0; any other step fails with -6.
  if (getMoveVector(p, &first, &vector) != 0) {
    if (p->mouseStatus == GEO_MOUSE_UP) {
      p->currentPoint = {0, 0};
      p->firstPoint = first;
      return 0;
    }
    return -6;
  }
  if (vector.x == 0 && vector.y == 0) {
    GEO_LOG_ERROR("[GEO]DrawCurv::MoveGeoElement failed,pos is no change %s,from:%d,trans:%s",
                  getGeoDescribe().c_str(), p->fromRemote, FormatPoint(vector).c_str());
    return 0;
  }
  int32_t check = checkMoveRectValid(&vector);
  if (check == 0) {
    GEO_LOG_ERROR("[GEO]DrawCurv::MoveGeoElement failed,pos is invalid %s,from:%d,trans:%s",
                  getGeoDescribe().c_str(), p->fromRemote, FormatPoint(vector).c_str());
    return -1;
  }
  // The check can cancel one axis and let the other through: with -1 a vector of (12,5) becomes
  // (0,5), with -2 it becomes (12,0). Only 0 refuses the whole step.
  if (check == -1) vector.x = 0;
  if (check == -2) vector.y = 0;
  // The undo entry must be stored before the points shift. Remote steps are not counted, and steps
  // without movement or with a refused position returned earlier, so a drag leaves one entry and a
  // click without movement none.
  if (local && ++m_moveStepCount == 1) pushOptPos(GEO_OPT_MOVE, m_angle, first);
  // On return p->currentPoint holds the applied shift, not a position, and p->firstPoint the start
  // from getMoveVector. The release branch above keeps to the same meaning with (0,0).
  p->currentPoint = vector;
  p->firstPoint = first;
  m_begPoint.Offset(vector.x, vector.y);
  m_endPoint.Offset(vector.x, vector.y);
  m_geoRect = getRectFromTwoPoint(m_begPoint, m_endPoint);
  SetGeoStatus(GEO_STATUS_MOVE, __LINE__);
  if (p->mouseStatus == GEO_MOUSE_UP)
    GEO_LOG_WARNING("[GEO]DrawCurv::MoveGeoElement success,move nd:optUser:%d,%s", p->ownerId,
                    getGeoDescribe().c_str());
  return 0;
}

// Tests in two stages: the bounds first, then the renders for the stroke itself, so a point
// outside the bounds costs no render command. Only a finished or moved line can be hit.
bool MediaDrawLineClass::CheckeSelected(GEO_Point* point, void* out, int32_t outLength) {
  if (m_geoStatus != GEO_STATUS_FINISH && m_geoStatus != GEO_STATUS_MOVE) {
    GEO_LOG_ERROR("[GEO]DrawLine::CheckeSelected failed,rect is no finish error:%s,geoStatus:%d",
                  getGeoDescribe().c_str(), m_geoStatus);
    return false;
  }
  if (point == nullptr || out == nullptr || outLength < GetSerlizeDataLen()) {
    GEO_LOG_ERROR("[GEO]DrawLine::CheckeSelected failed,buff is error:%s", getGeoDescribe().c_str());
    return false;
  }
  if (m_begPoint == m_endPoint) {
    GEO_LOG_ERROR("[GEO]DrawLine::CheckeSelected failed ,no point %s,beg->end(%s)", getGeoDescribe().c_str(),
                  FormatPoint(m_begPoint).c_str());
    return false;
  }
  GEO_Point q;
  // The stored points are those of the unturned line, so the tested point is turned back by the
  // line's angle instead of turning the line.
  if (!TurnBackIntoFrame(point, &q, "CheckeSelected")) return false;
  // The output is a byte buffer; the points go in through memcpy so that
  // its alignment does not matter.
  const GEO_Point ends[2] = {m_begPoint, m_endPoint};
  // Written before the hit is known, so after a false return the buffer may already be
  // overwritten; its contents count only on true.
  std::memcpy(out, ends, sizeof ends);
  if (!checkPointInRect(&q)) return false;
  DrawCommandParam cmd = MakeDrawCommand(CMD_CHECK_SELECT);
  cmd.head.sourceId = m_sourceId;
  cmd.checkSelect.point = q;
  cmd.checkSelect.transFlag = 1;
  // The command points into the local array, so it must not be used after this call returns.
  cmd.checkSelect.points = ends;
  cmd.checkSelect.pointCount = 2;
  cmd.checkSelect.penWidth = m_lineWidth;
  cmd.checkSelect.graphType = 0;
  if (DrawCommand(m_streamId, &cmd) != 1) return false;
  // Keeps the caller's point as given, not the one turned back, and only on a hit.
  m_lastSourcePoint = *point;
  return true;
}

// Finds the handle near the point, trying the rotate handle first, and remembers it for
// EditeGeoData.
int32_t MediaDrawLineClass::CheckIsCanEdite(GEO_Point* point) {
  GEO_Point q;
  if (point == nullptr || !TurnBackIntoFrame(point, &q, "CheckIsCanEdite")) return GEO_HANDLE_NONE;
  int32_t handle = GEO_HANDLE_NONE;
  GEO_Point rotate = getRotateFlagPos(&m_geoRect);
  if (isNearPoint(&q, &rotate)) {
    handle = GEO_HANDLE_ROTATE;
  } else {
    const GEO_Rect& r = m_geoRect;
    // The order of the tests matters for level and upright lines, where corners coincide. For
    // (10,20) to (10,60) left equals right, so the lower end fits both bottom corners; testing
    // bottom-right before bottom-left gives the two ends opposite handles.
    auto cornerOf = [&r](const GEO_Point& e) {
      if (e.x == r.left && e.y == r.top) return GEO_HANDLE_TOP_LEFT;
      if (e.x == r.right && e.y == r.bottom) return GEO_HANDLE_BOTTOM_RIGHT;
      if (e.x == r.left && e.y == r.bottom) return GEO_HANDLE_BOTTOM_LEFT;
      if (e.x == r.right && e.y == r.top) return GEO_HANDLE_TOP_RIGHT;
      return GEO_HANDLE_NONE;
    };
    // Cleared only on this path. After a rotate hit the old value remains, which does no harm
    // because EditeGeoData ignores it for that handle.
    m_editEnd = 0;
    if (isNearPoint(&q, &m_begPoint)) handle = cornerOf(m_begPoint), m_editEnd = 1;
    if (isNearPoint(&q, &m_endPoint)) handle = cornerOf(m_endPoint), m_editEnd = 2;
  }
  // Another handle needs another fixed corner, so the anchor is dropped and worked out again at
  // the next stretch.
  if (handle != m_editHandle) {
    m_editHandle = handle;
    m_editAnchor = kUnsetPoint;
  }
  // Only the returned index follows the angle. m_editHandle stays in the unturned frame, where
  // OppositeCorner looks up its corners.
  return getRotatedFlagIndex(m_editHandle, m_angle);
}

// Kind 1 changes the pen and stops there; kind 0 with a valid point rotates or stretches according
// to the handle stored by CheckIsCanEdite.
int32_t MediaDrawLineClass::EditeGeoData(int32_t kind, uint32_t color, int32_t width, GEO_Point point,
                                         GEO_Rect* repaintArea, int32_t mouseStatus) {
  GEO_Rect ignoredArea;
  if (repaintArea == nullptr) repaintArea = &ignoredArea;
  if (kind == 1) ChangePen(color, width, repaintArea);
  m_lastActivity = GetTickMs();
  if (kind != 0 || !point.IsValid()) return 0;
  // Only the rotate handle and the end points' corners edit a line; any
  // other handle (none, an edge, inside, or a stray value) changes nothing.
  const bool corner = m_editHandle == GEO_HANDLE_TOP_LEFT || m_editHandle == GEO_HANDLE_TOP_RIGHT ||
                      m_editHandle == GEO_HANDLE_BOTTOM_RIGHT || m_editHandle == GEO_HANDLE_BOTTOM_LEFT;
  if (m_editHandle != kLastEditHandle && !(corner && m_editEnd != 0)) return 0;
  // Points and angle are saved once per drag, at the press and before anything changes;
  // swapOptData exchanges these same three values.
  if (mouseStatus == GEO_MOUSE_DOWN) {
    m_editRect = m_geoRect;
    pushOptLinePos(GEO_OPT_EDIT, m_begPoint, m_endPoint, m_angle);
  }
  if (m_editHandle == GEO_HANDLE_ROTATE) {
    const GEO_Rect& frame = m_editRect.IsValid() ? m_editRect : m_geoRect;
    GEO_Point c = getRectCenter(&frame);
    // The angle is measured afresh from a reference point straight above the centre, not added to
    // the previous angle, so repeated steps do not build up an error.
    float angle = getRotateAngle({c.x, c.y - kRotateReferenceLift}, c, point);
    if (angle == m_angle) return 0;
    m_angle = angle;
    *repaintArea = m_geoRect;
    SetGeoStatus(GEO_STATUS_MOVE, __LINE__);
    return 0;
  }
  // Begins a stretch: the bounds and centre at this moment become the frame the following steps
  // are measured in. An unset centre means no stretch has begun yet, so a drag without a press is
  // also started here.
  if (mouseStatus == GEO_MOUSE_DOWN || !m_orgCenter.IsValid()) {
    m_editAnchor = kUnsetPoint;
    m_editRect = m_geoRect;
    m_orgCenter = getRectCenter(&m_editRect);
    m_centerOffset = {0, 0};
  }
  GEO_Point center = getRectCenter(&m_geoRect);
  GEO_Point p;
  int32_t ret = getRotateAfterPos(m_streamId, m_sourceId, &center, &point, m_angle, &p);
  if (ret != 0) {
    GEO_LOG_ERROR("[GEO]DrawText::EditeGeoData failed ,getRotateAfterPos eror:%s,Center:%s,angle:%f,ret:%d",
                  getGeoDescribe().c_str(), FormatPoint(center).c_str(), static_cast<double>(m_angle), ret);
    return ret;
  }
  // The stored points include the previous step's shift, while the anchor does not. Taking it off
  // brings the pointer into the anchor's frame: with a shift of (3,-2), (100,50) becomes (97,52).
  p.Offset(-m_centerOffset.x, -m_centerOffset.y);
  const GEO_Rect before = m_geoRect;
  // Taken once per drag, before m_editRect is overwritten below. Read again later, it could name a
  // different point once the dragged end has crossed over the fixed one.
  if (!m_editAnchor.IsValid()) m_editAnchor = OppositeCorner(m_editRect, m_editHandle);
  *repaintArea = m_geoRect;
  m_editRect = getRectFromTwoPoint(m_editAnchor, p);
  GEO_Point n = getRectCenter(&m_editRect);
  GEO_Point c2;
  ret = getCenterMoveVector(m_streamId, m_sourceId, &m_orgCenter, &n, m_angle, &c2);
  // Leaving here keeps both end points and m_geoRect as they were; only the working frame in
  // m_editRect has changed.
  if (ret != 0) {
    GEO_LOG_ERROR("[GEO]DrawLine::EditeGeoData failed ,getCenterMoveVector eror:%s,Center:%s,angle:%f,ret:%d",
                  getGeoDescribe().c_str(), FormatPoint(m_orgCenter).c_str(), static_cast<double>(m_angle), ret);
    return ret;
  }
  // The grabbed end follows the pointer and the other takes the anchor, which is where it already
  // sat in that frame. Keeping begin and end apart leaves an arrow's head on the right end.
  if (m_editEnd == 2)
    m_endPoint = p, m_begPoint = m_editAnchor;
  else
    m_begPoint = p, m_endPoint = m_editAnchor;
  // Keep the part not grabbed where it is on screen although the frame now
  // turns around a new centre.
  GEO_Point d{c2.x - n.x, c2.y - n.y};
  m_begPoint.Offset(d.x, d.y);
  m_endPoint.Offset(d.x, d.y);
  m_geoRect = getRectFromTwoPoint(m_begPoint, m_endPoint);
  // Remembered so that the next step can take this shift off the pointer again.
  m_centerOffset = d;
  if (m_geoRect != before) {
    if (!repaintArea->IsValid()) *repaintArea = m_geoRect;
    SetGeoStatus(GEO_STATUS_MOVE, __LINE__);
  }
  return 0;
}

int32_t MediaDrawLineClass::DrawSelectedFlage(int32_t drawFlag) {
  // One corner is enough to decide, since the ends sit on opposite corners. For (50,20) to (10,60)
  // neither end is at the top left (10,20), so the other diagonal's handles are drawn.
  const GEO_Point topLeft = m_geoRect.TopLeft();
  const bool onTopLeft = m_begPoint == topLeft || m_endPoint == topLeft;
  return DrawSelectionFrame(drawFlag, onTopLeft ? kHandlesTopLeftBottomRight : kHandlesTopRightBottomLeft);
}

int32_t MediaDrawLineClass::GetGeoRect(GEO_Rect* out) {
  if (out == nullptr) return 0;
  *out = m_geoRect;
  // Unset bounds are not widened, so they still fail the IsValid test in DrawGeoElement. With
  // width 4, bounds of (10,20) to (50,60) become (2,12) to (58,68).
  if (m_geoType == GEO_TYPE_ARROW_LINE && m_geoRect.IsValid()) {
    const int32_t grow = 2 * m_lineWidth;
    out->left -= grow, out->top -= grow, out->right += grow, out->bottom += grow;
  }
  return 0;
}

int32_t MediaDrawLineClass::PaintReach() {
  const int32_t pen = GetPenInfo().lineWidth;
  if (m_geoType != GEO_TYPE_ARROW_LINE) return pen;
  // One and a half widths rounded up, plus one pixel: width 5 gives 16 / 2 + 1 = 9. Added to the
  // two widths from GetGeoRect, this covers the head.
  return std::max(pen, (3 * m_lineWidth + 1) / 2 + 1);
}

// `out` must not be null, and it is written even when the answer is -1.
int32_t MediaDrawLineClass::getFirstPoint(GEO_Point* out) {
  *out = m_begPoint;
  return m_begPoint.x == -1 || m_begPoint.y == -1 || !m_begPoint.IsValid() ? -1 : 0;
}

// Exchanging instead of copying leaves the replaced state in the entry, so a second call with the
// same entry restores it. The bounds are not stored there and are derived again.
int32_t MediaDrawLineClass::swapOptData(GEO_OptData* entry) {
  std::swap(m_begPoint, entry->lineStart);
  std::swap(m_endPoint, entry->lineEnd);
  std::swap(m_angle, entry->angle);
  m_geoRect = getRectFromTwoPoint(m_begPoint, m_endPoint);
  return 0;
}

// ------------------------------------------------------------ records

int32_t MediaDrawLineClass::SerlizeDataInfo(uint8_t* buffer, int32_t length, int32_t) {
  if (m_geoStatus > GEO_STATUS_MOVE || m_sourceId < 0) return 0;
  if (m_geoStatus >= GEO_STATUS_FINISH && m_begPoint == m_endPoint) {
    GEO_LOG_WARNING("[GEO]DrawLine::SerlizeDataInfo invalid curn:%s geoStatus:%d,line:%s", getGeoDescribe().c_str(),
                    m_geoStatus, FormatPointPair(m_begPoint, m_endPoint).c_str());
    return 0;
  }
  if (WriteRecordHead("DrawLine", buffer, length, kRecordSize, kFinishAfterMs, "DrawFlag") != 0) return -5;
  // The status must be read after the head is written, because writing it may finish a line that
  // has been idle too long, which then needs its full record.
  if (m_geoStatus <= GEO_STATUS_DRAWING) return kGeoHeaderSize;
  inkgeo::ByteWriter w(buffer + kGeoHeaderSize, static_cast<size_t>(length - kGeoHeaderSize));
  uint32_t angleBits;
  // The angle travels as its raw bits, so it arrives exactly equal and the receiver can compare it
  // with != without a tolerance.
  std::memcpy(&angleBits, &m_angle, sizeof angleBits);
  w.U32(angleBits);
  w.U8(m_sourceManage ? m_sourceManage->TransColor(m_penColor) : 0);
  w.U8(S_TransPenWidth(m_lineWidth));
  // Coordinates are cut to 16 bits, so only values from -32768 to 32767 arrive unchanged.
  w.I16(static_cast<int16_t>(m_begPoint.x));
  w.I16(static_cast<int16_t>(m_begPoint.y));
  w.I16(static_cast<int16_t>(m_endPoint.x));
  w.I16(static_cast<int16_t>(m_endPoint.y));
  return kRecordSize;
}

void MediaDrawLineClass::SynGeoDataToOther() { SendSyncRecord("DrawLine", kSyncWaitMs); }

// Either takes the record or defends the local copy, depending on whether this side has authority
// over the line.
int32_t MediaDrawLineClass::UnSerlizeDataInfo(int32_t streamId, const uint8_t* buffer, int32_t length, uint8_t*,
                                              int32_t, GEO_Rect* repaintArea, GeoLostSet*, uint16_t remoteSequence,
                                              uint8_t* localDelete) {
  GEO_Rect ignoredArea;
  if (repaintArea == nullptr) repaintArea = &ignoredArea;
  RecordHead head;
  int32_t ret = ReadRecordHead("DrawLine", buffer, length, kRecordSize, repaintArea, remoteSequence, localDelete, &head);
  // The head reader also settles the cases that need no detail: 4 for a bare header, and the
  // errors -1 and -3.
  if (ret != 0) return ret;
  const GEO_GeoIndent& header = head.header;
  if (length < kRecordSize) {
    GEO_LOG_ERROR("[GEO]DrawLine::UnSerlizeDataInfo buff is not enough 2:%s,bufflen:%d,needLen:%d",
                  getGeoDescribe().c_str(), length, kRecordSize);
    return -2;
  }
  // Must read in the order SerlizeDataInfo writes: angle at byte 4, colour code at 8, width code
  // at 9, then the points from 10.
  inkgeo::ByteReader r(buffer + kGeoHeaderSize, static_cast<size_t>(kRecordSize - kGeoHeaderSize));
  uint32_t angleBits = r.U32();
  float angle;
  std::memcpy(&angle, &angleBits, sizeof angle);
  uint8_t colorIndex = r.U8();
  uint32_t color = m_sourceManage ? m_sourceManage->GetColor(colorIndex) : 0xff000000;
  int16_t width = static_cast<int16_t>(S_TransPenCode(r.U8()));
  GEO_Point begin, end;
  begin.x = r.I16();
  begin.y = r.I16();
  end.x = r.I16();
  end.y = r.I16();
  if (!head.authority) {
    readDetail(streamId, header, angle, color, width, begin, end, repaintArea);
    return kRecordSize;
  }
  // An older record changes nothing here, yet still counts as 18 bytes consumed so that the caller
  // can step past it.
  if (!head.notOlder) return kRecordSize;
  MeetRecordWhileDeleted("DrawLine", remoteSequence, repaintArea, localDelete);
  // Answers only when points or angle differ, so the exchange stops once both sides agree. A
  // difference in pen alone brings no answer.
  if ((m_geoStatus == GEO_STATUS_FINISH || m_geoStatus == GEO_STATUS_MOVE) &&
      (begin != m_begPoint || end != m_endPoint || angle != m_angle))
    SynGeoDataToOther();
  return kRecordSize;
}

// Takes over a record in three steps: revive a deleted line, adopt angle and pen, then adopt the
// points. The repaint area is taken from the old bounds before setPoints replaces them.
void MediaDrawLineClass::readDetail(int32_t streamId, const GEO_GeoIndent& header, float angle, uint32_t color,
                                    int16_t width, const GEO_Point& begin, const GEO_Point& end,
                                    GEO_Rect* repaintArea) {
  if (m_geoStatus >= GEO_STATUS_DELETE) {
    *repaintArea = m_geoRect;
    SetGeoStatus(GEO_STATUS_FINISH, __LINE__);
    GEO_LOG_ERROR("[GEO]DrawLine::SerlizeGeoHeaderInfo success find back draw:%s,(_pBuff:%p,len:%d)",
                  getGeoDescribe().c_str(), static_cast<const void*>(repaintArea), kRecordSize);
  }
  if (color != m_penColor || width != m_lineWidth || angle != m_angle) {
    m_angle = angle;
    *repaintArea = m_geoRect;
    m_penColor = color, m_lineWidth = width;
  }
  if (begin != m_begPoint || end != m_endPoint || m_geoStatus < GEO_STATUS_FINISH) {
    *repaintArea = m_geoRect;
    const GEO_Point oldBegin = m_begPoint;
    setPoints(begin, end);
    // Only a line without a place takes its identity from the header. It had nothing on screen, so
    // the new bounds are the area to repaint.
    if (m_streamId < 0 || m_sourceId < 0) {
      m_streamId = streamId;
      m_sourceId = header.sourceId;
      m_ownerId = static_cast<int8_t>(header.ownerId);
      m_geoId = header.geoId;
      m_geoType = header.geoType;
      m_penColor = color, m_lineWidth = width;
      *repaintArea = m_geoRect;
      GEO_LOG_WARNING("[GEO]DrawLine::UnSerlizeDataInfo init data geo:%s,rPoint:%s,lPoint:%s",
                      getGeoDescribe().c_str(), FormatPointPair(begin, end).c_str(), FormatPoint(oldBegin).c_str());
    } else {
      GEO_LOG_WARNING("[GEO]DrawLine::UnSerlizeDataInfo update local data geo:%s,rPoint:%s,lPoint:%s",
                      getGeoDescribe().c_str(), FormatPointPair(begin, end).c_str(), FormatPoint(oldBegin).c_str());
    }
    if (!repaintArea->IsValid()) *repaintArea = m_geoRect;
    // Full records are written only for lines past drawing, so receiving one finishes a line here
    // even if its end command never arrived.
    if (m_geoStatus < GEO_STATUS_FINISH) {
      SetGeoStatus(GEO_STATUS_FINISH, __LINE__);
      GEO_LOG_WARNING("[GEO]DrawLine::UnSerlizeDataInfo finish Geo Status and repain:%s,line:%s",
                      getGeoDescribe().c_str(), FormatPointPair(m_begPoint, m_endPoint).c_str());
    }
  }
}
