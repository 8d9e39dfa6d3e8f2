// Undo and redo of the local participant's operations. The manager's
// history records which shapes an operation touched; each shape reverses
// or repeats its own newest change, and the others are told the result as
// an ordinary delete, find-back or move command.
#include <new>

#include "inkgeo/engine/geometry_manager.h"
#include "inkgeo/shapes/geo_log.h"

namespace {

// The newest operations the history keeps.
constexpr size_t kMaxHistory = 201;
constexpr int32_t kHistoryWait = 1200;

}  // namespace

void InkGeometryManager::pushBackGeoIndent(int32_t optType, const std::vector<GEO_DrawOptItem>& items) {
  if (items.empty()) return;
  std::shared_ptr<GEO_DrawOptContext> entry(new (std::nothrow) GEO_DrawOptContext);
  if (entry) {
    entry->optType = optType;
    try {
      entry->geoList = items;
    } catch (const std::bad_alloc&) {
      entry.reset();
    }
  }
  if (!entry) {
    GEO_LOG_ERROR("[GEO]GeometryManager::pushBackGeoIndent failed new GEO_DrawOptContext error optYpe:%d,listCont:%d",
                  optType, static_cast<int32_t>(items.size()));
    return;
  }
  if (m_drawOptList.size() >= kMaxHistory) m_drawOptList.pop_back();
  m_drawOptList.push_front(std::move(entry));
}

void InkGeometryManager::pushBackGeoIndent(int32_t optType, const GEO_GeoIndent& indent) {
  if (indent.sourceId < 0) return;
  pushBackGeoIndent(
      optType, std::vector<GEO_DrawOptItem>{{static_cast<uint8_t>(indent.sourceId),
                                             static_cast<uint8_t>(indent.ownerId), indent.geoId, indent.streamId}});
}

size_t InkGeometryManager::historySize() {
  std::lock_guard<std::mutex> lock(m_shapeMutex);
  return m_drawOptList.size();
}

size_t InkGeometryManager::undoneSize() {
  std::lock_guard<std::mutex> lock(m_shapeMutex);
  return m_undoOptList.size();
}

void InkGeometryManager::OnDrawCommand(int32_t type) {
  GEO_LOG_MESSAGE("[GEO]GeometryManager::OnDrawCommand in: type:%d", type);
  const bool undo = type == GEO_HISTORY_UNDO;
  const int32_t manage = m_manageId.load();
  GeoDirtyRegions dirty;
  int32_t stream = m_shareStreamId.load();
  // The shape lock is held through the repaint: the layer walk changes the
  // store, and the draw thread may apply remote commands meanwhile.
  std::lock_guard<std::mutex> lock(m_shapeMutex);
  auto& from = undo ? m_drawOptList : m_undoOptList;
  auto& to = undo ? m_undoOptList : m_drawOptList;
  if (from.empty()) {
    if (undo)
      GEO_LOG_WARNING("[GEO]GeometryManager::OnDrawCommand m_drawOptList empty: type:%d", type);
    else
      GEO_LOG_WARNING("[GEO]GeometryManager::OnDrawCommand m_undoOptList empty: type:%d", type);
    return;
  }
  std::shared_ptr<GEO_DrawOptContext> record = from.front();
  from.pop_front();
  to.push_front(record);

  GEO_CmdSelectGeo list(GEO_CMD_DELETE);
  list.ownerId = manage < 0 ? 0x0f : static_cast<uint8_t>(manage & 0x0f);
  GEO_CmdMoveGeo move;
  move.ownerId = list.ownerId;
  move.moveStatus = GEO_MOUSE_UP;
  for (const GEO_DrawOptItem& item : record->geoList) {
    if (item.sourceId >= GeoDirtyRegions::kSources) continue;
    GEO_GeoIndent id;
    id.Set(0, item.streamId, item.sourceId, static_cast<int8_t>(item.ownerId), item.geoId);
    ShapePtr s = findLastOptGeoSptr(id);
    if (!s) {
      GEO_LOG_ERROR(
          "[GEO]GeometryManager::OnDrawCommand failed find the geo error optYpe:%d,streamId:%d,sourceId:%d，ownerId:%d,"
          "geoId:%d,geoType:%d",
          record->optType, id.streamId, id.sourceId, id.ownerId, id.geoId, id.geoType);
      continue;
    }
    GEO_LOG_MESSAGE("[GEO]GeometryManager::OnDrawCommand %s", s->getGeoDescribe().c_str());
    // A deleted shape of another owner that comes back live (a deletion
    // undone, a creation redone) must fit its owner's share, as a received
    // find-back must; it stays deleted and unlisted otherwise. The local
    // participant's own shapes are not refused.
    const bool revives = undo ? record->optType == GEO_OPT_DELETE : record->optType == GEO_OPT_CREATE;
    if (revives && s->GetGeoStatus() == GEO_STATUS_DELETE && !(manage >= 0 && s->GetOwnerId() == manage) &&
        !storeTakesBack(*s))
      continue;
    int32_t kind = type;
    GEO_Rect area = kUnsetRect;
    int32_t margin = 0;
    GEO_Point first = kUnsetPoint, vector = kUnsetPoint;
    const GEO_Rect drawn = PaintedExtent(*s);
    const int32_t ret = s->OnDrawCommand(&kind, &area, &margin, &first, &vector, m_work.get(), m_workLen);
    // A shape whose own history did not change is not listed: the others
    // would apply a change that did not happen here.
    if (ret != 0) continue;
    s->SetOptSquence(GetPacketId());
    dirty.Merge(item.sourceId, area, margin);
    dirty.Merge(item.sourceId, drawn, 0);
    dirty.MergeShape(*s);
    if (s->GetGeoStatus() == GEO_STATUS_FINISH && s->GetSelect()) m_selectGeoList.push_back(s);
    stream = item.streamId;
    if (record->optType == GEO_OPT_EDIT) {
      s->SynGeoDataToOther();
    } else if (record->optType == GEO_OPT_MOVE) {
      GEO_CmdMoveItem m;
      m.ownerId = item.ownerId & 0x0f, m.sourceId = item.sourceId & 0x0f, m.geoId = item.geoId;
      m.startPoint = first, m.currentPoint = vector;
      move.AddItem(m);
    } else {
      list.AddItem({static_cast<uint8_t>(item.ownerId & 0x0f), static_cast<uint8_t>(item.sourceId & 0x0f), item.geoId});
    }
  }
  if (record->geoList.empty())
    GEO_LOG_ERROR("[GEO]GeometryManager::OnDrawCommand t_sptr->geolist empty Type:%d", record->optType);
  if (!list.items.empty() || !move.items.empty()) {
    SetChanged(true);
    if (record->optType == GEO_OPT_MOVE) {
      sendListCmd(move, GEO_CMD_MOVE, kHistoryWait);
    } else {
      const bool drawn = record->optType == GEO_OPT_CREATE;
      // Undoing a drawing deletes it, undoing a deletion finds it back.
      const uint8_t cmdType = (drawn == undo) ? GEO_CMD_DELETE : GEO_CMD_FIND_BACK;
      list.cmdType = cmdType;
      sendListCmd(list, cmdType, kHistoryWait);
    }
  }
  for (int32_t source = 0; source < GeoDirtyRegions::kSources; ++source) {
    if (!GeoDirtyRegions::IsSet(dirty.rects[static_cast<size_t>(source)])) continue;
    repaintAreas(stream, source, dirty, 2);
    fluseSource(stream, source, 2);
    GEO_LOG_MESSAGE("[GEO]GeometryManager::OnDrawCommand flus all optType:%d", record->optType);
  }
  forgetDeletedPastBound();
}
