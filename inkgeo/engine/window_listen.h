// WindowsActionListen: the local mouse input of the display window that
// annotations are drawn on, turned into mouse events for the engine.
//
// X11 has no window subclassing, and core button events of a window go to
// one client only (the host that owns the window). So the host forwards:
// it hands every message of the annotated window to OnWinMouseProc (the
// message numbers below; window_listen_x11.h turns core X events into them)
// and goes on handling the message itself afterwards. The owner may inject
// a button down, up, move, repaint request, pause and resume the same way.
//
// Events to the receiver (ActionCallBack::OnPushActionMsgData): 1 button
// down, 2 move with the left button held (or any polled move), 3 button up,
// 4 move without a button. For the laser pointer a cursor thread polls the
// pointer every 10 ms and reports every move of more than 3 pixels as event
// 2 with source 1.
//
// One process-wide instance (GetInstance / ReleaseInstance) serving one
// window at a time. Thread-safety: OnWinMouseProc runs on the host's
// window thread, the cursor thread on its own, SetMouseStyle on the
// engine's threads; the receiver is called under a private lock so that
// SetCallBack(nullptr) returns only when no call into the old receiver is
// in flight. The window connection to the X server is private to the
// listener.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "inkgeo/engine/geo_statics.h"

// The engine's side: both operations only queue and return at once.
class ActionCallBack {
 public:
  virtual ~ActionCallBack() = default;
  // Queues an internal message that carries only its id.
  virtual int32_t OnSendLoaclMsg(int32_t msgId) = 0;
  // Queues mouse event `id` (1-4) at window point (x, y); `source` 0 for a
  // window message, 1 for the cursor thread.
  virtual int32_t OnPushActionMsgData(int32_t id, int32_t x, int32_t y, int32_t source) = 0;
};

// Messages the host forwards (and the window's owner may send).
enum GeoWindowMsg : uint32_t {
  GEO_WM_MOUSEMOVE = 0x0200,
  GEO_WM_LBUTTONDOWN = 0x0201,
  GEO_WM_LBUTTONUP = 0x0202,
  GEO_WM_USER_LBUTTONDOWN = 1074,  // the owner's button down
  GEO_WM_USER_LBUTTONUP = 1075,
  GEO_WM_USER_MOUSEMOVE = 1077,
  GEO_WM_USER_REPAINT = 1083,  // the window was repainted: the engine redraws it
  GEO_WM_USER_PAUSE = 1109,    // stop forwarding mouse events
  GEO_WM_USER_RESUME = 1110,
};
constexpr uint64_t kGeoLeftButtonHeld = 0x0001;  // first parameter of a move
// Second parameter: x in the low 16 bits, y in the next 16, both unsigned.
constexpr int64_t GeoMakePointParam(uint32_t x, uint32_t y) {
  return static_cast<int64_t>((x & 0xffffu) | ((y & 0xffffu) << 16));
}

// The event a forwarded message gives (0 none), and its point.
struct GeoWindowEvent {
  int32_t event = 0;
  int32_t x = 0;
  int32_t y = 0;
};
GeoWindowEvent GeoEventOfMessage(uint32_t message, uint64_t wParam, int64_t lParam);

// The cursor thread's filter: a polled position is reported when both
// coordinates are above 0 and it moved by more than 3 on either axis.
bool GeoPolledMoveReported(int32_t lastX, int32_t lastY, int32_t x, int32_t y);

// Cursor shapes by edit style.
enum class GeoCursorShape { kUnchanged, kSizeNwse, kSizeNs, kSizeNesw, kSizeWe, kRotate };
GeoCursorShape GeoCursorOfStyle(int32_t style);

class WindowsActionListen {
 public:
  static WindowsActionListen* GetInstance();
  // Stops the cursor thread, frees the cursors and forgets the instance.
  // The host must have stopped forwarding first: no OnWinMouseProc may be
  // in flight or follow on the old instance.
  static void ReleaseInstance();

  void SetCallBack(ActionCallBack* receiver);
  // Forgets `receiver` when it is the one set; true when none is set
  // afterwards. No call into `receiver` is in flight when it returns.
  bool DetachCallBack(ActionCallBack* receiver);
  // ReleaseInstance when an instance exists and has no receiver.
  static void ReleaseInstanceIfUnused();
  // Player mode: windows are not listened to.
  void SetPlayerVersion(bool player) { m_player.store(player); }

  // Starts forwarding for `window` (an X window id). 0.
  int32_t RegestWindowLinster(uint64_t window, int32_t streamId);
  // Stops listening to `window`: 0 (there is no window procedure to
  // restore on X11, so nothing can fail).
  int32_t UnRegestWindowLinster(uint64_t window);
  // One forwarded message of the registered window. Returns 0 (the host
  // handles the message itself afterwards). Messages of other windows
  // are ignored.
  int64_t OnWinMouseProc(uint64_t window, uint32_t message, uint64_t wParam, int64_t lParam);

  // Starts the cursor thread unless it runs. 0.
  int32_t RegisterMouseHook();
  // Stops and joins the cursor thread (the engine's stop calls it); a
  // later RegisterMouseHook starts it again. Not from the cursor thread.
  void StopMouseHook();
  void SetMouseStyle(int32_t style);
  // Shows the cursor of the stored style on the registered window.
  void ChangeMouseStatus();

  int32_t mouseStyle() const { return m_mouseStyle.load(); }
  bool forwarding() const { return m_forward.load() != 0; }
  int32_t eventCount() const { return m_eventCount.load(); }
  int32_t polledMoveCount() const { return m_polledMoves.load(); }
  int32_t rotateCursorFailures() const { return m_rotateFailures.load(); }
  uint64_t registeredWindow() const { return m_hwnd.load(); }
  bool cursorThreadStarted() {
    std::lock_guard<std::mutex> lock(m_hookMutex);
    return m_cursorThread.joinable();
  }

 private:
  WindowsActionListen() = default;
  ~WindowsActionListen();
  void LoopGetMouseFun();
  int32_t pushEvent(int32_t event, int32_t x, int32_t y, int32_t source);

  std::atomic<int32_t> m_lastPolledX{0}, m_lastPolledY{0};
  std::atomic<uint8_t> m_forward{1};
  std::atomic<int32_t> m_mouseStyle{0};
  std::atomic<int32_t> m_polledMoves{0};
  std::atomic<int32_t> m_runFlag{0};  // 0 never started, 1 running, 2 stop
  std::thread m_cursorThread;         // guarded by m_hookMutex; joined by StopMouseHook
  std::mutex m_hookMutex;             // guards starting and stopping m_cursorThread
  std::atomic<int32_t> m_eventCount{0};
  std::mutex m_receiverMutex;
  ActionCallBack* m_receiver = nullptr;  // guarded by m_receiverMutex
  std::atomic<uint64_t> m_hwnd{0};
  std::atomic<bool> m_player{false};
  GEO_MsgStatic m_mouseStatic{"MouseListen"};  // window thread only
  GEO_MsgStatic m_laserStatic{"LaperListen"};  // cursor thread only
  std::atomic<int32_t> m_rotateFailures{0};
};
