/*
 * Runs one drawing session between the network, the listened windows and the geometry manager.
 * Received packets are copied into a bounded list by the pushing thread, and the draw thread takes
 * the list in batches, checks each packet and hands it to the manager; on the sharer, accepted
 * commands are relayed to the others first. A further thread, absent in player mode, broadcasts
 * whole data while the local user shares, and otherwise asks the sharer for a manage id. Adding or
 * removing streams decides who shares and resets that id, so packets are refused until a stream is
 * known. Init starts the threads and UnInit must run to join them; the system callbacks carry no
 * context and find the engine through CurrentEngine.
 */
#include "inkgeo/engine/mouse_action_listen.h"

#include <chrono>
#include <cstring>
#include <string>

#include "base/gmhelper/gm_interval.h"
#include "base/gmhelper/ini_file.h"
#include "inkgeo/engine/geo_bytes.h"
#include "inkgeo/engine/geo_frames.h"
#include "inkgeo/engine/geo_limits.h"
#include "inkgeo/engine/geo_receive.h"
#include "inkgeo/shapes/geo_log.h"
#include "log/log_sink.h"

namespace {

constexpr GMInterval kDrawCycle{"inkgeo.draw_cycle", 15};
constexpr GMInterval kCmdCycle{"inkgeo.cmd_cycle", 15};
// Pause between two whole data broadcasts of the sharer; a context request cuts it short through
// m_fullWake.
constexpr GMInterval kFullCycle{"inkgeo.full_cycle", 1000};
// Pause of the same thread while somebody else shares. It is much shorter than the full cycle, so
// a new speaker need not wait long for a manage id before drawing.
constexpr GMInterval kRequestCycle{"inkgeo.request_cycle", 60};
constexpr int32_t kNoteLength = 100;
constexpr int64_t kSpacingNoteMs = 100;
// The wait values are handed on unchanged as the last argument of the data callback; nothing in
// this class sleeps on them.
constexpr int32_t kRelayedSyncWait = 300;
constexpr int32_t kResponseWait = 600;
constexpr int32_t kRequestWait = 300;
constexpr int32_t kViewerRequestWait = 128;
constexpr int32_t kBackgroundTag = 1763;

const char* BoolText(bool b) { return b ? "true" : "false"; }

// A status that is neither end nor continue counts as a press, so an unknown value begins a step
// instead of being dropped.
int32_t CmdStatusToMouse(uint8_t status) {
  if (status == GEO_CMD_STATUS_END) return GEO_MOUSE_UP;
  if (status == GEO_CMD_STATUS_CONTINUE) return GEO_MOUSE_MOVE;
  return GEO_MOUSE_DOWN;
}

}  // namespace

// -1 stands for no manage id. The receive time starts at the present tick so that the first gap
// OnPushCmdData measures runs from construction.
MouseActionListen::MouseActionListen() {
  m_manager.SetGeoManagContext(-1, -1, -1);
  Log::open(true, "-mXAezte", false);
  m_lastRecvTime.store(GetTickMs());
}

// UnInit comes first because the threads use the members, and destroying a std::thread that is
// still joinable terminates the program. It also still needs the listener instance and the log,
// which are given up after it.
MouseActionListen::~MouseActionListen() {
  UnInit();
  WindowsActionListen::ReleaseInstanceIfUnused();
  // The log opened where this engine was made: the last engine to end closes it.
  CloseLog();
}

void MouseActionListen::CloseLog() {
  // The exchange lets one caller through, so the log is closed once even if CloseLog is called
  // again or from two threads.
  if (!m_logClosed.exchange(true)) Log::close();
}

// Sets the session back to its defaults and then starts the threads. The callback and the mode are
// stored before a thread exists, since the threads read them without further synchronisation.
// UnInit has to run before a second Init: assigning to a std::thread that is still joinable
// terminates the program.
int32_t MouseActionListen::Init(const AvCoreInitParam* param, GEO_DataCallBack dataCb, int32_t localUserId,
                                GeoEngineMode mode) {
  m_dataCb.store(dataCb);
  m_islisten.store(false);
  m_localJoined.store(false);
  m_localUserId = localUserId;
  m_penColor.store(0xff000000);
  m_penWidth.store(3);
  // Drops an id held from an earlier session; while one is held, SetGeoManagContext refuses a new
  // one.
  SetGeoManagContext(-1, -1, -1);
  m_mode = mode;
  const bool player = mode == GeoEngineMode::kPlayer;
  GEO_LOG_WARNING("[GEO]MouseActionListen::Init version :%s，loadConfig:%s", kVersion,
                  player ? "isPlayer:true" : "isPlayer:false");
  // A player only replays packets: it gets the draw thread alone, with neither mouse input to
  // process nor whole data to request or broadcast.
  if (player) {
    WindowsActionListen::GetInstance()->SetPlayerVersion(true);
    GEO_LOG_WARNING("[GEO]MouseActionListen::Init player 版本 不启用鼠标处理线程:%s", kVersion);
  } else {
    WindowsActionListen* listen = WindowsActionListen::GetInstance();
    listen->SetPlayerVersion(false);
    listen->SetCallBack(this);
    m_cmdRun.store(true);
    m_cmdThread = std::thread(&MouseActionListen::cmdProcessThread, this);
    m_fullRun.store(true);
    m_fullThread = std::thread(&MouseActionListen::QueryFullCmdThread, this);
  }
  m_drawRun.store(true);
  m_drawThread = std::thread(&MouseActionListen::cmdDrawThread, this);
  return m_manager.Init(param, this, localUserId);
}

// Cuts the inputs first (windows, listener), then stops the threads, and empties the receive list
// and the manager last, when no thread of this engine can touch them. Commands still waiting to be
// sent are discarded, not flushed.
void MouseActionListen::UnInit() {
  m_screenStyleCb.store(nullptr);
  {
    // The listener forgets the windows of the streams, or it would keep
    // taking the host's forwarded messages for an engine that is gone.
    std::lock_guard<std::mutex> lock(m_streamMutex);
    for (const auto& [user, info] : m_streams) unregisterWindow(info);
    m_streams.clear();
  }
  m_localSharer.store(false);
  m_islisten.store(false);
  if (m_mode == GeoEngineMode::kLive) {
    // No listener call reaches this engine once SetCallBack returns; the
    // laser pointer's polling of X ends with the engine.
    WindowsActionListen* listen = WindowsActionListen::GetInstance();
    listen->DetachCallBack(this);
    listen->StopMouseHook();
  }
  {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    m_CmdSendList.clear();
  }
  m_sendPool.Clear();
  // Stops one thread. The flag changes under the mutex its condition variable waits with:
  // otherwise the change could fall between a thread's check and its sleep, the notification would
  // be lost, and join could hang on a draw thread that waits without a timeout.
  auto stop = [](std::atomic<bool>& run, std::thread& t, std::mutex& m, std::condition_variable& cv,
                 const char* name) {
    {
      std::lock_guard<std::mutex> lock(m);
      run.store(false);
    }
    cv.notify_all();
    // In player mode two of the three threads were not started, and a repeated UnInit finds them
    // joined already.
    if (!t.joinable()) return;
    GEO_LOG_WARNING("[GEO]MouseActionListen::UnInit %s Start Join.", name);
    t.join();
    GEO_LOG_WARNING("[GEO]MouseActionListen::UnInit %s Join Success.", name);
  };
  stop(m_cmdRun, m_cmdThread, m_cmdWakeMutex, m_cmdCv, "m_CmdProcessThread");
  stop(m_drawRun, m_drawThread, m_recvMutex, m_recvCv, "m_CmdDrawThread");
  stop(m_fullRun, m_fullThread, m_fullMutex, m_fullCv, "m_FullThread");
  {
    std::lock_guard<std::mutex> lock(m_recvMutex);
    m_CmdRecvList.clear();
    m_recvBytes = 0;
    m_recvFullNoted = false;
    // The discarded packets count as drawn, so a caller inside WaitUntilDrawn is released by the
    // notification below instead of running into its timeout.
    m_recvDrawn = m_recvQueued;
  }
  m_recvCv.notify_all();
  m_recvPool.Clear();
  m_manager.ReleaseAll();
  GEO_LOG_WARNING("[GEO]MouseActionListen::success");
}

// ------------------------------------------------------------ intake

int32_t MouseActionListen::PushRecvCmdData(const uint8_t* data, int32_t len) {
  // Called by the receiving side. It copies the packet and returns without parsing it; 0 means
  // queued, -1 refused. The copy is made before the lock is taken, so the draw thread is not held
  // up by an allocation.
  if (data == nullptr || len <= 0) {
    GEO_LOG_ERROR("[GEO]MouseActionListen::PushRecvCmdData failed, _buf== NULL or _len(%d) <= 0", len);
    return -1;
  }
  if (len > kNoteLength) GEO_LOG_ERROR("[GEO]MouseActionListen::PushRecvCmdData recv bufflen:%d", len);
  m_lenStatic.NotifyDataLen(GEO_CallBackLenStatic::kReceived, static_cast<uint32_t>(len));
  // A packet larger than the list may hold is refused below without a copy.
  std::unique_ptr<GeoBlock> block =
      static_cast<size_t>(len) <= kMaxRecvBytes ? m_recvPool.Alloc(data, len) : nullptr;
  std::unique_lock<std::mutex> lock(m_recvMutex);
  m_netMsgStatic.pushMsgCount(1, len);
  // Both limits cover the waiting packets alone, as the draw thread zeroes the byte count when it
  // takes the list. A packet too large for the list fails this test even when the list is empty,
  // so a null block further down can only mean a failed allocation.
  if (m_CmdRecvList.size() >= kMaxRecvPackets || m_recvBytes + static_cast<size_t>(len) > kMaxRecvBytes) {
    // Logged once for each time the list fills up; the draw thread clears the note when it takes
    // the list. Otherwise a flood of packets would become a flood of log lines.
    if (!m_recvFullNoted)
      GEO_LOG_ERROR("[GEO]MouseActionListen::PushRecvCmdData failed, receive list full count:%d,bytes:%d",
                    static_cast<int32_t>(m_CmdRecvList.size()), static_cast<int32_t>(m_recvBytes));
    m_recvFullNoted = true;
    lock.unlock();
    m_recvPool.Release(std::move(block));
    return -1;
  }
  if (!block) {
    GEO_LOG_ERROR("[GEO]MouseActionListen::PushRecvCmdData failed, msgb_allocator_alloc failed.");
    return -1;
  }
  // push_back may have to grow the vector. The counters are raised after it, so a failed push
  // leaves them in step with the list.
  try {
    m_CmdRecvList.push_back(std::move(block));
  } catch (const std::bad_alloc&) {
    GEO_LOG_ERROR("[GEO]MouseActionListen::PushRecvCmdData failed, msgb_allocator_alloc failed.");
    return -1;
  }
  ++m_recvQueued;
  m_recvBytes += static_cast<size_t>(len);
  lock.unlock();
  // Wakes everybody because m_recvCv is shared: the draw thread waits on it for packets and
  // WaitUntilDrawn for progress. Waking a single waiter could pick the one that has no use for a
  // new packet.
  m_recvCv.notify_all();
  return 0;
}

// Counts the packets still waiting; a batch the draw thread has already taken is not included.
size_t MouseActionListen::queuedReceived() {
  std::lock_guard<std::mutex> lock(m_recvMutex);
  return m_CmdRecvList.size();
}

// Waits for the packets queued up to this call; later ones do not extend the wait. With 5 queued
// and 3 drawn it returns once the drawn count reaches 5. A packet that was refused while being
// applied counts as drawn too. False means the time ran out.
bool MouseActionListen::WaitUntilDrawn(int32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(m_recvMutex);
  const uint64_t target = m_recvQueued;
  return m_recvCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_recvDrawn >= target; });
}

// Each pass takes the whole list, applies it, finishes idle remote shapes, sleeps out the cycle
// and then waits for work. Packets are applied on this thread in the order they were queued.
void MouseActionListen::cmdDrawThread() {
  GEO_LOG_WARNING("[GEO]MouseActionListen::cmdDrawThread Entry status:%s", BoolText(m_drawRun.load()));
  std::vector<std::unique_ptr<GeoBlock>> batch;
  while (m_drawRun.load()) {
    // A stage other than 0 means a callback or a processing step is under way on another thread;
    // the log line helps to find where one got stuck.
    if (m_callbackStage.load() != 0 || m_procStage.load() != 0)
      GEO_LOG_WARNING("[GEO]MouseActionListen::当前回调状态:%d,prcStatus:%d", m_callbackStage.load(),
                      m_procStage.load());
    {
      std::lock_guard<std::mutex> lock(m_recvMutex);
      // Swapping keeps the lock short: packets are drawn from the local batch while new ones go
      // into the list. The emptied batch comes back at the next swap with its capacity, which
      // saves allocations.
      batch.swap(m_CmdRecvList);
      m_recvBytes = 0;
      m_recvFullNoted = false;
    }
    const int64_t start = GetTickMs();
    const size_t count = batch.size();
    size_t left = count;
    for (std::unique_ptr<GeoBlock>& block : batch) {
      const int64_t t = GetTickMs();
      GEO_LOG_DEBUG("[GEO][TEST] size:%d", static_cast<int32_t>(left));
      m_netProcStatic.pushMsgCount(1, block->length);
      OnPushCmdData(block->data.get(), block->length);
      m_recvPool.Release(std::move(block));
      --left;
      GEO_LOG_DEBUG("[GEO][TEST] size:%d,userTime:%d", static_cast<int32_t>(left),
                    static_cast<int32_t>(GetTickMs() - t));
    }
    batch.clear();
    m_manager.finishIdleRemote(m_manager.idleClock(GetTickMs()));
    // Asked after the idle shapes were finished, so it names the next one still pending; a
    // negative value means there is none.
    const int64_t due = m_manager.nextIdleFinishMs();
    const int64_t used = GetTickMs() - start;
    std::unique_lock<std::mutex> lock(m_recvMutex);
    // Raised after the whole batch was applied and under the lock, so WaitUntilDrawn cannot see a
    // packet as drawn too early.
    m_recvDrawn += count;
    m_drawPasses.fetch_add(1, std::memory_order_relaxed);
    m_recvCv.notify_all();
    // A pass that took 4 ms of a 15 ms cycle sleeps the other 11. The condition ignores new
    // packets on purpose: they gather and are drawn together in the next pass.
    if (used < kDrawCycle.ms()) {
      // Sleeps the rest of the cycle; UnInit wakes it at once.
      m_recvCv.wait_for(lock, std::chrono::milliseconds(kDrawCycle.ms() - used),
                        [this] { return !m_drawRun.load(); });
    } else {
      GEO_LOG_WARNING("[GEO]MouseActionListen::cmdDrawThread userTime:%d,cout:%d", static_cast<int32_t>(used),
                      static_cast<int32_t>(count));
    }
    // Nothing received: asleep until a packet comes (its push wakes the
    // thread) or a remote shape's idle finish is due.
    const auto woken = [this] { return !m_drawRun.load() || !m_CmdRecvList.empty(); };
    // Nothing is due, so no timeout is needed. If a due time has already passed, neither branch
    // waits and the next pass begins at once.
    if (due < 0) {
      m_recvCv.wait(lock, woken);
    } else if (const int64_t now = GetTickMs(); due > now) {
      m_recvCv.wait_for(lock, std::chrono::milliseconds(due - now), woken);
    }
  }
  GEO_LOG_WARNING("[GEO]MouseActionListen::cmdDrawThread Exit status:%s", BoolText(m_drawRun.load()));
}

// Applies one packet on the draw thread. It needs a stream, or the local user as sharer, and
// exactly one valid stream id; otherwise the packet is dropped with -1.
int32_t MouseActionListen::OnPushCmdData(const uint8_t* data, int32_t len) {
  const int32_t type = GeoPacketCmdType(data, len);
  if (type < 0) {
    GEO_LOG_WARNING("[GEO]OnPushCmdData get cmd type failed out:%u", static_cast<uint32_t>(-1));
    return -1;
  }
  const int64_t now = GetTickMs();
  // The exchange reads the previous time and sets the new one in one step. The gap serves the log
  // alone and also covers packets that are refused below.
  const int64_t gap = now - m_lastRecvTime.exchange(now);
  if (gap > kSpacingNoteMs)
    GEO_LOG_MESSAGE("[GEO]OnPushCmdData recv data type:%d,Time Step:%d", type, static_cast<int32_t>(gap));
  if (!m_haveStream.load() && !m_localSharer.load()) {
    GEO_LOG_ERROR("[GEO]OnPushCmdData have no stream data:%u", 0u);
    return -1;
  }
  const int32_t streamId = GetStreamId();
  // GetStreamId gives -1 unless exactly one stream is held, so packets are refused both before a
  // stream was added and while two are registered.
  if (streamId <= 0) {
    GEO_LOG_ERROR("[GEO]OnPushCmdData failed,streamId out:%u", static_cast<uint32_t>(streamId));
    return -1;
  }
  const bool player = m_mode == GeoEngineMode::kPlayer;
  if (player) m_manager.onRecordedPacket(now);
  const void* buf = data;
  switch (type) {
    case GEO_CMD_CONTEXT: handleContext(data, len); break;
    case GEO_CMD_WHOLE_DATA:
      if (!m_haveStream.load()) {
        GEO_LOG_WARNING("[GEO]OnPushCmdData have no stream no analyze whole data (buff:%p,datalen:%d),m_geoId:%d",
                        buf, len, m_geoMangerId.load());
        break;
      }
      // QueryFullCmdThread reads this count: a viewer that is no speaker stops asking for the
      // drawing after two whole data packets.
      ++m_wholeDataCount;
      if (player) {
        GEO_LOG_MESSAGE("[GEO]OnPushCmdData recv whole data streamId player version (buff:%p,datalen:%d)", buf, len);
        m_manager.OnPushGeoData(data + 1, len - 1, streamId);
      } else {
        GEO_LOG_MESSAGE("[GEO]OnPushCmdData recv whole data streamId not player (buff:%p,datalen:%d)", buf, len);
        // The sharer is where whole data comes from, so it does not let a received copy replace
        // its own state. The first byte, which carries the command, is stripped before the manager
        // gets the rest.
        if (!m_localSharer.load()) m_manager.OnPushGeoData(data + 1, len - 1, streamId);
      }
      break;
    case GEO_CMD_WHOLE_DATA2:
      if (player) {
        GEO_LOG_MESSAGE("[GEO]OnPushCmdData recv whole2 data streamId player version (buff:%p,datalen:%d)", buf, len);
        m_manager.OnPushWholeData_other(data + 1, len - 1, streamId);
      } else {
        GEO_LOG_MESSAGE("[GEO]OnPushCmdData recv whole2 data streamId not player (buff:%p,datalen:%d)", buf, len);
        if (!m_localSharer.load()) m_manager.OnPushWholeData_other(data + 1, len - 1, streamId);
      }
      break;
    case GEO_CMD_RETRANS_REQUEST:
      // Only the sharer answers, with its next whole data: anywhere else
      // the request would be held with nothing to empty it.
      if (!player && m_localSharer.load()) m_manager.OnAnalysisRetransCmdRequest(data + 1, len - 1);
      break;
    case GEO_CMD_SYNC_GEO: {
      // The identity is checked before the relay too: the others would
      // store one out of range cut to its nibbles.
      GEO_GeoIndent id;
      bool selected = false;
      int32_t state = 0;
      // The order of the tests matters: the length is checked before the header behind
      // kSyncHeadSize is read, and id is filled by that read before its range is judged.
      if (len < kSyncHeadSize ||
          MediaDrawBase::S_UnSerlizeGeoHeaderInfo(data + kSyncHeadSize, len - kSyncHeadSize, &id, &selected, &state) <
              0 ||
          !InkGeometryManager::IdentityInRange(id)) {
        GEO_LOG_ERROR("[GEO]OnPushCmdData sync packet refused, short or identity out of range (len:%d)", len);
        break;
      }
      // Relayed before it is applied here, as the other commands are. The sharer is the hub:
      // participants send to it and it passes the packet on to the others.
      if (m_localSharer.load()) dataCallBack(data, len, 1, kRelayedSyncWait);
      m_manager.OnRecvSynGeoDataMsg(data + 1, len - 1);
      break;
    }
    default: unSerlizeCmdData(type, data, len, streamId); break;
  }
  // 0 says that the packet reached its handler; a refusal further down does not change it.
  return 0;
}

// Does nothing unless the local user shares. RelayDeliveryOf decides whether this packet is passed
// on at all and with which flag and wait.
void MouseActionListen::relayIfSharer(const uint8_t* data, int32_t len) {
  if (!m_localSharer.load()) return;
  GeoDelivery d;
  if (RelayDeliveryOf(data, len, &d)) dataCallBack(data, len, d.flag, d.wait);
}

// Parses one drawing command, drops the echo of the local user's own, checks it, relays it when
// sharing and then applies it. Each type differs only in its command structure and in how the
// drawing step is built from it; the sequence itself is kept in apply.
int32_t MouseActionListen::unSerlizeCmdData(int32_t type, const uint8_t* data, int32_t len, int32_t streamId) {
  const int8_t own = m_geoMangerId.load();
  // A packet of the local participant's coming back is dropped before the
  // relay and before anything is applied.
  auto echo = [own](int32_t ownerId) { return own >= 0 && ownerId == own; };
  // Identities out of range are refused before the relay: the others would
  // store them cut to their nibbles, under somebody else's identity.
  auto apply = [&](auto& cmd, auto makeAction) {
    int32_t r = cmd.UnSerlize(data, len);
    if (r > 0 && echo(cmd.ownerId)) return 0;
    if (r <= 0) {
      relayIfSharer(data, len);
      return r;
    }
    GEO_DrawActionParam action = makeAction(cmd);
    // The range check looks at the finished step, not at the raw command, so it covers what the
    // manager will really get. The geo type must also suit the command that carried it.
    if (!InkGeometryManager::StepIdentityInRange(action) || !inkgeo::limits::GeoTypeFitsCommand(type, action.geoType)) {
      GEO_LOG_ERROR(
          "[GEO]unSerlizeCmdData identity out of range or a geo type the command does not carry, refused "
          "(cmd:%d,sourceId:%d,ownerId:%d,geoType:%d)",
                    type, action.sourceId, action.ownerId, action.geoType);
      return -1;
    }
    relayIfSharer(data, len);
    m_manager.DrawGeoElement(&action);
    return 0;
  };
  switch (type) {
    case GEO_CMD_DRAW_CURVE: {
      GEO_CmdDrawCurv cmd;
      return apply(cmd, [&](const GEO_CmdDrawCurv& c) {
        GEO_DrawActionParam a = DrawActionFromCmd(c, streamId, m_manager);
        // The mouse status is set after the conversion because the manager works with press, move
        // and release, while the packet carries begin, continue and end.
        a.mouseStatus = CmdStatusToMouse(c.cmdStatus);
        return a;
      });
    }
    case GEO_CMD_DRAW_LINE: {
      GEO_CmdDrawLine cmd;
      return apply(cmd, [&](const GEO_CmdDrawLine& c) {
        GEO_DrawActionParam a = DrawActionFromCmd(c, streamId, m_manager);
        a.mouseStatus = CmdStatusToMouse(c.cmdStatus);
        return a;
      });
    }
    case GEO_CMD_DRAW_RECT: {
      GEO_CmdDrawRect cmd;
      return apply(cmd, [&](const GEO_CmdDrawRect& c) {
        GEO_DrawActionParam a = DrawActionFromCmd(c, streamId, m_manager);
        a.mouseStatus = CmdStatusToMouse(c.cmdStatus);
        return a;
      });
    }
    case GEO_CMD_DRAW_FLAG: {
      GEO_CmdDrawFlag cmd;
      // Flags and text have no begin, continue and end of their own here, so the step is used as
      // converted.
      return apply(cmd, [&](const GEO_CmdDrawFlag& c) { return DrawActionFromCmd(c, streamId); });
    }
    case GEO_CMD_DRAW_TEXT: {
      GEO_CmdDrawText cmd;
      return apply(cmd, [&](const GEO_CmdDrawText& c) { return DrawActionFromCmd(c, streamId, m_manager); });
    }
    case GEO_CMD_LASER_PEN: {
      GEO_CmdLaserPen cmd;
      return apply(cmd, [&](const GEO_CmdLaserPen& c) {
        GEO_DrawActionParam a = DrawActionFromCmd(c, streamId);
        a.mouseStatus = CmdStatusToMouse(c.cmdStatus);
        return a;
      });
    }
    case GEO_CMD_SELECT:
    case GEO_CMD_RELEASE:
    case GEO_CMD_MOVE:
    case GEO_CMD_DELETE:
    case GEO_CMD_FIND_BACK: {
      // The list commands are not parsed into a structure at this point; the owner is read
      // directly from the low four bits of the second byte. With 0x23 there the owner is 3, and a
      // participant holding id 3 drops the packet.
      if (len >= 2 && echo(data[1] & 0x0f)) return 0;
      // Checked as a whole before the relay: one item out of range refuses the entire command, so
      // neither this side nor the others apply a part of it.
      if (!ListItemsInRange(type, data, len)) {
        GEO_LOG_ERROR("[GEO]unSerlizeCmdData list command with an item out of range, refused (cmd:%d,len:%d)", type,
                      len);
        return -1;
      }
      relayIfSharer(data, len);
      m_manager.OnListCommand(type, data, len, streamId);
      return 0;
    }
    case GEO_CMD_BACKGROUND: {
      GEO_CmdDrawBackGround cmd;
      int32_t r = cmd.UnSerlize(data, len);
      if (r < 0) {
        GEO_LOG_ERROR("[GEO]unSerlizeCmdData GEO_CmdDrawBackGround  UnSerlize error ret:%d", r);
        return r;
      }
      if (echo(cmd.ownerId)) return 0;
      relayIfSharer(data, len);
      // A background is no step of a shape, so it bypasses apply and reaches the manager as a path
      // with a fixed tag.
      int32_t ret = m_manager.onDrawBackGround(cmd.path, "", kBackgroundTag);
      GEO_LOG_MESSAGE("[GEO]unSerlizeCmdData GEO_CmdDrawBackGround  sussecc owerId:%d,path:%s,ret:%d", cmd.ownerId,
                      cmd.path, ret);
      return 0;
    }
    default:
      // An unknown command is logged and neither relayed nor applied.
      GEO_LOG_ERROR("[GEO]ActionListen::unSerlizeCmdData error cmdType:%d,dLen", type);
      return 0;
  }
}

void MouseActionListen::handleContext(const uint8_t* data, int32_t len) {
  // Requests and responses share one command and differ in the second byte. Whatever is not a
  // request is parsed as a response, which then has to pass its own checks.
  if (len >= 2 && data[1] == GEO_CmdRequestContext::kKind) {
    GEO_CmdRequestContext req;
    int32_t r = req.UnSerlize(data, len);
    if (r <= 0) {
      GEO_LOG_ERROR("[GEO]OnPushCmdData recv request GEO_CmdRequestContext UnSerlizefa lend:%d,ret:%d", m_localUserId,
                    r);
      return;
    }
    // Manage ids are handed out by the sharer alone; two participants answering could give the
    // same id to different speakers.
    if (!m_localSharer.load()) {
      GEO_LOG_WARNING("[GEO]OnPushCmdData recv request geo Info speakerid local not share: requen%d local:%d",
                      static_cast<int32_t>(req.userId), m_localUserId);
      return;
    }
    // Only a speaker the host named gets a manage id: anybody else could
    // otherwise take over the identities of a present speaker.
    if (req.userId != GEO_CmdRequestContext::kNoUser && !isSpeaker(static_cast<int32_t>(req.userId))) {
      GEO_LOG_WARNING("[GEO]OnPushCmdData recv request geo Info not a speaker:%d", static_cast<int32_t>(req.userId));
      return;
    }
    uint16_t geoId = 0, sequence = 0;
    // 255 means no id and stays in the answer if the manager has none to give.
    uint8_t manageId = 255;
    m_manager.OnJoinRozidov(static_cast<int32_t>(req.userId), &geoId, &sequence, &manageId);
    // A viewer without a user id gets no answer of its own. Its request still wakes the broadcast
    // below, which brings it the drawing.
    if (req.userId == GEO_CmdRequestContext::kNoUser) {
      GEO_LOG_WARNING("[GEO]OnPushCmdData recv not speaker request geo Info speakerid:%d,geoId:%u,squence:%u,managerId:%u",
                      -1, geoId, sequence, manageId);
    } else {
      GEO_DataCallBack cb = m_dataCb.load();
      GEO_LOG_WARNING("[GEO]OnPushCmdData recv request geo Info speakerid:%d,geoId:%u,squence:%u,managerId:%u,m_dataCb:%p",
                      static_cast<int32_t>(req.userId), geoId, sequence, manageId, reinterpret_cast<void*>(cb));
      GEO_CmdResponseContext resp;
      resp.userId = req.userId;
      resp.lastGeoId = geoId;
      resp.optVersion = sequence;
      resp.manageId = manageId;
      uint8_t out[30];
      int32_t n = resp.Serlize(out, sizeof out);
      if (cb == nullptr) {
        GEO_LOG_ERROR("[GEO]OnPushCmdData failed dataCb is NULL");
      } else if (n > 0) {
        // Sent to the one who asked, not to everybody, as the id belongs to that user.
        cb(static_cast<int32_t>(req.userId), reinterpret_cast<const char*>(out), n, 1, kResponseWait);
      }
    }
    {
      std::lock_guard<std::mutex> lock(m_fullMutex);
      // Set under the mutex the broadcasting thread waits with, so it goes out with whole data now
      // instead of at the end of its cycle. If the thread is busy, the flag stays set and ends its
      // next wait.
      m_fullWake = true;
    }
    m_fullCv.notify_all();
    return;
  }
  GEO_CmdResponseContext resp;
  int32_t r = resp.UnSerlize(data, len);
  if (r <= 0) {
    GEO_LOG_ERROR("[GEO]OnPushCmdData recv geo respone manageId unserle failed:%d,geoId:%d,optver:%d,len:%d",
                  resp.manageId, resp.lastGeoId, resp.optVersion, len);
    return;
  }
  // An answer meant for somebody else must not be taken, or two participants would draw under one
  // owner id.
  if (static_cast<int32_t>(resp.userId) != m_localUserId) {
    GEO_LOG_ERROR("[GEO]OnPushCmdData check speaker context failed (R:%d,L:%d)", static_cast<int32_t>(resp.userId),
                  m_localUserId);
    return;
  }
  // Only ids the sharer hands out are taken: anything else would become a
  // negative or too wide owner id in every packet sent. 255 (none free)
  // leaves the participant a viewer.
  if (resp.manageId >= InkGeometryManager::kMaxManageIds) {
    GEO_LOG_ERROR("[GEO]OnPushCmdData recv geo respone manageId out of range:%d", resp.manageId);
    return;
  }
  SetGeoManagContext(resp.manageId, resp.lastGeoId, resp.optVersion);
  GEO_LOG_ERROR("[GEO]OnPushCmdData recv geo respone manageId:%d,geoId:%d,optver:%d", resp.manageId, resp.lastGeoId,
                resp.optVersion);
}

// Takes or drops the identity the local user draws with. A negative id always gets through and
// clears the one held; a valid id is taken only while none is held. Requests are repeated until an
// answer comes, so several answers may arrive: with id 2 held, a second answer is ignored, and its
// older shape and version numbers do not replace those in use.
void MouseActionListen::SetGeoManagContext(int32_t manageId, int32_t geoId, int32_t opVersion) {
  const int8_t held = m_geoMangerId.load();
  if (held >= 0 && manageId >= 0) {
    GEO_LOG_WARNING("[GEO]MouseActionListen SetGeoManagContext repeat respon L %d,R %d", held, manageId);
    return;
  }
  m_geoMangerId.store(static_cast<int8_t>(manageId));
  m_manager.SetGeoManagContext(manageId, geoId, opVersion);
  GEO_LOG_WARNING("[GEO]MouseActionListen setGeoManageContext geoManaId:%d,geoId:%d,optVer:%d", manageId, geoId,
                  opVersion);
}

// User id 0 addresses everybody, which only the sharer does; the others send to the sharer.
int32_t MouseActionListen::dataCallBack(const uint8_t* data, int32_t len, int32_t flag, int32_t wait) {
  const int32_t sharer = m_shareUserId.load();
  if (m_localSharer.load()) {
    OnDrawCmdCallBack(0, data, len, flag, wait, GEO_CallBackLenStatic::kRelayed);
    GEO_LOG_WARNING("[GEO]dataCallBack broadcast sharer:%d,dataLen:%d,wait:%d", sharer, len, wait);
  } else {
    OnDrawCmdCallBack(sharer, data, len, flag, wait, GEO_CallBackLenStatic::kRelayed);
    GEO_LOG_WARNING("[GEO]dataCallBack send to sharer:%d,dataLen:%d,wait:%d", sharer, len, wait);
  }
  return 0;
}

int32_t MouseActionListen::OnDrawCmdCallBack(int32_t userId, const uint8_t* data, int32_t len, int32_t flag,
                                             int32_t wait, int32_t kind) {
  m_lenStatic.NotifyDataLen(kind, static_cast<uint32_t>(len));
  // The pointer is read once. Testing and calling the atomic separately could see it cleared in
  // between.
  GEO_DataCallBack cb = m_dataCb.load();
  if (cb)
    cb(userId, reinterpret_cast<const char*>(data), len, flag, wait);
  else
    GEO_LOG_ERROR("[GEO]MouseActionListen::OnDrawCmdCallBack failed m_dataCb is NULL.");
  return 0;
}

// The set is filled by OnJoinRozidov and emptied by OnLeaveRozidov from the host's lists, and is
// read on the draw thread, hence the mutex.
bool MouseActionListen::isSpeaker(int32_t userId) {
  std::lock_guard<std::mutex> lock(m_speakerMutex);
  return m_speakers.count(userId) != 0;
}

// Records the speakers the host names. No manage id is assigned here: the local user's flag makes
// QueryFullCmdThread ask for one, and a remote user's entry lets handleContext answer its request.
// Naming a user twice changes nothing.
int32_t MouseActionListen::OnJoinRozidov(const int32_t* userIds, int32_t count) {
  if (userIds == nullptr || count <= 0) return 0;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t id = userIds[i];
    {
      std::lock_guard<std::mutex> lock(m_speakerMutex);
      m_speakers.insert(id);
    }
    if (id == m_localUserId) {
      m_localJoined.store(true);
      GEO_LOG_WARNING("[GEO]OnJoinRozidov one join is local change to speaker status local:%d,shareuserId:%d,status:%s",
                      m_localUserId, m_shareUserId.load(), "true");
    } else {
      GEO_LOG_WARNING(
          "[GEO]OnJoinRozidov one join is not local change to speaker status local:%d,shareuserId:%d,joinUserId:%d,"
          "status:%s",
          m_localUserId, m_shareUserId.load(), id, BoolText(m_localJoined.load()));
    }
  }
  return 0;
}

// Besides forgetting the speaker it gives back the manage id, so that it can be handed out again.
int32_t MouseActionListen::OnLeaveRozidov(const int32_t* userIds, int32_t count) {
  if (userIds == nullptr || count <= 0) return 0;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t id = userIds[i];
    {
      std::lock_guard<std::mutex> lock(m_speakerMutex);
      m_speakers.erase(id);
    }
    if (id == m_localUserId) {
      m_localJoined.store(false);
      GEO_LOG_WARNING("[GEO]OnLeaveRozidov one leave is local userid change status:localUsr:%d,shareuserId:%d,status:%s",
                      m_localUserId, m_shareUserId.load(), "false");
    } else {
      GEO_LOG_WARNING("[GEO]OnLeaveRozidov one leave not local usrId:%d shareuserId:%d,leaveUserId:%d,status:%s",
                      m_localUserId, m_shareUserId.load(), id, BoolText(m_localJoined.load()));
    }
    // Preset to none. Read as a signed byte 0xff is -1, so the message below is produced only for
    // a user who really held an id.
    uint8_t manageId = 0xff;
    m_manager.releaseManageContext(id, &manageId);
    // Manage id 0 is an id like any other: its holder's shapes are finished too.
    if (static_cast<int8_t>(manageId) >= 0) generatOneLeaveMsg(id);
  }
  return 0;
}

// Has two roles, chosen anew in each pass because the sharer can change: the sharer broadcasts
// whole data, everybody else requests a manage id until one is held.
void MouseActionListen::QueryFullCmdThread() {
  GEO_LOG_WARNING("[GEO]MouseActionListen::cmdDrawThread Entry.");
  int32_t loops = 0;
  while (m_fullRun.load()) {
    int64_t cycle = kFullCycle.ms();
    if (m_callbackStage.load() != 0 || m_procStage.load() != 0)
      GEO_LOG_WARNING("[GEO]MouseActionListen::当前回调状态:%d,prcStatus:%d", m_callbackStage.load(),
                      m_procStage.load());
    const int64_t start = GetTickMs();
    if (m_localSharer.load()) {
      int32_t wait = 0;
      m_manager.OnBroadcastWholeData(&wait);
      m_manager.OnBroadcastWholeData_Other();
    } else {
      cycle = kRequestCycle.ms();
      // Once an id is held there is nothing to ask for, and the thread just sleeps from cycle to
      // cycle. Losing the id, as on a stream change, starts the requests again.
      if (m_geoMangerId.load() == -1) {
        const bool have = m_haveStream.load();
        const int32_t sharer = m_shareUserId.load();
        const bool joined = m_localJoined.load();
        GEO_DataCallBack cb = m_dataCb.load();
        if (have && sharer > 0 && joined) {
          GEO_CmdRequestContext req;
          req.userId = static_cast<uint32_t>(m_localUserId);
          uint8_t out[64];
          int32_t n = req.Serlize(out, sizeof out);
          if (cb && n > 0) cb(sharer, reinterpret_cast<const char*>(out), n, 1, kRequestWait);
          if (loops % 10 == 0)
            GEO_LOG_WARNING("[GEO]QueryFullCmdThread:: Send request to getmanagerInfo:shareId:%d,userId:%d", sharer,
                            m_localUserId);
        } else {
          // A viewer asks without a user id, so it gets the drawing but no identity. It stops
          // after two whole data packets; OnAddStreamInfo sets the count back to 0 for a new
          // stream.
          if (have && sharer > 0 && !joined && m_wholeDataCount.load() < 2) {
            GEO_CmdRequestContext req;
            req.userId = GEO_CmdRequestContext::kNoUser;
            uint8_t out[128];
            int32_t n = req.Serlize(out, sizeof out);
            if (cb && n > 0) cb(sharer, reinterpret_cast<const char*>(out), n, 1, kViewerRequestWait);
          }
          GEO_LOG_MESSAGE("[GEO]QueryFullCmdThread:: no Send request cmd to Share shareId:%d,geoMangeId:%d,have stream:%s，local IsSpeakerId:%s",
                          sharer, m_geoMangerId.load(), BoolText(have), BoolText(joined));
          if (loops % 10 == 0)
            GEO_LOG_WARNING("[GEO]QueryFullCmdThread:: Send request to getmanagerInfo:shareId:%d,userId:%d", sharer,
                            m_localUserId);
        }
      }
      // The counter thins out the log: with one pass each 60 ms, a line for every tenth pass comes
      // about every 600 ms.
      if (loops > 100) loops = 0;
      ++loops;
    }
    // The time spent in the pass is taken off the pause. A pass longer than the cycle is followed
    // by the next without sleeping.
    const int64_t used = GetTickMs() - start;
    if (used < cycle) {
      std::unique_lock<std::mutex> lock(m_fullMutex);
      m_fullCv.wait_for(lock, std::chrono::milliseconds(cycle - used), [this] { return !m_fullRun.load() || m_fullWake; });
      m_fullWake = false;
    }
  }
}

// ------------------------------------------------------------ streams

int32_t MouseActionListen::streamIdLocked() {
  // The caller must hold m_streamMutex. Exactly one stream is expected, since packets carry no
  // stream id to choose by; with none or several the result is -1.
  if (m_streams.size() != 1) {
    GEO_LOG_ERROR("[GEO]get StreamId failed stream set error:%d", static_cast<int32_t>(m_streams.size()));
    return -1;
  }
  return m_streams.begin()->second.streamId;
}

int32_t MouseActionListen::GetStreamId() {
  std::lock_guard<std::mutex> lock(m_streamMutex);
  return streamIdLocked();
}

// The player passes no window, and the listener ignores windows in player
// mode anyway.
void MouseActionListen::registerWindow(const GEO_StreamInfo& info) {
  if (info.hwnd != 0) WindowsActionListen::GetInstance()->RegestWindowLinster(info.hwnd, info.streamId);
}

void MouseActionListen::unregisterWindow(const GEO_StreamInfo& info) {
  if (info.hwnd != 0) WindowsActionListen::GetInstance()->UnRegestWindowLinster(info.hwnd);
}

// Replaces the streams instead of adding to them: the old windows are released and the identity is
// dropped before the new list is read. A null list or a negative count is treated as empty, which
// leaves no stream and a stream id of -1.
int32_t MouseActionListen::OnAddStreamInfo(const GEO_StreamInfo* infos, int32_t count) {
  if (infos == nullptr || count < 0) count = 0;
  m_localSharer.store(false);
  m_shareUserId.store(0);
  m_lastOptSourceId.store(-1);
  GEO_LOG_WARNING("[GEO][Listen]OnAddStreamInfo in,count:%d", count);
  // Has to come before the sharer's own id is set at the end; with an old id still held, that one
  // would be refused as a repeat.
  SetGeoManagContext(-1, -1, -1);
  int32_t streamId = -1;
  {
    std::lock_guard<std::mutex> lock(m_streamMutex);
    for (const auto& [user, info] : m_streams) {
      unregisterWindow(info);
      GEO_LOG_WARNING("[GEO][Listen]重复添加监听，释放之前的监听内容,userId:%d,streamId:%d,hwnd:%u", info.userId,
                      info.streamId, static_cast<uint32_t>(info.hwnd));
    }
    m_streams.clear();
    for (int32_t i = 0; i < count; ++i) {
      const GEO_StreamInfo& r = infos[i];
      // Overwritten by each entry, so with several entries the last one names the sharer.
      m_shareUserId.store(r.userId);
      if (r.userId == m_localUserId) {
        m_localSharer.store(true);
        GEO_LOG_WARNING("[GEO][Listen]OnAddStreamInfo 本地是数据分享端 userId:%d,streamId:%d", r.userId, r.streamId);
      }
      auto it = m_streams.find(r.userId);
      if (it == m_streams.end()) {
        m_manager.ResetWholeData();
        m_streams[r.userId] = r;
        registerWindow(r);
        GEO_LOG_WARNING("[GEO][Listen]OnAddStreamInfo add succes,userId:%d,streamId:%d,hwnd:%u", r.userId,
                        r.streamId, static_cast<uint32_t>(r.hwnd));
      } else {
        // The set was cleared above, so this branch is reached when the list names a user twice. A
        // different, non-zero window then takes the place of the first; the old one is
        // unregistered before the entry is overwritten, or its handle would be lost.
        if (r.hwnd != 0 && r.hwnd != it->second.hwnd) {
          m_manager.ResetWholeData();
          OnSendLoaclMsg(GEO_MSG_RESET_STORE);
          unregisterWindow(it->second);
          registerWindow(r);
          it->second = r;
        }
        GEO_LOG_WARNING("[GEO][Listen]OnAddStreamInfo have existed,userId:%d,streamId:%d", r.userId, r.streamId);
      }
    }
    // The mutex is still held and std::mutex may not be locked twice by one thread, so GetStreamId
    // cannot be used here.
    streamId = streamIdLocked();
  }
  m_wholeDataCount.store(0);
  m_operateType.store(5);
  m_editStyle.store(0);
  m_manager.OnSetShareUserInfo(m_shareUserId.load(), streamId);
  // The callback is a plain function pointer without context, so the lambda captures nothing and
  // looks the engine up at each call. With no engine it returns the item count, just as
  // OnLayoutCallBack does.
  int32_t ret = RegisterLayoutCallBack(streamId, [](int32_t index, const LayoutState* items, int32_t n) -> int32_t {
    MouseActionListen* engine = inkgeo::CurrentEngine();
    return engine ? engine->OnLayoutCallBack(index, items, n) : n;
  });
  // A participant who does not share stops here; its id comes later, through the request of
  // QueryFullCmdThread.
  if (!m_localSharer.load()) {
    GEO_LOG_WARNING("[GEO][Listen]OnAddStreamInfo RegisterLayoutCallBack out,count:%d,streamId:%d,ret:%d,out", count,
                    streamId, ret);
    return 0;
  }
  uint16_t geoId = 0, sequence = 0;
  uint8_t manageId = 255;
  // The sharer gives itself an id straight from its manager, as there is nobody to send a request
  // to.
  int32_t r = m_manager.OnJoinRozidov(m_localUserId, &geoId, &sequence, &manageId);
  // 255, none free, becomes -1, the value this class uses for no id.
  SetGeoManagContext(manageId == 255 ? -1 : manageId, geoId, sequence);
  GEO_LOG_WARNING("[GEO][Listen]OnAddStreamInfo get speaker info:manageId:%d,geoId:%d,optver:%d,,ret:% dout", manageId,
                  geoId, sequence, r);
  return 0;
}

// Ends the listed streams and then sets the session back to having neither sharer nor identity. A
// null or empty list returns early and changes nothing.
int32_t MouseActionListen::OnRemoveStreamInfo(const GEO_StreamInfo* infos, int32_t count) {
  if (infos == nullptr || count <= 0) {
    GEO_LOG_ERROR("[GEO]OnRemoveStreamInfo remove failed,count:%d", count);
    return 0;
  }
  m_operateType.store(5);
  m_localSharer.store(false);
  OnOperateCancel();  // the local operation ends with the stream
  OnCheckStreamStatus(false);
  GEO_LOG_WARNING("[GEO][Listen]OnRemoveStreamInfo in,count:%d，置空回调地址", count);
  {
    std::lock_guard<std::mutex> lock(m_streamMutex);
    for (int32_t i = 0; i < count; ++i) {
      const GEO_StreamInfo& r = infos[i];
      auto it = m_streams.find(r.userId);
      if (it == m_streams.end()) {
        GEO_LOG_ERROR("[GEO][Listen]OnRemoveStreamInfo find failed,userId:%d", r.userId);
        continue;
      }
      unregisterWindow(it->second);
      // The user alone is not enough: with stream 7 held, a removal naming stream 5 leaves the
      // entry in place and logs an error.
      if (it->second.streamId == r.streamId) {
        GEO_LOG_WARNING("[GEO][Listen]OnRemoveStreamInfo remove sucess,userId:%d,streamId:%d,hwnd:%u", r.userId,
                        r.streamId, static_cast<uint32_t>(it->second.hwnd));
        m_streams.erase(it);
        OnSendLoaclMsg(GEO_MSG_RESET_STORE);
      } else {
        GEO_LOG_ERROR("[GEO][Listen]OnRemoveStreamInfo remove failed,userId:%d,streamId(Lis:%d,Recv:%d)", r.userId,
                      it->second.streamId, r.streamId);
      }
    }
  }
  // Not above 0, so QueryFullCmdThread sends no more requests.
  m_shareUserId.store(-1);
  // Stored directly because OnCheckStreamStatus(false), called above, leaves the status true for
  // GEO_WhiteBoardManager.
  m_haveStream.store(false);
  m_operateType.store(5);
  m_penColor.store(0xff000000);
  m_penWidth.store(3);
  SetGeoManagContext(-1, -1, -1);
  m_manager.clearManageContext();
  m_manager.OnSetShareUserInfo(0, -1);
  GEO_LOG_WARNING("[GEO]OnRemoveStreamInfo out,count:%d", count);
  return 0;
}

// Like OnAddStreamInfo, but also tells the local side to reset its store, once per stream held.
// The lock must be released before OnAddStreamInfo is called, as that takes it again.
int32_t MouseActionListen::OnResetStreamInfo(const GEO_StreamInfo* infos, int32_t count) {
  {
    std::lock_guard<std::mutex> lock(m_streamMutex);
    for (const auto& [user, info] : m_streams) {
      unregisterWindow(info);
      OnSendLoaclMsg(GEO_MSG_RESET_STORE);
    }
    m_streams.clear();
  }
  GEO_LOG_WARNING("[GEO]OnResetStreamInfo clear local data");
  return OnAddStreamInfo(infos, count);
}

// Copies at most max entries into the caller's array. The count returned is the number copied, not
// the number held: with two streams and a max of 1 it is 1, and a warning is logged.
int32_t MouseActionListen::OnGetStreamInfo(GEO_StreamInfo** infos, int32_t max, int32_t* count) {
  if (count) *count = 0;
  std::lock_guard<std::mutex> lock(m_streamMutex);
  const int32_t size = static_cast<int32_t>(m_streams.size());
  if (size > max)
    GEO_LOG_WARNING("[GEO]OnGetStreamInfo no get all data(max:%d,size:%d)", max, size);
  int32_t copied = 0;
  if (infos && *infos) {
    for (const auto& [user, info] : m_streams) {
      if (copied >= max) break;
      (*infos)[copied++] = info;
    }
  }
  if (count) *count = copied;
  GEO_LOG_WARNING("[GEO]OnGetStreamInfo get sucess(max:%d,cout:%d)", max, copied);
  return 0;
}

int32_t MouseActionListen::OnSetGraphicManagerActor(int32_t actor) {
  m_managerActor.store(actor);
  // The whiteboard has no layout notice to wait for, so it counts as having a stream at once.
  // Changing to another actor does not take the status back.
  if (actor == GlobalSourceManage::GEO_WhiteBoardManager) m_haveStream.store(true);
  m_manager.SetManagerActor(actor);
  GEO_LOG_WARNING("[GEO]ActionListen::OnSetGraphicManagerActor userId:%d,manager:%u,managerActor:%d", m_localUserId,
                  static_cast<uint32_t>(static_cast<uint8_t>(m_geoMangerId.load())), actor);
  return 0;
}

// The flag decides whether OnPushCmdData accepts packets on a side that does not share. For the
// whiteboard the status passed in is overridden.
void MouseActionListen::OnCheckStreamStatus(bool status) {
  if (m_managerActor.load() == GlobalSourceManage::GEO_WhiteBoardManager) status = true;
  m_haveStream.store(status);
  GEO_LOG_WARNING("[GEO]OnCheckStreamStatus m_managerActor:%d status:%s", m_managerActor.load(), BoolText(status));
}

int32_t MouseActionListen::OnLayoutCallBack(int32_t, const LayoutState* items, int32_t count) {
  for (int32_t i = 0; items != nullptr && i < count; ++i) {
    // Only state 0 marks the stream as present and reports the renderer ready; other states are
    // passed over without clearing the status.
    if (items[i].state != 0) continue;
    OnCheckStreamStatus(true);
    OnSendLoaclMsg(GEO_MSG_RENDER_READY);
  }
  return count;
}

int32_t MouseActionListen::RegisterScreenStyle(int32_t streamId, GEO_ScreenStyleCallback cb) {
  // Stored before the registration, so that a notice arriving at once already finds it. UnInit
  // clears it again.
  m_screenStyleCb.store(cb);
  int32_t ret = RegisterScreenStyleCallBack(streamId, [](int32_t sourceId, int32_t style) {
    if (MouseActionListen* engine = inkgeo::CurrentEngine()) engine->OnScreenStyleCallBack(sourceId, style);
  });
  GEO_LOG_WARNING("[GEO]GEO_RegisterScreenStyle recv Screen style register:%p,streamId:%d,ret:%d",
                  reinterpret_cast<void*>(cb), streamId, ret);
  return ret;
}

void MouseActionListen::OnScreenStyleCallBack(int32_t sourceId, int32_t style) {
  // The stage is 1 until the host's callback and the manager have returned, 2 during the rest and
  // 0 at the end. The other threads log it, which shows where a callback is stuck.
  m_callbackStage.store(1);
  if (GEO_ScreenStyleCallback cb = m_screenStyleCb.load())
    cb(sourceId, style);
  else
    GEO_LOG_ERROR("[GEO]OnScreenStyleCallBack error 回调地址为空(sourceId:%d)", sourceId);
  OnCheckStreamStatus(true);
  m_manager.OnScreenStyleCallBack(sourceId);
  m_callbackStage.store(2);
  // The exchange gives the former style, so a repeated notice has no further effect. A change from
  // 1 to 2 forgets the last source and ends the operation; a change from 2 to 3 only forgets the
  // source.
  const int32_t last = m_lastScreenStyle.exchange(style);
  if (style != last) {
    m_lastOptSourceId.store(-1);
    // Leaving the one-source style ends the operation in progress.
    if (last == 1) generatOptstatusChangeFalge(m_operateType.load());
  }
  m_callbackStage.store(0);
}

// ------------------------------------------------------------ configuration

namespace inkgeo {

namespace {
// Not owned: whoever sets it must clear it before the engine is destroyed, or the context-free
// callbacks would call into a dead object.
std::atomic<MouseActionListen*> g_engine{nullptr};
}  // namespace

MouseActionListen* CurrentEngine() { return g_engine.load(); }
void SetCurrentEngine(MouseActionListen* engine) { g_engine.store(engine); }

// True only if the setting reads exactly "true"; "True" or "1" gives false. If the file cannot be
// loaded, the preset "false" remains.
bool ReadDrawConfig(const std::string& directory) {
  IniFile ini;
  char value[1024] = "false";
  if (ini.Load(directory + "/MediaDrawConfig.ini"))
    ini.GetString("DrawConfig", "IsPlayer", "false", value, sizeof value);
  return std::strcmp(value, "true") == 0;
}

}  // namespace inkgeo
