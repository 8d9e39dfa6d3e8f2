// The shape's own history: recording, deleting, and undo/redo of one shape.
#include <new>

#include "inkgeo/shapes/draw_base.h"
#include "inkgeo/shapes/geo_log.h"

namespace {

constexpr int32_t kDeletedByOther = -100;
// The shape classes pass __LINE__ to SetGeoStatus; these fixed tags fill that place here.
constexpr int32_t kTagDelete = 13109;
constexpr int32_t kTagHistory = 13110;

}  // namespace

void MediaDrawBase::PushHistory(std::vector<GEO_OptData>& list, const GEO_OptData& entry) {
  // At the cap the oldest entry goes first, so the list does not grow past kHistoryCap. An
  // allocation failure costs only the history step; the shape's own change stands.
  try {
    if (list.size() >= kHistoryCap) list.erase(list.begin());
    list.push_back(entry);
  } catch (const std::bad_alloc&) {
    GEO_LOG_ERROR("[GEO]DrawBase::PushHistory failed no memory %s,optType:%d", getGeoDescribe().c_str(),
                  entry.optType);
  }
}

void MediaDrawBase::pushOptPos(int32_t optType, float angle, GEO_Point point) {
  GEO_OptData e;
  e.optType = optType;
  e.firstPoint = point;
  e.angle = angle;
  PushHistory(m_lastOptList, e);
}

void MediaDrawBase::pushOptLinePos(int32_t optType, GEO_Point start, GEO_Point end, float angle) {
  GEO_OptData e;
  e.optType = optType;
  e.lineStart = start;
  e.lineEnd = end;
  e.angle = angle;
  PushHistory(m_lastOptList, e);
}

void MediaDrawBase::pushOptRect(int32_t optType, const GEO_Rect* rect, float angle) {
  GEO_OptData e;
  e.optType = optType;
  if (rect) e.rect = *rect;
  e.angle = angle;
  PushHistory(m_lastOptList, e);
}

int32_t MediaDrawBase::DeleteGeoElement(int32_t noHistory, GEO_Rect* area, uint8_t user) {
  if (m_geoStatus >= GEO_STATUS_INVALID) return -1;
  if (area) {
    *area = m_geoRect;
    // With a line width of 4, a selected shape from left 100 to right 200 reports 96 to 204;
    // m_geoRect itself is unchanged.
    if (m_selected) {
      // The selection frame goes with the shape.
      area->left -= m_lineWidth, area->top -= m_lineWidth;
      area->right += m_lineWidth, area->bottom += m_lineWidth;
    }
  }
  m_deleteUserId = user;
  if (noHistory == 0) pushOptPos(GEO_OPT_DELETE, m_angle, kUnsetPoint);
  SetGeoStatus(GEO_STATUS_DELETE, kTagDelete);
  return 0;
}

int32_t MediaDrawBase::OnDrawCommand(int32_t* kind, GEO_Rect* area, int32_t* margin, GEO_Point* firstPoint,
                                     GEO_Point* vector, uint8_t*, int32_t) {
  // Checked before anything is popped, so a refused step keeps its entry. A shape deleted by
  // another user gives -100, apart from the -1 of an empty list.
  if (m_geoStatus >= GEO_STATUS_DELETE && m_deleteUserId != m_manageId) {
    GEO_LOG_WARNING("[GEO]DrawBase::OnDrawCommand failed,geo is delete by other:%s,deleteuerId:%d,localUseId:%d",
                    getGeoDescribe().c_str(), m_deleteUserId, m_manageId);
    return kDeletedByOther;
  }
  m_lastActivity = GetTickMs();
  // The newest entry comes off one list, is applied, and goes on the other for the opposite step.
  // Any kind but undo, a null one included, is a redo.
  bool undo = kind != nullptr && *kind == GEO_HISTORY_UNDO;
  std::vector<GEO_OptData>& from = undo ? m_lastOptList : m_redoOptList;
  std::vector<GEO_OptData>& to = undo ? m_redoOptList : m_lastOptList;
  if (from.empty()) {
    if (undo)
      GEO_LOG_WARNING("[GEO]DrawBase::OnDrawCommand failed,m_lastOptList m_lastOptList is empty:%s",
                      getGeoDescribe().c_str());
    return -1;
  }
  GEO_OptData e = from.back();
  from.pop_back();
  if (undo)
    GEO_LOG_WARNING("[GEO]DrawBase::OnDrawCommand recv undo cmd:%s,cmdType:%d", getGeoDescribe().c_str(), e.optType);
  else
    GEO_LOG_WARNING("[GEO]DrawBase::OnDrawCommand recv repain cmd :%s,cmdType:%d", getGeoDescribe().c_str(),
                    e.optType);
  if (area) *area = m_geoRect;

  // Undoing a create and redoing a delete both remove the shape; the other two pairings bring it
  // back. The entry crosses over unchanged because its meaning depends on the direction.
  bool removes = (undo && e.optType == GEO_OPT_CREATE) || (!undo && e.optType == GEO_OPT_DELETE);
  bool restores = (undo && e.optType == GEO_OPT_DELETE) || (!undo && e.optType == GEO_OPT_CREATE);
  if (removes) {
    // The local user becomes the deleter, or the check at the top would refuse the step that
    // brings the shape back.
    m_deleteUserId = static_cast<uint8_t>(m_manageId);
    SetGeoStatus(GEO_STATUS_DELETE, kTagHistory);
  } else if (restores) {
    SetGeoStatus(GEO_STATUS_FINISH, kTagHistory);
  } else if (e.optType == GEO_OPT_MOVE) {
    GEO_Point f = kUnsetPoint;
    getFirstPoint(&f);
    // Saved (10, 20) with the shape now at (40, 60) gives the vector (-30, -40). The entry then
    // keeps (40, 60), so the opposite step computes (30, 40).
    GEO_Point v{e.firstPoint.x - f.x, e.firstPoint.y - f.y};
    e.firstPoint = f;  // the opposite operation moves the shape back again
    if (firstPoint) *firstPoint = f;
    if (vector) *vector = v;
    GEO_DrawActionParam action;
    action.SetGeoIndent(m_streamId, m_sourceId, m_ownerId, m_geoId);
    action.geoType = m_geoType;
    action.fromRemote = 1;
    action.mouseStatus = GEO_MOUSE_MOVE;
    action.firstPoint = f;
    // The move is replayed as a received one, with the vector, not a position, in currentPoint.
    action.currentPoint = v;
    MoveGeoElement(&action);
    if (area && !area->IsValid()) *area = m_geoRect;
    // No mouse release follows this replay, so a shape left in another live status is finished
    // here.
    if (m_geoStatus < GEO_STATUS_DELETE && m_geoStatus != GEO_STATUS_FINISH) {
      GEO_LOG_WARNING("[GEO]DrawBase::OnDrawCommand geo:%s status:%d,typ:%d", getGeoDescribe().c_str(), m_geoStatus,
                      kind ? *kind : 0);
      SetGeoStatus(GEO_STATUS_FINISH, kTagHistory);
    }
  } else if (e.optType == GEO_OPT_EDIT) {
    // swapOptData gets the entry itself, so what it leaves in e is what goes on the other list.
    swapOptData(&e);
  }
  if (margin) *margin = m_geoType == GEO_TYPE_TEXT ? 0 : m_lineWidth;
  PushHistory(to, e);
  return 0;
}
