// Background pictures (command 16 and the background part of whole data 2),
// the full repaint of every source, the window flush and the saving state.
#include <algorithm>
#include <cstring>
#include <set>

#include "avcore/include/avcore_annotation.h"
#include "inkgeo/engine/geo_bytes.h"
#include "inkgeo/engine/geo_frames.h"
#include "inkgeo/engine/geometry_manager.h"
#include "inkgeo/shapes/geo_log.h"

namespace {

constexpr int32_t kBackgroundWait = 2500;
constexpr int32_t kWhole2Wait = 300;
constexpr int32_t kStatsWholeData = 1;
// serlizeAllBackData refuses a buffer with less room than this, however small the real block would
// be, so the head and table written before it must leave at least this much free.
constexpr int32_t kMinBackBuffer = 10240;
constexpr uint8_t kBackBlockKind = GEO_CMD_BACKGROUND;
constexpr int32_t kBlockHead = 3;  // u8 kind, u16 length
constexpr int32_t kMaxRemotePath = GEO_CmdDrawBackGround::kMaxPathLength;
constexpr int32_t kDrawContextPicture = 1;
constexpr int32_t kFlushWindowSource = 1000;
constexpr int32_t kFlushWindowLayer = 10;
// Extra bytes on top of a shape's own serialized size when FlushAllData has to replace the work
// buffer.
constexpr int32_t kWorkSlack = 512;
constexpr int32_t kPaintSources = 16;  // source ids cleared and repainted by a full repaint
constexpr int32_t kShownSources = 10;  // of these, the ones refreshed

}  // namespace

// ------------------------------------------------------------ pictures

int32_t InkGeometryManager::onDrawBackGround(const char* remotePath, const char* localPath, int32_t tag) {
  // Null paths count as empty. An empty remote path is refused, because it is the key of the map;
  // an empty local path is allowed and means that the picture's file is not at hand yet, so a new
  // picture is registered without being drawn.
  const std::string remote = remotePath ? remotePath : "";
  const std::string local = localPath ? localPath : "";
  if (remote.empty()) {
    GEO_LOG_ERROR("[GEO]GeoManager::onDrawBackGround failed DrawCommand error:streamId:%d,path:%s,line:%d",
                  m_shareStreamId.load(), local.c_str(), tag);
    return -1;
  }
  // The renders' path field holds 1023 bytes and a terminator.
  if (local.size() >= static_cast<size_t>(kDrawCommandPathBytes)) {
    GEO_LOG_ERROR("[GEO]GeoManager::onDrawBackGround failed local path too long:%d,line:%d",
                  static_cast<int32_t>(local.size()), tag);
    return -1;
  }
  // Holds the source the picture went to, and stays negative when nothing was drawn or the draw
  // command failed.
  int32_t drawnSource = -1;
  bool drawn = false, known = false;
  {
    std::lock_guard<std::mutex> lock(m_bgMutex);
    auto it = m_backgrounds.find(remote);
    if (it != m_backgrounds.end()) {
      known = true;
      // A known picture is drawn again only when a different, non-empty local path comes in. This
      // is how a picture first registered without a file gets drawn once its file is there.
      if (!local.empty() && local != it->second.localPath) {
        GEO_LOG_WARNING("[GEO]GeoManager::onDrawBackGround change local path rPath:%s,old:%s,new:%s", remote.c_str(),
                        it->second.localPath.c_str(), local.c_str());
        it->second.localPath = local;
        drawnSource = drawBackGroundCmd(local);
        drawn = true;
      } else {
        GEO_LOG_MESSAGE("[GEO]GeoManager::onDrawBackGround have draw rPath:%s,lPath:%s,line:%d", remote.c_str(),
                        local.c_str(), tag);
      }
    } else {
      // A new remote path replaces whatever was held, so the map has one entry after this branch.
      // The log line has to come before the clear, since `first` refers into the map.
      if (!m_backgrounds.empty()) {
        const GeoBackground& first = m_backgrounds.begin()->second;
        GEO_LOG_WARNING("[GEO]GeoManager::onDrawBackGround clear proc backGround:remoutUrl%s,localUrl:%s,line:%d",
                        first.remotePath.c_str(), first.localPath.c_str(), tag);
        m_backgrounds.clear();
      }
      GeoBackground entry;
      entry.remotePath = remote;
      entry.localPath = local;
      if (!local.empty()) {
        // These three fields are set only when the picture arrives together with its file.
        // unSerlizeAllBackData reads `local` and optSequence to decide whether to send the picture
        // again. A picture registered without a file keeps the defaults, even when the branch
        // above adds its path later.
        entry.local = true;
        entry.userId = m_localUserId;
        entry.optSequence = GetPacketId();
        drawnSource = drawBackGroundCmd(local);
        drawn = true;
      }
      m_backgrounds[remote] = entry;
    }
  }
  // Done after the block above has released m_bgMutex, because noteBackgroundShown locks that
  // mutex itself and it cannot be locked twice by one thread.
  if (drawnSource >= 0) {
    noteBackgroundShown(drawnSource);
    flushBackGround(drawnSource);
  }
  // A known picture sends nothing and asks for nothing.
  if (known) return drawn ? 1 : 0;
  if (localIsSharer()) broadCastBackGround(remote);
  // The pointer is loaded once, so the test and the call below use the same callback even if
  // another thread changes it in between.
  GEO_DrawContextCallBack cb = m_drawContextCb.load();
  if (local.empty() && cb) {
    // The record points into `remote`, so the path is valid only while the callback runs.
    GEO_DrawContextPath record{remote.c_str(), static_cast<int32_t>(remote.size())};
    cb(kDrawContextPicture, &record, static_cast<int32_t>(sizeof record));
    GEO_LOG_MESSAGE("[GEO]GeoManager::onDrawBackGround DrawContextCallBack,path:%s,line:%d", remote.c_str(), tag);
  }
  return drawn ? 1 : 0;
}

// Returns DrawCommand's result. A non-negative value is used by onDrawBackGround and
// ResetBackGround as the id of the source that was drawn to, which they then note and flush; a
// negative one makes them skip both steps.
int32_t InkGeometryManager::drawBackGroundCmd(const std::string& localPath) {
  const int32_t stream = m_shareStreamId.load();
  DrawCommandParam cmd = MakeDrawCommand(CMD_SETBLACKGROUND);
  cmd.head.layerPos = 0;
  std::memset(cmd.path.path, 0, sizeof cmd.path.path);
  // The field is zeroed first and the copy stops one byte short of its end, so the path is
  // terminated whatever its length.
  std::memcpy(cmd.path.path, localPath.data(), std::min(localPath.size(), sizeof cmd.path.path - 1));
  const int32_t ret = DrawCommand(stream, &cmd);
  if (ret < 0) {
    GEO_LOG_ERROR("[GEO]GeoManager::onDrawBackGround failed DrawCommand error:streamId:%d,path:%s,line:%d,ret:%d",
                  stream, localPath.c_str(), __LINE__, ret);
    return ret;
  }
  GEO_LOG_MESSAGE("[GEO]GeoManager::onDrawBackGround sucess DrawCommand:streamId:%d,path:%s,line:%d", stream,
                  localPath.c_str(), __LINE__);
  return ret;
}

// Clears and refreshes the lower layer of one source so that a new picture shows. It takes
// m_shapeMutex, so the caller must not hold it.
void InkGeometryManager::flushBackGround(int32_t sourceId) {
  std::lock_guard<std::mutex> lock(m_shapeMutex);
  // With shapes present the full repaint that follows does this work.
  if (!m_shapeList.empty()) return;
  const int32_t stream = m_shareStreamId.load();
  clearBoard(stream, sourceId, LAYER_DOWN);
  fluseSource(stream, sourceId, LAYER_DOWN);
  GEO_LOG_MESSAGE("[GEO]InkGeometryManager::flushBackGround streamId:%d,sourceId:%d", stream, sourceId);
}

// Sends the remote path only, not the picture or the local path; a receiver has to find the file
// itself. It takes m_shapeMutex around sendListCmd, so it must be called without that lock. The
// length is tested first because the copy into the command has no bound of its own.
int32_t InkGeometryManager::broadCastBackGround(const std::string& remotePath) {
  if (remotePath.size() > static_cast<size_t>(kMaxRemotePath)) {
    GEO_LOG_ERROR("[GEO]InkGeometryManager::broadCastBackGround failed path too large:%s", remotePath.c_str());
    return -1;
  }
  GEO_CmdDrawBackGround cmd;
  const int32_t manage = m_manageId.load();
  // Any negative id becomes 255. A plain cast would do that only for -1 and would turn -2 into
  // 254.
  cmd.ownerId = manage < 0 ? 255 : static_cast<uint8_t>(manage);
  cmd.pathLength = static_cast<uint16_t>(remotePath.size());
  std::memcpy(cmd.path, remotePath.data(), remotePath.size());
  std::lock_guard<std::mutex> lock(m_shapeMutex);
  sendListCmd(cmd, GEO_CMD_BACKGROUND, kBackgroundWait);
  return 0;
}

// Draws the held picture again from its local file. The entry is copied under m_bgMutex and the
// lock released before drawing, since noteBackgroundShown takes it again. Nothing happens when no
// picture is held, and a picture still without a file is only logged.
void InkGeometryManager::ResetBackGround() {
  GeoBackground first;
  {
    std::lock_guard<std::mutex> lock(m_bgMutex);
    if (m_backgrounds.empty()) return;
    first = m_backgrounds.begin()->second;
  }
  if (first.localPath.empty()) {
    GEO_LOG_ERROR("[GEO]GeoManager::ResetBackGround failed local is empty streamId:%d,rPath:%s,lPath:%s",
                  m_shareStreamId.load(), first.remotePath.c_str(), first.localPath.c_str());
    return;
  }
  const int32_t source = drawBackGroundCmd(first.localPath);
  if (source >= 0) {
    noteBackgroundShown(source);
    flushBackGround(source);
  }
}

void InkGeometryManager::noteBackgroundShown(int32_t sourceId) {
  std::lock_guard<std::mutex> lock(m_bgMutex);
  m_bgShown.insert({m_shareStreamId.load(), sourceId});
}

// Returns copies made under the lock, so the caller can go through them while other threads change
// the map.
std::vector<GeoBackground> InkGeometryManager::backgrounds() {
  std::lock_guard<std::mutex> lock(m_bgMutex);
  std::vector<GeoBackground> out;
  for (const auto& [path, entry] : m_backgrounds) out.push_back(entry);
  return out;
}

// ------------------------------------------------------------ whole data 2

int32_t InkGeometryManager::OnBroadcastWholeData_Other() {
  // Builds the packet in m_whole2Buff in three parts: head, sequence table and background block,
  // with `len` as the running end. If a part fails or no picture is held, nothing is sent, but the
  // id has already moved on.
  if (!m_whole2Buff) return -1;
  uint8_t* buf = m_whole2Buff.get();
  const int32_t cap = m_whole2Cap;
  // The id counts up; 0xffff ("none") goes out as 0 and stays stored.
  const uint16_t next = static_cast<uint16_t>(m_whole2Id.load() + 1);
  m_whole2Id.store(next);
  int32_t len = WriteWholeData2Head(buf, cap, next == 0xffff ? 0 : next);
  const int32_t table = len > 0 ? serlizeOptSquen(buf + len, cap - len) : -1;
  if (table < 0) return -1;
  len += table;
  const int32_t block = serlizeAllBackData(buf + len, cap - len);
  if (block <= 0) {
    GEO_LOG_MESSAGE("[GEO]OnBroadcastWholeData_Other failed no BakGround");
    return -1;
  }
  len += block;
  // The total is known only now, so it is written into the head last. The receiver compares it
  // with the length that arrived and rejects the packet when they differ.
  SetWholeData2Length(buf, cap, static_cast<uint32_t>(len));
  if (m_dataCallBack) m_dataCallBack->OnDrawCmdCallBack(0, buf, len, 1, kWhole2Wait, kStatsWholeData);
  GEO_LOG_WARNING("[GEO]OnBroadcastWholeData_Other send len:%d", len);
  return 0;
}

// Writes one block: u8 kind, u16 body length, u16 count, then a u16 length and the bytes of each
// remote path. Returns the bytes written, 0 when there is no picture and -1 on failure;
// OnBroadcastWholeData_Other sends nothing in the last two cases.
int32_t InkGeometryManager::serlizeAllBackData(uint8_t* buffer, int32_t length) {
  if (buffer == nullptr || length < kMinBackBuffer) {
    GEO_LOG_ERROR("[GEO]InkGeometryManager::serlizeAllBackData failed pBuff:%p,buffLen:%d", static_cast<void*>(buffer),
                  length);
    return -1;
  }
  std::lock_guard<std::mutex> lock(m_bgMutex);
  if (m_backgrounds.empty()) return 0;
  // Every entry is checked against the room and the length words before
  // anything is written.
  int64_t body = 2;
  for (const auto& [path, entry] : m_backgrounds) {
    if (path.size() > static_cast<size_t>(kMaxRemotePath)) {
      GEO_LOG_ERROR("[GEO]InkGeometryManager::serlizeAllBackData path too long:%d", static_cast<int32_t>(path.size()));
      return -1;
    }
    // Each entry costs its length word and its bytes. One path of 30 bytes gives a body of 2 + 2 +
    // 30 = 34, and 37 bytes with the block head.
    body += 2 + static_cast<int64_t>(path.size());
  }
  if (body > 0xffff || kBlockHead + body > length || m_backgrounds.size() > 0xffff) {
    GEO_LOG_ERROR("[GEO]InkGeometryManager::serlizeAllBackData no room need:%d,buffLen:%d",
                  static_cast<int32_t>(kBlockHead + body), length);
    return -1;
  }
  inkgeo::ByteWriter w(buffer, static_cast<size_t>(length));
  w.U8(kBackBlockKind);
  w.U16(static_cast<uint16_t>(body));
  w.U16(static_cast<uint16_t>(m_backgrounds.size()));
  for (const auto& [path, entry] : m_backgrounds) {
    w.U16(static_cast<uint16_t>(path.size()));
    w.Bytes(path.data(), path.size());
  }
  return w.ok() ? static_cast<int32_t>(w.position()) : -1;
}

// Takes in a packet of the layout that OnBroadcastWholeData_Other builds. Returns the bytes
// consumed, 0 for a repeated id and -1 for a bad head or table. A block that cannot be walked only
// stops the loop, and the position reached so far is returned.
int32_t InkGeometryManager::OnPushWholeData_other(const uint8_t* data, int32_t len, int32_t) {
  constexpr int32_t kIdOffset = 5;
  constexpr int32_t kTableOffset = 7;
  // The command byte went before: the head is u8 kind, u32 length, u16 id.
  if (data == nullptr || len < kTableOffset) {
    GEO_LOG_ERROR("[GEO]OnPushWholeData_other failed short packet len:%d", len);
    return -1;
  }
  // The top byte is widened to unsigned before the shift, because as an int a value of 0x80 or
  // more would reach the sign bit. The bytes 2c 01 00 00 read as 300.
  const uint32_t stated = static_cast<uint32_t>(data[1] | data[2] << 8 | data[3] << 16) | uint32_t{data[4]} << 24;
  if (stated != static_cast<uint32_t>(len)) {
    GEO_LOG_ERROR("[GEO]OnPushWholeData_other failed data is error rLen:%d,sLen:%u", len, stated);
    return -1;
  }
  const uint16_t id = static_cast<uint16_t>(data[kIdOffset] | data[kIdOffset + 1] << 8);
  const uint16_t last = m_whole2Id.load();
  if (id == last && last != 0xffff) {
    GEO_LOG_MESSAGE("[GEO]OnPushWholeData_other recv repeat whole ROptSuqne:%d,lastSynId:%d", id, last);
    return 0;
  }
  // The sending side counts on from the same variable, so after id 7 is received the next local
  // broadcast goes out as 8.
  m_whole2Id.store(id);
  uint16_t opt = 0;
  const int32_t table = unSerlizeOptSquen(data + kTableOffset, len - kTableOffset, &opt);
  if (table < 0) return -1;
  int32_t pos = kTableOffset + table;
  // A good step is at least the three bytes of a block head, so the loop always moves forward and
  // ends. unSerlizeWholeData2 never steps past `len`, as it checks the block against what is left.
  while (pos < len) {
    const int32_t step = unSerlizeWholeData2(data + pos, len - pos, opt);
    if (step <= 0) break;
    pos += step;
  }
  if (pos != len)
    GEO_LOG_ERROR("[GEO]OnPushWholeData_other unserlize All data error rSynId:%d,lSynId:%d,rOpt:%d,rLen:%d,unSerLen:%d",
                  id, last, opt, len, pos);
  return pos;
}

// Handles one block and returns its full size with the head, or -1 when it does not fit. Blocks of
// another kind are stepped over, and a background block with bad contents is only logged: its
// length word still tells where the next block starts, so the walk can go on.
int32_t InkGeometryManager::unSerlizeWholeData2(const uint8_t* block, int32_t len, uint16_t opt) {
  // A head cut short, or a block longer than what arrived, ends the walk.
  if (len < kBlockHead) return -1;
  const uint8_t kind = block[0];
  const int32_t blockLen = block[1] | block[2] << 8;
  if (blockLen > len - kBlockHead) return -1;
  if (kind == kBackBlockKind && unSerlizeAllBackData(block + kBlockHead, blockLen, opt) < 0)
    GEO_LOG_ERROR("[GEO]unSerlizeWholeData2 recv whole data unSerlizeOptSquen failed:pBuff:%p,dataLen:%d,opt:%d",
                  static_cast<const void*>(block), blockLen, opt);
  return blockLen + kBlockHead;
}

// Compares the sender's pictures with the ones held here. Paths not held are registered through
// onDrawBackGround, and held ones that the sender did not list may be broadcast again. Both calls
// take locks, so this must be entered with neither m_bgMutex nor m_shapeMutex held.
int32_t InkGeometryManager::unSerlizeAllBackData(const uint8_t* data, int32_t len, uint16_t opt) {
  if (data == nullptr || len < 2) {
    GEO_LOG_ERROR("[GEO]InkGeometryManager::unSerlizeAllBackData failed pBuff:%p,buffLen:%d ret:-1",
                  static_cast<const void*>(data), len);
    return -1;
  }
  // Works as a checklist: each received path is erased from it, so what is left after the loop is
  // missing at the sender. Being a copy, it is not disturbed when onDrawBackGround changes
  // m_backgrounds during the loop.
  std::map<std::string, GeoBackground> copy;
  {
    std::lock_guard<std::mutex> lock(m_bgMutex);
    copy = m_backgrounds;
  }
  inkgeo::ByteReader r(data, static_cast<size_t>(len));
  const uint16_t count = r.U16();
  for (uint16_t i = 0; i < count; ++i) {
    // A broken entry ends the parse at once. Entries before it have already taken effect, and the
    // sending again below is skipped.
    if (r.remaining() < 2) {
      GEO_LOG_ERROR("[GEO]InkGeometryManager::unSerlizeAllBackData failed pBuff:%p,buffLen:%d,count:%d,i:%d ret:-2",
                    static_cast<const void*>(data), len, count, i);
      return -2;
    }
    const uint16_t n = r.U16();
    if (n > kMaxRemotePath || n > r.remaining()) {
      GEO_LOG_ERROR("[GEO]InkGeometryManager::unSerlizeAllBackData failed pBuff:%p,buffLen:%d,count:%d,i:%d ret:-3",
                    static_cast<const void*>(data), len, count, i);
      return -3;
    }
    const uint8_t* bytes = r.View(n);
    // A NUL would cut the name that is stored and asked for.
    if (n > 0 && std::memchr(bytes, 0, n) != nullptr) {
      GEO_LOG_ERROR("[GEO]InkGeometryManager::unSerlizeAllBackData failed name with a NUL byte,count:%d,i:%d ret:-3",
                    count, i);
      return -3;
    }
    // Built from pointer and length, as the packet has no terminator after a path. An empty path
    // gets this far, but onDrawBackGround refuses it and the loop goes on.
    std::string path(reinterpret_cast<const char*>(bytes), n);
    if (copy.erase(path) == 0) onDrawBackGround(path.c_str(), "", __LINE__);
  }
  for (const auto& [path, entry] : copy) {
    if (entry.local && SerialDiff(opt, entry.optSequence) >= 0) {
      broadCastBackGround(path);
      GEO_LOG_WARNING("[GEO]InkGeometryManager::unSerlizeAllBackData reSend local remount url:%s", path.c_str());
    }
  }
  return static_cast<int32_t>(r.position());
}

// ------------------------------------------------------------ local editing

int32_t InkGeometryManager::getPointOnSourcePos(int32_t streamId, int32_t sourceId, GEO_Point point, GEO_Point* out) {
  if (!point.IsValid()) {
    GEO_LOG_ERROR("[GEO]InkGeometryManager::getPointOnSourcePos failed param point Point:%s",
                  FormatPoint(point).c_str());
    return -1;
  }
  // Starts out unset, so a translation that wrote nothing is caught by the IsValid test whatever
  // `ret` says. A valid point is handed out together with `ret` unchanged, which is why callers
  // still test for a negative result.
  GEO_Point translated = kUnsetPoint;
  const int32_t ret = getPointRelativePos(streamId, sourceId, point, &translated);
  if (!translated.IsValid()) {
    GEO_LOG_ERROR("[GEO]InkGeometryManager::getPointOnSourcePos failed DrawCommand Point:%s,ret:%d",
                  FormatPoint(point).c_str(), ret);
    return -1;
  }
  if (out) *out = translated;
  return ret;
}

// Looks for a selected shape on this source with an edit handle at the point, and keeps it in
// m_editShape for the OnLocalEditGeoData calls that follow. Returns the handle's positive number,
// or 0 when none is hit.
int32_t InkGeometryManager::OncheckIsCanEdite(int32_t sourceId, GEO_Point point) {
  // The selection and the shape under edit are the shape lock's: the draw
  // thread changes them too.
  {
    std::lock_guard<std::mutex> lock(m_shapeMutex);
    if (m_selectGeoList.empty()) return 0;
  }
  GEO_Point source = kUnsetPoint;
  if (getPointOnSourcePos(m_shareStreamId.load(), sourceId, point, &source) < 0) return 0;
  // The lock was free while the point was translated, so the selection may have changed since the
  // first test; the loop uses the list as it is now.
  std::lock_guard<std::mutex> lock(m_shapeMutex);
  // Forgotten before the search, so that a miss leaves no shape under edit and later edit events
  // change nothing.
  m_editShape.reset();
  for (const ShapePtr& s : m_selectGeoList) {
    if (!s) {
      GEO_LOG_ERROR("[GEO]InkGeometryManager::OncheckIsCanEdite DrawBaseSptr is NULL");
      continue;
    }
    if (s->GetGeoIndent().sourceId != sourceId) continue;
    const int32_t handle = s->CheckIsCanEdite(&source);
    if (handle > 0) {
      m_editShape = s;
      return handle;
    }
  }
  return 0;
}

// Applies one edit event to the shape that OncheckIsCanEdite chose. The point is translated before
// m_shapeMutex is taken; the edit, its record and the repaint then run under one hold of the lock.
void InkGeometryManager::OnLocalEditGeoData(const GEO_EditGeoParam& edit) {
  const int32_t sourceId = edit.sourceId, value1 = edit.value1, value2 = edit.value2;
  const int32_t mouseStatus = edit.mouseStatus;
  const GEO_Point point = edit.point;
  if (value1 <= 0 && value2 <= 0 && !point.IsValid()) return;
  const int32_t stream = m_shareStreamId.load();
  GEO_Rect area = kUnsetRect;
  bool firstEdit = false;
  std::vector<GEO_DrawOptItem> edited;
  GEO_Point source = kUnsetPoint;
  const bool translated = point.IsValid() && getPointOnSourcePos(stream, sourceId, point, &source) >= 0;
  std::lock_guard<std::mutex> lock(m_shapeMutex);
  ShapePtr s = m_editShape;
  // Without a usable point the shape is not changed, but a mouse up must still end the edit: the
  // flag is cleared and the shape is sent to the others as it stands.
  if (!translated) {
    if (mouseStatus == GEO_MOUSE_UP) {
      m_editFlag.store(false);
      if (s) s->SynGeoDataToOther();
    }
    return;
  }
  if (!s) return;
  const GEO_GeoIndent id = s->GetGeoIndent();
  edited.push_back({static_cast<uint8_t>(id.sourceId), static_cast<uint8_t>(id.ownerId), id.geoId, id.streamId});
  const int32_t status = s->GetGeoStatus();
  if (status < GEO_STATUS_DELETE && id.sourceId == sourceId) {
    m_editFlag.store(true);
    s->SetOptSquence(GetPacketId());
    s->EditeGeoData(0, static_cast<uint32_t>(value1), value2, source, &area, mouseStatus);
    // `status` was read before the edit. A shape that was still finished then is at its first edit
    // step, and its old image lies on the lower layer, where FlushAllData paints finished shapes.
    // So both layers are repainted below; later steps need only the upper one.
    if (status == GEO_STATUS_FINISH) {
      firstEdit = true;
      GEO_LOG_MESSAGE("[GEO]InkGeometryManager::OnLocalEditGeoData first edite sourceId %s %s,rSourceId:%d,status:%d",
                      s->getGeoDescribe().c_str(), FormatPoint(source).c_str(), sourceId, status);
    } else {
      GEO_LOG_ERROR("[GEO]InkGeometryManager::OnLocalEditGeoData not first edite sourceId %s %s,rSourceId:%d,status:%d",
                    s->getGeoDescribe().c_str(), FormatPoint(source).c_str(), sourceId, status);
    }
    if (mouseStatus == GEO_MOUSE_UP) {
      m_editFlag.store(false);
      s->SynGeoDataToOther();
    }
  } else {
    GEO_LOG_ERROR("[GEO]InkGeometryManager::OnLocalEditGeoData failed sourceId is error %s,rSourceId:%d",
                  s->getGeoDescribe().c_str(), sourceId);
    return;
  }
  // Recorded at mouse down only, so the moves of one drag add no further entries.
  if (mouseStatus == GEO_MOUSE_DOWN) pushBackGeoIndent(GEO_OPT_EDIT, edited);
  // `area` stays unset unless EditeGeoData fills it, and then there is nothing to repaint.
  if (area.IsValid()) {
    rePaintRegion(stream, sourceId, area, nullptr, __LINE__, LAYER_UP);
    if (firstEdit) rePaintRegion(stream, sourceId, area, nullptr, __LINE__, LAYER_DOWN);
    fluseSource(stream, sourceId, firstEdit ? 2 : LAYER_UP);
  }
}

// ------------------------------------------------------------ full repaint, flush, saving

void InkGeometryManager::FlushAllData(int32_t streamId) {
  GEO_LOG_MESSAGE("[GEO]GeoManager::FlushAllData streamId:%d", streamId);
  std::lock_guard<std::mutex> lock(m_shapeMutex);
  std::set<int32_t> met;
  // Selected shapes and laser shapes wait here so that they are painted over all others. The plain
  // pointers hold because m_shapeList owns the shapes and stays locked to the end.
  std::vector<MediaDrawBase*> after;
  auto paint = [&](MediaDrawBase& s, int32_t layer, const char* text) {
    // On -5 the work buffer is replaced by one that fits the shape, and the paint is tried once
    // more: a shape of 2000 bytes gets 2512. The new buffer stays in m_work for the shapes after
    // it. If the allocation fails, this shape is left out.
    int32_t ret = s.RePaintGeoElement(m_work.get(), m_workLen, 0, layer, __LINE__);
    if (ret != -5) return;
    const int32_t size = s.GetSerlizeDataLen() + kWorkSlack;
    m_work.reset(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
    m_workLen = m_work ? size : 0;
    GEO_LOG_WARNING(text, s.getGeoDescribe().c_str(), ret);
    if (m_work) s.RePaintGeoElement(m_work.get(), m_workLen, 0, layer, __LINE__);
  };
  for (const ShapePtr& s : m_shapeList) {
    if (!s) continue;
    const GEO_GeoIndent id = s->GetGeoIndent();
    if (id.sourceId < 0 || id.sourceId >= kPaintSources) continue;
    // True only for the first shape met on a source, so each source is cleared once, before
    // anything is painted on it. This comes before the status test, so a source whose shapes are
    // all deleted is cleared too.
    if (met.insert(id.sourceId).second) {
      clearBoard(streamId, id.sourceId, LAYER_UP);
      clearBoard(streamId, id.sourceId, LAYER_DOWN);
    }
    const int32_t status = s->GetGeoStatus();
    if (status >= GEO_STATUS_DELETE) continue;
    if (s->GetSelect()) {
      // Selected shapes go to the front and lasers to the back. For the list A (selected), L
      // (laser), B (selected) the order becomes B, A, L.
      after.insert(after.begin(), s.get());
    } else if (s->GetGeoType() == GEO_TYPE_LASER) {
      after.push_back(s.get());
    } else {
      paint(*s, status == GEO_STATUS_FINISH ? LAYER_DOWN : LAYER_UP, "[GEO]GeoManager::FlushAllData:%s ret:%d");
    }
  }
  for (MediaDrawBase* s : after) {
    ++m_finishedCount;
    paint(*s, LAYER_UP, "[GEO]GeoManager::FlushAllData select error repain 2:%s %d");
    if (s->GetSelect()) s->DrawSelectedFlage(0);
  }
  // Refreshed once per source after all painting, when both layers are complete.
  for (int32_t source : met)
    if (source < kShownSources) fluseSource(streamId, source, 2);
}

int32_t InkGeometryManager::OnFlushHwnd() {
  const int32_t stream = m_shareStreamId.load();
  DrawCommandParam cmd = MakeDrawCommand(CMD_SYNC_SOURCE);
  cmd.head.layerPos = kFlushWindowLayer;
  const int32_t ids[1] = {kFlushWindowSource};
  // The command holds only a pointer to `ids`, so the array has to live until DrawCommand returns.
  cmd.syncSource.sourceIds = ids;
  cmd.syncSource.count = 1;
  const int32_t ret = DrawCommand(stream, &cmd);
  if (ret != 0)
    GEO_LOG_ERROR("[GEO]InkGeometryManager::OnFlushHwnd failed streamId:%d,ret:%d", stream, ret);
  else
    GEO_LOG_MESSAGE("[GEO]InkGeometryManager::OnFlushHwnd success streamId:%d,ret:%d", stream, ret);
  return ret;
}

bool InkGeometryManager::IsNeedSave() {
  const int32_t finished = m_finishedCount.load(), edited = m_editCount.load();
  GEO_LOG_MESSAGE("[GEO]InkGeometryManager::IsNeedSave cout:%d,%d", finished, edited);
  return finished > 0 || edited > 0;
}

int32_t InkGeometryManager::resetWholeDataState() {
  m_wholeCount.store(0);
  SetChanged(true);
  m_lastWholeId.store(0xffff);
  return 0xffff;
}
