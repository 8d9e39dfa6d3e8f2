// The window listener's translation of forwarded messages into mouse
// events, without a display: pause and resume, wrong coordinates, the
// repaint request, player mode, and the filters of the cursor thread.
#include "inkgeo/engine/window_listen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Turns each callback into one string, "id@x,y/source" or "msg id", so a single vector comparison
// checks the arguments, the order and the absence of extra calls.
struct Recorder : ActionCallBack {
  std::vector<std::string> calls;
  int32_t OnSendLoaclMsg(int32_t msgId) override {
    calls.push_back("msg " + std::to_string(msgId));
    return 0;
  }
  int32_t OnPushActionMsgData(int32_t id, int32_t x, int32_t y, int32_t source) override {
    calls.push_back(std::to_string(id) + "@" + std::to_string(x) + "," + std::to_string(y) + "/" +
                    std::to_string(source));
    return 0;
  }
};

constexpr uint64_t kWindow = 0x400007;

// Each test starts with a registered window, a receiver and player mode off. The listener comes
// from GetInstance, so it is released after every test.
class WindowListenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listen = WindowsActionListen::GetInstance();
    listen->SetCallBack(&recorder);
    // Must come before the registration, because in player mode RegestWindowLinster leaves no
    // window registered.
    listen->SetPlayerVersion(false);
    listen->RegestWindowLinster(kWindow, 1401);
  }
  void TearDown() override {
    // The recorder is a member of the fixture and dies with it, so the listener has to let go of
    // it first.
    listen->SetCallBack(nullptr);
    WindowsActionListen::ReleaseInstance();
  }
  void Send(uint32_t message, uint64_t wParam, uint32_t x, uint32_t y, uint64_t window = kWindow) {
    // The result is 0 even for messages that are refused, paused or meant for another window; only
    // the recorded calls show what was forwarded.
    EXPECT_EQ(listen->OnWinMouseProc(window, message, wParam, GeoMakePointParam(x, y)), 0);
  }

  Recorder recorder;
  WindowsActionListen* listen = nullptr;
};

TEST(WindowListenTables, MessagesGiveTheirEvents) {
  struct Case {
    uint32_t message;
    uint64_t wParam;
    int32_t event;
  } cases[] = {
      {GEO_WM_LBUTTONDOWN, 0, 1},     {GEO_WM_USER_LBUTTONDOWN, 0, 1}, {GEO_WM_LBUTTONUP, 0, 3},
      {GEO_WM_USER_LBUTTONUP, 0, 3},  {GEO_WM_MOUSEMOVE, kGeoLeftButtonHeld, 2},
      {GEO_WM_USER_MOUSEMOVE, 1, 2},  {GEO_WM_MOUSEMOVE, 0, 4},        {GEO_WM_USER_MOUSEMOVE, 2, 4},
      {GEO_WM_USER_REPAINT, 1, 0},    {GEO_WM_USER_PAUSE, 1, 0},       {GEO_WM_USER_RESUME, 1, 0},
      {0x0204, 1, 0},
  };
  // Event 1 is a press, 2 a move with the left button held, 3 a release, 4 a move without it, and
  // 0 no mouse event. For moves wParam decides: 1 gives 2, while 0 or 2 gives 4. The coordinates
  // are unpacked even when the event is 0.
  for (const Case& c : cases) {
    const GeoWindowEvent e = GeoEventOfMessage(c.message, c.wParam, GeoMakePointParam(0x8001, 7));
    EXPECT_EQ(e.event, c.event) << c.message;
    EXPECT_EQ(e.x, 0x8001) << c.message;  // 16-bit unsigned, as it came
    EXPECT_EQ(e.y, 7) << c.message;
  }
}

TEST(WindowListenTables, PolledMovesAndCursors) {
  struct Poll {
    int32_t lastX, lastY, x, y;
    bool reported;
  } polls[] = {
      {0, 0, 10, 10, true},   {10, 10, 13, 13, false}, {10, 10, 14, 10, true}, {10, 10, 10, 6, true},
      {10, 10, 0, 50, false}, {10, 10, 50, -2, false}, {10, 10, 7, 7, false},
  };
  // A move counts from 4 pixels on either axis: from (10,10), (13,13) is too near but (14,10) is
  // reported. A zero or negative coordinate is refused however far the cursor went, as with (0,50)
  // and (50,-2).
  for (const Poll& p : polls)
    EXPECT_EQ(GeoPolledMoveReported(p.lastX, p.lastY, p.x, p.y), p.reported) << p.x << "," << p.y;
  const GeoCursorShape shapes[] = {GeoCursorShape::kUnchanged, GeoCursorShape::kSizeNwse, GeoCursorShape::kSizeNs,
                                   GeoCursorShape::kSizeNesw,  GeoCursorShape::kSizeWe,   GeoCursorShape::kSizeNwse,
                                   GeoCursorShape::kSizeNs,    GeoCursorShape::kSizeNesw, GeoCursorShape::kSizeWe,
                                   GeoCursorShape::kRotate,    GeoCursorShape::kUnchanged};
  // The style is the index into the table. Styles 5 to 8 repeat the shapes of 1 to 4, 9 is the
  // rotate cursor, and 0 and 10 leave the cursor unchanged.
  for (int32_t style = 0; style <= 10; ++style) EXPECT_EQ(GeoCursorOfStyle(style), shapes[style]) << style;
}

TEST_F(WindowListenTest, ForwardsEventsUntilPausedAndRefusesZeroCoordinates) {
  Send(GEO_WM_LBUTTONDOWN, 0, 10, 20);
  Send(GEO_WM_MOUSEMOVE, kGeoLeftButtonHeld, 11, 21);
  Send(GEO_WM_MOUSEMOVE, 0, 12, 22);
  Send(GEO_WM_LBUTTONUP, 0, 13, 23);
  Send(GEO_WM_LBUTTONDOWN, 0, 0, 23);  // x = 0: not forwarded
  Send(GEO_WM_LBUTTONUP, 0, 5, 0);
  // 0xfffe stays unsigned and arrives as 65534, so it passes the check that refuses zero.
  Send(GEO_WM_USER_LBUTTONDOWN, 0, 0xfffe, 30);  // left of the client area
  Send(GEO_WM_LBUTTONDOWN, 0, 10, 20, kWindow + 1);  // another window
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"1@10,20/0", "2@11,21/0", "4@12,22/0", "3@13,23/0",
                                                      "1@65534,30/0"}));
  // Three from the first four sends, the two with a zero coordinate and the user press make 6. The
  // move without a button and the other window's press are not counted.
  EXPECT_EQ(listen->eventCount(), 6);  // downs, held moves and ups, also the refused ones

  recorder.calls.clear();
  Send(GEO_WM_USER_PAUSE, 0, 0, 0);
  EXPECT_FALSE(listen->forwarding());
  Send(GEO_WM_LBUTTONDOWN, 0, 10, 20);
  Send(GEO_WM_MOUSEMOVE, 1, 11, 21);
  Send(GEO_WM_USER_REPAINT, 0, 0, 0);  // not a mouse event: still passed on
  Send(GEO_WM_USER_RESUME, 0, 0, 0);
  Send(GEO_WM_LBUTTONUP, 0, 12, 22);
  // The press and held move sent during the pause are lost, not queued, so the release arrives
  // without its press.
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"msg 1107", "3@12,22/0"}));
  // Counting goes on while paused: the press, the held move and the release after resuming take it
  // from 6 to 9.
  EXPECT_EQ(listen->eventCount(), 9);

  // A new registration resumes forwarding.
  Send(GEO_WM_USER_PAUSE, 0, 0, 0);
  listen->RegestWindowLinster(kWindow, 1401);
  EXPECT_TRUE(listen->forwarding());
  EXPECT_EQ(listen->UnRegestWindowLinster(kWindow), 0);
  recorder.calls.clear();
  // Once unregistered, the former window is treated like a foreign one.
  Send(GEO_WM_LBUTTONDOWN, 0, 10, 20);
  EXPECT_TRUE(recorder.calls.empty());
}

TEST_F(WindowListenTest, PlayerModeListensToNothing) {
  // SetUp registered the window with player mode off, so it is removed before the mode changes.
  listen->UnRegestWindowLinster(kWindow);
  listen->SetPlayerVersion(true);
  EXPECT_EQ(listen->RegestWindowLinster(kWindow, 1401), 0);
  // Registration reports 0 in player mode too, so this is the check that shows no window was
  // taken.
  EXPECT_EQ(listen->registeredWindow(), 0u);
  Send(GEO_WM_LBUTTONDOWN, 0, 10, 20);
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_EQ(listen->RegestWindowLinster(0, 1401), 0);
}

TEST_F(WindowListenTest, StylesAreStoredAndADetachedReceiverGetsNothing) {
  listen->SetMouseStyle(3);
  // Setting the same style twice must leave it in place, not toggle it.
  listen->SetMouseStyle(3);
  EXPECT_EQ(listen->mouseStyle(), 3);
  listen->SetMouseStyle(0);
  Recorder other;
  // Detaching works only for the current receiver, and the result says whether it was removed, so
  // an object that was never attached can't cut off another.
  EXPECT_FALSE(listen->DetachCallBack(&other));  // not the receiver: kept
  EXPECT_TRUE(listen->DetachCallBack(&recorder));
  Send(GEO_WM_LBUTTONDOWN, 0, 10, 20);
  EXPECT_TRUE(recorder.calls.empty());
}

}  // namespace
