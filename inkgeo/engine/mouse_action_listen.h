// MouseActionListen: the engine behind the GEO_ functions. It owns the
// drawing manager, the stream table, the receive list of packets and the
// local command list, and up to three threads:
//   - the draw thread (both modes): every 15 ms it takes the whole receive
//     list and dispatches each packet by command type (OnPushCmdData), in
//     arrival order, into the drawing manager;
//   - the command thread (live mode): every 15 ms it takes the local
//     command list, thins mouse moves (cmd_coalesce.h) and executes each
//     message (processCmd): mouse input, text, undo and redo, deletions,
//     background pictures and the internal events of the streams;
//   - QueryFullCmdThread (live mode): asks the sharer for a manage id, or on
//     the sharer broadcasts whole data.
// In player mode only the draw thread runs.
//
// Packets travel: host thread (GEO_PushCmdData) -> receive list (copied once
// into a pooled block) -> draw thread -> manager -> shape -> AvCore's
// DrawElement -> renders, synchronously. Outgoing packets leave through
// OnDrawCmdCallBack, the host's data callback.
//
// Locks: m_streamMutex (stream table) may be held while m_sendMutex (local
// command list) or the manager's locks are taken, never the reverse;
// m_recvMutex (receive list) and m_fullMutex are taken alone. Flags read by
// several threads are atomics. Init and UnInit run on the host's thread,
// never concurrently with other calls; a stopped engine stays a valid
// object (AvCore callbacks and late host calls may still reach it).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "avcore/include/avcore_annotation.h"
#include "inkgeo/engine/draw_data_callback.h"
#include "inkgeo/engine/geo_block_pool.h"
#include "inkgeo/engine/geo_statics.h"
#include "inkgeo/engine/geometry_manager.h"
#include "inkgeo/engine/cmd_coalesce.h"
#include "inkgeo/engine/window_listen.h"
#include "inkgeo/include/inkgeo_api.h"

// Messages of the local command list. Fields of a message block: x, y,
// value, pair and optional bytes.
enum GeoLocalMsg : int32_t {
  GEO_MSG_MOUSE_DOWN = 1,     // x, y; value = source of the event (0 window, 1 cursor thread)
  GEO_MSG_MOUSE_MOVE = 2,     // the same, left button held
  GEO_MSG_MOUSE_UP = 3,
  GEO_MSG_MOUSE_HOVER = 4,    // a move without a button
  GEO_MSG_EDIT_TEXT = 1079,   // text bytes; x, y; value = colour; pair = size << 16 | font code
  GEO_MSG_DRAW_COMMAND = 1080,  // x = GEO_DrawCommand's command
  GEO_MSG_IMAGE_OPERATE = 1082, // path bytes; x = type (no effect)
  GEO_MSG_NONE = 1084,
  // Finish the local operation: the bytes are the GEO_GeoIndent of the local
  // participant's last shape, x = the operate type that ends.
  GEO_MSG_FINISH_OPERATION = 1104,
  GEO_MSG_RESET_STORE = 1105,   // a stream went: delete every shape
  GEO_MSG_LEAVE = 1106,         // a participant left: x = its user id
  GEO_MSG_FLUSH_WINDOW = 1107,
  GEO_MSG_RENDER_READY = 1108,  // a render is ready: redraw every shape
  GEO_MSG_BACKGROUND = 1111,    // the remote path then the local path; x, y = their lengths
};

// Operate types (tools) the local input knows by number.
enum GeoOperateType : int32_t {
  GEO_OPERATE_SELECT = 5,
  GEO_OPERATE_CLEAR = 6,
  GEO_OPERATE_TEXT = 7,
  GEO_OPERATE_LASER = 19,
  GEO_OPERATE_ERASER = 20,
  GEO_OPERATE_NO_MOUSE = 24,
};

// The geo type a tool draws: 21 (dashed frame) for tools without a shape.
int32_t GeoTypeOfOperate(int32_t operateType);
// A pen width of the wire (2, 3, 6, 7, 9, 12) as it is; 100 for the rest.
int16_t chechLineWidthValid(int32_t width);

enum class GeoEngineMode { kLive, kPlayer };

class MouseActionListen : public DrawDataCallBackClass, public ActionCallBack {
 public:
  static constexpr const char* kVersion = "2.2.6.0";
  // Messages the command list keeps; a producer that finds more drops the
  // oldest.
  static constexpr size_t kMaxLocalMessages = 1000;
  // What the receive list holds at most: packets and their bytes. A
  // producer that finds it full is refused (-1), logged once until the
  // draw thread has made room, so outside input cannot grow memory
  // without bound while the board keeps what it already took.
  static constexpr size_t kMaxRecvPackets = inkgeo::limits::kMaxRecvPackets;
  static constexpr size_t kMaxRecvBytes = inkgeo::limits::kMaxRecvBytes;

  MouseActionListen();
  ~MouseActionListen() override;
  MouseActionListen(const MouseActionListen&) = delete;
  MouseActionListen& operator=(const MouseActionListen&) = delete;

  // Starts the threads of `mode` and then the manager (AvCore). The
  // manager's result: 0, or -1 when AvCore refuses (the threads run on;
  // UnInit stops them). `param` is copied.
  int32_t Init(const AvCoreInitParam* param, GEO_DataCallBack dataCb, int32_t localUserId, GeoEngineMode mode);
  // Stops and joins the threads, drops queued work and the manager's
  // shapes and buffers. Packets still queued are not drawn.
  void UnInit();
  // Gives back the process's log this engine opened where it was made, once
  // (the end of the engine does it too). For an engine that is stopped
  // but kept: it still logs safely, though no longer to a log it holds.
  void CloseLog();

  // GEO_PushCmdData: 0 queued; -1 for a null packet, a length of 0 or less,
  // a full receive list, or no block.
  int32_t PushRecvCmdData(const uint8_t* data, int32_t len);
  // Packets queued and not yet taken by the draw thread.
  size_t queuedReceived();
  // Dispatch of one packet (the draw thread's work; tests call it
  // directly). 0, or -1 when the packet is refused.
  int32_t OnPushCmdData(const uint8_t* data, int32_t len);

  int32_t OnAddStreamInfo(const GEO_StreamInfo* infos, int32_t count);
  int32_t OnRemoveStreamInfo(const GEO_StreamInfo* infos, int32_t count);
  int32_t OnResetStreamInfo(const GEO_StreamInfo* infos, int32_t count);
  int32_t OnGetStreamInfo(GEO_StreamInfo** infos, int32_t max, int32_t* count);
  int32_t OnSetGraphicManagerActor(int32_t actor);
  int32_t RegisterScreenStyle(int32_t streamId, GEO_ScreenStyleCallback cb);
  void OnCheckStreamStatus(bool status);
  void SetGeoManagContext(int32_t manageId, int32_t geoId, int32_t opVersion);
  // The media framework's callbacks, reached through the process's engine.
  int32_t OnLayoutCallBack(int32_t renderIndex, const LayoutState* items, int32_t count);
  void OnScreenStyleCallBack(int32_t sourceId, int32_t style);

  int32_t OnDrawCmdCallBack(int32_t userId, const uint8_t* data, int32_t len, int32_t flag, int32_t wait,
                            int32_t kind) override;

  // ---- the local command list (producers: host threads, the window
  // listener, AvCore's callbacks; consumer: the command thread)

  // Queues an internal message that carries only its id. When the list
  // already holds more than 1000, it is emptied first (logged). 0, or -1
  // when no block can be had.
  int32_t OnSendLoaclMsg(int32_t msgId) override;
  // Queues mouse event `id` (1-4) from `source` (0 window, 1 the cursor
  // thread, taken only with the laser pointer, which takes nothing else);
  // hovers only for tools 5 and 21-23. 0 (also when filtered out), -1
  // without a block.
  int32_t OnPushActionMsgData(int32_t id, int32_t x, int32_t y, int32_t source) override;
  // GEO_EditText and GEO_DrawContext 7: selects tool 5, finishes the
  // current operation and queues the text. 0 (nothing queued for an empty
  // text), -1 without a block.
  int32_t OnPushTextCmdData(const char* text, int32_t len, int32_t colour, int32_t size, int32_t fontCode, int32_t x,
                            int32_t y);
  // GEO_DrawCommand: finishes the current operation and queues the command.
  int32_t OnDrawCommand(int32_t command);
  // GEO_ImageOperate: type 0 saves the board at once (0 whatever the
  // capture gave); other types are queued and have no effect.
  int32_t OnImageOperate(int32_t type, const char* path, int32_t len);
  // Queues the finish of the local participant's last shape (message 1104)
  // when there is one. 0, or -1 without a block.
  int32_t generatOptstatusChangeFalge(int32_t operateType);
  int32_t generatOneLeaveMsg(int32_t userId);
  // Executes one message on the command thread (tests call it directly).
  // 0; -1 for a null message or an id that no branch takes.
  int32_t processCmd(const GeoBlock* msg);

  // ---- the local tool state

  // GEO_OperateSelect: selects the tool; a colour of 0 or a width of 0 or
  // less keeps the pen's (logged), other widths pass chechLineWidthValid.
  // Tools 7 and 24 leave the mouse unused. 0.
  int32_t OnOperateSelect(int32_t operateType, int32_t colour, int32_t width);
  // GEO_OperateCancel: finishes the current operation, stops using the mouse.
  void OnOperateCancel();
  // GEO_DeleteGeometrys: the eraser. 0.
  int32_t OnDeleteGeometrys();
  // Type 0: colour, type 1: width (unfiltered), both when not 0; types 2
  // and 3 are stored. 0.
  int32_t ChangeState(int32_t type, int32_t value);
  // Type 0: 1 when the board needs saving; types 2 and 3: the stored
  // values; other types leave `value`. 0, -1 for a null `value`.
  int32_t GetDrawState(int32_t type, int32_t* value);
  int32_t operateType() const { return m_operateType.load(); }
  uint32_t penColor() const { return m_penColor.load(); }
  int16_t penWidth() const { return m_penWidth.load(); }
  bool listening() const { return m_islisten.load(); }
  int32_t editStyle() const { return m_editStyle.load(); }
  // Stored for the background pictures (null stored too).
  void SetDrawContextCallBack(GEO_DrawContextCallBack cb) {
    m_drawContextCb.store(cb);
    m_manager.OnSetDrawContextCallBack(cb);
  }
  // Speakers the host names (GEO_JoinRozidov, GEO_LeaveRozidov). Only a
  // named speaker gets a manage id from the sharer; a leave releases the
  // speaker's manage id and queues the finishing of its shapes. 0.
  int32_t OnJoinRozidov(const int32_t* userIds, int32_t count);
  int32_t OnLeaveRozidov(const int32_t* userIds, int32_t count);
  bool isSpeaker(int32_t userId);
  bool localJoined() const { return m_localJoined.load(); }
  // Queues the finish of the current operation, then a background picture
  // for the command thread (message 1111): 0, or -1 for bad lengths or no
  // block.
  int32_t OnDrawBackGround(const char* remotePath, int32_t remoteLen, const char* localPath, int32_t localLen);
  GEO_DrawContextCallBack drawContextCallBack() const { return m_drawContextCb.load(); }

  // The stream id of the single entry of the table, or -1 (logged).
  int32_t GetStreamId();

  // Waits until every packet queued so far has been dispatched by the draw
  // thread; false after `timeoutMs`. For tests and orderly hosts.
  bool WaitUntilDrawn(int32_t timeoutMs);
  // Passes the draw thread made (tests: with nothing received it sleeps).
  uint64_t drawPasses() const { return m_drawPasses.load(std::memory_order_relaxed); }

  InkGeometryManager& manager() { return m_manager; }
  bool haveStream() const { return m_haveStream.load(); }
  bool localIsSharer() const { return m_localSharer.load(); }
  int32_t sharerUserId() const { return m_shareUserId.load(); }
  int32_t manageId() const { return m_geoMangerId.load(); }
  int32_t wholeDataCount() const { return m_wholeDataCount.load(); }
  size_t queuedLocalMessages();
  // The ids of the queued local messages, in order.
  std::vector<int32_t> localMessageIds();
  // The queued local messages' fields (bytes left out), in order.
  struct QueuedMsg {
    int32_t msgId, x, y, value;
    uint32_t pair;
    int32_t length;
  };
  std::vector<QueuedMsg> localMessages();
  bool drawThreadRunning() const { return m_drawThread.joinable(); }
  bool cmdThreadRunning() const { return m_cmdThread.joinable(); }
  bool fullThreadRunning() const { return m_fullThread.joinable(); }

 private:
  void cmdDrawThread();
  void cmdProcessThread();
  void QueryFullCmdThread();
  int32_t unSerlizeCmdData(int32_t type, const uint8_t* data, int32_t len, int32_t streamId);
  void handleContext(const uint8_t* data, int32_t len);
  // The sharer's relay of a received packet.
  int32_t dataCallBack(const uint8_t* data, int32_t len, int32_t flag, int32_t wait);
  void relayIfSharer(const uint8_t* data, int32_t len);
  // Stream lock held.
  void unregisterWindow(const GEO_StreamInfo& info);
  void registerWindow(const GEO_StreamInfo& info);
  int32_t streamIdLocked();
  // Appends `block` under the send-list lock, dropping the oldest beyond
  // 1000 with `producer`'s log line; `laserRule` turns the appended move
  // into a button down on the engine's first overflow with the laser.
  void appendLocal(std::unique_ptr<GeoBlock> block, const char* producer, bool laserRule = false);
  std::unique_ptr<GeoBlock> allocLocal(int32_t msgId, const void* data, int32_t len, const char* producer);
  // Command thread.
  void leftMouseDown(int32_t x, int32_t y);
  void leftMouseMove(int32_t x, int32_t y);
  void leftMouseUp(int32_t x, int32_t y);
  void mouseHover(int32_t x, int32_t y);
  int32_t OnEditText(const char* text, int32_t len, int32_t colour, int32_t size, int32_t fontCode, GEO_Point point);
  int32_t getSourceId(int32_t streamId, GEO_Point point);
  // draw(s) of the tool table: DrawGeoElement with the engine's state.
  void drawLocal(int32_t x, int32_t y, int32_t mouseStatus);
  void editLocal(int32_t x, int32_t y, int32_t stage);
  void moveLocal(int32_t x, int32_t y, int32_t status);
  void finishLastShape();
  void setEditStyle(int32_t style);
  void processFinish(const GeoBlock& msg);

  std::atomic<GEO_DataCallBack> m_dataCb{nullptr};
  std::atomic<GEO_ScreenStyleCallback> m_screenStyleCb{nullptr};
  std::atomic<GEO_DrawContextCallBack> m_drawContextCb{nullptr};
  InkGeometryManager m_manager;
  int32_t m_localUserId = 0;
  GeoEngineMode m_mode = GeoEngineMode::kLive;

  std::mutex m_streamMutex;
  std::map<int32_t, GEO_StreamInfo> m_streams;  // guarded by m_streamMutex

  std::atomic<int32_t> m_operateType{5};
  std::atomic<uint32_t> m_penColor{0xff000000};
  std::atomic<int16_t> m_penWidth{3};
  std::atomic<int32_t> m_lastOptSourceId{-1};
  std::atomic<int32_t> m_editStyle{0};
  std::atomic<int32_t> m_moveCount{-1};
  std::atomic<int32_t> m_lastScreenStyle{0};
  std::atomic<int32_t> m_procStage{0};
  std::atomic<int32_t> m_stateValues[2] = {24, 0};  // GEO_ChangeState types 2 and 3

  std::atomic<bool> m_islisten{false};
  std::atomic<bool> m_logClosed{false};
  std::atomic<bool> m_haveStream{false};
  std::atomic<bool> m_localSharer{false};
  std::atomic<bool> m_localJoined{false};
  std::atomic<int32_t> m_shareUserId{-1};
  std::atomic<int8_t> m_geoMangerId{-1};
  std::atomic<int32_t> m_managerActor{0};
  std::atomic<int32_t> m_wholeDataCount{0};
  std::atomic<int64_t> m_lastRecvTime{0};
  std::atomic<int32_t> m_callbackStage{0};

  std::mutex m_sendMutex;
  std::vector<std::unique_ptr<GeoBlock>> m_CmdSendList;  // guarded by m_sendMutex
  int32_t m_overflowCount = 0;                          // guarded by m_sendMutex; never reset
  GeoBlockPool m_sendPool;

  std::mutex m_recvMutex;
  std::condition_variable m_recvCv;  // wakes the draw thread to stop, and WaitUntilDrawn
  std::vector<std::unique_ptr<GeoBlock>> m_CmdRecvList;  // guarded by m_recvMutex
  uint64_t m_recvQueued = 0;                             // guarded by m_recvMutex
  uint64_t m_recvDrawn = 0;                              // guarded by m_recvMutex
  size_t m_recvBytes = 0;                                // guarded by m_recvMutex: bytes in m_CmdRecvList
  bool m_recvFullNoted = false;                          // guarded by m_recvMutex
  GeoBlockPool m_recvPool;

  std::mutex m_speakerMutex;
  std::set<int32_t> m_speakers;  // guarded by m_speakerMutex

  std::mutex m_fullMutex;
  std::condition_variable m_fullCv;
  bool m_fullWake = false;  // guarded by m_fullMutex: a context was handed out, broadcast at once
  std::mutex m_cmdWakeMutex;
  std::condition_variable m_cmdCv;

  std::atomic<uint64_t> m_drawPasses{0};
  std::thread m_cmdThread, m_fullThread, m_drawThread;
  std::atomic<bool> m_cmdRun{false}, m_fullRun{false}, m_drawRun{false};

  GEO_MsgStatic m_netMsgStatic{"NetMsg"};
  GEO_MsgStatic m_mouseProcStatic{"MouseProc"};
  GEO_MsgStatic m_netProcStatic{"NetProc"};
  GEO_CallBackLenStatic m_lenStatic;
};

namespace inkgeo {

// The process's engine: null when none runs. Exports and AvCore callbacks
// read it; GEO_InkGeometryInit and GEO_InkGeometryUninit write it.
MouseActionListen* CurrentEngine();
void SetCurrentEngine(MouseActionListen* engine);

// "MediaDrawConfig.ini" in `directory`: true only for an exact "true" under
// section "DrawConfig", key "IsPlayer".
bool ReadDrawConfig(const std::string& directory);

}  // namespace inkgeo
