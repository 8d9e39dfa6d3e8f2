/*
 * Carries the work annotation shapes share, standing between the drawing manager that calls them
 * and the renders that convert points and paint. Window points become source points through
 * getPointOnSourcePos; the handle tests then turn a source point back by the shape's angle, so
 * they compare it with the unturned m_geoRect. Status changes run through SetGeoStatus, which
 * tells the manager, and the four-byte header packs identity, state and selection for records.
 * SetCallbackFun has to come before selection frames and packets: m_manageId decides whose frame
 * is drawn, and m_shareUserId against m_clientId decides where a packet goes.
 */
#include "inkgeo/shapes/draw_base.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

#include "avcore/include/avcore_annotation.h"
#include "inkgeo/shapes/geo_log.h"

namespace {

constexpr int32_t kSelectionFramePen = 2;
// Bit n-1 stands for handle n, so 255 asks for handles 1 to 8. The rotation handle has no bit here
// and is requested through rotateHandle.
constexpr int16_t kAllHandles = 255;
constexpr int32_t kFillSelectionFrame = 3;
constexpr int32_t kTextPenWidth = 3;
// Five bits hold types up to 31; the highest geo type in use is 22. A type above 31 would not
// survive the header.
constexpr int kGeoTypeBits = 0x1f;

const char* BoolText(bool b) { return b ? "true" : "false"; }

}  // namespace

bool IsFlagGeoType(int32_t geoType) { return geoType >= 8 && geoType <= 17; }

// The table has ten entries, one for each type from 8 to 17, so the range check must come before
// the subtraction. Type 13 reads entry 5 and gives 7; type 16 reads entry 8 and gives 5.
int32_t GeoFlagPictureIndex(int32_t geoType) {
  // Icons first (8-12 and 16-17), then the three stamps (13-15).
  static constexpr int32_t kIndex[] = {0, 1, 2, 3, 4, 7, 8, 9, 5, 6};
  if (!IsFlagGeoType(geoType)) return -1;
  return kIndex[geoType - 8];
}

// The allocation does not throw. If it fails, the capacity stays 0, so the next EnsureCmdBuffer
// call with a positive size tries again.
MediaDrawBase::MediaDrawBase() {
  m_lastActivity = GetTickMs();
  m_cmdBuff.reset(new (std::nothrow) uint8_t[kInitialCmdBufferSize]);
  if (m_cmdBuff)
    m_cmdBuffCap = kInitialCmdBufferSize;
  else
    GEO_LOG_ERROR("[GEO]DrawBase::MediaDrawBase failed to allocate the command buffer");
}

MediaDrawBase::~MediaDrawBase() = default;

// Only grows. The old bytes are not copied, and the old block is freed once the new one is held,
// so fill the buffer after this call and keep no earlier pointer into it.
bool MediaDrawBase::EnsureCmdBuffer(int32_t size) {
  if (size <= m_cmdBuffCap) return true;
  std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
  if (!bigger) {
    GEO_LOG_ERROR("[GEO]DrawBase::EnsureCmdBuffer failed %s,size:%d", getGeoDescribe().c_str(), size);
    return false;
  }
  m_cmdBuff = std::move(bigger);
  m_cmdBuffCap = size;
  return true;
}

bool MediaDrawBase::GetSelect() { return m_selected; }
int32_t MediaDrawBase::GetOwnerId() { return m_ownerId; }
int32_t MediaDrawBase::GetGeoStatus() { return m_geoStatus; }
int32_t MediaDrawBase::GetGeoType() { return m_geoType; }
uint16_t MediaDrawBase::GetOptSquence() { return m_optSequence; }
uint8_t MediaDrawBase::GetDeleteUserId() { return m_deleteUserId; }
void MediaDrawBase::SetOptSquence(uint16_t sequence) { m_optSequence = sequence; }
bool MediaDrawBase::checkSkipRePaint(GEO_Rect*) { return true; }

void MediaDrawBase::SetSelect(int32_t, bool selected) {
  if (selected != m_selected)
    GEO_LOG_WARNING("[GEO]DrawBase::SetSelect setSelect status:%s,status:%s", getGeoDescribe().c_str(),
                    BoolText(selected));
  m_selected = selected;
}

void MediaDrawBase::SetShareUserId(int32_t user) {
  m_shareUserId = user;
  GEO_LOG_WARNING("[GEO]:DrawBase SetShareUserId ShareUserId:%d,client:%d", m_shareUserId, m_clientId);
}

int32_t MediaDrawBase::GetGeoRect(GEO_Rect* out) {
  if (out) *out = m_geoRect;
  return 0;
}

// The source id is narrowed to 16 bits and the geo id to unsigned 16 bits: a shape still holding
// the initial geo id -1 reports 65535.
GEO_GeoIndent MediaDrawBase::GetGeoIndent() {
  GEO_GeoIndent indent;
  indent.Set(m_geoType, m_streamId, static_cast<int16_t>(m_sourceId), m_ownerId, static_cast<uint16_t>(m_geoId));
  return indent;
}

void MediaDrawBase::SetCallbackFun(DrawDataCallBackClass* callback, GlobalSourceManage* manager,
                                   int32_t shareUserId, int32_t clientId, int32_t manageId) {
  m_dataCallBack = callback;
  m_sourceManage = manager;
  m_shareUserId = shareUserId;
  m_clientId = clientId;
  m_manageId = manageId;
  GEO_LOG_WARNING("[GEO]:DrawBase SetCallbackFun geo:%p,callFun:%p,client:%d,mageId:%d,managerPtr:%p,sharUserId:%d",
                  static_cast<void*>(this), static_cast<void*>(callback), clientId, manageId,
                  static_cast<void*>(manager), shareUserId);
}

// The arrow line's width uses integer division: a line width of 4 gives 5 / 2 + 3 = 5, and a width
// of 5 gives 6 / 2 + 3 = 6.
GEO_PenInfo MediaDrawBase::GetPenInfo() {
  if (m_geoType == GEO_TYPE_TEXT) return GEO_PenInfo(m_penColor, kTextPenWidth);
  if (m_geoType == GEO_TYPE_ARROW_LINE) return GEO_PenInfo(m_penColor, static_cast<int16_t>((m_lineWidth + 1) / 2 + 3));
  return GEO_PenInfo(m_penColor, m_lineWidth);
}

GeoDescribeText MediaDrawBase::getGeoDescribe() {
  GeoDescribeText t;
  // snprintf cuts a description that does not fit and still ends it with a null, so the text can
  // go straight into the logs.
  snprintf(t.text, sizeof t.text,
           "LmangeId:%d,stream:%d,sourceId:%d,ownerId:%d,geoId:%d,geoType:%d,color:%d,lineWidth:%d", m_manageId, m_streamId, m_sourceId, m_ownerId, m_geoId, m_geoType, static_cast<int32_t>(m_penColor),
           m_lineWidth);
  return t;
}

void MediaDrawBase::SetGeoStatus(int32_t status, int32_t tag) {
  // Setting the status the shape already has does nothing at all: no log, no reset and no call to
  // the manager.
  if (status != m_geoStatus) {
    if (status == GEO_STATUS_DELETE) m_repaintCount = 0;
    // Needs the old status, so it runs before the assignment below. Coming back from deleted to a
    // live status forgets who deleted the shape; going on to status 6 keeps that user.
    if (m_geoStatus == GEO_STATUS_DELETE && status < GEO_STATUS_DELETE) m_deleteUserId = kNoUser;
    GEO_LOG_WARNING("[GEO]DrawBase::SetGeoStatus geo Status :%s L status:%d,R status:%d,from line:%d",
                    getGeoDescribe().c_str(), m_geoStatus, status, tag);
    m_geoStatus = status;
    // Called after the new status is stored, so the manager reads the new one when it asks the
    // shape.
    if (m_sourceManage) m_sourceManage->OnShapeStatusChanged(*this);
  }
}

// ------------------------------------------------------------ geo header

int32_t MediaDrawBase::SerlizeGeoHeaderInfo(uint8_t* buffer, int32_t length) {
  if (buffer == nullptr || length < kGeoHeaderSize) return -1;
  // Status 3 and 4 both count as finished, so a shape being moved or edited is written as a
  // finished one.
  int32_t state = GEO_HEADER_FINISHED;
  if (m_geoStatus < GEO_STATUS_FINISH)
    state = GEO_HEADER_DRAWING;
  else if (m_geoStatus >= GEO_STATUS_DELETE)
    state = GEO_HEADER_DELETED;
  // Bits 3-7 hold the type, bits 1-2 the state and bit 0 the selection. A selected, finished curve
  // (type 2) gives 16 + 0 + 1 = 17; an unselected one still being drawn gives 16 + 2 = 18.
  buffer[0] = static_cast<uint8_t>((m_geoType & kGeoTypeBits) << 3 | state << 1 | (GetSelect() ? 1 : 0));
  // Each id gets four bits, so only 0 to 15 read back unchanged; an id of -1 is written as 15.
  buffer[1] = static_cast<uint8_t>((m_sourceId & 0x0f) << 4 | (m_ownerId & 0x0f));
  // Low byte first, whatever the machine's byte order: geo id 300 is written as 44, then 1. The
  // reader below puts the bytes together in the same order, so change both together.
  buffer[2] = static_cast<uint8_t>(m_geoId);
  buffer[3] = static_cast<uint8_t>(m_geoId >> 8);
  return kGeoHeaderSize;
}

int32_t MediaDrawBase::S_UnSerlizeGeoHeaderInfo(const uint8_t* buffer, int32_t length, GEO_GeoIndent* out,
                                                bool* selected, int32_t* headerState) {
  if (buffer == nullptr || length < kGeoHeaderSize) return -1;
  // Each output is optional; a null pointer just skips that part.
  if (out) {
    out->geoType = buffer[0] >> 3;
    out->sourceId = buffer[1] >> 4;
    out->ownerId = buffer[1] & 0x0f;
    out->geoId = static_cast<uint16_t>(buffer[2] | buffer[3] << 8);
  }
  // Two bits can also give 3, which SerlizeGeoHeaderInfo does not write and GeoHeaderState does
  // not name, so a received header may carry a state outside the enum.
  if (headerState) *headerState = (buffer[0] >> 1) & 3;
  if (selected) *selected = (buffer[0] & 1) != 0;
  return kGeoHeaderSize;
}

// ------------------------------------------------------------ small helpers

int32_t MediaDrawBase::getCmdType(int32_t geoType) {
  switch (geoType) {
    case GEO_TYPE_LASER: return GEO_CMD_LASER_PEN;
    case GEO_TYPE_TEXT: return GEO_CMD_DRAW_TEXT;
    case GEO_TYPE_CURVE: return GEO_CMD_DRAW_CURVE;
    default: return 0;
  }
}

int32_t MediaDrawBase::getCmdStatus(int32_t mouseStatus) {
  if (mouseStatus == GEO_MOUSE_DOWN) return GEO_CMD_STATUS_START;
  if (mouseStatus == GEO_MOUSE_MOVE) return GEO_CMD_STATUS_CONTINUE;
  return GEO_CMD_STATUS_END;
}

// Tests a square, not a circle, and the limit itself is outside: a distance of 9 on both axes is
// near, 10 on either is not. The subtraction is done in 64 bits so that points far apart cannot
// overflow.
bool MediaDrawBase::isNearPoint(const GEO_Point* a, const GEO_Point* b) {
  return std::abs(int64_t{a->x} - b->x) < kNearDistance && std::abs(int64_t{a->y} - b->y) < kNearDistance;
}

GEO_Rect MediaDrawBase::getRectFromTwoPoint(const GEO_Point& a, const GEO_Point& b) {
  return {std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
}

// The sum is taken in 64 bits to avoid overflow, and the division drops the fraction toward zero:
// edges 10 and 15 give 12, edges -3 and 0 give -1.
GEO_Point MediaDrawBase::getRectCenter(const GEO_Rect* r) {
  return {static_cast<int32_t>((int64_t{r->left} + r->right) / 2),
          static_cast<int32_t>((int64_t{r->top} + r->bottom) / 2)};
}

GEO_Point MediaDrawBase::getRotateFlagPos(const GEO_Rect* r) {
  if (!r->IsValid()) return kUnsetPoint;
  GEO_Point c = getRectCenter(r);
  // Y grows downward, so up is minus. For top 100 and bottom 200 the centre is 150 and the result
  // 150 - 50 - 52 = 48, which is 52 above the top edge.
  return {c.x, c.y - (r->bottom - r->top) / 2 - kRotateHandleLift};
}

int32_t MediaDrawBase::getRotatedFlagIndex(int32_t handle, float angle) {
  if (handle < GEO_HANDLE_TOP_LEFT || handle > GEO_HANDLE_LEFT || angle == 0.0f || !std::isfinite(angle))
    return handle;
  // Whole turns change nothing; folding them away keeps the arithmetic in
  // range for any angle a record may carry.
  double a = std::fmod(static_cast<double>(angle), 360.0);
  // Works in hundredths of a degree, 4500 per step. The added 38250 is a full turn (36000), which
  // keeps the sum from going negative, plus half a step (2250) for rounding. At 0 degrees k is 8,
  // which the modulo below folds to no change; at 22.5 it is 40500 / 4500 = 9, one step on; at -45
  // it is 7, one step back, so handle 1 becomes 8.
  int64_t k = (static_cast<int64_t>(std::trunc(a * 100)) + 38250) / 4500;
  return static_cast<int32_t>((handle + k - 1) % 8) + 1;
}

float MediaDrawBase::getRotateAngle(const GEO_Point& a, const GEO_Point& b, const GEO_Point& c) const {
  // The order matters: equal start and current give 0 even when both lie on the centre. The next
  // test keeps sb and sc from being zero, as both are divisors below.
  if (a == c) return 0.0f;
  if (a == b || c == b) return m_angle;
  auto square = [](const GEO_Point& p, const GEO_Point& q) {
    double dx = double(p.x) - q.x, dy = double(p.y) - q.y;
    return dx * dx + dy * dy;
  };
  double sa = square(a, c), sb = square(b, c), sc = square(a, b);
  double n = sb + sc - sa;
  // Law of cosines on squared lengths: n is twice the product of the two arms and the cosine, so
  // this root yields the cosine without its sign, which the next line restores. With the start 100
  // above the centre and the current point 100 to its right, n is 10000 + 10000 - 20000 = 0, which
  // is 90 degrees.
  double cosine = std::sqrt((n / sb) * (n / sc) * 0.25);
  if (n < 0) cosine = -cosine;
  // Rounding can push the value just past 1, where acos would return NaN.
  cosine = std::clamp(cosine, -1.0, 1.0);
  double radians = std::acos(cosine);
  // The sign depends only on which side of the centre the current point lies, so it gives a
  // direction of turn only for a start straight above or below the centre.
  if (c.x < b.x) radians = -radians;
  // The divisor is slightly below pi, so an exact 90 degrees comes out just above 90000
  // thousandths and is not cut to 89. The integer division that follows drops the fraction: 44.9
  // becomes 44.
  int64_t milli = static_cast<int64_t>(std::trunc(radians * 1000 * 180 / 3.14159265));
  return static_cast<float>(milli / 1000);
}

// ------------------------------------------------------------ turning points

int32_t MediaDrawBase::getRotateAfterPos(int32_t streamId, int32_t sourceId, const GEO_Point* center,
                                         const GEO_Point* point, float angle, GEO_Point* out) {
  *out = *point;
  // The copy made above is the answer here; the renders are not asked.
  if (std::fabs(angle) <= kNoTurnAngle) return 0;
  DrawCommandParam cmd = MakeDrawCommand(CMD_REVERSE_POINT);
  cmd.reversePoint.head.sourceId = sourceId;
  cmd.reversePoint.angle = angle;
  cmd.reversePoint.point = *point;
  cmd.reversePoint.centralPt = *center;
  // `out` takes the command's point even when the command fails, so callers have to check the
  // result before using it.
  int32_t ret = DrawCommand(streamId, &cmd);
  *out = cmd.reversePoint.transPoint;
  return ret;
}

int32_t MediaDrawBase::getCenterMoveVector(int32_t streamId, int32_t sourceId, const GEO_Point* center,
                                           const GEO_Point* point, float angle, GEO_Point* out) {
  // Despite the name, `out` receives a turned point, not a vector.
  return getRotateAfterPos(streamId, sourceId, center, point, -angle, out);
}

// ------------------------------------------------------------ selection frame

int32_t MediaDrawBase::DrawSelectedFlage(int32_t drawFlag) { return DrawSelectionFrame(drawFlag, kAllHandles); }

int32_t MediaDrawBase::DrawSelectionFrame(int32_t drawFlag, int16_t handleMask) {
  if (!m_geoRect.IsValid()) {
    GEO_LOG_WARNING("[GEO]:DrawBase DrawSelectedFlage %s,outRect:%s is invalid", getGeoDescribe().c_str(),
                    FormatRect(m_geoRect).c_str());
    return 0;
  }
  // The frame is drawn only on the side that owns the shape; for other participants' shapes this
  // returns 0 without drawing.
  if (m_ownerId != m_manageId) return 0;
  DrawElementParam e = MakeDrawElement(ELEMENT_RECTANGLES);
  e.selectType = handleMask;
  e.sourceId = m_sourceId;
  e.drawFlag = drawFlag;
  e.transFlag = 1;
  e.color = kSelectionFrameColor;
  e.penWidth = kSelectionFramePen;
  e.layerPos = LAYER_UP;
  e.angle = m_angle;
  e.centralPt = m_angle == 0.0f ? GEO_Point{0, 0} : getRectCenter(&m_geoRect);
  // Works on a copy so that m_geoRect stays exact. A vertical line at x = 50 has no width, and its
  // frame becomes 50 to 51.
  GEO_Rect frame = m_geoRect;
  if (frame.right == frame.left) frame.right += 1;
  if (frame.bottom == frame.top) frame.bottom += 1;
  e.rectangles.rect = frame;
  e.rectangles.polygonType = 0;
  e.rectangles.fillType = kFillSelectionFrame;
  e.rectangles.rotateHandle = 1;
  // The result is only logged; a frame that could not be drawn does not fail the caller.
  int32_t ret = DrawElement(m_streamId, &e);
  GEO_LOG_DEBUG("[GEO]:DrawBase DrawSelectedFlage %s,rect:%s,ret:%d", getGeoDescribe().c_str(),
                FormatRect(frame).c_str(), ret);
  return 0;
}

bool MediaDrawBase::TurnBackIntoFrame(const GEO_Point* point, GEO_Point* q, const char* operation) {
  GEO_Point center = getRectCenter(&m_geoRect);
  int32_t ret = getRotateAfterPos(m_streamId, m_sourceId, &center, point, m_angle, q);
  if (ret == 0) return true;
  GEO_LOG_ERROR("[GEO]DrawCurv::%s failed ,getRotateAfterPos eror:%s,Center:%s,angle:%f,ret:%d", operation,
                getGeoDescribe().c_str(), FormatPoint(center).c_str(), static_cast<double>(m_angle), ret);
  return false;
}

// The margin is inclusive, unlike isNearPoint: with a left edge of 100, x = 90 is inside. The
// 64-bit sums keep edges near the int32 limits from wrapping.
bool MediaDrawBase::InWidenedFrame(const GEO_Point& q) const {
  const GEO_Rect& r = m_geoRect;
  return int64_t{r.left} - kNearDistance <= q.x && q.x <= int64_t{r.right} + kNearDistance &&
         int64_t{r.top} - kNearDistance <= q.y && q.y <= int64_t{r.bottom} + kNearDistance;
}

int32_t MediaDrawBase::CheckIsCanEdite(GEO_Point* point) {
  GEO_Point q;
  // When the point cannot be turned, the stored handle and anchor stay as they were, although the
  // caller gets no handle.
  if (!TurnBackIntoFrame(point, &q, "CheckIsCanEdite")) return GEO_HANDLE_NONE;
  const GEO_Rect& r = m_geoRect;
  GEO_Point center = getRectCenter(&r);
  int32_t handle = GEO_HANDLE_NONE;
  GEO_Point rotate = getRotateFlagPos(&r);
  auto near = [&q](int32_t x, int32_t y) {
    GEO_Point p{x, y};
    return isNearPoint(&q, &p);
  };
  // Tested first because the rotation handle sits above the frame. It is the only handle that
  // lines, arrow lines and the laser offer; for them the remaining answers are inside or none.
  if (isNearPoint(&q, &rotate)) {
    handle = GEO_HANDLE_ROTATE;
  } else if (m_geoType != GEO_TYPE_ARROW_LINE && m_geoType != GEO_TYPE_LINE && m_geoType != GEO_TYPE_LASER) {
    int32_t mx = center.x, my = center.y;
    // The columns are tried left, middle, right, and the first whose x is near decides alone. In a
    // narrow frame the left column therefore wins, and corners come before edge middles. In a
    // frame 0-100 by 0-60, the point (4, 33) misses both left corners and hits (0, 30), the left
    // handle.
    if (std::abs(int64_t{q.x} - r.left) < kNearDistance) {
      if (near(r.left, r.top))
        handle = GEO_HANDLE_TOP_LEFT;
      else if (near(r.left, r.bottom))
        handle = GEO_HANDLE_BOTTOM_LEFT;
      else if (near(r.left, my))
        handle = GEO_HANDLE_LEFT;
    } else if (std::abs(int64_t{q.x} - mx) < kNearDistance) {
      if (near(mx, r.top))
        handle = GEO_HANDLE_TOP;
      else if (near(mx, r.bottom))
        handle = GEO_HANDLE_BOTTOM;
    } else if (std::abs(int64_t{q.x} - r.right) < kNearDistance) {
      if (near(r.right, r.top))
        handle = GEO_HANDLE_TOP_RIGHT;
      else if (near(r.right, r.bottom))
        handle = GEO_HANDLE_BOTTOM_RIGHT;
      else if (near(r.right, my))
        handle = GEO_HANDLE_RIGHT;
    }
  }
  if (handle == GEO_HANDLE_NONE && InWidenedFrame(q)) handle = GEO_HANDLE_INSIDE;
  // The anchor belongs to one handle, so it is dropped when the handle changes and kept while the
  // pointer stays on the same one.
  if (handle != m_editHandle) {
    m_editHandle = handle;
    m_editAnchor = kUnsetPoint;
  }
  // The member keeps the unturned handle for editing; only the returned number is turned. At 90
  // degrees the top handle (2) is returned as 4, right.
  return getRotatedFlagIndex(m_editHandle, m_angle);
}

bool MediaDrawBase::checkPointInSelectFlageRect(GEO_Point* point) {
  GEO_Point q;
  return TurnBackIntoFrame(point, &q, "checkPointInSelectFlageRect") && InWidenedFrame(q);
}

// The angle is not applied: the point is compared with the unturned bounds. A line width of 5
// widens them by 2.
bool MediaDrawBase::checkPointInRect(GEO_Point* point) {
  int32_t h = (m_geoType == GEO_TYPE_TEXT ? 0 : m_lineWidth) / 2;
  const GEO_Rect& r = m_geoRect;
  return int64_t{r.left} - h <= point->x && point->x <= int64_t{r.right} + h && int64_t{r.top} - h <= point->y &&
         point->y <= int64_t{r.bottom} + h;
}

// ------------------------------------------------------------ moving

int32_t MediaDrawBase::getPointOnSourcePos(int32_t streamId, int32_t sourceId, GEO_Point point, GEO_Point* out) {
  if (!point.IsValid()) {
    GEO_LOG_WARNING("[GEO]DrawBase::getPointOnSourcePos failed param point error %s Point:%s",
                    getGeoDescribe().c_str(), FormatPoint(point).c_str());
    return -1;
  }
  DrawCommandParam cmd = MakeDrawCommand(CMD_COORD_TRANSLATE);
  cmd.coordTranslate.head.sourceId = sourceId;
  cmd.coordTranslate.point = point;
  int32_t ret = DrawCommand(streamId, &cmd);
  *out = cmd.coordTranslate.transPoint;
  // The converted point, not the command's result, decides failure here. A valid point can thus
  // come with a non-zero result, which is handed on to the caller.
  if (!out->IsValid()) {
    GEO_LOG_WARNING("[GEO]DrawBase::getPointOnSourcePos failed DrawCommand error %s Point:%s,ret:%d",
                    getGeoDescribe().c_str(), FormatPoint(point).c_str(), ret);
    return -1;
  }
  GEO_LOG_MESSAGE("[GEO]DrawBase::getPointOnSourcePos success %s Point:%s", getGeoDescribe().c_str(),
                  FormatPointPair(point, *out).c_str());
  return ret;
}

// Moves a copy of the bounds, so asking changes nothing in the shape; the caller applies whatever
// part of the move the answer allows.
int32_t MediaDrawBase::checkMoveRectValid(GEO_Point* vector) {
  DrawCommandParam cmd = MakeDrawCommand(CMD_BOUND_CHECK);
  cmd.boundCheck.head.sourceId = m_sourceId;
  GEO_Rect moved = m_geoRect;
  offsetGeoRect(&moved, vector);
  cmd.boundCheck.rectA = moved;
  cmd.boundCheck.transFlag = 1;
  return DrawCommand(m_streamId, &cmd);
}

int32_t MediaDrawBase::CheckDrawAction(const char* name, const GEO_DrawActionParam* p, int32_t closedFrom) {
  if (p == nullptr) {
    GEO_LOG_ERROR("[GEO]%s::DrawGeoElement failed,_param is NULL", name);
    return -1;
  }
  if (m_geoStatus >= closedFrom) {
    GEO_LOG_WARNING("[GEO]%s::DrawGeoElement %s have finished:%d", name, getGeoDescribe().c_str(), m_geoStatus);
    return -20;
  }
  // Set only after the checks above, so a refused step does not mark the shape as received.
  if (p->fromRemote != 0) m_received = true;
  return 0;
}

int32_t MediaDrawBase::DrawOnSource(DrawElementParam* e) {
  // What the renders answer for a source they hold no layer of.
  constexpr int32_t kSourceNotShown = -1;
  const int32_t ret = DrawElement(m_streamId, e);
  // Only -1 is replaced, and only for a received shape drawn in source coordinates with a real
  // source id. Local shapes get the refusal as it is, and so does any other result.
  if (ret == m_sourceId || ret != kSourceNotShown || !m_received || e->transFlag != 1 || m_sourceId < 0) return ret;
  if (!m_drawnUnshown) {
    m_drawnUnshown = true;
    GEO_LOG_WARNING("[GEO]DrawBase::DrawOnSource source not shown, kept for when it shows:%s",
                    getGeoDescribe().c_str());
  }
  return m_sourceId;
}

int32_t MediaDrawBase::MapDrawPoint(const char* name, GEO_DrawActionParam* p) {
  GEO_Point source;
  int32_t ret = getPointOnSourcePos(p->streamId, p->sourceId, p->currentPoint, &source);
  if (ret != 0) {
    // After a release no further step is expected to close the shape, so it is finished here and
    // its bounds are handed back for repainting. A failed press or move leaves the shape open.
    if (p->mouseStatus == GEO_MOUSE_UP) {
      SetForceFinish(static_cast<uint8_t>(m_manageId));
      p->previousRect = m_geoRect;
    }
    GEO_LOG_ERROR(
        "[GEO]%s::DrawGeoElement failed,getPointOnSourcePos error stream:%d,sourceId:%d,ownerId:%d,"
        "drawStatus:%d,geoId:%d,%s,ret:%d",
        name, p->streamId, p->sourceId, p->ownerId, p->mouseStatus, p->geoId, FormatPoint(p->currentPoint).c_str(),
        ret);
    return -2;
  }
  // The action's point is replaced in place, so map an action once: a second call would treat the
  // source point as a window point.
  p->currentPoint = source;
  return 0;
}

void MediaDrawBase::offsetGeoRect(GEO_Rect* rect, GEO_Point* vector) { rect->Offset(vector->x, vector->y); }

int32_t MediaDrawBase::getMoveVector(GEO_DrawActionParam* action, GEO_Point* firstPoint, GEO_Point* vector) {
  // A local action carries a window position, from which the vector is computed; a received one
  // already carries the vector in currentPoint.
  if (action->fromRemote == 0) {
    getFirstPoint(firstPoint);
    GEO_Point p;
    int32_t ret = getPointOnSourcePos(action->streamId, m_sourceId, action->currentPoint, &p);
    if (ret < 0) {
      if (action->mouseStatus == GEO_MOUSE_UP) SetForceFinish(static_cast<uint8_t>(m_manageId & 0xff));
      GEO_LOG_ERROR(
          "[GEO]DrawBase::MoveGeoElement failed,getPointOnSourcePos error stream:%d,sourceId:%d,ownerId:%d,"
          "drawStatus:%d,geoId:%d,%s,ret:%d",
          action->streamId, m_sourceId, m_ownerId, m_geoStatus, m_geoId, FormatPoint(action->currentPoint).c_str(),
          ret);
      return -2;
    }
    action->currentPoint = p;
    // A press only sets the starting position. Later steps measure from the previous one: from
    // (100, 100) to (108, 97) the vector is (8, -3).
    if (action->mouseStatus == GEO_MOUSE_DOWN)
      *vector = {0, 0};
    else
      *vector = {p.x - m_lastSourcePoint.x, p.y - m_lastSourcePoint.y};
    m_lastSourcePoint = p;
  } else {
    if (action->mouseStatus == GEO_MOUSE_UP) SetForceFinish(kNoUser);
    int32_t r = getFirstPoint(firstPoint);
    // With the sender's first point at (50, 50), ours at (47, 50) and a received vector of (5, 0),
    // the result is (8, 0), and both copies end at (55, 50). A shape without a first point takes
    // the vector unchanged.
    if (r == 0 && *firstPoint != action->firstPoint) {
      // The sender's vector, corrected so that the shape lands where the
      // sender's copy is.
      *vector = {action->firstPoint.x - firstPoint->x + action->currentPoint.x,
                 action->firstPoint.y - firstPoint->y + action->currentPoint.y};
    } else {
      *vector = action->currentPoint;
    }
  }
  // Reached only by steps that gave a vector; a failed conversion returns earlier and does not
  // renew the activity time.
  m_lastActivity = GetTickMs();
  return 0;
}

// ------------------------------------------------------------ sending

int32_t MediaDrawBase::dataCallBack(const uint8_t* buffer, int32_t length, int32_t flag, int32_t cmdStatus,
                                    int32_t wait) {
  // The packet id advances even when no exit is set and nothing is sent.
  if (m_sourceManage) m_sourceManage->UpdatePacketId();
  bool edge = cmdStatus == GEO_CMD_STATUS_START || cmdStatus == GEO_CMD_STATUS_END;
  // The first and last packets of a command get a wait of at least 30: 0 becomes 30, 100 stays.
  // Packets in between keep the caller's value.
  if (edge && wait < 30) wait = 30;
  if (m_dataCallBack == nullptr) return 0;
  // On the sharer the target is 0, meaning every participant; anyone else sends to the sharer
  // alone.
  if (m_shareUserId == m_clientId) {
    m_dataCallBack->OnDrawCmdCallBack(0, buffer, length, flag, wait, 0);
    if (edge)
      GEO_LOG_WARNING("[GEO]dataCallBack broadcast %s sharer:%d,localUserId:%d,dataLen:%d", getGeoDescribe().c_str(),
                      m_shareUserId, m_clientId, length);
  } else {
    m_dataCallBack->OnDrawCmdCallBack(m_shareUserId, buffer, length, flag, wait, 0);
    if (m_geoStatus == GEO_STATUS_START || m_geoStatus == GEO_STATUS_FINISH)
      GEO_LOG_WARNING("[GEO]dataCallBack send data to %s sharer:%d,localUserId:%d,dataLen:%d",
                      getGeoDescribe().c_str(), m_shareUserId, m_clientId, length);
  }
  return 0;
}
