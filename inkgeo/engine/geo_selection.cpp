// Selection and group editing: select by click, delete the selection,
// clear a page, move the selection, delete everything of one kind; each
// both as a local operation that sends its list command and as the
// application of a received one.
#include <algorithm>
#include <set>

#include "inkgeo/engine/geometry_manager.h"
#include "inkgeo/shapes/geo_log.h"

namespace {

// The waits below are handed to sendListCmd together with the command they belong to.
constexpr int32_t kSelectWait = 500;
constexpr int32_t kDeleteWait = 800;
constexpr int32_t kClearWait = 2000;
constexpr int32_t kMoveEndWait = 800;
constexpr int32_t kMoveMarkWait = 500;
constexpr int32_t kMoveStepWait = 100;
// A drag must leave a box of this many units before anything moves.
constexpr int32_t kMinMoveExtent = 4;
// Given to SetForceFinish when a received command, not a known participant, ends a shape still in
// progress.
constexpr uint8_t kAnyUser = 255;

// The command header keeps the sender in four bits: id 18 becomes 2, and an id not yet set
// (negative) becomes 0x0f.
uint8_t OwnerNibble(int32_t manageId) { return manageId < 0 ? 0x0f : static_cast<uint8_t>(manageId & 0x0f); }

// Owner and source are cut to four bits for the packet, while the shape id stays whole. The stream
// is not part of the item; a receiver takes it from the stream the packet arrived on.
GEO_CmdGeoItem ItemOf(const GEO_GeoIndent& id) {
  return {static_cast<uint8_t>(id.ownerId & 0x0f), static_cast<uint8_t>(id.sourceId & 0x0f), id.geoId};
}

// A history item keeps the stream as well, since no packet supplies it later. Source comes before
// owner here, the reverse of ItemOf, and both are uint8_t, so a swap would compile unnoticed.
GEO_DrawOptItem OptItemOf(const GEO_GeoIndent& id) {
  return {static_cast<uint8_t>(id.sourceId), static_cast<uint8_t>(id.ownerId), id.geoId, id.streamId};
}

// Shapes still being drawn and deleted shapes are both kept out of local selecting and moving.
bool SelectableStatus(int32_t status) { return status == GEO_STATUS_FINISH || status == GEO_STATUS_MOVE; }

}  // namespace

// Wraps the raw packet in the request its handler expects. No lock is taken here because the
// handlers lock m_shapeMutex themselves, and that mutex cannot be locked twice by one thread.
int32_t InkGeometryManager::OnListCommand(int32_t cmdType, const uint8_t* data, int32_t len, int32_t streamId) {
  GEO_OperateParam request;
  request.packet = data;
  request.packetLength = len;
  request.streamId = streamId;
  request.fromRemote = 1;
  switch (cmdType) {
    case GEO_CMD_SELECT:
      // allowOthers matters only to the local branch of OnSelectGeometry, so its value has no
      // effect on a received command.
      return OnSelectGeometry(request, false);
    case GEO_CMD_RELEASE:
      // The 1 makes the release take the shape lock itself, as nobody up the call holds it; a
      // local select passes 0.
      return OnReleaseSelectGeometry(request, 1);
    case GEO_CMD_MOVE: {
      // Moves travel in a drawing step instead of a GEO_OperateParam. OnMoveGeo writes status,
      // sender and sequence back into it, which is harmless for this temporary.
      GEO_DrawActionParam action;
      action.streamId = streamId;
      action.fromRemote = 1;
      action.packet = data;
      action.packetLength = len;
      return OnMoveGeo(&action);
    }
    case GEO_CMD_DELETE:
      return OnDeleteSelectedGeo(request);
    case GEO_CMD_FIND_BACK:
      return OnFindBackGeo(request);
    default:
      GEO_LOG_ERROR("[GEO]GeoManager::OnListCommand unknown cmdType:%d,len:%d", cmdType, len);
      return -1;
  }
}

int32_t InkGeometryManager::getSelectGeoCount() {
  // Takes the shape lock, so it must not be called from code that already holds it.
  std::lock_guard<std::mutex> lock(m_shapeMutex);
  return static_cast<int32_t>(m_selectGeoList.size());
}

void InkGeometryManager::removeDeletedSelectGeo() {
  // The caller holds m_shapeMutex. Null entries are left in the list, which is why the loops over
  // the selection test for them.
  std::erase_if(m_selectGeoList, [](const ShapePtr& s) { return s && s->GetGeoStatus() >= GEO_STATUS_DELETE; });
}

// ------------------------------------------------------------ select

int32_t InkGeometryManager::OnSelectGeometry(const GEO_OperateParam& request, bool allowOthers) {
  // A local click selects at most one shape, found by hit test, and sends it to the others. A
  // received command applies to every listed shape that can be found and is not deleted.
  const int32_t manage = m_manageId.load();
  const int32_t shareStream = m_shareStreamId.load();
  if (request.fromRemote == 0) {
    // A request without a positive stream id falls back to the shared stream.
    const int32_t stream = request.streamId > 0 ? request.streamId : shareStream;
    GEO_Point point = kUnsetPoint;
    int32_t ret = getPointRelativePos(stream, request.sourceId, request.point, &point);
    if (ret != 0 || !point.IsValid()) {
      GEO_LOG_ERROR(
          "[GEO]GeometryManager::OnSelectGeometry failed,getPointRelativePos error stream:%d,sourceId:%d,%s,ret:%d",
          stream, request.sourceId, FormatPoint(request.point).c_str(), ret);
      return -2;
    }
    {
      std::lock_guard<std::mutex> lock(m_shapeMutex);
      // A click on the selection marks of a selected shape keeps the selection: nothing is
      // released, sent or repainted.
      for (const ShapePtr& s : m_selectGeoList)
        if (s && s->checkPointInSelectFlageRect(&point)) return 0;  // the click edits that shape
      GEO_CmdSelectGeo cmd(GEO_CMD_SELECT);
      cmd.ownerId = OwnerNibble(manage);
      // The old selection is released before the hit test, so a click on an empty spot deselects.
      // takeLock is 0 because m_shapeMutex is already held, and locking it again would deadlock.
      GEO_OperateParam release = request;
      release.fromRemote = 0;
      int32_t released = OnReleaseSelectGeometry(release, 0);
      if (released > 0)
        GEO_LOG_WARNING(
            "[GEO]GeometryManager::OnSelectGeometry release have selected geo stream:%d,sourceId:%d %s,ret:%d", stream,
            request.sourceId, FormatPoint(point).c_str(), released);
      int32_t candidates = 0;
      // Walks from the back of the list and stops at the first hit, so where shapes overlap the
      // one later in the list is picked.
      for (auto it = m_shapeList.rbegin(); it != m_shapeList.rend(); ++it) {
        const ShapePtr& s = *it;
        if (!s) continue;
        // Shapes of other owners are tested only when allowOthers is set, and shapes on another
        // source are never hit.
        if (!(s->GetOwnerId() == manage || allowOthers) || !SelectableStatus(s->GetGeoStatus()) ||
            s->GetGeoIndent().sourceId != request.sourceId)
          continue;
        ++candidates;
        if (!s->CheckeSelected(&point, m_work.get(), m_workLen)) continue;
        ++m_editCount;
        s->SetSelect(manage, true);
        s->SetOptSquence(GetPacketId());
        m_selectGeoList.push_back(s);
        const GEO_GeoIndent id = s->GetGeoIndent();
        cmd.AddItem(ItemOf(id));
        // The shape goes onto the up layer first and its selection marks after it, so that the
        // marks are not painted over.
        paintShape(*s, LAYER_UP, __LINE__, "[GEO]GeoManager::OnSelectGeometry:%s", nullptr, false);
        s->DrawSelectedFlage(0);
        GEO_LOG_WARNING(
            "[GEO]GeoManager::OnSelectGeometry local one geo is selected(streaid:%d,sourceid:%d,ownderId:%d,geoId:%d,"
            "geoType:%d),geo Addr:%p",
            id.streamId, id.sourceId, id.ownerId, id.geoId, id.geoType, static_cast<void*>(s.get()));
        break;
      }
      if (cmd.items.empty()) {
        GEO_LOG_WARNING(
            "[GEO]GeometryManager::OnSelectGeometry no geo is selected streamId:%d,sourceId:%d,point:%s,checkCount:%d,"
            "checkCount:%d",
            stream, request.sourceId, FormatPoint(point).c_str(), candidates, candidates);
      } else {
        sendListCmd(cmd, GEO_CMD_SELECT, kSelectWait);
        SetChanged(true);
      }
    }
    // Runs after the block has given up the shape lock, also for a click that picked nothing.
    fluseSource(shareStream, request.sourceId, LAYER_UP);
    return 0;
  }

  GEO_CmdSelectGeo cmd(GEO_CMD_SELECT);
  // An unreadable packet returns here, before the sequence or any shape is touched.
  if (int32_t bad = readRemoteList(request.packet, request.packetLength, cmd, "OnSelectGeometry"); bad != 0) return bad;
  SetChanged(true);
  OnUpdateSquence(cmd.ownerId, cmd.optSequence, 0xffff, false);
  int32_t lastSource = -1;
  if (!cmd.items.empty()) {
    GEO_LOG_WARNING("[GEO]GeoManager::OnSelectGeometry remote recv %d geo is selected",
                    static_cast<int32_t>(cmd.items.size()));
    std::lock_guard<std::mutex> lock(m_shapeMutex);
    for (const GEO_CmdGeoItem& item : cmd.items) {
      lastSource = item.sourceId;
      ShapePtr s =
          findItemShape(request.streamId, item.sourceId, item.ownerId, item.geoId, "OnSelectGeometry", "selected");
      if (!s) continue;
      if (s->GetGeoStatus() > GEO_STATUS_MOVE) {
        GEO_LOG_ERROR("[GEO]GeoManager::OnSelectGeometry remote geo is selected,deleted:%s",
                      s->getGeoDescribe().c_str());
        continue;
      }
      ++m_editCount;
      // The select can arrive while the shape is still in progress here. It is finished first,
      // because selection works on finished shapes.
      if (s->GetGeoStatus() < GEO_STATUS_FINISH) {
        s->SetForceFinish(kAnyUser);
        GEO_LOG_WARNING("[GEO]GeoManager::OnSelectGeometry remote geo is selected:%s,is not finish",
                        s->getGeoDescribe().c_str());
      } else {
        GEO_LOG_WARNING("[GEO]GeoManager::OnSelectGeometry remote geo is selected:%s", s->getGeoDescribe().c_str());
      }
      // The selection is recorded for the sender of the command, not for the owner of the shape.
      // The shape does not join m_selectGeoList, so a local delete or move, which walks that list,
      // leaves it alone.
      s->SetSelect(cmd.ownerId, true);
      paintShape(*s, LAYER_UP, __LINE__, "[GEO][TEST]GeoManager::OnSelectGeometry:%s", nullptr, false);
      s->DrawSelectedFlage(0);
    }
  }
  fluseSource(m_shareStreamId.load(), lastSource, LAYER_UP);
  return 0;
}

// ------------------------------------------------------------ delete

int32_t InkGeometryManager::OnDeleteSelectedGeo(const GEO_OperateParam& request) {
  // The local branch deletes the selection, sends the list and records it in the history. The
  // received branch deletes what the packet lists and does neither.
  const int32_t manage = m_manageId.load();
  GeoDirtyRegions dirty;
  int32_t stream = m_shareStreamId.load();
  if (request.fromRemote == 0) {
    std::lock_guard<std::mutex> lock(m_shapeMutex);
    if (m_selectGeoList.empty()) {
      GEO_LOG_ERROR("[GEO]GeoManager::OnDeleteSelectedGeo failed no selected geo m_selectGeoList empty");
      return 0;
    }
    GEO_CmdSelectGeo cmd(GEO_CMD_DELETE);
    cmd.ownerId = OwnerNibble(manage);
    std::vector<GEO_DrawOptItem> history;
    for (const ShapePtr& s : m_selectGeoList) {
      if (!s) continue;
      // Measured before the delete and before SetSelect(false): afterwards the frame would no
      // longer count and its traces would stay on the board.
      const GEO_Rect drawn = PaintedExtent(*s);  // with its selection frame
      GEO_Rect area = kUnsetRect;
      // A shape that refuses the delete is neither sent nor put in the history. The first argument
      // is 0 for a local delete and 1 when a received one is applied.
      if (s->DeleteGeoElement(0, &area, static_cast<uint8_t>(manage)) != 0) continue;
      dirty.Merge(s->GetGeoIndent().sourceId, drawn, 0);
      s->SetSelect(manage, false);
      s->SetOptSquence(GetPacketId());
      const GEO_GeoIndent id = s->GetGeoIndent();
      cmd.AddItem(ItemOf(id));
      history.push_back(OptItemOf(id));
      dirty.Merge(id.sourceId, area, s->GetPenInfo().lineWidth);
      stream = id.streamId;
    }
    // The whole selection goes, including shapes that refused the delete.
    m_selectGeoList.clear();
    // With nothing deleted, neither an empty command nor an empty history entry is made.
    if (!cmd.items.empty()) {
      sendListCmd(cmd, GEO_CMD_DELETE, kDeleteWait);
      removeDeletedSelectGeo();
      pushBackGeoIndent(GEO_OPT_DELETE, history);
    }
    refreshDirty(stream, dirty, 2);
    forgetDeletedPastBound();
    return 0;
  }

  GEO_CmdSelectGeo cmd(GEO_CMD_DELETE);
  if (int32_t bad = readRemoteList(request.packet, request.packetLength, cmd, "OnDeleteSelectedGeo"); bad != 0)
    return bad;
  // Locked only after the packet was read, and then held through the repaint, so no other thread
  // sees the shapes half deleted.
  std::lock_guard<std::mutex> lock(m_shapeMutex);
  OnUpdateSquence(cmd.ownerId, cmd.optSequence, 0xffff, false);
  if (cmd.items.empty()) {
    GEO_LOG_ERROR("[GEO]GeoManager::OnDeleteSelectedGeo faile geo is Null");
  } else {
    GEO_LOG_WARNING("[GEO]GeoManager::OnDeleteSelectedGeo remote recv %d geo is selected",
                    static_cast<int32_t>(cmd.items.size()));
  }
  for (const GEO_CmdGeoItem& item : cmd.items) {
    ShapePtr s =
        findItemShape(request.streamId, item.sourceId, item.ownerId, item.geoId, "OnDeleteSelectedGeo", "release");
    // A shape already deleted changes nothing and is not drawn again: a
    // repeated delete costs its reading only.
    if (!s || s->GetGeoStatus() >= GEO_STATUS_DELETE) continue;
    // Taken while the shape is still live and selected, so that the region covers its selection
    // frame.
    dirty.MergeShape(*s);
    s->SetSelect(cmd.ownerId, false);
    GEO_Rect area = kUnsetRect;
    // The delete is booked to the sender of the command, who need not own the shape.
    s->DeleteGeoElement(1, &area, cmd.ownerId);
    dirty.Merge(item.sourceId, area, s->GetPenInfo().lineWidth);
  }
  // A shape deleted by another participant leaves our selection too.
  removeDeletedSelectGeo();
  refreshDirty(request.streamId, dirty, 2);
  return 0;
}

// Deletes the live shapes on request.sourceId: those of every owner when the local user is the
// sharer, otherwise only the user's own. It goes out as an ordinary delete list, so receivers
// apply it through OnDeleteSelectedGeo. Laser shapes are not exempt, as they are in
// OnDeleteAllGeoData.
int32_t InkGeometryManager::OnClearScreen(const GEO_OperateParam& request) {
  const int32_t manage = m_manageId.load();
  const bool sharer = localIsSharer();
  GeoDirtyRegions dirty;
  std::lock_guard<std::mutex> lock(m_shapeMutex);
  GEO_CmdSelectGeo cmd(GEO_CMD_DELETE);
  cmd.ownerId = OwnerNibble(manage);
  std::vector<GEO_DrawOptItem> history;
  int32_t stream = m_shareStreamId.load();
  for (const ShapePtr& s : m_shapeList) {
    if (!s) continue;
    const GEO_GeoIndent id = s->GetGeoIndent();
    if ((sharer || s->GetOwnerId() == manage) && id.sourceId == request.sourceId &&
        s->GetGeoStatus() < GEO_STATUS_DELETE) {
      cmd.AddItem(ItemOf(id));
      history.push_back(OptItemOf(id));
      s->SetOptSquence(GetPacketId());
      GEO_Rect area = kUnsetRect;
      // Merged before the selection is dropped and the shape deleted, while its full drawn reach
      // can still be asked for.
      dirty.MergeShape(*s);
      s->SetSelect(manage, false);
      s->DeleteGeoElement(0, &area, static_cast<uint8_t>(manage));
      dirty.Merge(id.sourceId, area, s->GetPenInfo().lineWidth);
      stream = id.streamId;
    }
  }
  // Comes after the loop because removing entries from m_shapeList during the range-for would
  // invalidate its iterators.
  dropInvalid(
      "[GEO]GeoManager::OnClearScreen find one geo need Destroy(streaid:%d,sourceid:%d,ownderId:%d,geoId:%d,"
      "geoType:%d),geo Addr:%p");
  if (!cmd.items.empty()) {
    sendListCmd(cmd, GEO_CMD_DELETE, kClearWait);
    // Cleared shapes may also be in the local selection, and a later move or delete must not find
    // them there.
    removeDeletedSelectGeo();
    pushBackGeoIndent(GEO_OPT_DELETE, history);
  }
  refreshDirty(stream, dirty, 2);
  forgetDeletedPastBound();
  return 0;
}

// ------------------------------------------------------------ move

int32_t InkGeometryManager::OnMoveGeo(GEO_DrawActionParam* action) {
  // A local step moves the selection and sends the resulting points; a received one moves the
  // listed shapes to the points in the packet. Both collect the touched areas per source and share
  // the repaint at the end. The action is also an output: its mouseStatus may be changed.
  if (action == nullptr) return -1;
  GEO_LOG_MESSAGE("[GEO][TEST]GeoManager::OnMoveGeo in");
  const int32_t manage = m_manageId.load();
  GeoDirtyRegions dirty;
  bool down = false;
  int32_t stream = action->streamId;
  std::lock_guard<std::mutex> lock(m_shapeMutex);
  if (action->fromRemote == 0) {
    if (m_selectGeoList.empty()) {
      GEO_LOG_MESSAGE("[GEO]GeoManager::OnMoveGeo failed no selected geo m_selectGeoList empty");
      return 0;
    }
    // Restarts the count for a new drag, so that its first step past the threshold is recognised
    // as the start.
    if (action->mouseStatus == GEO_MOUSE_DOWN) m_moveStepCount = 0;
    updateMoveRect(action->currentPoint, action->mouseStatus);
    // Both sides must be under 4 to be ignored: a box of 3 by 3 does nothing, one of 4 by 0 moves.
    // A plain click on the selection therefore ends here, its mouse-up included, and sends
    // nothing.
    if (m_moveRect.right - m_moveRect.left < kMinMoveExtent && m_moveRect.bottom - m_moveRect.top < kMinMoveExtent) {
      GEO_LOG_WARNING("[GEO]GeoManager::OnMoveGeo mouse status end ,no move rect(%s)", FormatRect(m_moveRect).c_str());
      return 0;
    }
    // The first step that really moves is sent as the start of the move.
    if (++m_moveStepCount == 1) action->mouseStatus = GEO_MOUSE_DOWN;
    GEO_CmdMoveGeo cmd;
    cmd.ownerId = OwnerNibble(manage);
    // Set after the status may have been turned into a start, so receivers see the same start as
    // the local shapes.
    cmd.moveStatus = static_cast<uint8_t>(action->mouseStatus & 0x03);
    std::vector<GEO_DrawOptItem> history;
    for (const ShapePtr& s : m_selectGeoList) {
      if (!s || !SelectableStatus(s->GetGeoStatus())) continue;
      // Each shape gets its own copy: a move step writes its points back.
      GEO_DrawActionParam step = *action;
      // Measured before the move, as this is the picture that has to be wiped.
      const GEO_Rect drawn = PaintedExtent(*s);
      // A finished shape is on the down layer until its first move step:
      // that step takes its picture off there.
      const bool wasDown = s->GetGeoStatus() == GEO_STATUS_FINISH;
      const int32_t ret = s->MoveGeoElement(&step);
      // A failed step is left out, except on mouse-up: receivers still need the end of the move
      // for that shape.
      if (ret != 0 && action->mouseStatus != GEO_MOUSE_UP) continue;
      const GEO_GeoIndent id = s->GetGeoIndent();
      GEO_CmdMoveItem item;
      item.ownerId = static_cast<uint8_t>(id.ownerId & 0x0f);
      item.sourceId = static_cast<uint8_t>(id.sourceId & 0x0f);
      item.geoId = id.geoId;
      // The points come from the shape's own copy after the move, not from the action, so they can
      // differ between shapes.
      item.startPoint = step.firstPoint;
      item.currentPoint = step.currentPoint;
      cmd.AddItem(item);
      history.push_back(OptItemOf(id));
      s->SetOptSquence(GetPacketId());
      // The source indexes the per-source regions, so one outside 0 to kSources - 1 must not get
      // through.
      if (step.previousRect.IsValid() && id.sourceId >= 0 && id.sourceId < GeoDirtyRegions::kSources) {
        GEO_Rect now = kUnsetRect;
        s->GetGeoRect(&now);
        dirty.Merge(id.sourceId, step.previousRect, s->GetPenInfo().lineWidth);
        dirty.Merge(id.sourceId, now, s->GetPenInfo().lineWidth);
        dirty.Merge(id.sourceId, drawn, 0);
        dirty.MergeShape(*s);
        // The down layer is touched only when a shape leaves it or comes back finished. The steps
        // between repaint the up layer alone, which keeps dragging cheap.
        if (wasDown || s->GetGeoStatus() == GEO_STATUS_FINISH) down = true;
      }
      stream = id.streamId;
    }
    // Tested after the status may have become a start, so the first step that really moves is send
    // number 0 of the drag.
    if (action->mouseStatus == GEO_MOUSE_DOWN) m_moveSendCount = 0;
    if (!cmd.items.empty()) {
      // Sends 0, 3, 6 and so on wait 500 and those between wait 100; the end of the move waits 800
      // whatever its number.
      int32_t wait = kMoveStepWait;
      if (action->mouseStatus == GEO_MOUSE_UP)
        wait = kMoveEndWait;
      else if (m_moveSendCount % 3 == 0)
        wait = kMoveMarkWait;
      sendListCmd(cmd, GEO_CMD_MOVE, wait);
      ++m_moveSendCount;
      // Recorded at the start only, so a whole drag makes one history entry instead of one per
      // step.
      if (action->mouseStatus == GEO_MOUSE_DOWN) pushBackGeoIndent(GEO_OPT_MOVE, history);
    }
  } else {
    GEO_CmdMoveGeo cmd;
    if (int32_t bad = readRemoteList(action->packet, action->packetLength, cmd, "OnMoveGeo"); bad != 0) return bad;
    // Status, sender and sequence go into the action first because each item's step below is
    // copied from it.
    action->mouseStatus = cmd.moveStatus;
    GEO_LOG_WARNING("[GEO]GeoManager::OnMoveGeo recv move option");
    OnUpdateSquence(cmd.ownerId, cmd.optSequence, 0xffff, false);
    action->ownerId = cmd.ownerId;
    action->optSequence = cmd.optSequence;
    if (cmd.items.empty()) GEO_LOG_ERROR("[GEO]GeoManager::OnMoveGeo remove ");
    for (const GEO_CmdMoveItem& item : cmd.items) {
      GEO_DrawActionParam step = *action;
      step.sourceId = item.sourceId;
      step.geoId = item.geoId;
      step.firstPoint = item.startPoint;
      step.currentPoint = item.currentPoint;
      GEO_GeoIndent id;
      // The lookup uses the owner named in the item; the step itself keeps the sender as its
      // owner.
      id.Set(0, action->streamId, item.sourceId, item.ownerId, item.geoId);
      ShapePtr s = findLastOptGeoSptr(id);
      // A move that arrives after the shape was deleted must not bring it back.
      if (!s || s->GetGeoStatus() >= GEO_STATUS_DELETE) continue;
      // A shape still in progress is finished before its extent and layer are read, so wasDown
      // reflects the finished state.
      if (s->GetGeoStatus() < GEO_STATUS_FINISH) s->SetForceFinish(kAnyUser);
      const GEO_Rect drawn = PaintedExtent(*s);
      const bool wasDown = s->GetGeoStatus() == GEO_STATUS_FINISH;
      // A step that fails or reports no earlier place adds no region and so causes no repaint.
      if (s->MoveGeoElement(&step) != 0 || !step.previousRect.IsValid()) continue;
      // If the select that should precede the move never took effect here, the shape is marked as
      // selected now.
      if (!s->GetSelect()) s->SetSelect(item.ownerId, true);
      dirty.Merge(item.sourceId, drawn, 0);
      dirty.MergeShape(*s);
      GEO_Rect now = kUnsetRect;
      s->GetGeoRect(&now);
      dirty.Merge(item.sourceId, step.previousRect, s->GetPenInfo().lineWidth);
      dirty.Merge(item.sourceId, now, s->GetPenInfo().lineWidth);
      if (wasDown || s->GetGeoStatus() == GEO_STATUS_FINISH) down = true;
      if (!s->checkSkipRePaint(&step.previousRect))
        paintShape(*s, LAYER_UP, __LINE__, "[GEO]GeoManager::OnMoveGeo:%s", nullptr, false);
    }
  }
  // Sources without a changed region are skipped. Both layers are repainted before the one flush,
  // so the shape does not appear on both or on neither in between.
  for (int32_t source = 0; source < GeoDirtyRegions::kSources; ++source) {
    if (!GeoDirtyRegions::IsSet(dirty.rects[static_cast<size_t>(source)])) continue;
    repaintAreas(stream, source, dirty, LAYER_UP);
    if (down) repaintAreas(stream, source, dirty, LAYER_DOWN);
    fluseSource(stream, source, down ? 2 : LAYER_UP);
  }
  GEO_LOG_MESSAGE("[GEO][TEST]GeoManager::OnMoveGeo out");
  return 0;
}

// ------------------------------------------------------------ delete all

void InkGeometryManager::OnDeleteAllGeoData(int32_t kind) {
  // Kind 0 deletes the local user's shapes, 1 those of others, and 3 empties the whole store;
  // another value, such as 2, takes everybody's. After kind 3 the list is empty, so the second
  // half finds nothing and sends nothing.
  const int32_t manage = m_manageId.load();
  GEO_CmdSelectGeo cmd(GEO_CMD_DELETE);
  cmd.ownerId = OwnerNibble(manage);
  GeoDirtyRegions dirty;
  if (kind == 3) {
    // The lost-set lock is taken alone.
    std::lock_guard<std::mutex> lost(m_lostMutex);
    m_lostSet.clear();
  }
  std::lock_guard<std::mutex> lock(m_shapeMutex);
  if (kind == 3) {
    // The layers of every source that held shapes are cleared, so that the
    // renders do not keep showing shapes the store forgot.
    std::set<std::pair<int32_t, int32_t>> held;
    // Collected before the store is emptied, as the shapes are the source of these ids. The set
    // makes sure a board holding many shapes is cleared once.
    for (const ShapePtr& s : m_shapeList) {
      if (!s) continue;
      const GEO_GeoIndent id = s->GetGeoIndent();
      if (id.sourceId >= 0) held.insert({id.streamId, id.sourceId});
    }
    m_finishedCount = 0;
    m_editCount = 0;
    {
      // m_seqMutex, and m_bgMutex below, are taken while m_shapeMutex is held. Code that takes
      // them in the opposite order could deadlock with this.
      std::lock_guard<std::mutex> seq(m_seqMutex);
      m_manageContexts.clear();
    }
    // unstore needs the shape itself, so it runs before the lists let go of them.
    for (const ShapePtr& s : m_shapeList)
      if (s) unstore(*s);
    m_shapeList.clear();
    m_shapeMap.clear();
    storeShrank();
    // History, selection and edit shape go along with the store: a leftover entry would name or
    // keep alive a shape the store no longer has.
    m_lastShapeByOwner.clear();
    for (auto& open : m_openByOwner) open.clear();
    m_drawOptList.clear();
    m_undoOptList.clear();
    m_selectGeoList.clear();
    m_editShape.reset();
    SetChanged(true);
    {
      std::lock_guard<std::mutex> bg(m_bgMutex);
      m_backgrounds.clear();
    }
    for (const auto& [stream, source] : held) {
      clearBoard(stream, source, LAYER_UP);
      clearBoard(stream, source, LAYER_DOWN);
      fluseSource(stream, source, 2);
    }
  }
  // A negative source switches the source filter below off, so shapes on all sources are deleted;
  // the warning does not stop the work.
  int32_t source = m_currentSourceId.load();
  if (source < 0)
    GEO_LOG_WARNING(
        "[GEO]InkGeometryManager::OnDeleteAllGeoData failed no maxSource deletType:%d,sourceId:%d,geoMagerId:%d ", kind,
        source, manage);
  int32_t count = 0;
  std::vector<GEO_DrawOptItem> history;
  int32_t stream = m_shareStreamId.load();
  for (const ShapePtr& s : m_shapeList) {
    if (!s) continue;
    const GEO_GeoIndent id = s->GetGeoIndent();
    // Laser shapes are passed over, so a pointer in use survives the delete.
    if (s->GetGeoStatus() >= GEO_STATUS_DELETE || (source >= 0 && id.sourceId != source) ||
        s->GetGeoType() == GEO_TYPE_LASER)
      continue;
    const bool own = s->GetOwnerId() == manage;
    if ((kind == 0 && !own) || (kind == 1 && own)) continue;
    ++count;
    cmd.AddItem(ItemOf(id));
    history.push_back(OptItemOf(id));
    // As in the other deletes, the drawn region is taken before the selection and the shape go.
    dirty.MergeShape(*s);
    s->SetSelect(manage, false);
    GEO_Rect area = kUnsetRect;
    s->DeleteGeoElement(0, &area, static_cast<uint8_t>(manage));
    s->SetOptSquence(GetPacketId());
    dirty.Merge(id.sourceId, area, s->GetPenInfo().lineWidth);
    stream = id.streamId;
  }
  dropInvalid(
      "[GEO]GeoManager::OnDeleteAllGeoData find one geo need Destroy(streaid:%d,sourceid:%d,ownderId:%d,geoId:%d,"
      "geoType:%d),geo Addr:%p");
  GEO_LOG_WARNING("[GEO]InkGeometryManager::OnDeleteAllGeoData deletType:%d,sourceId:%d,geoMagerId:%d,deleteCout:%d",
                  kind, source, manage, count);
  if (!cmd.items.empty()) {
    sendListCmd(cmd, GEO_CMD_DELETE, kDeleteWait);
    removeDeletedSelectGeo();
    pushBackGeoIndent(GEO_OPT_DELETE, history);
    SetChanged(true);
  }
  // With no region collected, as after kind 3, there is no area here to draw again.
  refreshDirty(stream, dirty, 2);
  forgetDeletedPastBound();
}
