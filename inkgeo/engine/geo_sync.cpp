// Synchronisation between participants: manage ids, sequence tracking,
// the sharer's whole-data broadcast and the participants' convergence on
// it, retransmission requests. See geometry_manager.h for the locks.
#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <vector>

#include "inkgeo/engine/geo_bytes.h"
#include "inkgeo/engine/geo_frames.h"
#include "inkgeo/engine/geo_limits.h"
#include "inkgeo/engine/geometry_manager.h"
#include "inkgeo/shapes/geo_log.h"

namespace {

// Manage ids handed out first; 5 to 7 only when these are all held.
constexpr uint8_t kPreferredIds = 5;
constexpr uint8_t kMaxManageIds = InkGeometryManager::kMaxManageIds;
constexpr uint8_t kNoManageId = 0xff;
constexpr int32_t kWholeDataWaitMs = 1000;
constexpr int32_t kWholeDataSendWait = 300;
constexpr int32_t kRetransWait = 50;
constexpr int32_t kWholeDeleteWait = 800;
constexpr int32_t kStatsCommands = 0;
constexpr int32_t kStatsWholeData = 1;

// Which layers a changed shape dirties: a finished shape the down layer
// (and the up layer while selected), any other the up layer.
void LayerFlagsFor(int32_t status, bool selected, bool* down, bool* up) {
  if (status == GEO_STATUS_FINISH) {
    *down = true;
    if (selected) *up = true;
  } else {
    *up = true;
  }
}

}  // namespace

// ------------------------------------------------------------ manage ids

bool InkGeometryManager::IdentityInRange(const GEO_GeoIndent& id) {
  namespace lim = inkgeo::limits;
  return lim::SourceIdInRange(id.sourceId) && lim::OwnerIdInRange(id.ownerId) && lim::GeoTypeInRange(id.geoType);
}

bool InkGeometryManager::RecordCarriesShape(MediaDrawBase& shape, int32_t recordLength, const GeoLostSet& lost,
                                            const GEO_GeoIndent& id) {
  if (recordLength <= MediaDrawBase::kGeoHeaderSize || shape.GetGeoStatus() >= GEO_STATUS_DELETE) return false;
  // Without an identity of its own the shape could never be drawn, sent or
  // deleted.
  if (shape.GetGeoIndent().sourceId < 0) return false;
  return !shape.HoldsNothing() || lost.count(id) != 0;
}

bool InkGeometryManager::StepIdentityInRange(const GEO_DrawActionParam& a) {
  namespace lim = inkgeo::limits;
  return lim::SourceIdInRange(a.sourceId) && lim::OwnerIdInRange(a.ownerId) && lim::GeoTypeInRange(a.geoType);
}

void InkGeometryManager::SetGeoManagContext(int32_t manageId, int32_t geoId, int32_t opVersion) {
  const int32_t held = m_manageId.load();
  if (held >= 0 && manageId >= 0) {
    GEO_LOG_WARNING("[GEO]SetGeoManagContext repeat respon L(%d,%d,%d),R(%d,%d,%d)", held, m_geoIdCounter.load(),
                    GetPacketId(), manageId, geoId, opVersion);
    return;
  }
  // Numbering continues after the last values the sharer saw (0xffff: none).
  const uint16_t packetId = static_cast<uint16_t>(opVersion + 1);
  uint16_t nextGeo = static_cast<uint16_t>(geoId + 1);
  if (nextGeo == 0xffff) nextGeo = 0;
  SetPacketId(packetId == kNoPacketId ? 0 : packetId);
  m_geoIdCounter.store(nextGeo);
  m_manageId.store(manageId < 0 ? -1 : static_cast<int8_t>(manageId));
  if (manageId < 0) {
    m_currentSourceId.store(-1);
  } else {
    std::lock_guard<std::mutex> lock(m_shapeMutex);
    for (const ShapePtr& s : m_shapeList)
      if (s) s->SetCallbackFun(m_dataCallBack, this, m_shareUserId.load(), m_localUserId, manageId);
  }
  GEO_LOG_WARNING("[GEO]SetGeoManagContext set geoInfo manageId:%d,geoId:%d,opVerid:%d", manageId, nextGeo,
                  GetPacketId());
}

int32_t InkGeometryManager::OnJoinRozidov(int32_t userId, uint16_t* geoId, uint16_t* sequence, uint8_t* manageId) {
  uint16_t outGeo = 0, outSeq = 0xffff;
  uint8_t outId = kNoManageId;
  if (userId == -1) {
    if (geoId) *geoId = outGeo;
    if (sequence) *sequence = outSeq;
    if (manageId) *manageId = outId;
    GEO_LOG_WARNING("[GEO]OnJoinRozidov requeset geoInfo speakerid:%d,geoId:%u,squence:%u,managerId:%u", userId, outGeo,
                    outSeq, outId);
    return 0;
  }
  // Owners with a shape on the board: an id that only traffic took is given
  // to a speaker once nothing of that owner is left.
  std::set<int32_t> drawing;
  {
    std::lock_guard<std::mutex> lock(m_shapeMutex);
    for (const ShapePtr& s : m_shapeList)
      if (s && s->GetGeoStatus() < GEO_STATUS_DELETE) drawing.insert(s->GetOwnerId());
  }
  {
    std::lock_guard<std::mutex> lock(m_seqMutex);
    std::erase_if(m_manageContexts, [](const auto& e) { return e.first >= kMaxManageIds; });
    // The speaker's own entry wins over any released one.
    auto taken = std::find_if(m_manageContexts.begin(), m_manageContexts.end(),
                              [&](const auto& e) { return e.second.speakerId == userId; });
    if (taken != m_manageContexts.end()) {
      GEO_LOG_WARNING("[GEO]OnJoinRozidov repeat requeset geoInfo speakerid:%d,geoId:%u,squence:%u,managerId:%u",
                      userId, taken->second.geoId, taken->second.squence, taken->first);
    } else {
      taken = std::find_if(m_manageContexts.begin(), m_manageContexts.end(),
                           [](const auto& e) { return e.second.released; });
      // With every id held, one that traffic took and that owns nothing
      // on the board any more (a participant long gone, or a peer that
      // sent owner ids it was never given) is released for the speaker.
      if (taken == m_manageContexts.end() && m_manageContexts.size() >= kMaxManageIds)
        taken = std::find_if(m_manageContexts.begin(), m_manageContexts.end(), [&](const auto& e) {
          return e.second.speakerId == GeoManageContext::kNoSpeaker && drawing.count(e.first) == 0;
        });
      if (taken != m_manageContexts.end())
        GEO_LOG_WARNING("[GEO]OnJoinRozidov requeset geoInfo speakerid:%d,geoId:%u,squence:%u,managerId:%u", userId,
                        taken->second.geoId, taken->second.squence, taken->first);
    }
    if (taken != m_manageContexts.end()) {
      taken->second.speakerId = userId;
      taken->second.released = false;
      outId = taken->first, outGeo = taken->second.geoId, outSeq = taken->second.squence;
    } else {
      if (m_manageContexts.size() >= 4)
        GEO_LOG_WARNING("[GEO]OnJoinRozidov requeset geoInfo failed,find failed size:%d",
                        static_cast<int32_t>(m_manageContexts.size()));
      // Never an id that a present speaker (or unknown traffic) holds: with
      // none free the requester stays a viewer.
      for (uint8_t id = 0; id < kMaxManageIds; ++id) {
        if (m_manageContexts.count(id) != 0) continue;
        if (id >= kPreferredIds) GEO_LOG_WARNING("[GEO]OnJoinRozidov ids 0-4 held, giving managerId:%u", id);
        outId = id;
        break;
      }
      if (outId != kNoManageId) {
        GeoManageContext fresh;
        fresh.speakerId = userId;
        m_manageContexts[outId] = fresh;
      } else {
        GEO_LOG_ERROR("[GEO]OnJoinRozidov no free managerId for speakerid:%d", userId);
      }
    }
  }
  if (geoId) *geoId = outGeo;
  if (sequence) *sequence = outSeq;
  if (manageId) *manageId = outId;
  GEO_LOG_WARNING("[GEO]OnJoinRozidov requeset geoInfo speakerid:%d,geoId:%u,squence:%u,managerId:%u", userId, outGeo,
                  outSeq, outId);
  return 0;
}

void InkGeometryManager::releaseManageContext(int32_t userId, uint8_t* manageId) {
  uint8_t out = kNoManageId;
  {
    std::lock_guard<std::mutex> lock(m_seqMutex);
    for (auto& [id, e] : m_manageContexts) {
      if (e.speakerId != userId) continue;
      e.released = true;
      out = id;
      break;
    }
  }
  if (manageId) *manageId = out;
}

void InkGeometryManager::OnLeaveRozidov(int32_t userId) {
  uint8_t id = kNoManageId;
  releaseManageContext(userId, &id);
  const int32_t m = static_cast<int8_t>(id);
  // Manage id 0 is an id like any other: its holder's shapes are finished
  // too.
  if (m >= 0) {
    std::lock_guard<std::mutex> lock(m_shapeMutex);
    GeoDirtyRegions dirty;
    int32_t stream = m_shareStreamId.load();
    for (const ShapePtr& s : m_shapeList) {
      if (!s || s->GetOwnerId() != m) continue;
      const int32_t status = s->GetGeoStatus();
      if (!s->GetSelect() && !(status < GEO_STATUS_DELETE && status != GEO_STATUS_FINISH)) continue;
      GEO_LOG_WARNING("[GEO]GeometryManager::OnLeaveRozidov 1 finish this geo %s,selected:%d,status:%d",
                      s->getGeoDescribe().c_str(), s->GetSelect() ? 1 : 0, status);
      dirty.MergeShape(*s);  // where it was drawn on the up layer
      stream = s->GetGeoIndent().streamId;
      s->SetSelect(m, false);
      if (status < GEO_STATUS_DELETE) s->SetGeoStatus(GEO_STATUS_FINISH, __LINE__);
      s->RePaintGeoElement(m_work.get(), m_workLen, 0, LAYER_DOWN, __LINE__);
    }
    std::erase_if(m_selectGeoList, [m](const ShapePtr& s) { return s && s->GetOwnerId() == m; });
    for (int32_t source = 0; source < GeoDirtyRegions::kSources; ++source) {
      const GEO_Rect& r = dirty.rects[static_cast<size_t>(source)];
      if (!GeoDirtyRegions::IsSet(r)) continue;
      rePaintRegion(stream, source, r, nullptr, __LINE__, LAYER_UP);
      fluseSource(stream, source, 2);
    }
  }
  GEO_LOG_WARNING("[GEO]GeometryManager::OnLeaveRozidov userId:%d,gManagerId:%d", userId, m);
}

void InkGeometryManager::clearManageContext() {
  std::lock_guard<std::mutex> lock(m_seqMutex);
  m_manageContexts.clear();
  GEO_LOG_WARNING("[GEO]GeoManager::clearManageContext");
}

int32_t InkGeometryManager::OnUpdateSquence(int32_t ownerId, uint16_t sequence, uint16_t geoId, bool quiet) {
  if (ownerId < 0 || ownerId >= kMaxManageIds) return 0;
  std::lock_guard<std::mutex> lock(m_seqMutex);
  auto it = m_manageContexts.find(static_cast<uint8_t>(ownerId));
  if (it == m_manageContexts.end()) {
    SetChanged(true);
    GeoManageContext e;
    e.geoId = geoId == 0xffff ? 0 : geoId;
    e.squence = sequence;
    m_manageContexts[static_cast<uint8_t>(ownerId)] = e;
    GEO_LOG_WARNING("[GEO]OnUpdateSquence packetId 初始化参数 userid:%u,geoId:%d,rSquence:%d,lSquen:%u",
                    static_cast<uint32_t>(ownerId), geoId, sequence, sequence);
    return 0;
  }
  GeoManageContext& e = it->second;
  const int32_t diff = SerialDiff(sequence, e.squence);
  if (diff > 1 && !quiet)
    GEO_LOG_WARNING("[GEO]OnUpdateSquence loss packetId userid:%d,geoId:%d,rSquence:%d,lSquenceID:%d", ownerId, geoId,
                    sequence, e.squence);
  if (diff > 0) {
    SetChanged(true);
    e.squence = sequence;
  } else if (diff != 0 && !quiet) {
    GEO_LOG_WARNING("[GEO]OnUpdateSquence packetId 乱序 userid:%u,geoId:%d,rSquence:%d,lSquen:%u",
                    static_cast<uint32_t>(ownerId), geoId, sequence, e.squence);
  }
  if (geoId != 0xffff && SerialDiff(geoId, e.geoId) > 0) {
    SetChanged(true);
    e.geoId = geoId;
  }
  return 0;
}

int32_t InkGeometryManager::serlizeOptSquen(uint8_t* buffer, int32_t room) {
  std::vector<GeoSequenceEntry> entries;
  {
    std::lock_guard<std::mutex> lock(m_seqMutex);
    for (const auto& [id, e] : m_manageContexts) entries.push_back({id, e.squence});
  }
  int32_t n = WriteSequenceTable(buffer, room, entries);
  if (n < 0) GEO_LOG_ERROR("[GEO]serlizeOptSquen squece failed");
  return n < 0 ? -1 : n;
}

int32_t InkGeometryManager::unSerlizeOptSquen(const uint8_t* data, int32_t len, uint16_t* opt) {
  const int32_t own = m_manageId.load();
  int32_t n = ReadSequenceTable(data, len, own < 0 ? kNoManageId : static_cast<uint8_t>(own), opt);
  if (n < 0) GEO_LOG_ERROR("[GEO]unSerlizeOptSquen unSerlize squece failed");
  return n < 0 ? -1 : n;
}

// ------------------------------------------------------------ sending

int32_t InkGeometryManager::dataCallBack(const uint8_t* data, int32_t len, uint32_t cmdType, int32_t waitMs) {
  UpdatePacketId();
  const int32_t sharer = m_shareUserId.load();
  if (m_dataCallBack == nullptr) {
    GEO_LOG_ERROR(
        "[GEO]GeometryManager::dataCallBack failed callback is NULL cmd:%d sharer:%d,localUserId:%d,dataLen:%d,"
        "waitTIme:%d",
        cmdType, sharer, m_localUserId, len, waitMs);
  } else if (sharer == m_localUserId) {
    m_dataCallBack->OnDrawCmdCallBack(0, data, len, 1, waitMs, kStatsCommands);
    GEO_LOG_MESSAGE(
        "[GEO]GeometryManager::dataCallBack broadcast cmd:%d sharer:%d,localUserId:%d,dataLen:%d,waitTIme:%d", cmdType,
        sharer, m_localUserId, len, waitMs);
  } else {
    m_dataCallBack->OnDrawCmdCallBack(sharer, data, len, 1, waitMs, kStatsCommands);
    GEO_LOG_MESSAGE(
        "[GEO]GeometryManager::dataCallBack send data to share cmd:%d sharer:%d,localUserId:%d,dataLen:%d,"
        "waitTIme:%d",
        cmdType, sharer, m_localUserId, len, waitMs);
  }
  return 0;
}

void InkGeometryManager::OnScreenStyleCallBack(int32_t sourceId) {
  const int32_t stored = m_currentSourceId.load();
  GEO_LOG_MESSAGE("[GEO]OnScreenStyleCallBack call back,loca:%d,sourceId:%d", stored, sourceId);
  if (sourceId == stored) return;
  m_currentSourceId.store(sourceId);
  SetChanged(true);
  GEO_LOG_WARNING("[GEO]::OnScreenStyleCallBack,sourceId %d", sourceId);
}

// ------------------------------------------------------------ the sharer's broadcast

int32_t InkGeometryManager::OnBroadcastWholeData(int32_t* waitMs) {
  if (waitMs) *waitMs = kWholeDataWaitMs;
  GeoLostSet lost;
  {
    std::lock_guard<std::mutex> lock(m_lostMutex);
    lost.swap(m_lostSet);
    m_lostFullNoted = false;
  }
  std::lock_guard<std::mutex> lock(m_shapeMutex);
  if (!IsChanged() && lost.empty() && !m_fullDetail && m_wholeLen > 0) {
    if (m_dataCallBack && m_wholeBuff) {
      m_dataCallBack->OnDrawCmdCallBack(0, m_wholeBuff.get(), m_wholeLen, 1, kWholeDataSendWait, kStatsWholeData);
      GEO_LOG_MESSAGE("[GEO]GeometryManager::OnBroadcastWholeData 发送上次全量包len:%d,", m_wholeLen);
    }
    return 0;
  }
  m_wholeLen = 0;
  if (!m_wholeBuff) {
    GEO_LOG_ERROR(
        "[GEO]GeometryManager::OnBroadcastWholeData m_wholeBuff is NULL m_wholeBuff:%p,m_wholeBuffMaxlen:%d "
        "haveSerlen:%d",
        static_cast<void*>(m_wholeBuff.get()), m_wholeCap, 0);
    return 0;
  }
  int32_t len = WriteWholeDataHead(m_wholeBuff.get(), m_wholeCap, NextWholeDataId(&m_wholeDataId));
  int32_t table = len > 0 ? serlizeOptSquen(m_wholeBuff.get() + len, m_wholeCap - len) : -1;
  if (table < 0) {
    GEO_LOG_ERROR("[GEO]GeometryManager::OnBroadcastWholeData failed len:%d,", len);
    return 0;
  }
  len += table;
  SetChanged(false);
  for (const ShapePtr& s : m_shapeList) {
    if (!s || s->GetGeoStatus() >= GEO_STATUS_DELETE) continue;
    const GEO_GeoIndent id = s->GetGeoIndent();
    if (id.sourceId < 0) {
      GEO_LOG_ERROR(
          "[GEO]GeometryManager::OnBroadcastWholeData Identify is error(streamId:%d,sourceId:%d,ownerId:%d,geoId:%d,"
          "geoType:%d)",
          id.streamId, id.sourceId, id.ownerId, id.geoId, id.geoType);
      continue;
    }
    const bool full = lost.count(id) != 0;
    if (full) m_fullDetail = true;
    int32_t ret = s->SerlizeDataInfo(m_wholeBuff.get() + len, m_wholeCap - len, full ? 1 : 0);
    while (ret == -5) {
      // Grow by half until the shape fits; the bytes built so far move along.
      const int64_t bigger = int64_t{m_wholeCap} * 3 / 2;
      std::unique_ptr<uint8_t[]> fresh;
      if (bigger <= INT32_MAX) fresh.reset(new (std::nothrow) uint8_t[static_cast<size_t>(bigger)]);
      GEO_LOG_WARNING(
          "[GEO]GeometryManager::OnBroadcastWholeData error buff is not enough reCreate Buff :%s,deleteFalge:%u,"
          "buff:%p,buffLen:%d,newBuff:%d,newBufflen:%d,ret:%d",
          s->getGeoDescribe().c_str(), full ? 1u : 0u, static_cast<void*>(m_wholeBuff.get()), m_wholeCap, fresh ? 1 : 0,
          static_cast<int32_t>(bigger), ret);
      if (!fresh) {
        GEO_LOG_ERROR(
            "[GEO]GeometryManager::OnBroadcastWholeData m_wholeBuff is NULL m_wholeBuff:%p,m_wholeBuffMaxlen:%d "
            "haveSerlen:%d",
            static_cast<void*>(nullptr), m_wholeCap, len);
        // The next cycle rebuilds from scratch.
        SetChanged(true);
        return 0;
      }
      std::memcpy(fresh.get(), m_wholeBuff.get(), static_cast<size_t>(len));
      m_wholeBuff = std::move(fresh);
      m_wholeCap = static_cast<int32_t>(bigger);
      ret = s->SerlizeDataInfo(m_wholeBuff.get() + len, m_wholeCap - len, full ? 1 : 0);
    }
    if (ret < 0) {
      GEO_LOG_ERROR("[GEO]GeometryManager::OnBroadcastWholeData SerlizeDataInfo error :%s,deleteFalge:%u,ret:%d",
                    s->getGeoDescribe().c_str(), full ? 1u : 0u, ret);
      continue;
    }
    len += ret;
  }
  SetWholeDataLength(m_wholeBuff.get(), m_wholeCap, static_cast<uint32_t>(len));
  m_wholeLen = len;
  if (m_dataCallBack == nullptr) {
    GEO_LOG_ERROR("[GEO]GeometryManager::OnBroadcastWholeData failed callback is null len:%d,", len);
    return 0;
  }
  m_dataCallBack->OnDrawCmdCallBack(0, m_wholeBuff.get(), len, 1, kWholeDataSendWait, kStatsWholeData);
  GEO_LOG_MESSAGE("[GEO]GeometryManager::OnBroadcastWholeData 发送全量包len:%d,", len);
  return 0;
}

// ------------------------------------------------------------ a participant's convergence

int32_t InkGeometryManager::OnPushGeoData(const uint8_t* data, int32_t len, int32_t) {
  constexpr int32_t kTableOffset = 7;
  if (data == nullptr || len < 2) {
    GEO_LOG_ERROR("[GEO]OnPushGeoData _pBuff null failed");
    return -1;
  }
  inkgeo::ByteReader head(data, static_cast<size_t>(len));
  const uint32_t stated = head.U32();
  head.U8();
  const uint16_t w = head.U16();
  if (!head.ok() || stated != static_cast<uint32_t>(len) + 1) {
    GEO_LOG_ERROR("[GEO]OnPushGeoData failed data is error rLen:%d,sLen:%d", len + 1, static_cast<int32_t>(stated));
    return -1;
  }
  uint16_t opt = 0;
  const int32_t table = unSerlizeOptSquen(data + kTableOffset, len - kTableOffset, &opt);
  const uint16_t p0 = GetPacketId();
  if (table < 0) {
    GEO_LOG_ERROR(
        "[GEO]OnPushGeoData recv whole data unSerlizeOptSquen failed:%u,ROptSuqne:%d,LPacketId:%d,lastSynId:%d,len:%d",
        w, opt, p0, m_lastWholeId.load(), len);
    return -1;
  }
  if (w == m_lastWholeId.load() && w != 0xffff && opt == p0 && !m_resync.load() && !m_editFlag.load()) {
    GEO_LOG_MESSAGE("[GEO]OnPushGeoData recv whole data:%u,ROptSuqne:%d,LPacketId:%d,lastSynId:%d", w, opt, p0,
                    m_lastWholeId.load());
    return 0;
  }
  if (m_wholeCount.load() == 0)
    GEO_LOG_WARNING("[GEO]OnPushGeoData first whole data:%u,ROptSuqne:%d,LPacketId:%d,lastSynId:%d", w, opt, p0,
                    m_lastWholeId.load());
  ++m_wholeCount;
  m_resync.store(false);
  m_editFlag.store(false);

  const int32_t manage = m_manageId.load();
  const int32_t stream = m_shareStreamId.load();
  GeoLostSet lost;
  std::set<GEO_GeoIndent> seen;
  GEO_CmdSelectGeo deletes(GEO_CMD_DELETE);
  deletes.ownerId = manage < 0 ? 0x0f : static_cast<uint8_t>(manage & 0x0f);
  GeoDirtyRegions dirty;
  bool down = false, up = false;

  std::lock_guard<std::mutex> lock(m_shapeMutex);
  // No deleted mark is forgotten while the first round applies (one the
  // data brings back must still be stored when its record comes); in the
  // second, only the marks a record still to apply names are held. Past
  // their bound the oldest go once the data is applied, on every way out.
  struct HoldMarks {
    InkGeometryManager& m;
    explicit HoldMarks(InkGeometryManager& manager) : m(manager) { m.m_holdMarks = true; }
    ~HoldMarks() {
      m.m_holdMarks = false;
      m.m_pinnedMarks = nullptr;
      if (m.m_tallyStale || m.m_tally.deletedShapes > inkgeo::limits::kMaxDeletedShapes ||
          m.m_tally.deletedBytes > inkgeo::limits::kMaxDeletedBytes)
        m.recountStore();
    }
    HoldMarks(const HoldMarks&) = delete;
    HoldMarks& operator=(const HoldMarks&) = delete;
  } holdMarks(*this);
  std::vector<ShapePtr> made;  // the new shapes this data stored
  ShapePtr previous;
  int32_t previousLen = 0;
  // The length of the record at `at` for `id`, read aside in the layout of
  // its identity's kind: the store is not touched. 0 or less when it cannot
  // be read.
  auto lengthAside = [&](const GEO_GeoIndent& id, int32_t at) -> int32_t {
    ShapePtr aside = newShapeAside(id);
    if (!aside) return -1;
    GeoLostSet ignored;
    GEO_Rect unused = kUnsetRect;
    uint8_t noDelete = 0;
    return aside->UnSerlizeDataInfo(stream, data + at, len - at, m_work.get(), m_workLen, &unused, &ignored, opt,
                                    &noDelete);
  };
  // Applies the record at `at` for `id` (its header state `headerState`)
  // within its owner's share: the bytes it took, or 0 or less when it could
  // not be read (logged).
  auto apply = [&](const GEO_GeoIndent& id, int32_t headerState, int32_t at) -> int32_t {
    ShapePtr shape = findLastOptGeoSptr(id);
    if (shape && shape->GetGeoType() != id.geoType) {
      // A record of another kind than the stored shape it names is passed
      // over: read aside in its own kind's layout for its length, while the
      // stored shape stays as it was (and is not taken for one the sharer
      // no longer has).
      const int32_t skipped = lengthAside(id, at);
      GEO_LOG_ERROR("[GEO]GeometryManager::OnPushWholeData passed over a record of geo type %d for %s, a shape of "
                    "another kind (record length %d)",
                    id.geoType, shape->getGeoDescribe().c_str(), skipped);
      if (skipped <= 0) return -1;
      seen.insert(shape->GetGeoIndent());
      return skipped;
    }
    // A shape new here is made aside and joins the store (counted as made)
    // only once its record was read, and only when the record drew
    // something and the store has room: a refused record leaves nothing,
    // not even the retransmission it would ask.
    const bool fresh = !shape;
    if (fresh) {
      shape = newShapeAside(id);
      if (!shape) {
        GEO_LOG_ERROR(
            "[GEO]GeometryManager::OnPushWholeData failed Create one new geo error(streamId:%d,sourceId:%d,ownerId:%d,"
            "geoId:%d,geoType:%d)",
            id.streamId, id.sourceId, id.ownerId, id.geoId, id.geoType);
        return -1;
      }
      shape->SetCallbackFun(m_dataCallBack, this, m_shareUserId.load(), m_localUserId, m_manageId.load());
    }
    // A deleted mark that the record brings back is live again, as with a
    // find-back, within its owner's share.
    const bool revives =
        !fresh && shape->GetGeoStatus() >= GEO_STATUS_DELETE && headerState != GEO_HEADER_DELETED;
    {
      // A full record that would take its owner past its share is passed
      // over before it is applied: a stored shape stays as it was (and on
      // the board: it is still the sharer's); a new one is not made.
      int32_t recordLength = 0;
      const int32_t grows = shape->GrowthOfRecord(data + at, len - at, &recordLength);
      if (grows > 0 && recordLength <= len - at &&
          !(fresh ? storeHasRoom(id.ownerId) && storeTakesGrowth(*shape, grows, id.ownerId)
                  : storeTakesGrowth(*shape, grows))) {
        if (!fresh) seen.insert(id);
        return recordLength;
      }
      // A new shape's summary is weighed by the whole shape it announces:
      // kept with a share that has room for it but not for its points, it
      // would ask every cycle for a full record that is always refused.
      int32_t summaryLength = 0;
      const int32_t whole = fresh ? shape->WholeSizeOfSummary(data + at, len - at, &summaryLength) : 0;
      if (whole > 0 && summaryLength <= len - at &&
          !(storeHasRoom(id.ownerId) && storeTakesGrowth(*shape, whole, id.ownerId)))
        return summaryLength;
    }
    const int32_t s0 = shape->GetGeoStatus();
    const GEO_Rect drawnBefore = fresh ? kUnsetRect : PaintedExtent(*shape);
    GEO_Rect area = kUnsetRect;
    uint8_t localDelete = 0;
    GeoLostSet recordLost;  // joins `lost` once a new shape is kept
    const int32_t ret = shape->UnSerlizeDataInfo(stream, data + at, len - at, m_work.get(), m_workLen, &area,
                                                 fresh ? &recordLost : &lost, opt, &localDelete);
    if (ret <= 0) {
      GEO_LOG_ERROR(
          "[GEO]GeometryManager::OnPushWholeData failed UnSerlizeDataInfo error:%s,ret:%d,last:%s,unSerLen:%d",
          shape->getGeoDescribe().c_str(), ret, previous ? previous->getGeoDescribe().c_str() : "", previousLen);
      return -1;
    }
    const bool carries = !fresh || RecordCarriesShape(*shape, ret, recordLost, id);
    if (!carries) noteEmptyRecord(id, "OnPushWholeData");
    if (fresh &&
        (!carries || !storeHasRoom(id.ownerId) ||
         !storeTakesGrowth(*shape, shape->GetSerlizeDataLen(), id.ownerId))) {
      // A header, a deleted mark or a record without points for a shape
      // this board does not know: nothing to keep. Past the store's bounds
      // neither.
      return ret;
    }
    if (!fresh) recharge(*shape);
    if (fresh) {
      lost.insert(recordLost.begin(), recordLost.end());
      noteShapeMade(id, *shape);
      adoptShape(id, shape);
      made.push_back(shape);
      GEO_LOG_WARNING(
          "[GEO]GeometryManager::OnPushWholeData Create one new geo(streamId:%d,sourceId:%d,ownerId:%d,geoId:%d,"
          "geoType:%d)",
          id.streamId, id.sourceId, id.ownerId, id.geoId, id.geoType);
    }
    seen.insert(id);
    previous = shape;
    previousLen = ret;
    if (revives && shape->GetGeoStatus() < GEO_STATUS_DELETE && storeOverShare(id.ownerId)) {
      // Brought back past its owner's share (one shape more, or its bytes):
      // it stays a deleted mark, as before this data.
      GEO_Rect undone = kUnsetRect;
      if (shape->DeleteGeoElement(1, &undone, kNoManageId) == 0) {
        recharge(*shape);
        GEO_LOG_WARNING("[GEO]GeometryManager::OnPushWholeData past its owner's share, %s stays deleted",
                        shape->getGeoDescribe().c_str());
        if (undone.IsValid()) {
          down = up = true;
          dirty.Merge(id.sourceId, undone, shape->GetPenInfo().lineWidth);
        }
      }
    }
    if (localDelete) {
      deletes.AddItem({static_cast<uint8_t>(id.ownerId & 0x0f), static_cast<uint8_t>(id.sourceId), id.geoId});
      shape->SetOptSquence(GetPacketId());
    }
    if (area.IsValid()) {
      const int32_t status = shape->GetGeoStatus();
      if (status == s0) {
        LayerFlagsFor(status, shape->GetSelect(), &down, &up);
      } else {
        down = up = true;
        GEO_LOG_MESSAGE("[GEO]GeometryManager::OnPushWholeData UnSerlizeDataInfo change layer:%s,unLen:%d",
                        shape->getGeoDescribe().c_str(), ret);
      }
      dirty.Merge(id.sourceId, area, shape->GetPenInfo().lineWidth);
      dirty.Merge(id.sourceId, drawnBefore, 0);
      dirty.MergeShape(*shape);
    }
    return ret;
  };

  // The data is applied in two rounds, so that what an owner's share keeps
  // does not hang on the order of the records. First every record that
  // adds nothing to a share, and the deletions the data makes (its deleted
  // records, the shapes it no longer lists); then the records that would
  // add to a share (a new shape, a stored one grown, a deleted mark brought
  // back), in identity order, each kept while its owner's share has room
  // for it.
  struct Charging {
    GEO_GeoIndent id;
    int32_t headerState;
    int32_t at;
  };
  std::vector<Charging> charging;
  // Identities in `charging`, each with the count of its records there
  // still to apply.
  std::map<GEO_GeoIndent, int32_t> toApply;
  bool broken = false;
  int32_t pos = kTableOffset + table;
  while (pos < len) {
    GEO_GeoIndent id;
    id.streamId = stream;
    bool selected = false;
    int32_t headerState = 0;
    const bool headerOk =
        MediaDrawBase::S_UnSerlizeGeoHeaderInfo(data + pos, len - pos, &id, &selected, &headerState) > 0;
    if (!headerOk || !IdentityInRange(id)) {
      GEO_LOG_ERROR(
          "[GEO]GeometryManager::OnPushWholeData S_UnSerlizeGeoHeaderInfo data error(streamId:%d,sourceId:%d,"
          "ownerId:%d,geoId:%d,geoType:%d)",
          id.streamId, id.sourceId, id.ownerId, id.geoId, id.geoType);
      broken = true;
      break;
    }
    const ShapePtr stored = findLastOptGeoSptr(id);
    // A record of an identity that an earlier record of the data left for
    // the second round follows it there: records of one shape keep their
    // order.
    bool charges = !stored || toApply.count(id) != 0;
    if (!charges && stored->GetGeoType() == id.geoType) {
      int32_t recordLength = 0;
      charges = stored->GetGeoStatus() >= GEO_STATUS_DELETE
                    ? headerState != GEO_HEADER_DELETED && headerState != GEO_HEADER_DRAWING
                    : stored->GrowthOfRecord(data + pos, len - pos, &recordLength) > stored->GetSerlizeDataLen();
    }
    int32_t taken = 0;
    if (charges) {
      taken = lengthAside(id, pos);
      if (taken <= 0)
        GEO_LOG_ERROR("[GEO]GeometryManager::OnPushWholeData failed UnSerlizeDataInfo error:(streamId:%d,sourceId:%d,"
                      "ownerId:%d,geoId:%d,geoType:%d),ret:%d",
                      id.streamId, id.sourceId, id.ownerId, id.geoId, id.geoType, taken);
      else
        charging.push_back({id, headerState, pos}), ++toApply[id], seen.insert(id);
    } else {
      taken = apply(id, headerState, pos);
    }
    if (taken <= 0) {
      broken = true;
      break;
    }
    pos += taken;
  }
  if (!broken && pos != len)
    GEO_LOG_ERROR("[GEO]GeometryManager::OnPushWholeData UnSerlizeDataInfo error recvLen:%d,unSerlen:%d,SynGeoSize:%d",
                  len, pos, static_cast<int32_t>(seen.size()));
  auto applyCharging = [&] {
    bool ok = true;
    std::map<GEO_GeoIndent, int32_t> firstAt;
    for (const Charging& c : charging) firstAt.emplace(c.id, c.at);
    std::stable_sort(charging.begin(), charging.end(),
                     [](const Charging& a, const Charging& b) { return a.id < b.id; });
    // A mark is held while a record still to apply names it; the others
    // go past their bound as they come, so that records that make and
    // delete shapes hold no more marks than the store keeps.
    m_pinnedMarks = &toApply;
    size_t madeKept = made.size();
    for (const Charging& c : charging) {
      if (apply(c.id, c.headerState, c.at) <= 0) ok = false;
      const auto left = toApply.find(c.id);
      if (--left->second == 0) toApply.erase(left);
      // The new shapes the store has forgotten since need no place.
      if (made.size() > 2 * madeKept + 64) {
        std::erase_if(made, [](const ShapePtr& s) { return !s->storeCharge().stored; });
        madeKept = made.size();
      }
    }
    m_pinnedMarks = nullptr;
    // The new shapes stack as the data lists them, as on the sharer's
    // board, whatever order took them: in the places the store gave them,
    // each takes the one of its rank in the data.
    auto at = [&](const ShapePtr& s) {
      const auto found = s ? firstAt.find(s->GetGeoIndent()) : firstAt.end();
      return found == firstAt.end() ? len : found->second;
    };
    if (made.size() > 1) {
      std::set<const MediaDrawBase*> isNew;
      for (const ShapePtr& s : made) isNew.insert(s.get());
      std::vector<ShapePtr*> places;
      std::vector<ShapePtr> stacked;
      for (ShapePtr& s : m_shapeList)
        if (s && isNew.count(s.get()) != 0) places.push_back(&s), stacked.push_back(s);
      std::stable_sort(stacked.begin(), stacked.end(),
                       [&](const ShapePtr& a, const ShapePtr& b) { return at(a) < at(b); });
      for (size_t i = 0; i < places.size(); ++i) *places[i] = stacked[i];
    }
    return ok;
  };
  // Unreadable data ends here: the records before the damage are applied
  // (their charges too), nothing is deleted for not being listed, nothing
  // repainted, sent or requested.
  if (broken) {
    applyCharging();
    return -1;
  }

  if (std::erase_if(m_shapeList, [](const ShapePtr& s) { return !s; }) > 0) storeShrank();
  std::erase_if(m_shapeList, [&](const ShapePtr& s) {
    const GEO_GeoIndent id = s->GetGeoIndent();
    if (seen.count(id) != 0) return false;
    const int32_t status = s->GetGeoStatus();
    if (status == GEO_STATUS_INVALID) {
      GEO_LOG_WARNING("[GEO]GeometryManager::OnPushWholeData 检测到图源需要删除%s", s->getGeoDescribe().c_str());
      m_shapeMap.erase(id);
      unstore(*s);
      return true;
    }
    if (status >= GEO_STATUS_DELETE) return false;
    const uint16_t seq = s->GetOptSquence();
    if (manage >= 0 && s->GetOwnerId() == manage && seq != 0xffff) {
      // Our own shape that the sharer lacks: send it again once the sharer
      // has seen the packet that made it, else wait.
      if (s->GetGeoType() == GEO_TYPE_LASER || SerialDiff(opt, seq) >= 0) s->SynGeoDataToOther();
      return false;
    }
    GEO_Rect area = kUnsetRect;
    const bool selected = s->GetSelect();
    const GEO_Rect drawn = PaintedExtent(*s);
    s->DeleteGeoElement(1, &area, kNoManageId);
    recharge(*s);  // its room is free for what the data adds
    if (area.IsValid()) {
      LayerFlagsFor(status, selected, &down, &up);
      dirty.Merge(id.sourceId, area, s->GetPenInfo().lineWidth);
      dirty.Merge(id.sourceId, drawn, 0);
    }
    GEO_LOG_WARNING("[GEO]GeometryManager::OnPushWholeData 检测到多余图源删除%s，localmange:%d,recvOpt:%u,geoOpt:%u",
                    s->getGeoDescribe().c_str(), manage, opt, seq);
    return false;
  });
  // What the data adds comes last, once all it frees is free (a record
  // that cannot be read then is logged and passed over).
  applyCharging();
  removeDeletedSelectGeo();
  m_lastWholeId.store(w);

  if (!deletes.items.empty()) {
    sendListCmd(deletes, GEO_CMD_DELETE, kWholeDeleteWait);
    SetChanged(true);
  }
  if (GetPacketId() != p0) m_resync.store(true);

  for (int32_t source = 0; source < GeoDirtyRegions::kSources; ++source) {
    if (!GeoDirtyRegions::IsSet(dirty.rects[static_cast<size_t>(source)])) continue;
    if (down) repaintAreas(stream, source, dirty, LAYER_DOWN);
    if (up) repaintAreas(stream, source, dirty, LAYER_UP);
    fluseSource(stream, source, down && up ? 2 : (down ? LAYER_DOWN : LAYER_UP));
    GEO_LOG_MESSAGE("[GEO]GeometryManager::OnPushWholeData fluseSource（streamId:%d,sourceId:%d）", stream, source);
  }

  if (!lost.empty() || SerialDiff(GetPacketId(), opt) > 0) genRetransCmd(lost, opt);
  if (!lost.empty()) m_resync.store(true);
  return 0;
}

void InkGeometryManager::genRetransCmd(const GeoLostSet& lost, uint16_t) {
  GeoRetransRequest request;
  for (const GEO_GeoIndent& id : lost) {
    GEO_CmdGeoItem item;
    item.sourceId = static_cast<uint8_t>(id.sourceId & 0x0f);
    item.ownerId = static_cast<uint8_t>(id.ownerId & 0x0f);
    item.geoId = id.geoId;
    request.items.push_back(item);
    GEO_LOG_MESSAGE("[GEO]GeometryManager::genRetransCmd Serlize Request(sourceId:%d,ownerId:%d,geoId:%d)", id.sourceId,
                    id.ownerId, id.geoId);
  }
  const int32_t manage = m_manageId.load();
  request.ownerId = manage < 0 ? kNoManageId : static_cast<uint8_t>(manage);
  request.optSequence = GetPacketId();
  const int32_t need = RetransRequestLength(request);
  if (!(m_work && m_workLen >= need) && !ensureWork(std::max(need, kWorkBufferSize), 0)) return;
  const int32_t n = WriteRetransRequest(m_work.get(), m_workLen, request);
  if (n <= 0 || m_dataCallBack == nullptr) return;
  m_dataCallBack->OnDrawCmdCallBack(m_shareUserId.load(), m_work.get(), n, 1, kRetransWait, kStatsCommands);
}

// ------------------------------------------------------------ the sharer's answer

bool InkGeometryManager::mergeLostGeo(const GEO_GeoIndent& indent) {
  GEO_LOG_MESSAGE("[GEO]mergeLostGeo recv retrans request streamId:%d,sourceId:%d,ownerId:%d,geoId:%d", indent.streamId,
                  indent.sourceId, indent.ownerId, indent.geoId);
  std::lock_guard<std::mutex> lock(m_lostMutex);
  if (m_lostSet.size() >= inkgeo::limits::kMaxLostIdentities && m_lostSet.count(indent) == 0) {
    if (!m_lostFullNoted)
      GEO_LOG_ERROR("[GEO]mergeLostGeo lost set full (%d identities): further requests until the next whole data are dropped",
                    static_cast<int32_t>(m_lostSet.size()));
    m_lostFullNoted = true;
    return false;
  }
  m_lostSet.insert(indent);
  return true;
}

size_t InkGeometryManager::lostSetSize() {
  std::lock_guard<std::mutex> lock(m_lostMutex);
  return m_lostSet.size();
}

int32_t InkGeometryManager::OnAnalysisRetransCmdRequest(const uint8_t* data, int32_t len) {
  if (data == nullptr || len <= 0) return 0;
  // The reader takes the packet with its command byte.
  std::vector<uint8_t> packet;
  if (!inkgeo::ReserveNoThrow(packet, static_cast<size_t>(len) + 1)) return 0;
  packet.push_back(GEO_CMD_RETRANS_REQUEST);
  packet.insert(packet.end(), data, data + len);
  GeoRetransRequest request;
  if (ReadRetransRequest(packet.data(), static_cast<int32_t>(packet.size()), &request) < 0) {
    GEO_LOG_ERROR("[GEO]OnAnalysisRetransCmdRequest 解析内容有误datalen:%d,needLen:%d", len, 2);
    return 0;
  }
  const int32_t stream = m_shareStreamId.load();
  for (const GEO_CmdGeoItem& item : request.items) {
    if (!inkgeo::limits::SourceIdInRange(item.sourceId) || !inkgeo::limits::OwnerIdInRange(item.ownerId)) continue;
    GEO_GeoIndent id;
    id.Set(0, stream, item.sourceId, item.ownerId, item.geoId);
    if (!mergeLostGeo(id)) break;
  }
  if (request.hasTrailer) {
    OnUpdateSquence(request.ownerId, request.optSequence, 0xffff, true);
  } else {
    GEO_LOG_ERROR("[GEO]OnAnalysisRetransCmdRequest 解析内容有误datalen:%d,needLen:%d", len,
                  2 + 3 * static_cast<int32_t>(request.items.size()) + 3);
  }
  GEO_LOG_MESSAGE("[GEO]GeometryManager::OnAnalysisRetransCmdRequest recv managerId:%d,squence:%u", request.ownerId,
                  request.optSequence);
  return 0;
}
