// Received sync, release and find-back commands, and finishing shapes that
// their owner left in progress.
#include <algorithm>

#include "inkgeo/engine/geo_bytes.h"
#include "inkgeo/engine/geo_limits.h"
#include "inkgeo/engine/geometry_manager.h"
#include "inkgeo/shapes/geo_log.h"

namespace {

constexpr int32_t kReleaseWait = 1000;
constexpr int32_t kSyncDeleteWait = 600;
constexpr uint8_t kAnyUser = 255;

uint8_t OwnerNibble(int32_t manageId) { return manageId < 0 ? 0x0f : static_cast<uint8_t>(manageId & 0x0f); }

}  // namespace

// ------------------------------------------------------------ sync packet

int32_t InkGeometryManager::OnRecvSynGeoDataMsg(const uint8_t* data, int32_t len) {
  constexpr int32_t kSeqSize = 2;
  GEO_GeoIndent id;
  id.streamId = m_shareStreamId.load();
  bool selected = false;
  int32_t headerState = 0;
  if (data == nullptr || len < kSeqSize ||
      MediaDrawBase::S_UnSerlizeGeoHeaderInfo(data + kSeqSize, len - kSeqSize, &id, &selected, &headerState) < 0 ||
      !IdentityInRange(id)) {
    GEO_LOG_ERROR("[GEO]GeometryManager::OnRecvSynGeoDataMsg failed S_UnSerlizeGeoHeaderInfo error:(_pBuff:%p,len:%d)",
                  static_cast<const void*>(data), len);
    return -1;
  }
  inkgeo::ByteReader r(data, static_cast<size_t>(len));
  const uint16_t sequence = r.U16();
  const int32_t manage = m_manageId.load();
  if (manage >= 0 && id.ownerId == manage) return 0;  // our own shape coming back
  GEO_LOG_MESSAGE(
      "[GEO]GeometryManager::OnRecvSynGeoDataMsg S_UnSerlizeGeoHeaderInfo success:(streamId:%d,sourceId:%d,ownerId:%d,"
      "geoId:%d,gType:%d),squenceId:%d",
      id.streamId, id.sourceId, id.ownerId, id.geoId, id.geoType, sequence);
  std::lock_guard<std::mutex> lock(m_shapeMutex);
  ShapePtr shape = findLastOptGeoSptr(id);
  // A record of another kind than the stored shape it names would be read
  // in the stored shape's layout: refused before it changes anything.
  if (shape && shape->GetGeoType() != id.geoType) {
    GEO_LOG_ERROR("[GEO]GeometryManager::OnRecvSynGeoDataMsg refused a record of geo type %d for %s, a shape of "
                  "another kind",
                  id.geoType, shape->getGeoDescribe().c_str());
    return -1;
  }
  // A shape new here is made aside and joins the store (counted as made)
  // only once its record was read and its owner's share has room for it:
  // unreadable or refused packets leave nothing behind, not even the
  // sequence they carry.
  const bool fresh = !shape;
  if (fresh) {
    if (!storeHasRoom(id.ownerId)) return -1;
    shape = newShapeAside(id);
    if (!shape) return -1;
    // A record that tells what it holds (a curve's points, a text) is
    // weighed before it is read: a full share costs no reading.
    int32_t recordLength = 0;
    const int32_t grows = shape->GrowthOfRecord(data + kSeqSize, len - kSeqSize, &recordLength);
    if (grows > 0 && !storeTakesGrowth(*shape, grows, id.ownerId)) return -1;
    // A summary is weighed by the whole shape it announces: kept where the
    // share has no room for that, it would ask for a full record that is
    // always refused.
    const int32_t whole = shape->WholeSizeOfSummary(data + kSeqSize, len - kSeqSize, &recordLength);
    if (whole > 0 && !storeTakesGrowth(*shape, whole, id.ownerId)) return -1;
    shape->SetCallbackFun(m_dataCallBack, this, m_shareUserId.load(), m_localUserId, m_manageId.load());
  } else if (shape->GetGeoStatus() == GEO_STATUS_DELETE) {
    // Deleted here: the sharer tells the sender again; everybody drops it.
    if (localIsSharer()) {
      GEO_CmdSelectGeo del(GEO_CMD_DELETE);
      del.ownerId = OwnerNibble(manage);
      del.AddItem({static_cast<uint8_t>(id.ownerId & 0x0f), static_cast<uint8_t>(id.sourceId & 0x0f), id.geoId});
      sendListCmd(del, GEO_CMD_DELETE, kSyncDeleteWait);
    }
    return 0;
  }
  // A record that would take its owner past its share is refused; the
  // shape stays as it was.
  if (!fresh) {
    int32_t recordLength = 0;
    const int32_t grows = shape->GrowthOfRecord(data + kSeqSize, len - kSeqSize, &recordLength);
    if (!storeTakesGrowth(*shape, grows > 0 ? grows : len - kSeqSize)) return -1;
  }
  const bool wasSelected = shape->GetSelect();
  const int32_t s0 = shape->GetGeoStatus();
  // Where the shape drew before the record and where it draws after it.
  GeoDirtyRegions changed;
  if (!fresh) changed.MergeShape(*shape);
  GEO_Rect area = kUnsetRect;
  GeoLostSet lost;
  uint8_t localDelete = 0;
  int32_t ret = shape->UnSerlizeDataInfo(id.streamId, data + kSeqSize, len - kSeqSize, m_work.get(), m_workLen, &area,
                                         &lost, sequence, &localDelete);
  if (ret <= 0) {
    GEO_LOG_ERROR("[GEO]GeometryManager::OnRecvSynGeoDataMsg UnSerlizeDataInfo failed %s,ret:%d",
                  shape->getGeoDescribe().c_str(), ret);
    return -1;
  }
  if (fresh && !RecordCarriesShape(*shape, ret, lost, id)) {
    // A header, a deleted mark or a record without points for a shape this
    // board does not know: nothing to keep.
    noteEmptyRecord(id, "OnRecvSynGeoDataMsg");
    OnUpdateSquence(id.ownerId, sequence, id.geoId, false);
    return 0;
  }
  // What the record made, weighed as read (the shape is still aside).
  if (fresh && !storeTakesGrowth(*shape, shape->GetSerlizeDataLen(), id.ownerId)) return -1;
  if (!fresh) recharge(*shape);
  if (fresh) {
    noteShapeMade(id, *shape);
    adoptShape(id, shape);
    GEO_LOG_WARNING(
        "[GEO]GeoManager::DrawGeoElement OnRecvSynGeoDataMsg success(streaid:%d,sourceid:%d,ownderId:%d,geoId:%d,"
        "geoType:%d)geo Addr:%p",
        id.streamId, id.sourceId, id.ownerId, id.geoId, id.geoType, static_cast<void*>(shape.get()));
  }
  if (area.IsValid() && fresh && shape->GetGeoStatus() == GEO_STATUS_FINISH && !shape->GetSelect() &&
      shape->GetGeoType() != GEO_TYPE_LASER) {
    // A finished shape new to the board goes over the down layer as it is:
    // nothing under it changed, so nothing else is drawn again, and
    // receiving shapes one by one stays linear.
    SetChanged(true);
    paintShape(*shape, LAYER_DOWN, __LINE__, "[GEO]GeoManager::OnRecvSynGeoDataMsg work buffer grown for %s", nullptr,
               false);
    fluseSource(id.streamId, id.sourceId, LAYER_DOWN);
  } else if (area.IsValid()) {
    SetChanged(true);
    int32_t layer = LAYER_DOWN;
    if (s0 == GEO_STATUS_FINISH && wasSelected)
      layer = 2;
    else if (s0 == GEO_STATUS_START || s0 == GEO_STATUS_DRAWING || s0 == GEO_STATUS_MOVE)
      layer = LAYER_UP;
    if (shape->GetGeoType() == GEO_TYPE_LASER)
      layer = LAYER_UP;
    else if (shape->GetGeoStatus() != s0 || shape->GetSelect() != wasSelected)
      layer = 2;
    // Where it was and where it is, apart when they do not meet: a laser
    // dot jumping across the board repaints two spots, not every shape
    // between them.
    changed.Merge(id.sourceId, area, shape->PaintReach());
    changed.MergeShape(*shape);
    if (id.sourceId >= 0 && id.sourceId < GeoDirtyRegions::kSources)
      repaintAreas(id.streamId, id.sourceId, changed, layer);
    else
      rePaintRegion(id.streamId, id.sourceId, area, nullptr, __LINE__, layer);
    fluseSource(id.streamId, id.sourceId, layer);
    GEO_LOG_MESSAGE("[GEO]GeoManager::DrawGeoElement OnRecvSynGeoDataMsg + fluseSource %s,prostatus:%d,flushIndex:%d",
                    shape->getGeoDescribe().c_str(), s0, layer);
  }
  OnUpdateSquence(id.ownerId, sequence, id.geoId, false);
  return 0;
}

// ------------------------------------------------------------ release

int32_t InkGeometryManager::OnReleaseSelectGeometry(const GEO_OperateParam& request, uint8_t takeLock) {
  std::unique_lock<std::mutex> lock(m_shapeMutex, std::defer_lock);
  if (takeLock) lock.lock();
  SetChanged(true);
  GeoDirtyRegions dirty;
  const int32_t manage = m_manageId.load();
  int32_t stream = m_shareStreamId.load();
  int32_t count = 0;
  // A selected shape lies over the others on the down layer too, and one
  // finished now joins it: either goes back to its place in the store's
  // order there.
  bool down = false;
  // A shape that is only selected keeps its status; one left in progress
  // is finished. Deleted shapes stay deleted.
  auto finish = [&](MediaDrawBase& s) {
    const int32_t status = s.GetGeoStatus();
    if (status == GEO_STATUS_FINISH || status >= GEO_STATUS_DELETE) return false;
    ++m_finishedCount;
    s.SetGeoStatus(GEO_STATUS_FINISH, __LINE__);
    s.RePaintGeoElement(m_work.get(), m_workLen, 0, LAYER_DOWN, __LINE__);
    return true;
  };
  if (request.fromRemote == 0) {
    GEO_CmdSelectGeo cmd(GEO_CMD_RELEASE);
    cmd.ownerId = OwnerNibble(manage);
    for (const ShapePtr& s : m_selectGeoList) {
      if (!s) continue;
      const int32_t status = s->GetGeoStatus();
      if (!s->GetSelect() && status == GEO_STATUS_FINISH) continue;
      const GEO_GeoIndent id = s->GetGeoIndent();
      GEO_Rect area = kUnsetRect;
      s->GetGeoRect(&area);
      dirty.MergeShape(*s);  // its selection frame
      if (s->GetSelect() && status == GEO_STATUS_FINISH) down = true;
      s->SetSelect(manage, false);
      s->SetOptSquence(GetPacketId());
      if (status != GEO_STATUS_FINISH && status < GEO_STATUS_DELETE) {
        s->SynGeoDataToOther();
        if (finish(*s)) down = true;
      }
      cmd.AddItem({static_cast<uint8_t>(id.ownerId & 0x0f), static_cast<uint8_t>(id.sourceId & 0x0f), id.geoId});
      dirty.Merge(id.sourceId, area, s->GetPenInfo().lineWidth);
      stream = id.streamId;
    }
    m_editShape.reset();
    if (!cmd.items.empty()) sendListCmd(cmd, GEO_CMD_RELEASE, kReleaseWait);
    m_selectGeoList.clear();
    count = static_cast<int32_t>(cmd.items.size());
  } else {
    GEO_CmdSelectGeo cmd(GEO_CMD_RELEASE);
    if (int32_t bad = readRemoteList(request.packet, request.packetLength, cmd, "OnSelectGeometry"); bad != 0)
      return bad;
    OnUpdateSquence(cmd.ownerId, cmd.optSequence, 0xffff, false);
    stream = request.streamId;
    if (!cmd.items.empty())
      GEO_LOG_WARNING("[GEO]GeoManager::OnSelectGeometry remote recv %d geo is selected",
                      static_cast<int32_t>(cmd.items.size()));
    for (const GEO_CmdGeoItem& item : cmd.items) {
      ShapePtr s =
          findItemShape(request.streamId, item.sourceId, item.ownerId, item.geoId, "OnSelectGeometry", "release");
      if (!s) continue;
      dirty.MergeShape(*s);  // its selection frame
      if (s->GetSelect() && s->GetGeoStatus() == GEO_STATUS_FINISH) down = true;
      s->SetSelect(item.ownerId, false);
      GEO_Rect area = kUnsetRect;
      s->GetGeoRect(&area);
      if (finish(*s)) down = true;
      dirty.Merge(item.sourceId, area, s->GetPenInfo().lineWidth);
    }
    count = static_cast<int32_t>(cmd.items.size());
  }
  for (int32_t source = 0; source < GeoDirtyRegions::kSources; ++source) {
    if (!GeoDirtyRegions::IsSet(dirty.rects[static_cast<size_t>(source)])) continue;
    repaintAreas(stream, source, dirty, down ? 2 : LAYER_UP);
    fluseSource(stream, source, 2);
    SetChanged(true);
  }
  return count;
}

// ------------------------------------------------------------ find back

int32_t InkGeometryManager::OnFindBackGeo(const GEO_OperateParam& request) {
  GEO_CmdSelectGeo cmd(GEO_CMD_FIND_BACK);
  if (int32_t bad = readRemoteList(request.packet, request.packetLength, cmd, "OnFindBackGeo"); bad != 0) return bad;
  OnUpdateSquence(cmd.ownerId, cmd.optSequence, 0xffff, false);
  if (cmd.items.empty()) return 0;
  GEO_LOG_WARNING("[GEO]GeoManager::OnFindBackGeo remote recv %d geo is selected",
                  static_cast<int32_t>(cmd.items.size()));
  // Per source, so that items on different sources all come back.
  GeoDirtyRegions dirty;
  std::lock_guard<std::mutex> lock(m_shapeMutex);
  for (const GEO_CmdGeoItem& item : cmd.items) {
    ShapePtr s = findItemShape(request.streamId, item.sourceId, item.ownerId, item.geoId, "OnFindBackGeo", "release");
    // A laser use that ended does not come back: it would stay on the board
    // as a finished pointer nobody moves or ends.
    if (!s || s->GetGeoType() == GEO_TYPE_LASER) continue;
    // Only a deleted shape comes back; a live one is left as it stands and
    // not drawn again. Coming back it is live again, so its owner's share
    // must have room for it.
    if (s->GetGeoStatus() != GEO_STATUS_DELETE || !storeTakesBack(*s)) continue;
    s->SetGeoStatus(GEO_STATUS_FINISH, __LINE__);
    dirty.MergeShape(*s);
  }
  refreshDirty(request.streamId, dirty, LAYER_DOWN);
  return 0;
}

// ------------------------------------------------------------ finishing

void InkGeometryManager::OnForceFinishLocalGeo(const GEO_GeoIndent& indent, uint8_t local) {
  GEO_LOG_WARNING(
      "[GEO]GeoManager::OnForceFinishLocalGeo force finish last drawOpt (stream:%d,sourceId:%d,ownerId:%d,geoId:%d)，"
      "type:%d,_localOpt:%d",
      indent.streamId, indent.sourceId, indent.ownerId, indent.geoId, indent.geoType, local);
  if (indent.geoId != getGeoManageId()) return;
  upGeoMangeId();
  std::lock_guard<std::mutex> lock(m_shapeMutex);
  ShapePtr s = findLastOptGeoSptr(indent);
  if (!s) return;
  const int32_t status = s->GetGeoStatus();
  GEO_Rect area = kUnsetRect;
  if (status < GEO_STATUS_FINISH || status == GEO_STATUS_MOVE) {
    // Where it was drawn on the up layer, with all its reach (an arrow's
    // head past a short line's bounds).
    area = PaintedExtent(*s);
    s->SetForceFinish(static_cast<uint8_t>(m_manageId.load()));
  }
  if (area.IsValid()) {
    rePaintRegion(indent.streamId, indent.sourceId, area, nullptr, __LINE__, LAYER_UP);
    s->RePaintGeoElement(m_work.get(), m_workLen, 0, LAYER_DOWN, __LINE__);
    GEO_LOG_MESSAGE("[GEO]GeoManager::OnForceFinishLocalGeo rePaint:rect:%s", FormatRect(area).c_str());
  }
  fluseSource(indent.streamId, indent.sourceId, 2);
  GEO_LOG_MESSAGE("[GEO]GeoManager::OnForceFinishLocalGeo fluseSource:rect:%s", FormatRect(area).c_str());
}

int32_t InkGeometryManager::getProGeoIndent(int32_t ownerId, GEO_GeoIndent* out) {
  std::lock_guard<std::mutex> lock(m_shapeMutex);
  auto it = m_lastShapeByOwner.find(ownerId);
  if (it == m_lastShapeByOwner.end()) return -1;
  if (out) *out = it->second;
  return 0;
}

void InkGeometryManager::checkProGeoStatus(int32_t ownerId, uint16_t sequence) {
  std::lock_guard<std::mutex> lock(m_shapeMutex);
  endOwnersLastShape(ownerId, sequence);
}

void InkGeometryManager::endOwnersLastShape(int32_t ownerId, uint16_t sequence) {
  auto it = m_lastShapeByOwner.find(ownerId);
  if (it == m_lastShapeByOwner.end()) return;
  ShapePtr s = findLastOptGeoSptr(it->second);
  if (!s) return;
  const int32_t manage = m_manageId.load();
  const bool laser = s->GetGeoType() == GEO_TYPE_LASER;
  if (s->GetOwnerId() != manage && !laser) return;
  if (s->GetGeoStatus() >= GEO_STATUS_FINISH) return;
  const GEO_GeoIndent id = s->GetGeoIndent();
  GEO_Rect removed = kUnsetRect;
  if (laser) {
    // The dot's glow reaches past the bounds the delete reports.
    const GEO_Rect glow = PaintedExtent(*s);
    s->DeleteGeoElement(1, &removed, static_cast<uint8_t>(manage));
    if (removed.IsValid()) removed = glow;
  } else {
    // Drawn into the down layer, and gone from the up layer where it was
    // drawn with all its reach.
    const GEO_Rect drawn = PaintedExtent(*s);
    s->SetForceFinish(static_cast<uint8_t>(manage));
    s->RePaintGeoElement(m_work.get(), m_workLen, 0, LAYER_DOWN, __LINE__);
    fluseSource(id.streamId, id.sourceId, LAYER_DOWN);
    removed = drawn;
  }
  GEO_LOG_MESSAGE("[GEO]GeoManager::checkProGeoStatus finish geo:%s,%s,rOpt:%u,LOpt:%u", s->getGeoDescribe().c_str(),
                  laser ? "laser" : "shape", sequence, s->GetOptSquence());
  if (removed.IsValid()) {
    rePaintRegion(id.streamId, id.sourceId, removed, nullptr, __LINE__, LAYER_UP);
    fluseSource(id.streamId, id.sourceId, LAYER_UP);
  }
}

void InkGeometryManager::proGeoStatus(GEO_DrawActionParam* a) {
  if (a->mouseStatus != GEO_MOUSE_DOWN && a->mouseStatus != GEO_MOUSE_PLACE) return;
  if (a->fromRemote != 0) {
    checkProGeoStatus(a->ownerId, static_cast<uint16_t>(a->optSequence));
    return;
  }
  uint16_t lastLocal = 0xffff;
  {
    std::lock_guard<std::mutex> lock(m_shapeMutex);
    lastLocal = m_lastLocalGeoId;
  }
  if (lastLocal != getGeoManageId()) return;
  checkProGeoStatus(m_manageId.load(), GetPacketId());
  upGeoMangeId();
  GEO_LOG_MESSAGE("[GEO]InkGeometryManager::proGeoStatus pro geo:%d,sourceId:%d", a->streamId, a->sourceId);
}

void InkGeometryManager::recordCreation(const GEO_GeoIndent& indent) { pushBackGeoIndent(GEO_OPT_CREATE, indent); }
