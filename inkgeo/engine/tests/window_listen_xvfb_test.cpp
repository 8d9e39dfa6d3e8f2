// The window listener on a real X server: the test is the host that owns
// the annotated window; it receives the server's events and forwards them
// (GeoForwardXEvent), and the listener's cursor thread polls the pointer
// that the test warps.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "inkgeo/engine/window_listen.h"

// Xlib last: its macros clash with the test framework's names.
#include "inkgeo/engine/window_listen_x11.h"

namespace {

constexpr auto kWait = std::chrono::seconds(20);

struct Recorder : ActionCallBack {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> calls;  // guarded by mutex

  void Add(std::string s) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::move(s));
    cv.notify_all();
  }
  int32_t OnSendLoaclMsg(int32_t msgId) override {
    Add("msg " + std::to_string(msgId));
    return 0;
  }
  int32_t OnPushActionMsgData(int32_t id, int32_t x, int32_t y, int32_t source) override {
    Add(std::to_string(id) + "@" + std::to_string(x) + "," + std::to_string(y) + "/" + std::to_string(source));
    return 0;
  }
  bool WaitFor(const std::string& call) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, kWait, [&] {
      for (const std::string& c : calls)
        if (c == call) return true;
      return false;
    });
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
};

class WindowListenXTest : public ::testing::Test {
 protected:
  void SetUp() override {
    XInitThreads();
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "no X display";
    const int screen = DefaultScreen(display);
    window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 300, 300, 0, 0, 0);
    XSelectInput(display, window, ButtonPressMask | ButtonReleaseMask | PointerMotionMask | ExposureMask);
    listen = WindowsActionListen::GetInstance();
    listen->SetPlayerVersion(false);
    listen->SetCallBack(&recorder);
    listen->RegestWindowLinster(window, 1401);
    XMapWindow(display, window);
    XFlush(display);
  }
  void TearDown() override {
    WindowsActionListen::ReleaseInstance();
    if (display) {
      XDestroyWindow(display, window);
      XCloseDisplay(display);
    }
  }

  // Forwards every event of the window, as the host does, until `type`
  // came (true) or the wait ran out.
  bool ForwardUntil(int type) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
      while (XPending(display) > 0) {
        XEvent e;
        XNextEvent(display, &e);
        GeoForwardXEvent(e);
        if (e.type == type) return true;
      }
      pollfd fd{ConnectionNumber(display), POLLIN, 0};
      poll(&fd, 1, 100);
    }
    return false;
  }
  // A button or motion event the server delivers to the window.
  void SendPointerEvent(int type, int x, int y, unsigned int state) {
    XEvent e{};
    e.type = type;
    if (type == MotionNotify) {
      e.xmotion.window = window;
      e.xmotion.x = x, e.xmotion.y = y, e.xmotion.state = state;
      e.xmotion.same_screen = True;
    } else {
      e.xbutton.window = window;
      e.xbutton.x = x, e.xbutton.y = y, e.xbutton.button = Button1, e.xbutton.state = state;
      e.xbutton.same_screen = True;
    }
    const long mask =
        type == ButtonPress ? ButtonPressMask : type == ButtonRelease ? ButtonReleaseMask : PointerMotionMask;
    XSendEvent(display, window, True, mask, &e);
    XFlush(display);
  }

  Display* display = nullptr;
  ::Window window = 0;
  Recorder recorder;
  WindowsActionListen* listen = nullptr;
};

TEST_F(WindowListenXTest, ForwardedEventsGiveTheEventCodes) {
  ASSERT_TRUE(ForwardUntil(Expose));
  EXPECT_EQ(recorder.Take(), std::vector<std::string>{"msg 1107"});  // the repaint request

  SendPointerEvent(ButtonPress, 30, 40, 0);
  ASSERT_TRUE(ForwardUntil(ButtonPress));
  SendPointerEvent(MotionNotify, 35, 45, Button1Mask);
  ASSERT_TRUE(ForwardUntil(MotionNotify));
  SendPointerEvent(ButtonRelease, 36, 46, Button1Mask);
  ASSERT_TRUE(ForwardUntil(ButtonRelease));
  SendPointerEvent(MotionNotify, 37, 47, 0);
  ASSERT_TRUE(ForwardUntil(MotionNotify));
  EXPECT_EQ(recorder.Take(), (std::vector<std::string>{"1@30,40/0", "2@35,45/0", "3@36,46/0", "4@37,47/0"}));

  // A real pointer move over the window, cursor shapes set on the way.
  listen->SetMouseStyle(1);
  XWarpPointer(display, 0, window, 0, 0, 0, 0, 50, 60);
  XFlush(display);
  ASSERT_TRUE(ForwardUntil(MotionNotify));
  EXPECT_TRUE(recorder.WaitFor("4@50,60/0"));
  listen->SetMouseStyle(9);  // no rotate cursor file on X11: the wait cursor
  SendPointerEvent(MotionNotify, 51, 61, 0);
  ASSERT_TRUE(ForwardUntil(MotionNotify));
  EXPECT_EQ(listen->rotateCursorFailures(), 1);

  // Paused: nothing goes on; the owner resumes.
  listen->OnWinMouseProc(window, GEO_WM_USER_PAUSE, 0, 0);
  recorder.Take();
  SendPointerEvent(ButtonPress, 30, 40, 0);
  ASSERT_TRUE(ForwardUntil(ButtonPress));
  EXPECT_TRUE(recorder.Take().empty());
  listen->OnWinMouseProc(window, GEO_WM_USER_RESUME, 0, 0);
  SendPointerEvent(ButtonRelease, 30, 40, Button1Mask);
  ASSERT_TRUE(ForwardUntil(ButtonRelease));
  EXPECT_EQ(recorder.Take(), std::vector<std::string>{"3@30,40/0"});
}

TEST_F(WindowListenXTest, TheCursorThreadReportsPointerMoves) {
  ASSERT_TRUE(ForwardUntil(Expose));
  EXPECT_EQ(listen->RegisterMouseHook(), 0);
  EXPECT_EQ(listen->RegisterMouseHook(), 0);  // started once
  EXPECT_TRUE(listen->cursorThreadStarted());
  XWarpPointer(display, 0, window, 0, 0, 0, 0, 100, 110);
  XFlush(display);
  EXPECT_TRUE(recorder.WaitFor("2@100,110/1"));
  XWarpPointer(display, 0, window, 0, 0, 0, 0, 140, 90);
  XFlush(display);
  EXPECT_TRUE(recorder.WaitFor("2@140,90/1"));
  EXPECT_GE(listen->polledMoveCount(), 2);
}

// A window the host destroyed before unregistering it: the listener's
// requests on it fail, and the process goes on.
TEST_F(WindowListenXTest, ADestroyedWindowEndsNothing) {
  ASSERT_TRUE(ForwardUntil(Expose));
  const ::Window gone = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 50, 50, 0, 0, 0);
  XDestroyWindow(display, gone);
  XSync(display, False);
  listen->RegestWindowLinster(gone, 1401);
  listen->RegisterMouseHook();
  listen->SetMouseStyle(2);
  for (int i = 0; i < 3; ++i) listen->OnWinMouseProc(gone, GEO_WM_MOUSEMOVE, 0, GeoMakePointParam(10, 10 + i));
  listen->RegestWindowLinster(window, 1401);
  XWarpPointer(display, 0, window, 0, 0, 0, 0, 200, 210);
  XFlush(display);
  EXPECT_TRUE(recorder.WaitFor("2@200,210/1"));
}

}  // namespace
