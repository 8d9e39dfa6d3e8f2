// The local participant's input: the command list and its thread, the
// tool state and the mouse, text and editing requests executed on it.
#include <cstring>
#include <string>

#include "base/gmhelper/gm_interval.h"
#include "inkgeo/engine/geo_bytes.h"
#include "inkgeo/engine/mouse_action_listen.h"
#include "inkgeo/shapes/geo_log.h"
#include "inkgeo/shapes/source_query.h"

namespace {

// Shortest time from the start of one cmdProcessThread pass to the next. If ms() gives 15, a pass
// that worked for 4 ms waits 11, and one that worked for 20 goes straight on after a warning.
constexpr GMInterval kCmdCycle{"inkgeo.cmd_cycle", 15};
// processCmd logs a message only when it took longer than this, so 10 ms stays quiet and 11 ms is
// reported.
constexpr int64_t kSlowMessageMs = 10;
constexpr int32_t kBackgroundCallerTag = 513;
constexpr int32_t kStyleNone = 0;  // no handle under the pointer
constexpr int32_t kStyleMove = 10;  // the pointer is inside a selected shape

static_assert(sizeof(GEO_GeoIndent) == 16, "message 1104 carries a 16-byte identity");

const char* BoolText(bool b) { return b ? "true" : "false"; }

// Tools drawn by dragging: the press, each move and the release all go through drawLocal. The
// range must stay apart from the flag and stamp ranges, because the mouse handlers choose their
// branch by these tests.
bool IsDrawingTool(int32_t op) {
  return (op >= 0 && op <= 3) || (op >= 15 && op <= 18);
}
// Tools placed by the press alone; moves and the release draw nothing for them.
bool IsFlagTool(int32_t op) { return op >= 8 && op <= 14; }
// Tools that place a shape on the press when nothing is selected, but move or edit the selection
// when there is one. That is why they also need hover messages.
bool IsStampTool(int32_t op) { return op >= 21 && op <= 23; }
// Styles 1 to 9 lead to editLocal. 0 and 10 are left out because they mean no handle and a move of
// the whole shape.
bool IsHandle(int32_t style) { return style >= 1 && style <= 9; }

}  // namespace

// Tool numbers and geo types overlap without matching: tools 8 to 12 keep their number, but tool
// 13 gives type 16, while type 13 belongs to tool 21. Never pass a tool number on as a geo type
// without this mapping. A tool not listed gives the dashed rectangle.
int32_t GeoTypeOfOperate(int32_t operateType) {
  switch (operateType) {
    case 0: return GEO_TYPE_ARROW_LINE;
    case 1: return GEO_TYPE_CURVE;
    case 2: return GEO_TYPE_RECT;
    case 3: return GEO_TYPE_ELLIPSE;
    case 8:
    case 9:
    case 10:
    case 11:
    case 12: return operateType;
    case 13: return 16;
    case 14: return 17;
    case 15: return GEO_TYPE_FILLED_RECT;
    case 16: return GEO_TYPE_MOSAIC_RECT;
    case 17: return GEO_TYPE_TRIANGLE;
    case 18: return GEO_TYPE_LINE;
    case 19: return GEO_TYPE_LASER;
    case 21: return 13;
    case 22: return 14;
    case 23: return 15;
    default: return GEO_TYPE_DASH_RECT;
  }
}

// Only the listed widths pass unchanged: 6 stays 6, while 5 becomes 100.
int16_t chechLineWidthValid(int32_t width) {
  switch (width) {
    case 2:
    case 3:
    case 6:
    case 7:
    case 9:
    case 12: return static_cast<int16_t>(width);
    default: return 100;  // a width without a code on the wire
  }
}

// ------------------------------------------------------------ the command list

std::unique_ptr<GeoBlock> MouseActionListen::allocLocal(int32_t msgId, const void* data, int32_t len,
                                                        const char* producer) {
  // Only the id and payload are filled in here; x, y, value and pair are the caller's to set
  // before the block is queued. On null the error is already logged under the producer's name, so
  // callers just return -1.
  std::unique_ptr<GeoBlock> block = m_sendPool.Alloc(data, len);
  if (!block) {
    GEO_LOG_ERROR("[GEO]MouseActionListen::%s msgb_allocator_alloc failed.", producer);
    return nullptr;
  }
  block->msgId = msgId;
  return block;
}

// Takes ownership of the block and adds it at the tail. When that takes the list over
// kMaxLocalMessages, the oldest message is given up and the new one stays.
void MouseActionListen::appendLocal(std::unique_ptr<GeoBlock> block, const char* producer, bool laserRule) {
  // Declared outside the locked scope so that the displaced block is released, and the error
  // logged, after m_sendMutex is free again.
  std::unique_ptr<GeoBlock> dropped;
  {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    try {
      m_CmdSendList.push_back(std::move(block));
    } catch (const std::bad_alloc&) {
      GEO_LOG_ERROR("[GEO]MouseActionListen::%s msgb_allocator_alloc failed.", producer);
      return;
    }
    if (m_CmdSendList.size() <= kMaxLocalMessages) return;
    if (laserRule) {
      // On the engine's first overflow the laser pointer's pending move
      // becomes a button down, so that the pointer starts again.
      if (++m_overflowCount == 1 && m_operateType.load() == GEO_OPERATE_LASER)
        m_CmdSendList.back()->msgId = GEO_MSG_MOUSE_DOWN;
    }
    dropped = std::move(m_CmdSendList.front());
    // The front pointer was just moved from and is null. It has to go before the lock is released,
    // since localMessageIds and localMessages dereference every entry.
    m_CmdSendList.erase(m_CmdSendList.begin());
  }
  m_sendPool.Release(std::move(dropped));
  GEO_LOG_ERROR("[GEO]MouseActionListen::%s m_CmdSendList 长度超过1000 pop front 数据", producer);
}

// Queues a message that is only an id. Its overflow rule is harsher than appendLocal's: the limit
// is tested before the push, and a list already above it is thrown away whole. With a limit of N,
// a list of N still grows to N + 1, and the next call finds N + 1 and leaves just its own message.
int32_t MouseActionListen::OnSendLoaclMsg(int32_t msgId) {
  std::unique_ptr<GeoBlock> block = m_sendPool.Alloc(nullptr, 0);
  if (!block) {
    GEO_LOG_ERROR("[GEO]MouseActionListen::OnSendLoaclMsg mp empty");
    return -1;
  }
  block->msgId = msgId;
  std::vector<std::unique_ptr<GeoBlock>> dropped;
  {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    // The swap empties the list in one step under the lock; the blocks go back to the pool one by
    // one after it.
    if (m_CmdSendList.size() > kMaxLocalMessages) dropped.swap(m_CmdSendList);
    try {
      m_CmdSendList.push_back(std::move(block));
    } catch (const std::bad_alloc&) {
      GEO_LOG_ERROR("[GEO]MouseActionListen::OnSendLoaclMsg mp empty");
      return -1;
    }
  }
  if (!dropped.empty()) {
    for (auto& b : dropped) m_sendPool.Release(std::move(b));
    GEO_LOG_ERROR("[GEO]MouseActionListen::OnSendLoaclMsg m_CmdSendList overflow");
  }
  return 0;
}

// Filters mouse input on the caller's thread before it costs a block. Source 1 is accepted for the
// laser alone, and the laser refuses source 0. A filtered message returns 0 like a queued one; -1
// means no block could be had. The tool is read again when the message is executed.
int32_t MouseActionListen::OnPushActionMsgData(int32_t id, int32_t x, int32_t y, int32_t source) {
  const int32_t op = m_operateType.load();
  if (source == 1 && op != GEO_OPERATE_LASER) return 0;
  if (op == GEO_OPERATE_LASER && source == 0) {
    GEO_LOG_ERROR("[GEO]MouseActionListen::OnPushActionMsgData laserPen recv normal msg");
    return 0;
  }
  // Hover matters only to tools that can act on a selection. Dropping it for the rest keeps plain
  // pointer travel from filling the list.
  if (id == GEO_MSG_MOUSE_HOVER && op != GEO_OPERATE_SELECT && !IsStampTool(op)) return 0;
  std::unique_ptr<GeoBlock> block = allocLocal(id, nullptr, 0, "pushCmdData");
  if (!block) return -1;
  block->x = x;
  block->y = y;
  block->value = source;
  appendLocal(std::move(block), "OnPushActionMsgData", true);
  return 0;
}

// Queues text to be placed at a point. The tool becomes select first, and the finish message
// queued ahead of the text carries that tool, so processFinish releases the selection but does not
// force the open shape to finish.
int32_t MouseActionListen::OnPushTextCmdData(const char* text, int32_t len, int32_t colour, int32_t size,
                                             int32_t fontCode, int32_t x, int32_t y) {
  if (text == nullptr || len <= 0) {
    GEO_LOG_ERROR("MouseActionListen::OnPushTextCmdData input text is NULL:%s", text ? "" : "null");
    return 0;
  }
  m_operateType.store(GEO_OPERATE_SELECT);
  generatOptstatusChangeFalge(GEO_OPERATE_SELECT);
  std::unique_ptr<GeoBlock> block = allocLocal(GEO_MSG_EDIT_TEXT, text, len, "OnPushTextCmdData");
  if (!block) return -1;
  block->x = x;
  block->y = y;
  block->value = colour;
  // Size goes in the high 16 bits and font code in the low 16; processCmd splits them again. Size
  // 24 and font 3 give 24 * 65536 + 3 = 1572867. The mask keeps a negative or large font code from
  // spilling into the size.
  block->pair = (static_cast<uint32_t>(size) << 16) | (static_cast<uint32_t>(fontCode) & 0xffffu);
  appendLocal(std::move(block), "OnPushTextCmdData");
  return 0;
}

int32_t MouseActionListen::OnDrawCommand(int32_t command) {
  // Queued ahead of the command, so that the shape in progress is dealt with before an undo, redo
  // or delete runs.
  generatOptstatusChangeFalge(m_operateType.load());
  std::unique_ptr<GeoBlock> block = allocLocal(GEO_MSG_DRAW_COMMAND, nullptr, 0, "OnDrawCommand");
  if (!block) return -1;
  block->x = command;
  appendLocal(std::move(block), "OnDrawCommand");
  GEO_LOG_MESSAGE("[GEO]MouseActionListen::OnDrawCommand type:%d", command);
  return 0;
}

int32_t MouseActionListen::OnImageOperate(int32_t type, const char* path, int32_t len) {
  // Type 0 skips the list and calls the manager at once, on the caller's thread, with an all-zero
  // rectangle.
  if (type == 0) {
    GEO_Rect none{};
    m_manager.OnScreenCapture(path, len, &none);
    return 0;
  }
  // A null path or a negative length is turned into an empty payload, so the allocator never sees
  // a length without data.
  if (path == nullptr || len < 0) len = 0;
  std::unique_ptr<GeoBlock> block = allocLocal(GEO_MSG_IMAGE_OPERATE, path, len, "OnImageOperate");
  if (!block) return -1;
  block->x = type;
  appendLocal(std::move(block), "OnImageOperate");
  return 0;
}

// Queues the end of the participant's current shape. The identity is copied now, on the caller's
// thread, so processFinish acts on the shape that was current at this moment. operateType tells it
// which tool the shape belongs to. Without a manage id, or when the manager reports no current
// identity, nothing is queued and the result is still 0.
int32_t MouseActionListen::generatOptstatusChangeFalge(int32_t operateType) {
  const int32_t manage = m_geoMangerId.load();
  GEO_GeoIndent indent;
  if (manage < 0 || m_manager.getProGeoIndent(manage, &indent) != 0) return 0;
  std::unique_ptr<GeoBlock> block =
      allocLocal(GEO_MSG_FINISH_OPERATION, &indent, sizeof indent, "generatOptstatusChangeFalge");
  if (!block) return -1;
  block->x = operateType;
  appendLocal(std::move(block), "generatOptstatusChangeFalge");
  GEO_LOG_WARNING(
      "[GEO]MouseActionListen::generatOptstatusChangeFalge change type(userId:%d),indenty(strem:%d,sourceId:%d,"
      "ownerId:%d,geoId:%d,geoType:%d),optType:%d",
      manage, indent.streamId, indent.sourceId, indent.ownerId, indent.geoId, indent.geoType, operateType);
  return 0;
}

// The leaving user's id travels in x. processCmd acts on it only while this engine itself has a
// manage id.
int32_t MouseActionListen::generatOneLeaveMsg(int32_t userId) {
  std::unique_ptr<GeoBlock> block = allocLocal(GEO_MSG_LEAVE, nullptr, 0, "generatOptstatusChangeFalge");
  if (!block) return -1;
  block->x = userId;
  appendLocal(std::move(block), "generatOneLeaveMsg");
  return 0;
}

int32_t MouseActionListen::OnDrawBackGround(const char* remotePath, int32_t remoteLen, const char* localPath,
                                            int32_t localLen) {
  // The remote path is required. The local one may be missing, but then its length must be 0.
  if (remotePath == nullptr || remoteLen <= 0 || localLen < 0 || (localLen > 0 && localPath == nullptr)) return -1;
  generatOptstatusChangeFalge(m_operateType.load());
  std::vector<uint8_t> bytes;
  // Reserving the full size first means the two inserts below cannot reallocate, so running out of
  // memory is reported here as -1 and not thrown.
  if (!inkgeo::ReserveNoThrow(bytes, static_cast<size_t>(remoteLen) + static_cast<size_t>(localLen))) return -1;
  bytes.insert(bytes.end(), remotePath, remotePath + remoteLen);
  if (localLen > 0) bytes.insert(bytes.end(), localPath, localPath + localLen);
  std::unique_ptr<GeoBlock> block =
      allocLocal(GEO_MSG_BACKGROUND, bytes.data(), static_cast<int32_t>(bytes.size()), "OnPushTextCmdData");
  if (!block) return -1;
  // The two paths lie end to end without terminators, and these lengths are the only way to part
  // them. A remote path of 12 bytes and a local one of 8 give x = 12, y = 8 and a payload of 20.
  block->x = remoteLen;
  block->y = localLen;
  std::unique_ptr<GeoBlock> dropped;
  {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    // Room is made before the push, not after it as in appendLocal, so a list exactly at the limit
    // still grows by one here.
    if (m_CmdSendList.size() > kMaxLocalMessages) {
      dropped = std::move(m_CmdSendList.front());
      m_CmdSendList.erase(m_CmdSendList.begin());
    }
    try {
      m_CmdSendList.push_back(std::move(block));
    } catch (const std::bad_alloc&) {
      GEO_LOG_ERROR("[GEO]MouseActionListen::OnPushTextCmdData msgb_allocator_alloc failed.");
      return -1;
    }
  }
  if (dropped) {
    m_sendPool.Release(std::move(dropped));
    GEO_LOG_ERROR("[GEO]MouseActionListen::OnDrawBackGround m_CmdSendList 长度超过1000 pop front 数据");
  }
  return 0;
}

// Counts only messages still waiting in the shared list. Those cmdProcessThread has moved into its
// own batch are no longer included.
size_t MouseActionListen::queuedLocalMessages() {
  std::lock_guard<std::mutex> lock(m_sendMutex);
  return m_CmdSendList.size();
}

std::vector<int32_t> MouseActionListen::localMessageIds() {
  std::lock_guard<std::mutex> lock(m_sendMutex);
  std::vector<int32_t> ids;
  for (const auto& b : m_CmdSendList) ids.push_back(b->msgId);
  return ids;
}

// A snapshot for inspection: the fields are copied, but of the payload only its length. The blocks
// stay in the list.
std::vector<MouseActionListen::QueuedMsg> MouseActionListen::localMessages() {
  std::lock_guard<std::mutex> lock(m_sendMutex);
  std::vector<QueuedMsg> out;
  for (const auto& b : m_CmdSendList) out.push_back({b->msgId, b->x, b->y, b->value, b->pair, b->length});
  return out;
}

// The command thread's loop. Each pass moves the shared list into a private batch, executes the
// batch message by message and then sleeps out the rest of the cycle. The batch outlives a pass,
// so messages left in it stay ahead of those taken over next.
void MouseActionListen::cmdProcessThread() {
  GEO_LOG_WARNING("[GEO]MouseActionListen::cmdProcessThread Entry.");
  GeoCmdBatch batch;
  GeoLastPoint last;
  while (m_cmdRun.load()) {
    if (m_callbackStage.load() != 0 || m_procStage.load() != 0)
      GEO_LOG_WARNING("[GEO]MouseActionListen::当前回调状态:%d,prcStatus:%d", m_callbackStage.load(),
                      m_procStage.load());
    {
      // The lock covers only the handover. Messages run without it, so producers never wait for
      // drawing.
      std::lock_guard<std::mutex> lock(m_sendMutex);
      for (auto& b : m_CmdSendList) batch.push_back(std::move(b));
      m_CmdSendList.clear();
    }
    const int64_t start = GetTickMs();
    while (m_cmdRun.load() && !batch.empty()) {
      std::unique_ptr<GeoBlock> msg = GeoCmdTakeNext(batch, last, m_sendPool);
      if (!msg) break;
      processCmd(msg.get());
      // Must come before Release, which takes the block away. The point goes into the next
      // GeoCmdTakeNext call.
      last = {msg->x, msg->y};
      m_sendPool.Release(std::move(msg));
      GeoCmdCompact(batch, m_sendPool);
    }
    const int64_t used = GetTickMs() - start;
    std::unique_lock<std::mutex> lock(m_cmdWakeMutex);
    if (used < kCmdCycle.ms()) {
      // The predicate looks at m_cmdRun alone, so new messages do not cut the sleep short and may
      // wait for the rest of the cycle. Stopping ends it early.
      m_cmdCv.wait_for(lock, std::chrono::milliseconds(kCmdCycle.ms() - used), [this] { return !m_cmdRun.load(); });
    } else {
      GEO_LOG_WARNING("[GEO]MouseActionListen::cmdProcessThread currn userTime:%d", static_cast<int32_t>(used));
    }
  }
  // Messages still in the batch when the thread is stopped go back to the pool without being
  // executed.
  for (auto& b : batch) m_sendPool.Release(std::move(b));
  GEO_LOG_WARNING("[GEO]MouseActionListen::cmdProcessThread Exit.");
}

// ------------------------------------------------------------ executing one message

void MouseActionListen::setEditStyle(int32_t style) {
  // The stored value decides whether the next press or drag edits, moves or selects. The window
  // listener gets the same value, so pointer and behaviour agree.
  m_editStyle.store(style);
  WindowsActionListen::GetInstance()->SetMouseStyle(style);
}

void MouseActionListen::processFinish(const GeoBlock& msg) {
  if (m_editStyle.load() != 0) setEditStyle(0);
  // The copy below is made only for a payload of exactly one identity. With any other length the
  // shape is left alone, but the selection is still released.
  if (msg.length == static_cast<int32_t>(sizeof(GEO_GeoIndent))) {
    GEO_GeoIndent indent;
    std::memcpy(&indent, msg.data.get(), sizeof indent);
    // msg.x is the tool noted when the message was queued; the current tool may already be
    // another. The laser is ended by a mouse-up step for its own identity, and the return leaves
    // the selection untouched.
    if (msg.x == GEO_OPERATE_LASER) {
      GEO_DrawActionParam action;
      action.SetGeoIndent(indent.streamId, indent.sourceId, indent.ownerId, indent.geoId);
      action.geoType = indent.geoType;
      action.fromRemote = 0;
      action.mouseStatus = GEO_MOUSE_UP;
      m_manager.DrawGeoElement(&action);
      return;
    }
    // For these tools only the selection is released; every other tool has its open shape finished
    // by force.
    if (msg.x != 4 && msg.x != GEO_OPERATE_SELECT && msg.x != GEO_OPERATE_CLEAR)
      m_manager.OnForceFinishLocalGeo(indent, 1);
  }
  if (m_manager.getSelectGeoCount() > 0) {
    GEO_OperateParam none;
    none.fromRemote = 0;
    m_manager.OnReleaseSelectGeometry(none, 1);
  }
}

// Executes one message. The first group of cases runs whether or not there is a manage id or mouse
// listening. Under default, a missing manage id drops the message with result 0. Mouse messages
// also need listening to be on; without it they fall through to the second switch and give -1.
// m_procStage records the step being run and returns to 0 at the end.
int32_t MouseActionListen::processCmd(const GeoBlock* msg) {
  if (msg == nullptr) {
    GEO_LOG_ERROR("[GEO]MouseActionListen::processCmd failed, mp == NULL.");
    return -1;
  }
  const int64_t start = GetTickMs();
  m_mouseProcStatic.pushMsgCount(1, msg->length);
  int32_t ret = 0;
  const int32_t manage = m_geoMangerId.load();
  const bool listen = m_islisten.load();
  switch (msg->msgId) {
    case GEO_MSG_RESET_STORE:
      setEditStyle(0);
      m_manager.OnDeleteAllGeoData(3);
      break;
    case GEO_MSG_RENDER_READY:
      m_manager.ResetBackGround();
      m_manager.FlushAllData(GetStreamId());
      break;
    case GEO_MSG_FLUSH_WINDOW: m_manager.OnFlushHwnd(); break;
    case GEO_MSG_BACKGROUND: {
      const int32_t remoteLen = msg->x, localLen = msg->y;
      // The sum is made in 64 bits because two large 32-bit lengths could overflow and match by
      // accident. Negative lengths are refused first, since the pointer arithmetic below relies on
      // them.
      if (remoteLen < 0 || localLen < 0 || int64_t{remoteLen} + localLen != msg->length) {
        GEO_LOG_ERROR("[GEO]MouseActionListen::processCmd background lengths(%d,%d) len:%d", remoteLen, localLen,
                      msg->length);
        ret = -1;
        break;
      }
      const char* bytes = reinterpret_cast<const char*>(msg->data.get());
      // The payload has no terminators, and onDrawBackGround is given C strings, so each path gets
      // its own terminated copy.
      const std::string remote(bytes, static_cast<size_t>(remoteLen));
      const std::string local(bytes + remoteLen, static_cast<size_t>(localLen));
      if (m_manager.onDrawBackGround(remote.c_str(), local.c_str(), kBackgroundCallerTag) == 1)
        m_manager.FlushAllData(GetStreamId());
      break;
    }
    default:
      if (manage < 0) break;  // everything else acts for a participant with a manage id
      // Relies on the four mouse ids being consecutive, from down to hover. Inside, whatever is
      // not down, move or up is taken as hover, so a new id within this range would be handled as
      // one.
      if (listen && msg->msgId >= GEO_MSG_MOUSE_DOWN && msg->msgId <= GEO_MSG_MOUSE_HOVER) {
        switch (msg->msgId) {
          case GEO_MSG_MOUSE_DOWN: {
            m_procStage.store(1);
            GEO_GeoIndent last;
            // A shape can still be open if its release never arrived, for instance because the
            // full list dropped it. It is closed before the new press starts another.
            if (m_manager.getProGeoIndent(manage, &last) == 0) m_manager.OnForceFinishLocalGeo(last, 1);
            leftMouseDown(msg->x, msg->y);
            GEO_LOG_WARNING("[GEO][TESTT]MouseActionListen::processCmd recv down Point(%d,%d)", msg->x, msg->y);
            break;
          }
          case GEO_MSG_MOUSE_MOVE:
            m_procStage.store(3);
            leftMouseMove(msg->x, msg->y);
            break;
          case GEO_MSG_MOUSE_UP:
            m_procStage.store(2);
            leftMouseUp(msg->x, msg->y);
            GEO_LOG_WARNING("[GEO][TESTT]MouseActionListen::processCmd recv up event Point(%d,%d)", msg->x,
                            msg->y);
            break;
          default:
            m_procStage.store(4);
            mouseHover(msg->x, msg->y);
            break;
        }
        break;
      }
      switch (msg->msgId) {
        case GEO_MSG_LEAVE: m_manager.OnLeaveRozidov(msg->x); break;
        case GEO_MSG_NONE: break;
        case GEO_MSG_FINISH_OPERATION:
          m_procStage.store(10);
          processFinish(*msg);
          break;
        case GEO_MSG_EDIT_TEXT:
          m_procStage.store(4);
          OnEditText(reinterpret_cast<const char*>(msg->data.get()), msg->length, msg->value,
                     static_cast<int32_t>(msg->pair >> 16), static_cast<int32_t>(msg->pair & 0xffffu),
                     {msg->x, msg->y});
          break;
        case GEO_MSG_DRAW_COMMAND:
          m_procStage.store(5);
          // Undo and redo pass their value on. Commands 3 to 6 become delete modes 0 to 3, so 5
          // calls OnDeleteAllGeoData(2), and 6 makes the same call as GEO_MSG_RESET_STORE. Other
          // values do nothing and still count as success.
          switch (msg->x) {
            case GEO_HISTORY_UNDO:
            case GEO_HISTORY_REDO:
              m_procStage.store(6);
              m_manager.OnDrawCommand(msg->x);
              break;
            case 3: m_procStage.store(7), m_manager.OnDeleteAllGeoData(0); break;
            case 4: m_procStage.store(8), m_manager.OnDeleteAllGeoData(1); break;
            case 5: m_procStage.store(9), m_manager.OnDeleteAllGeoData(2); break;
            case 6: m_procStage.store(9), m_manager.OnDeleteAllGeoData(3); break;
            default: break;
          }
          GEO_LOG_MESSAGE("[GEO]MouseActionListen::processCmd OnDrawCommand:%d", msg->x);
          break;
        case GEO_MSG_IMAGE_OPERATE:
          // Only type 0 would act, and it runs on the caller's thread.
          break;
        default:
          ret = -1;
          GEO_LOG_DEBUG("[GEO]OnWinMouseProc no listen");
          break;
      }
      break;
  }
  m_procStage.store(0);
  const int64_t used = GetTickMs() - start;
  if (used > kSlowMessageMs)
    GEO_LOG_WARNING("[GEO]MouseActionListen::processCmd userTime:%d ,m_geoMangerId:%d,m_islisten:%s,msg:%d",
                    static_cast<int32_t>(used), manage, BoolText(listen), msg->msgId);
  return ret;
}

// ------------------------------------------------------------ the mouse

int32_t MouseActionListen::getSourceId(int32_t streamId, GEO_Point point) {
  return QuerySourceUnderPoint(streamId, point, nullptr);
}

namespace {

// A local step of the current tool: identity, pen and geo type are filled
// by the caller or the manager.
GEO_DrawActionParam LocalAction(int32_t streamId, int32_t sourceId, int32_t x, int32_t y, int32_t mouseStatus) {
  GEO_DrawActionParam action;
  action.streamId = streamId;
  action.sourceId = sourceId;
  action.fromRemote = 0;
  action.mouseStatus = mouseStatus;
  // Both points are this step's own position; a move does not carry the point where the press
  // began.
  action.firstPoint = action.currentPoint = {x, y};
  return action;
}

}  // namespace

// Uses the source stored by the press, so a whole drag stays on one source even if the pointer
// crosses another. The mouse handlers check that it is not negative before they call. Pen and tool
// are read afresh at each step.
void MouseActionListen::drawLocal(int32_t x, int32_t y, int32_t mouseStatus) {
  GEO_DrawActionParam action = LocalAction(GetStreamId(), m_lastOptSourceId.load(), x, y, mouseStatus);
  action.color = m_penColor.load();
  action.lineWidth = m_penWidth.load();
  action.geoType = GeoTypeOfOperate(m_operateType.load());
  m_manager.DrawGeoElement(&action);
}

void MouseActionListen::editLocal(int32_t x, int32_t y, int32_t stage) {
  GEO_EditGeoParam edit;
  edit.sourceId = m_lastOptSourceId.load();
  edit.point = {x, y};
  edit.mouseStatus = stage;
  m_manager.OnLocalEditGeoData(edit);
}

// Unlike drawLocal, this sets no pen and no geo type: a move changes only the position.
void MouseActionListen::moveLocal(int32_t x, int32_t y, int32_t status) {
  GEO_DrawActionParam action = LocalAction(GetStreamId(), m_lastOptSourceId.load(), x, y, status);
  m_manager.OnMoveGeo(&action);
}

// Starts a drag: resets the move counter, looks up the source under the pointer and keeps it for
// the moves and release that follow, then acts according to the tool.
void MouseActionListen::leftMouseDown(int32_t x, int32_t y) {
  m_moveCount.store(0);
  const int32_t stream = GetStreamId();
  const GEO_Point point{x, y};
  const int32_t source = getSourceId(stream, point);
  // Stored even when negative, so that after a press outside any source the moves and the release
  // are ignored as well. Only the laser looks again on a move.
  m_lastOptSourceId.store(source);
  if (source < 0) {
    GEO_LOG_ERROR("[GEO]MouseActionListen::leftMouseDown point is invalid streamId:%d,point(%d,%d)m_lastOptSourceId:%d",
                  stream, x, y, source);
    return;
  }
  const int32_t op = m_operateType.load();
  const int32_t style = m_editStyle.load();
  GEO_OperateParam request;
  request.sourceId = source;
  request.streamId = stream;
  request.point = point;
  request.fromRemote = 0;
  if (op == GEO_OPERATE_CLEAR) m_manager.OnClearScreen(request);
  // The laser gets two steps from one press: down here, and a place step in the flag-tool branch
  // below.
  if (op == GEO_OPERATE_LASER) drawLocal(x, y, GEO_MOUSE_DOWN);
  // With the select tool, a press on a handle starts an edit and any other press selects at the
  // point. The eraser only selects here; the deletion follows in leftMouseUp.
  if (op == GEO_OPERATE_SELECT || op == GEO_OPERATE_ERASER) {
    if (op == GEO_OPERATE_SELECT && IsHandle(style))
      editLocal(x, y, GEO_MOUSE_DOWN);
    else
      m_manager.OnSelectGeometry(request, op == GEO_OPERATE_ERASER && m_localSharer.load());
  }
  if (IsDrawingTool(op)) {
    drawLocal(x, y, GEO_MOUSE_DOWN);
  } else if (IsFlagTool(op) || op == GEO_OPERATE_LASER) {
    drawLocal(x, y, GEO_MOUSE_PLACE);
  } else if (IsStampTool(op)) {
    if (m_manager.getSelectGeoCount() > 0) {
      // With a selection present, a press away from it only releases the selection. No stamp is
      // placed until the next press.
      if (style == kStyleNone) {
        setEditStyle(0);
        GEO_OperateParam none;
        m_manager.OnReleaseSelectGeometry(none, 1);
      } else if (style == kStyleMove) {
        moveLocal(x, y, GEO_MOUSE_DOWN);
      } else {
        editLocal(x, y, GEO_MOUSE_DOWN);
      }
    } else {
      drawLocal(x, y, GEO_MOUSE_PLACE);
    }
  }
}

void MouseActionListen::leftMouseMove(int32_t x, int32_t y) {
  const int32_t op = m_operateType.load();
  if (m_lastOptSourceId.load() < 0) {
    // The laser follows the pointer without a press, so it finds its source on a move. Other tools
    // ignore moves until a press has stored one.
    if (op != GEO_OPERATE_LASER) return;
    const int32_t source = getSourceId(GetStreamId(), {x, y});
    if (source < 0) return;
    m_lastOptSourceId.store(source);
  }
  // The press sets the counter to 0, so the first move counts as 1. The select tool sends that one
  // as the down step of moveLocal, because its press only selected, and sends later ones as moves.
  const int32_t count = ++m_moveCount;
  const int32_t style = m_editStyle.load();
  if (op == GEO_OPERATE_SELECT) {
    if (IsHandle(style))
      editLocal(x, y, GEO_MOUSE_MOVE);
    else
      moveLocal(x, y, count == 1 ? GEO_MOUSE_DOWN : GEO_MOUSE_MOVE);
  } else if (op == GEO_OPERATE_LASER || IsDrawingTool(op)) {
    drawLocal(x, y, GEO_MOUSE_MOVE);
  } else if (IsStampTool(op) && style > 0) {
    if (style == kStyleMove)
      moveLocal(x, y, GEO_MOUSE_MOVE);
    else
      editLocal(x, y, GEO_MOUSE_MOVE);
  }
}

void MouseActionListen::leftMouseUp(int32_t x, int32_t y) {
  const int32_t source = m_lastOptSourceId.load();
  const int32_t stream = GetStreamId();
  if (source < 0) {
    GEO_LOG_ERROR("[GEO]MouseActionListen::leftMouseUp point is invalid streamId:%d,sourceId:%d", stream, source);
    return;
  }
  // The release counts too. A press, two moves and a release reach 3 and pass the select tool's
  // test for more than 2; with a single move the count is 2 and nothing is sent.
  const int32_t count = ++m_moveCount;
  const int32_t op = m_operateType.load();
  const int32_t style = m_editStyle.load();
  // Deletes what the press selected, wherever the pointer is now.
  if (op == GEO_OPERATE_ERASER) {
    GEO_OperateParam request;
    request.streamId = stream;
    request.fromRemote = 0;
    m_manager.OnDeleteSelectedGeo(request);
  } else if (op == GEO_OPERATE_SELECT) {
    // A click or a very short drag ends without a call.
    if (count > 2) {
      if (IsHandle(style))
        editLocal(x, y, GEO_MOUSE_UP);
      else
        moveLocal(x, y, GEO_MOUSE_UP);
    }
  } else if (IsStampTool(op) && style > 0) {
    if (style == kStyleMove)
      moveLocal(x, y, GEO_MOUSE_UP);
    else
      editLocal(x, y, GEO_MOUSE_UP);
  } else if (IsDrawingTool(op)) {
    // The laser has no branch here; its mouse-up step comes from processFinish.
    drawLocal(x, y, GEO_MOUSE_UP);
  }
  // Ends the drag: until the next press, moves are ignored for every tool but the laser, which
  // looks up its source again.
  m_lastOptSourceId.store(-1);
  m_moveCount.store(-1);
}

void MouseActionListen::mouseHover(int32_t x, int32_t y) {
  // Without a selection there is nothing to edit. The style is reset only if it is not 0 already,
  // which spares the window listener a call for every hover.
  if (m_manager.getSelectGeoCount() <= 0) {
    if (m_editStyle.load() != 0) setEditStyle(0);
    return;
  }
  int32_t source = m_lastOptSourceId.load();
  if (source < 0) source = getSourceId(GetStreamId(), {x, y});
  if (source <= 0) return;
  // The manager's answer is stored as the edit style unchanged, so it has to use the same numbers
  // as kStyleNone, IsHandle and kStyleMove. It decides what the next press does.
  setEditStyle(m_manager.OncheckIsCanEdite(source, {x, y}));
}

// Places text in a single step, with no drag. Returns -1 for missing text and -2 when no source
// lies under the point.
int32_t MouseActionListen::OnEditText(const char* text, int32_t len, int32_t colour, int32_t size, int32_t fontCode,
                                      GEO_Point point) {
  GEO_LOG_MESSAGE("[GEO]OnEditText edit text point in(x:%d,y:%d)", point.x, point.y);
  if (text == nullptr || len <= 0) {
    GEO_LOG_ERROR("[GEO]OnEditText failed data error(len:%d)", len);
    return -1;
  }
  const int32_t stream = GetStreamId();
  const int32_t source = getSourceId(stream, point);
  if (source < 0) {
    GEO_LOG_ERROR("[GEO]OnEditText failed getSourceId error point(%d,%d)", point.x, point.y);
    return -2;
  }
  // The queued bytes are const and carry no terminator, while action.text needs a writable
  // pointer. The copy lives until DrawGeoElement has returned.
  std::string copy(text, static_cast<size_t>(len));
  GEO_DrawActionParam action = LocalAction(stream, source, point.x, point.y, GEO_MOUSE_PLACE);
  action.geoType = GEO_TYPE_TEXT;
  action.color = static_cast<uint32_t>(colour);
  // For text, the line width field carries the font size.
  action.lineWidth = static_cast<int16_t>(size);
  action.fontType = fontCode;
  action.text = copy.data();
  action.textLength = len;
  m_manager.DrawGeoElement(&action);
  return 0;
}

// ------------------------------------------------------------ the tool state

int32_t MouseActionListen::OnOperateSelect(int32_t operateType, int32_t colour, int32_t width) {
  const int32_t old = m_operateType.load();
  // The finish message is queued with the old tool, because processFinish decides by the tool the
  // shape was drawn with. Choosing the same tool again finishes nothing, but still clears the
  // source and turns listening back on.
  if (operateType != old) {
    m_moveCount.store(0);
    generatOptstatusChangeFalge(old);
  }
  m_operateType.store(operateType);
  m_lastOptSourceId.store(-1);
  m_islisten.store(true);
  // With these two tools mouse messages are no longer executed, and the colour and width passed in
  // are ignored.
  if (operateType == GEO_OPERATE_TEXT || operateType == GEO_OPERATE_NO_MOUSE) {
    m_islisten.store(false);
  } else {
    if (operateType == GEO_OPERATE_LASER && m_mode == GeoEngineMode::kLive)
      WindowsActionListen::GetInstance()->RegisterMouseHook();
    // Colour 0 and widths of 0 or less mean keep the present pen. A positive width goes through
    // chechLineWidthValid, so 5 is stored as 100.
    if (colour != 0)
      m_penColor.store(static_cast<uint32_t>(colour));
    else
      GEO_LOG_WARNING("[GEO][Listen]OnOperateSelect operate input color is error type:%d,color:%d,width:%d,out",
                      operateType, colour, width);
    if (width <= 0)
      GEO_LOG_WARNING("[GEO][Listen]OnOperateSelect operate input linewidht is error type:%d,color:%d,width:%d,out",
                      operateType, colour, width);
    else
      m_penWidth.store(chechLineWidthValid(width));
  }
  GEO_LOG_WARNING("[GEO][Listen]OnOperateSelect operate type:%d,color:%d,width:%d,out", operateType, colour, width);
  return 0;
}

// Stops listening but keeps tool, colour and width. The open shape is finished only if listening
// was on, so a second cancel queues nothing. Mouse messages may still be queued afterwards;
// processCmd turns them away.
void MouseActionListen::OnOperateCancel() {
  if (m_islisten.load()) generatOptstatusChangeFalge(m_operateType.load());
  m_lastOptSourceId.store(-1);
  m_islisten.store(false);
  GEO_LOG_WARNING("[GEO][Listen]OnOperateSelect cancel listen type:%d,color:%d,width:%d", m_operateType.load(),
                  static_cast<int32_t>(m_penColor.load()), m_penWidth.load());
}

// Deletes nothing itself. It makes the eraser the current tool, so the next press selects and its
// release deletes.
int32_t MouseActionListen::OnDeleteGeometrys() {
  m_operateType.store(GEO_OPERATE_ERASER);
  GEO_LOG_WARNING("[GEO]MouseActionListen::OnDeleteGeometrys %d", GEO_OPERATE_ERASER);
  return 0;
}

// Types 0 and 1 set pen colour and width, where 0 leaves the pen as it is. Types 2 and 3 go to
// slots 0 and 1 of m_stateValues, and there 0 is stored like any other value.
int32_t MouseActionListen::ChangeState(int32_t type, int32_t value) {
  if (type == 0 && value != 0) m_penColor.store(static_cast<uint32_t>(value));
  if (type == 1 && value != 0) m_penWidth.store(static_cast<int16_t>(value));
  if (type == 2 || type == 3) m_stateValues[type - 2].store(value);
  return 0;
}

int32_t MouseActionListen::GetDrawState(int32_t type, int32_t* value) {
  if (value == nullptr) {
    GEO_LOG_ERROR("[GEO]MouseActionListen::OnGetDrawState failed _value  is NULL.");
    return -1;
  }
  // Type 0 asks the manager whether there is something to save, not for the pen colour that type 0
  // sets in ChangeState. Types 2 and 3 read back the slots written there. For other types *value
  // stays as the caller left it.
  if (type == 0) *value = m_manager.IsNeedSave() ? 1 : 0;
  if (type == 2 || type == 3) *value = m_stateValues[type - 2].load();
  return 0;
}
