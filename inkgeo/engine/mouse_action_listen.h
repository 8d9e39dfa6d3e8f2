// MouseActionListen: the engine behind the GEO_ functions. It owns the
// drawing manager, the stream table, the receive list of packets and the
// local command list, and up to three threads:
//   - the draw thread (both modes): every 15 ms it takes the whole receive
//     list and dispatches each packet by command type (OnPushCmdData), in
//     arrival order, into the drawing manager;
//   - the command thread (live mode): every 15 ms it takes the local
//     command list and hands each message on (OnLocalMessage);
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
#include "inkgeo/include/inkgeo_api.h"

// Internal messages of the command list.
enum GeoLocalMsg : int32_t {
  // Finish the local operation in progress; the bytes hold the operate type
  // (int32). The local-input part handles it.
  GEO_MSG_FINISH_OPERATION = 1,
  GEO_MSG_DRAW_COMMAND = 1080,  // GEO_DrawCommand: the bytes hold the command (int32)
  GEO_MSG_RESET_STORE = 1105,   // a stream went: delete every shape
  GEO_MSG_LEAVE = 1106,         // a participant left: the bytes hold its user id (int32)
  GEO_MSG_FLUSH_WINDOW = 1107,
  GEO_MSG_RENDER_READY = 1108,  // a render is ready: redraw every shape
  GEO_MSG_BACKGROUND = 1111,    // int32 remote length, int32 local length, the two paths
};

enum class GeoEngineMode { kLive, kPlayer };

class MouseActionListen : public DrawDataCallBackClass {
 public:
  static constexpr const char* kVersion = "2.2.6.0";
  // Blocks the command list holds at most; more are refused (logged once).
  static constexpr size_t kMaxLocalMessages = 4096;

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

  // GEO_PushCmdData: 0 queued; -1 for a null packet, a length of 0 or less,
  // or no block.
  int32_t PushRecvCmdData(const uint8_t* data, int32_t len);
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

  // Queues an internal message with optional bytes: 0, or -1 when the
  // list is full or no block can be had.
  int32_t OnSendLoaclMsg(int32_t msgId, const void* data = nullptr, int32_t len = 0);

  // Local tool state (set by the editing exports).
  int32_t SetOperate(int32_t operateType, uint32_t colour, int16_t width);
  int32_t ChangeState(int32_t type, int32_t value);
  int32_t GetDrawState(int32_t type, int32_t* value);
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
  // Queues a background picture for the command thread (message 1111):
  // 0, or -1 for bad lengths or no block.
  int32_t OnDrawBackGround(const char* remotePath, int32_t remoteLen, const char* localPath, int32_t localLen);
  GEO_DrawContextCallBack drawContextCallBack() const { return m_drawContextCb.load(); }

  // The stream id of the single entry of the table, or -1 (logged).
  int32_t GetStreamId();

  // Waits until every packet queued so far has been dispatched by the draw
  // thread; false after `timeoutMs`. For tests and orderly hosts.
  bool WaitUntilDrawn(int32_t timeoutMs);

  InkGeometryManager& manager() { return m_manager; }
  bool haveStream() const { return m_haveStream.load(); }
  bool localIsSharer() const { return m_localSharer.load(); }
  int32_t sharerUserId() const { return m_shareUserId.load(); }
  int32_t manageId() const { return m_geoMangerId.load(); }
  int32_t wholeDataCount() const { return m_wholeDataCount.load(); }
  size_t queuedLocalMessages();
  // The ids of the queued internal messages, in order.
  std::vector<int32_t> localMessageIds();
  bool drawThreadRunning() const { return m_drawThread.joinable(); }
  bool cmdThreadRunning() const { return m_cmdThread.joinable(); }
  bool fullThreadRunning() const { return m_fullThread.joinable(); }

 protected:
  // What the command thread does with one internal message: store resets,
  // leaves, window flushes, redraws, background pictures, undo, redo and
  // deletions. Mouse and text messages come with the local-input part;
  // until then they are logged and dropped.
  virtual void OnLocalMessage(const GeoBlock& msg);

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
  std::atomic<int32_t> m_lastScreenStyle{0};
  std::atomic<int32_t> m_procStage{0};
  std::atomic<int32_t> m_stateValues[2] = {24, 0};  // GEO_ChangeState types 2 and 3

  std::atomic<bool> m_islisten{false};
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
  bool m_sendOverflowLogged = false;                    // guarded by m_sendMutex
  GeoBlockPool m_sendPool;

  std::mutex m_recvMutex;
  std::condition_variable m_recvCv;  // wakes the draw thread to stop, and WaitUntilDrawn
  std::vector<std::unique_ptr<GeoBlock>> m_CmdRecvList;  // guarded by m_recvMutex
  uint64_t m_recvQueued = 0;                             // guarded by m_recvMutex
  uint64_t m_recvDrawn = 0;                              // guarded by m_recvMutex
  GeoBlockPool m_recvPool;

  std::mutex m_speakerMutex;
  std::set<int32_t> m_speakers;  // guarded by m_speakerMutex

  std::mutex m_fullMutex;
  std::condition_variable m_fullCv;
  bool m_fullWake = false;  // guarded by m_fullMutex: a context was handed out, broadcast at once
  std::mutex m_cmdWakeMutex;
  std::condition_variable m_cmdCv;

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
