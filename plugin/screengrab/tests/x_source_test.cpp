// ScreenGrab's X side read directly on the test X server (Xvfb offers
// MIT-SHM and XComposite): the same pixels with each extension turned off,
// where the fall-back can give them.
#include "plugin/screengrab/tests/x_desk.h"

#include <functional>

#include "plugin/screengrab/x_source.h"

namespace {

using screengrab::Rect;
using screengrab::TargetInfo;
using screengrab::TargetState;
using screengrab::XExtensions;
using screengrab::XPicture;
using screengrab::XSource;
using screengrab_test::Colour;
using screengrab_test::Desk;
using screengrab_test::kBlue;
using screengrab_test::kGreen;
using screengrab_test::kMagenta;
using screengrab_test::kRed;
using screengrab_test::kWhite;
using screengrab_test::kYellow;

// The BGRX pixel at (x, y) of a picture, wherever it was left.
::testing::AssertionResult Is(const XPicture& picture, int x, int y, Colour want) {
  if (picture.data == nullptr || x >= picture.width || y >= picture.height)
    return ::testing::AssertionFailure() << x << "," << y << " is not in the picture";
  const uint8_t* p = picture.data + size_t(y) * picture.stride + size_t(x) * 4;
  if (p[2] == want.r && p[1] == want.g && p[0] == want.b) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "at " << x << "," << y << ": " << int(p[2]) << "," << int(p[1]) << ","
                                       << int(p[0]);
}

TEST(XSource, PixelsWithAndWithoutTheExtensions) {
  struct Row {
    const char* name;
    XExtensions use;
  };
  const Row rows[] = {
      {"MIT-SHM and XComposite", {true, true}},
      {"XGetImage", {false, true}},
      {"no XComposite", {true, false}},
      {"neither", {false, false}},
  };
  Desk desk;
  ASSERT_TRUE(desk.ok());
  Window target = desk.Make(100, 100, 400, 300, kRed, kGreen, kBlue, kYellow);
  desk.Solid(300, 80, 260, 340, kWhite);  // covers the target's right half
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<XSource> x = XSource::Open(row.use);
    ASSERT_NE(x, nullptr);
    TargetInfo info;
    ASSERT_EQ(x->QueryTarget(target, &info), TargetState::kShown);
    EXPECT_EQ(info.bounds, (Rect{100, 100, 500, 400}));
    XPicture picture;
    ASSERT_TRUE(x->GrabTarget(target, info.bounds, &picture));
    ASSERT_EQ(picture.width, 400);
    ASSERT_EQ(picture.height, 300);
    EXPECT_TRUE(Is(picture, 100, 75, kRed));
    EXPECT_TRUE(Is(picture, 100, 225, kBlue));
    if (row.use.composite) {
      // The target's own pixels under the window that covers it. Without
      // XComposite what the server gives there is undefined.
      EXPECT_TRUE(Is(picture, 300, 75, kGreen));
      EXPECT_TRUE(Is(picture, 300, 225, kYellow));
    }
    // A part of the target (as when the screen's edge cuts it): each pixel
    // at its place in the part.
    ASSERT_TRUE(x->GrabTarget(target, Rect{200, 150, 400, 350}, &picture));
    EXPECT_TRUE(Is(picture, 50, 50, kRed));
    EXPECT_TRUE(Is(picture, 50, 150, kBlue));
    if (row.use.composite) {
      EXPECT_TRUE(Is(picture, 150, 150, kYellow));
    }
    // The screen as it shows.
    const Rect screen{0, 0, 1280, 720};
    ASSERT_TRUE(x->GrabScreen(screen, &picture));
    ASSERT_EQ(picture.width, 1280);
    ASSERT_EQ(picture.height, 720);
    EXPECT_TRUE(Is(picture, 150, 150, kRed));
    EXPECT_TRUE(Is(picture, 400, 150, kWhite));
    EXPECT_TRUE(Is(picture, 150, 350, kBlue));
  }
}

TEST(XSource, DestroyedWindowsAreForgottenSoAReusedIdIsRedirectedAgain) {
  Desk desk;
  ASSERT_TRUE(desk.ok());
  desk.Solid(50, 50, 200, 100, kRed);
  Window passing = desk.Solid(400, 50, 200, 100, kGreen);
  // An excluded window makes the screen be composed from the windows.
  desk.SetTitle(desk.Solid(800, 500, 100, 100, kWhite), "DrawingBoardTool");
  std::unique_ptr<XSource> x = XSource::Open({true, true});
  ASSERT_NE(x, nullptr);
  const Rect screen{0, 0, 1280, 720};
  XPicture picture;
  ASSERT_TRUE(x->GrabScreen(screen, &picture));
  const size_t before = x->redirected_windows();
  ASSERT_GE(before, 2u);
  desk.Destroy(passing);
  ASSERT_TRUE(x->GrabScreen(screen, &picture));
  EXPECT_EQ(x->redirected_windows(), before - 1);
  EXPECT_TRUE(Is(picture, 100, 100, kRed));
  // A window made afterwards is read (redirected) like any other.
  desk.Solid(400, 300, 200, 100, kBlue);
  ASSERT_TRUE(x->GrabScreen(screen, &picture));
  EXPECT_EQ(x->redirected_windows(), before);
  EXPECT_TRUE(Is(picture, 500, 350, kBlue));
}

// A window stays redirected only while pictures read it: other programs'
// windows are given back when the screen is no longer composed from them
// or the target no longer overlaps them.
TEST(XSource, WindowsNoLongerReadAreUnredirected) {
  Desk desk;
  ASSERT_TRUE(desk.ok());
  Window target = desk.Solid(50, 50, 200, 100, kRed);
  desk.Solid(400, 50, 200, 100, kGreen);
  Window excluded = desk.Solid(800, 500, 100, 100, kWhite);
  desk.SetTitle(excluded, "DrawingBoardTool");  // the screen is composed from the windows
  std::unique_ptr<XSource> x = XSource::Open({true, true});
  ASSERT_NE(x, nullptr);
  const Rect screen{0, 0, 1280, 720};
  XPicture picture;
  ASSERT_TRUE(x->GrabScreen(screen, &picture));
  EXPECT_GE(x->redirected_windows(), 2u);
  ASSERT_TRUE(x->GrabTarget(target, Rect{50, 50, 250, 150}, &picture));
  EXPECT_EQ(x->redirected_windows(), 1u) << "only the target is read";
  EXPECT_TRUE(Is(picture, 100, 50, kRed));
  ASSERT_TRUE(x->GrabScreen(screen, &picture));
  EXPECT_GE(x->redirected_windows(), 2u);
  desk.Destroy(excluded);  // the screen is read as it shows
  ASSERT_TRUE(x->GrabScreen(screen, &picture));
  EXPECT_EQ(x->redirected_windows(), 0u);
  EXPECT_TRUE(Is(picture, 500, 100, kGreen));
}

// The window table is kept from X events: each change made between two
// pictures shows in the next one. The steps build on each other; an
// excluded window makes the screen be composed from the windows.
TEST(XSource, WindowChangesBetweenTwoPicturesShowInTheNext) {
  Desk desk;
  ASSERT_TRUE(desk.ok());
  Display* d = desk.display();
  desk.SetTitle(desk.Solid(1180, 620, 100, 100, kWhite), "DrawingBoardTool");
  std::unique_ptr<XSource> x = XSource::Open({true, true});
  ASSERT_NE(x, nullptr);
  const Rect screen{0, 0, 1280, 720};
  XPicture picture;
  ASSERT_TRUE(x->GrabScreen(screen, &picture));  // the table is read now

  Window blue = 0, red = 0, yellow = 0;
  struct Probe {
    int x, y;
    Colour want;
  };
  const Colour kBlack{0, 0, 0};
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<Probe> probes;
  };
  const Step steps[] = {
      {"made unmapped, then mapped", [&] {
         blue = desk.Make(100, 100, 200, 150, kBlue, kBlue, kBlue, kBlue, false);
         XMapWindow(d, blue);
       }, {{150, 150, kBlue}}},
      {"moved", [&] { XMoveWindow(d, blue, 500, 300); }, {{550, 350, kBlue}, {150, 150, kBlack}}},
      {"resized", [&] { XResizeWindow(d, blue, 400, 300); }, {{850, 550, kBlue}}},
      {"unmapped", [&] { XUnmapWindow(d, blue); }, {{550, 350, kBlack}, {850, 550, kBlack}}},
      {"mapped below a newer window", [&] {
         red = desk.Solid(500, 300, 200, 200, kRed);
         XMapWindow(d, blue);
       }, {{550, 350, kRed}, {850, 550, kBlue}}},
      {"raised", [&] { XRaiseWindow(d, blue); }, {{550, 350, kBlue}}},
      {"lowered", [&] { XLowerWindow(d, blue); }, {{550, 350, kRed}, {850, 550, kBlue}}},
      {"titled as excluded", [&] { desk.SetTitle(blue, "DrawingBoardTool"); },
       {{550, 350, kRed}, {850, 550, kBlack}}},
      {"a window taken into another", [&] {
         yellow = desk.Solid(900, 100, 100, 100, kYellow);
         XReparentWindow(d, yellow, red, 10, 10);
       }, {{950, 150, kBlack}, {520, 320, kYellow}}},
      {"and given back to the root", [&] { XReparentWindow(d, yellow, desk.root(), 900, 100); },
       {{950, 150, kYellow}, {520, 320, kRed}}},
      {"destroyed", [&] { desk.Destroy(red); }, {{520, 320, kBlack}, {950, 150, kYellow}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    XSync(d, False);
    ASSERT_TRUE(x->GrabScreen(screen, &picture));
    for (const Probe& p : step.probes) EXPECT_TRUE(Is(picture, p.x, p.y, p.want));
  }
}

// A target's bounds and its own windows follow the events the same way.
TEST(XSource, TargetChangesBetweenTwoPicturesShowInTheNext) {
  Desk desk;
  ASSERT_TRUE(desk.ok());
  Display* d = desk.display();
  Window target = desk.Solid(100, 100, 400, 300, kRed);
  std::unique_ptr<XSource> x = XSource::Open({true, true});
  ASSERT_NE(x, nullptr);
  TargetInfo info;
  XPicture picture;
  ASSERT_EQ(x->QueryTarget(target, &info), TargetState::kShown);
  ASSERT_TRUE(x->GrabTarget(target, info.bounds, &picture));

  Window menu = desk.Solid(150, 150, 100, 100, kMagenta);
  XSync(d, False);
  ASSERT_EQ(x->QueryTarget(target, &info), TargetState::kShown);
  ASSERT_TRUE(x->GrabTarget(target, info.bounds, &picture));
  EXPECT_TRUE(Is(picture, 100, 100, kRed)) << "another program's window is left out";

  XSetTransientForHint(d, menu, target);
  XSync(d, False);
  ASSERT_TRUE(x->GrabTarget(target, info.bounds, &picture));
  EXPECT_TRUE(Is(picture, 100, 100, kMagenta)) << "made the target's own";

  XMoveResizeWindow(d, target, 300, 200, 300, 200);
  XSync(d, False);
  ASSERT_EQ(x->QueryTarget(target, &info), TargetState::kShown);
  EXPECT_EQ(info.bounds, (Rect{300, 200, 600, 400}));
  ASSERT_TRUE(x->GrabTarget(target, info.bounds, &picture));
  ASSERT_EQ(picture.width, 300);
  ASSERT_EQ(picture.height, 200);
  EXPECT_TRUE(Is(picture, 250, 150, kRed));
  EXPECT_TRUE(Is(picture, 10, 10, kRed)) << "the menu no longer overlaps";

  desk.SetLongs(target, "_NET_WM_STATE", XA_ATOM, {long(desk.Intern("_NET_WM_STATE_HIDDEN"))});
  EXPECT_EQ(x->QueryTarget(target, &info), TargetState::kNotShown);
  XUnmapWindow(d, target);
  XDeleteProperty(d, target, desk.Intern("_NET_WM_STATE"));
  XSync(d, False);
  EXPECT_EQ(x->QueryTarget(target, &info), TargetState::kNotShown);
  desk.Destroy(target);
  EXPECT_EQ(x->QueryTarget(target, &info), TargetState::kGone);
}

// A target inside a window manager's frame (a frame, a window between,
// the client) is answered from the frame's entry and what was kept of the
// client: each change of the client, of the window between or of the frame
// made between two pictures shows in the next one. The steps build on each
// other.
TEST(XSource, FramedTargetChangesBetweenTwoPicturesShowInTheNext) {
  Desk desk;
  ASSERT_TRUE(desk.ok());
  Display* d = desk.display();
  // Made before their parents, so the desk destroys them first.
  Window client = desk.Make(0, 0, 300, 200, kRed, kRed, kRed, kRed, false);
  Window between = desk.Make(0, 0, 340, 280, kGreen, kGreen, kGreen, kGreen, false);
  Window frame = desk.Solid(100, 100, 420, 340, kWhite);
  XReparentWindow(d, between, frame, 4, 20);
  XReparentWindow(d, client, between, 6, 10);
  XMapWindow(d, between);
  XMapWindow(d, client);
  XSync(d, False);
  std::unique_ptr<XSource> x = XSource::Open({true, true});
  ASSERT_NE(x, nullptr);

  const Atom state = desk.Intern("_NET_WM_STATE");
  const long vert = long(desk.Intern("_NET_WM_STATE_MAXIMIZED_VERT"));
  const long horz = long(desk.Intern("_NET_WM_STATE_MAXIMIZED_HORZ"));
  const long hidden = long(desk.Intern("_NET_WM_STATE_HIDDEN"));
  struct Step {
    const char* what;
    std::function<void()> change;
    TargetState want;
    Rect bounds;  // when shown
    bool maximised;
  };
  const Step steps[] = {
      {"as made", [] {}, TargetState::kShown, {110, 130, 410, 330}, false},
      {"the frame moved", [&] { XMoveWindow(d, frame, 200, 150); }, TargetState::kShown, {210, 180, 510, 380}, false},
      {"the client moved in it", [&] { XMoveWindow(d, client, 16, 10); }, TargetState::kShown,
       {220, 180, 520, 380}, false},
      {"the window between moved", [&] { XMoveWindow(d, between, 14, 20); }, TargetState::kShown,
       {230, 180, 530, 380}, false},
      {"the client resized", [&] { XResizeWindow(d, client, 250, 150); }, TargetState::kShown,
       {230, 180, 480, 330}, false},
      {"frame extents set", [&] { desk.SetLongs(client, "_NET_FRAME_EXTENTS", XA_CARDINAL, {4, 6, 20, 2}); },
       TargetState::kShown, {226, 160, 486, 332}, false},
      {"maximised", [&] { desk.SetLongs(client, "_NET_WM_STATE", XA_ATOM, {vert, horz}); }, TargetState::kShown,
       {226, 160, 486, 332}, true},
      {"hidden", [&] { desk.SetLongs(client, "_NET_WM_STATE", XA_ATOM, {hidden}); }, TargetState::kNotShown, {},
       false},
      {"its state removed", [&] { XDeleteProperty(d, client, state); }, TargetState::kShown, {226, 160, 486, 332},
       false},
      {"the client unmapped", [&] { XUnmapWindow(d, client); }, TargetState::kNotShown, {}, false},
      {"and mapped", [&] { XMapWindow(d, client); }, TargetState::kShown, {226, 160, 486, 332}, false},
      {"the frame unmapped", [&] { XUnmapWindow(d, frame); }, TargetState::kNotShown, {}, false},
      {"and mapped", [&] { XMapWindow(d, frame); }, TargetState::kShown, {226, 160, 486, 332}, false},
      {"the window between unmapped", [&] { XUnmapWindow(d, between); }, TargetState::kNotShown, {}, false},
      {"and mapped", [&] { XMapWindow(d, between); }, TargetState::kShown, {226, 160, 486, 332}, false},
      {"given back to the root", [&] { XReparentWindow(d, client, desk.root(), 300, 300); }, TargetState::kShown,
       {296, 280, 556, 452}, false},
      {"taken into the frame again", [&] { XReparentWindow(d, client, between, 6, 10); }, TargetState::kShown,
       {216, 160, 476, 332}, false},
      {"destroyed", [&] { desk.Destroy(client); }, TargetState::kGone, {}, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    XSync(d, False);
    TargetInfo info;
    ASSERT_EQ(x->QueryTarget(client, &info), step.want);
    if (step.want != TargetState::kShown) continue;
    EXPECT_EQ(info.bounds, step.bounds);
    EXPECT_EQ(info.maximised, step.maximised);
    XPicture picture;
    ASSERT_TRUE(x->GrabTarget(client, info.bounds, &picture));
    EXPECT_TRUE(Is(picture, info.bounds.width() / 2, info.bounds.height() / 2, kRed));
  }
}

}  // namespace
