/*
 * Turns window messages and polled pointer positions into numbered mouse events for one receiver.
 * Forwarded X events go through GeoForwardXEvent to OnWinMouseProc, which filters by the
 * registered window, refreshes the cursor shape and hands points to pushEvent; the cursor thread
 * in LoopGetMouseFun reaches pushEvent by its own route. Both routes share the atomic window id
 * and the pause flag, and meet at m_receiverMutex, under which the receiver is called. A window
 * must be registered and a receiver set before events arrive anywhere. Two private X connections,
 * one for cursors and one for polling, keep this traffic off the host's connection.
 */
#include "inkgeo/engine/window_listen.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "base/gmhelper/gm_interval.h"
#include "inkgeo/shapes/geo_log.h"
#include "inkgeo/shapes/geo_types.h"

// Xlib last: its macros clash with names above.
#include <X11/Xlib.h>
#include <X11/cursorfont.h>

#include "inkgeo/engine/window_listen_x11.h"

namespace {

constexpr GMInterval kPollCycle{"inkgeo.cursor_poll", 10};
constexpr int32_t kPollThreshold = 3;
constexpr int32_t kRotateFailureNote = 50;
// The rotate cursor's file. Windows cursor files have no X11 loader here
// (core X cursors come from the cursor font), so the listener always takes
// the fall-back, the wait cursor, and counts the failure.
constexpr const char* kRotateCursorFile = "rotate_cursor.cur";

std::mutex g_instanceMutex;
WindowsActionListen* g_instance = nullptr;  // guarded by g_instanceMutex

// The listener's own connection for cursors (the cursor thread has its
// own). Opened on first need.
struct CursorDisplay {
  std::mutex mutex;
  Display* display = nullptr;             // guarded by mutex
  // Created on first use and kept for reuse; 0 marks a shape that has not been created yet. The
  // ids belong to `display`, so they are freed and zeroed before it closes.
  Cursor cursors[6] = {0, 0, 0, 0, 0, 0};  // by GeoCursorShape; guarded by mutex
  // Stops a failed open from being retried on every pointer move; the listener's destructor clears
  // it, so the next instance tries again.
  bool openFailed = false;                // guarded by mutex
};
CursorDisplay g_cursorDisplay;

// The listener's connections. A window the host destroyed before it
// unregistered it makes their requests fail with BadWindow; Xlib's default
// handler would end the process for that, so errors on these connections
// are logged and dropped, and every other error goes to the handler that
// was installed before.
std::atomic<Display*> g_ownDisplays[2] = {nullptr, nullptr};
XErrorHandler g_previousHandler = nullptr;  // written once, before any of our connections exists

// Xlib has one error handler per process, so this also sees errors of the host's connections and
// must tell them apart by display. It runs on whichever thread is reading from the connection,
// which is why the slots are atomics and no mutex is taken here.
int OnXError(Display* display, XErrorEvent* error) {
  for (const auto& own : g_ownDisplays) {
    if (own.load() == display) {
      GEO_LOG_WARNING("[GEO]WindowsActionListen X error:%d request:%d", static_cast<int32_t>(error->error_code),
                      static_cast<int32_t>(error->request_code));
      return 0;
    }
  }
  return g_previousHandler ? g_previousHandler(display, error) : 0;
}

// `slot` 0 for the cursor connection, 1 for the cursor thread's.
Display* OpenDisplay(int slot) {
  // Installing the handler twice would make XSetErrorHandler return OnXError itself as the
  // previous handler, and a foreign error would then recurse without end.
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    g_previousHandler = XSetErrorHandler(&OnXError);
  });
  Display* display = XOpenDisplay(nullptr);
  // A failed open stores null, which leaves the slot unused.
  g_ownDisplays[slot].store(display);
  return display;
}

// The slot is cleared after the close because XCloseDisplay still syncs with the server, and
// errors arriving then must be recognised as ours.
void CloseDisplay(Display* display, int slot) {
  XCloseDisplay(display);
  g_ownDisplays[slot].store(nullptr);
}

}  // namespace

// The point is unpacked for any message, but it has meaning for mouse messages only. For example,
// lParam 0x003c0032 gives x 0x32 = 50 and y 0x3c = 60. wParam matters for moves alone: with the
// left button bit set the event is 2, otherwise 4.
GeoWindowEvent GeoEventOfMessage(uint32_t message, uint64_t wParam, int64_t lParam) {
  GeoWindowEvent e;
  e.x = static_cast<int32_t>(static_cast<uint64_t>(lParam) & 0xffffu);
  e.y = static_cast<int32_t>((static_cast<uint64_t>(lParam) >> 16) & 0xffffu);
  switch (message) {
    case GEO_WM_MOUSEMOVE:
    case GEO_WM_USER_MOUSEMOVE: e.event = (wParam & kGeoLeftButtonHeld) ? GEO_MOUSE_MOVE : 4; break;
    case GEO_WM_LBUTTONDOWN:
    case GEO_WM_USER_LBUTTONDOWN: e.event = GEO_MOUSE_DOWN; break;
    case GEO_WM_LBUTTONUP:
    case GEO_WM_USER_LBUTTONUP: e.event = GEO_MOUSE_UP; break;
    default: e.event = 0; break;
  }
  return e;
}

// The comparison is strict: from (100,110), a poll at (103,113) is dropped and one at (104,110) is
// reported. The caller replaces the last position on a report only, so slow movement adds up: 100,
// 102, 104 is reported at 104.
bool GeoPolledMoveReported(int32_t lastX, int32_t lastY, int32_t x, int32_t y) {
  if (x <= 0 || y <= 0) return false;
  return std::abs(x - lastX) > kPollThreshold || std::abs(y - lastY) > kPollThreshold;
}

// Styles 1 to 8 fall into four shapes, styles four apart sharing one (2 and 6 are both kSizeNs).
// Any style outside 1 to 9, including the initial 0, leaves the cursor as it is.
GeoCursorShape GeoCursorOfStyle(int32_t style) {
  switch (style) {
    case 1:
    case 5: return GeoCursorShape::kSizeNwse;
    case 2:
    case 6: return GeoCursorShape::kSizeNs;
    case 3:
    case 7: return GeoCursorShape::kSizeNesw;
    case 4:
    case 8: return GeoCursorShape::kSizeWe;
    case 9: return GeoCursorShape::kRotate;
    default: return GeoCursorShape::kUnchanged;
  }
}

WindowsActionListen* WindowsActionListen::GetInstance() {
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  if (g_instance == nullptr) g_instance = new WindowsActionListen;
  return g_instance;
}

void WindowsActionListen::ReleaseInstance() {
  WindowsActionListen* instance = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    instance = g_instance;
    g_instance = nullptr;
  }
  // Deleted outside the lock because the destructor joins the cursor thread; holding
  // g_instanceMutex meanwhile would block GetInstance callers, and would deadlock if the receiver
  // called it from that thread.
  delete instance;
}

WindowsActionListen::~WindowsActionListen() {
  {
    // The cursor connection is a global that outlives the instance, so it is reset to its unopened
    // state for the next one. Closing it before the cursor thread stops does not disturb that
    // thread, which polls on its own connection.
    std::lock_guard<std::mutex> lock(g_cursorDisplay.mutex);
    if (g_cursorDisplay.display) {
      for (Cursor& c : g_cursorDisplay.cursors) {
        if (c != 0) XFreeCursor(g_cursorDisplay.display, c);
        c = 0;
      }
      CloseDisplay(g_cursorDisplay.display, 0);
      g_cursorDisplay.display = nullptr;
    }
    g_cursorDisplay.openFailed = false;
  }
  GEO_LOG_WARNING("[GEO]WindowsActionListen::~WindowsActionListen  release resource in");
  StopMouseHook();
  GEO_LOG_WARNING("[GEO]WindowsActionListen::~WindowsActionListen  release resource sucess out");
}

void WindowsActionListen::SetCallBack(ActionCallBack* receiver) {
  std::lock_guard<std::mutex> lock(m_receiverMutex);
  m_receiver = receiver;
}

// With nullptr as argument this changes nothing and just tells whether a receiver is set;
// ReleaseInstanceIfUnused uses it that way.
bool WindowsActionListen::DetachCallBack(ActionCallBack* receiver) {
  std::lock_guard<std::mutex> lock(m_receiverMutex);
  if (m_receiver == receiver) m_receiver = nullptr;
  return m_receiver == nullptr;
}

void WindowsActionListen::ReleaseInstanceIfUnused() {
  WindowsActionListen* instance = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    // Takes m_receiverMutex while holding g_instanceMutex, so the check and the removal of the
    // instance are one step for GetInstance callers. No code may take the two locks in the
    // opposite order.
    if (g_instance == nullptr || !g_instance->DetachCallBack(nullptr)) return;
    instance = g_instance;
    g_instance = nullptr;
  }
  delete instance;
}

int32_t WindowsActionListen::RegestWindowLinster(uint64_t window, int32_t streamId) {
  if (m_player.load()) {
    GEO_LOG_WARNING("[GEO][Listen]Regest sucess plaer version stream:%d,hwnd:%u", streamId,
                    static_cast<uint32_t>(window));
    return 0;
  }
  if (window == 0) {
    GEO_LOG_ERROR("[GEO]WindowsActionListen::RegestWindowLinster  _hwnd is NULL :%p,streamId:%d", nullptr, streamId);
    return 0;
  }
  // A new registration also ends a pause left over from the previous window.
  m_forward.store(1);
  m_hwnd.store(window);
  GEO_LOG_WARNING("[GEO][Listen]Regest sucess streamId:%d,hwnd:%u", streamId, static_cast<uint32_t>(window));
  return 0;
}

int32_t WindowsActionListen::UnRegestWindowLinster(uint64_t window) {
  if (window == 0) {
    GEO_LOG_WARNING("[GEO]WindowsActionListen::UnRegestWindowLinster  _hwnd is NULL :%p", nullptr);
    return 0;
  }
  if (m_player.load()) {
    GEO_LOG_WARNING("[GEO][Listen]unRegest sucess plaer version hwnd:%u,ret:%d", static_cast<uint32_t>(window), 0);
    return 0;
  }
  // Clears the id only if `window` is still the registered one, so a late unregister of an old
  // window leaves its successor in place. The exchange overwrites `expected` on a mismatch, hence
  // the copy.
  uint64_t expected = window;
  m_hwnd.compare_exchange_strong(expected, 0);
  GEO_LOG_WARNING("[GEO][Listen]unRegest succes hwnd:%u,ret:%d", static_cast<uint32_t>(window), 0);
  return 0;
}

int32_t WindowsActionListen::pushEvent(int32_t event, int32_t x, int32_t y, int32_t source) {
  // The lock is held across the receiver call. It is not recursive, so the receiver must not call
  // SetCallBack or DetachCallBack from inside its callback.
  std::lock_guard<std::mutex> lock(m_receiverMutex);
  if (m_receiver == nullptr) {
    GEO_LOG_WARNING("[GEO]OnWinMouseProc mouse event:%d but receiver is NULL", event);
    return -1;
  }
  return m_receiver->OnPushActionMsgData(event, x, y, source);
}

int64_t WindowsActionListen::OnWinMouseProc(uint64_t window, uint32_t message, uint64_t wParam, int64_t lParam) {
  // The test for 0 is needed because m_hwnd is 0 while nothing is registered, and a zero window
  // would otherwise match.
  if (window == 0 || window != m_hwnd.load()) return 0;
  const GeoWindowEvent e = GeoEventOfMessage(message, wParam, lParam);
  // The cursor is refreshed before the pause flag is looked at, so its shape follows the style
  // even while events are held back.
  if (message == GEO_WM_MOUSEMOVE || message == GEO_WM_USER_MOUSEMOVE) {
    ChangeMouseStatus();
    if (e.event == 4) GEO_LOG_DEBUG("[GEO]OnWinMouseProc mouse Up(%d,%d)", e.x, e.y);
  }
  if (e.event == GEO_MOUSE_DOWN || e.event == GEO_MOUSE_MOVE || e.event == GEO_MOUSE_UP) ++m_eventCount;
  switch (message) {
    case GEO_WM_USER_REPAINT: {
      GEO_LOG_WARNING("[GEO]OnWinMouseProc recv hwnd repain event:%d", static_cast<int32_t>(message));
      // Repaint requests do not depend on m_forward: they reach the receiver during a pause too.
      std::lock_guard<std::mutex> lock(m_receiverMutex);
      if (m_receiver) m_receiver->OnSendLoaclMsg(1107);
      break;
    }
    case GEO_WM_USER_PAUSE:
      m_forward.store(0);
      GEO_LOG_WARNING("[GEO]OnWinMouseProc mouse processing paused:%d", static_cast<int32_t>(message));
      break;
    case GEO_WM_USER_RESUME:
      m_forward.store(1);
      GEO_LOG_WARNING("[GEO]OnWinMouseProc mouse processing resumed:%d", static_cast<int32_t>(message));
      break;
    default: break;
  }
  if (e.event != 0) {
    // A point on the window's first column or row is logged and dropped, in line with the polled
    // route, which also requires both coordinates above 0.
    if (e.x == 0 || e.y == 0) {
      GEO_LOG_ERROR("[GEO]OnWinMouseProc mouse point is error event:%d,point(%d,%d)", e.event, e.x, e.y);
    } else if (m_forward.load() == 1) {
      pushEvent(e.event, e.x, e.y, 0);
    }
    // Counts the message even if it was dropped or paused; a move without a button counts as 0.
    m_mouseStatic.pushMsgCount(e.event == 4 ? 0 : 1, 0);
  }
  return 0;
}

int32_t WindowsActionListen::RegisterMouseHook() {
  std::lock_guard<std::mutex> lock(m_hookMutex);
  // A thread that ended by itself because it found no display is still joinable, so StopMouseHook
  // must be called before a new start can take effect.
  if (m_cursorThread.joinable()) {
    GEO_LOG_WARNING("[GEO]WindowsActionListen::RegisterMouseHook Repeated start thread:%p",
                    static_cast<void*>(&m_cursorThread));
    return 0;
  }
  // Set before the thread exists, since its loop runs only while the flag is 1 and could otherwise
  // end at once.
  m_runFlag.store(1);
  try {
    m_cursorThread = std::thread(&WindowsActionListen::LoopGetMouseFun, this);
  } catch (const std::system_error&) {
    m_runFlag.store(0);
    GEO_LOG_ERROR("[GEO]WindowsActionListen::RegisterMouseHook create thread failed");
    return 0;
  }
  GEO_LOG_WARNING("[GEO]WindowsActionListen::RegisterMouseHook create thread success:%p,threadId:%d",
                  static_cast<void*>(&m_cursorThread), 0);
  return 0;
}

// m_hookMutex stays locked during the join, and the join waits for a receiver call in progress.
// Calling this from the receiver's callback would therefore deadlock.
void WindowsActionListen::StopMouseHook() {
  std::lock_guard<std::mutex> lock(m_hookMutex);
  if (!m_cursorThread.joinable()) return;
  m_runFlag.store(2);
  m_cursorThread.join();
  m_runFlag.store(0);
  GEO_LOG_WARNING("[GEO]WindowsActionListen::StopMouseHook cursor thread stopped");
}

void WindowsActionListen::LoopGetMouseFun() {
  GEO_LOG_WARNING("[GEO]WindowsActionListen::LoopGetMouseFun thread run:%d", m_runFlag.load());
  Display* display = OpenDisplay(1);
  if (display == nullptr) {
    // Nothing to poll: the laser pointer then gets no moves.
    GEO_LOG_ERROR("[GEO]WindowsActionListen::LoopGetMouseFun no X display");
    return;
  }
  while (m_runFlag.load() == 1) {
    const int64_t start = GetTickMs();
    const uint64_t window = m_hwnd.load();
    if (window != 0) {
      ::Window root = 0, child = 0;
      int rootX = 0, rootY = 0, x = 0, y = 0;
      unsigned int mask = 0;
      // A window that went away gives BadWindow through the default
      // handler; the listener is unregistered before a stream's window is
      // destroyed, so this stays a narrow race.
      if (XQueryPointer(display, static_cast<::Window>(window), &root, &child, &rootX, &rootY, &x, &y, &mask) &&
          GeoPolledMoveReported(m_lastPolledX.load(), m_lastPolledY.load(), x, y)) {
        // The position is stored even while paused, so a move made during a pause is not reported
        // after the resume.
        m_lastPolledX.store(x);
        m_lastPolledY.store(y);
        ++m_polledMoves;
        m_laserStatic.pushMsgCount(1, 0);
        if (m_forward.load() == 1) pushEvent(GEO_MOUSE_MOVE, x, y, 1);
      }
    }
    // Work time is taken off the cycle: a pass of 4 ms sleeps 6 ms, and one of 10 ms or more goes
    // straight on.
    const int64_t rest = static_cast<int64_t>(kPollCycle.ms()) - (GetTickMs() - start);
    if (rest > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rest));
  }
  CloseDisplay(display, 1);
  GEO_LOG_WARNING("[GEO]WindowsActionListen::LoopGetMouseFun thread stop:%d", m_runFlag.load());
}

// Stores the style only; the cursor on screen changes when the next move message calls
// ChangeMouseStatus.
void WindowsActionListen::SetMouseStyle(int32_t style) {
  const int32_t old = m_mouseStyle.exchange(style);
  if (old != style) GEO_LOG_WARNING("[GEO]WindowsActionListen::SetMouseStyle L_style:%d,R_style:%d", old, style);
}

void WindowsActionListen::ChangeMouseStatus() {
  GeoCursorShape shape = GeoCursorOfStyle(m_mouseStyle.load());
  const uint64_t window = m_hwnd.load();
  if (shape == GeoCursorShape::kUnchanged || window == 0) return;
  if (shape == GeoCursorShape::kRotate) {
    const int32_t failures = m_rotateFailures++;
    // Logs the 1st, 51st, 101st failure and so on, since this runs on every move while the style
    // is 9.
    if (failures % kRotateFailureNote == 0)
      GEO_LOG_WARNING("[GEO]WindowsActionListen::ChangeMouseStatus load %s failed count:%d", kRotateCursorFile,
                      failures + 1);
  }
  // Indexed by GeoCursorShape, so the order must match the enum. Entry 0 is a filler, as
  // kUnchanged has returned above.
  static constexpr unsigned int kFontShapes[6] = {0, XC_bottom_right_corner, XC_sb_v_double_arrow,
                                                  XC_bottom_left_corner, XC_sb_h_double_arrow, XC_watch};
  std::lock_guard<std::mutex> lock(g_cursorDisplay.mutex);
  if (g_cursorDisplay.display == nullptr) {
    if (g_cursorDisplay.openFailed) return;
    g_cursorDisplay.display = OpenDisplay(0);
    if (g_cursorDisplay.display == nullptr) {
      g_cursorDisplay.openFailed = true;
      GEO_LOG_ERROR("[GEO]WindowsActionListen::ChangeMouseStatus no X display");
      return;
    }
  }
  const size_t index = static_cast<size_t>(shape);
  Cursor& cursor = g_cursorDisplay.cursors[index];
  if (cursor == 0) cursor = XCreateFontCursor(g_cursorDisplay.display, kFontShapes[index]);
  XDefineCursor(g_cursorDisplay.display, static_cast<::Window>(window), cursor);
  // Nothing reads events on this connection, so without the flush the request could sit in Xlib's
  // output buffer.
  XFlush(g_cursorDisplay.display);
}

int64_t GeoForwardXEvent(const XEvent& event) {
  // Creates the listener if there is none. An event forwarded after a release thus makes a new
  // instance, which ignores it because no window is registered.
  WindowsActionListen* listen = WindowsActionListen::GetInstance();
  switch (event.type) {
    case ButtonPress:
    case ButtonRelease: {
      const XButtonEvent& b = event.xbutton;
      if (b.button != Button1) return 0;
      const uint32_t message = event.type == ButtonPress ? GEO_WM_LBUTTONDOWN : GEO_WM_LBUTTONUP;
      return listen->OnWinMouseProc(b.window, message, 0,
                                    GeoMakePointParam(static_cast<uint32_t>(b.x), static_cast<uint32_t>(b.y)));
    }
    case MotionNotify: {
      const XMotionEvent& m = event.xmotion;
      // The state of a motion event carries the held buttons as a mask; only button 1 is passed
      // on, so a drag with another button becomes event 4.
      const uint64_t held = (m.state & Button1Mask) ? kGeoLeftButtonHeld : 0;
      return listen->OnWinMouseProc(m.window, GEO_WM_MOUSEMOVE, held,
                                    GeoMakePointParam(static_cast<uint32_t>(m.x), static_cast<uint32_t>(m.y)));
    }
    case Expose:
      // One repaint request per burst of exposures.
      if (event.xexpose.count != 0) return 0;
      return listen->OnWinMouseProc(event.xexpose.window, GEO_WM_USER_REPAINT, 0, 0);
    default: return 0;
  }
}
