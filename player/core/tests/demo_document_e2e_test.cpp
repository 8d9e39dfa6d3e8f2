// The demo recording's shared document and whiteboard, end to end and
// headless: the test starts its own embedded cluster with the demo
// recording, then the program `replayer` on it under Xvfb and the
// PulseAudio null sink. While the presenter shares the document, the data
// window must show the document's picture (the KP-coded test pattern with
// its layout) with the presenter's pen strokes over it; later, the
// whiteboard must show on its white board with the strokes drawn there.
// Both moments are left as pictures: test-output/e2e_document.png and
// test-output/e2e_whiteboard.png.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <QDir>

#include "platform/spawn.h"
#include "player/core/tests/demo_cluster.h"
#include "player/core/tests/test_support.h"

// After every other header: Xlib's macros (None, Bool) break C++ headers.
#include "player/core/tests/x11_windows.h"

namespace {

using namespace player_test;

// 30 s: the document is shared from 9 s to 18 s, the whiteboard drawn on
// from 19.5 s to 25.5 s (tools/recwriter/recording_writer.cpp).
constexpr int kDurationS = 30;
constexpr int kParticipants = 2;

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The pen of the recording's annotations (palette index 16), a colour the
// test patterns do not hold.
constexpr QRgb kPen = qRgb(0x6b, 0x00, 0x91);

bool near(QRgb pixel, QRgb colour, int tolerance) {
  return std::abs(qRed(pixel) - qRed(colour)) <= tolerance && std::abs(qGreen(pixel) - qGreen(colour)) <= tolerance &&
         std::abs(qBlue(pixel) - qBlue(colour)) <= tolerance;
}

// Every second pixel of every second row: a stroke is wider than that.
constexpr int kStride = 2;

int count_near(const QImage& picture, QRgb colour, int tolerance) {
  int n = 0;
  for (int y = 0; y < picture.height(); y += kStride)
    for (int x = 0; x < picture.width(); x += kStride) n += near(picture.pixel(x, y), colour, tolerance) ? 1 : 0;
  return n;
}

// The viewable descendants of `under` and their pictures' places.
void descendants(Display* display, Window under, std::vector<Window>& out) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, under, &root, &parent, &children, &count)) return;
  for (unsigned int i = 0; i < count; ++i) {
    if (viewable(display, children[i])) out.push_back(children[i]);
    descendants(display, children[i], out);
  }
  if (children != nullptr) XFree(children);
}

// The data window: in the left-right layout the largest participant
// window, narrower than the main window (the central area spans it all).
Window data_window(Display* display, Window main) {
  XWindowAttributes whole{};
  if (!XGetWindowAttributes(display, main, &whole)) return 0;
  std::vector<Window> all;
  descendants(display, main, all);
  Window best = 0;
  long best_area = 0;
  for (Window w : all) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display, w, &a) || a.width >= whole.width * 9 / 10) continue;
    const long area = static_cast<long>(a.width) * a.height;
    if (area > best_area) {
      best = w;
      best_area = area;
    }
  }
  // Camera windows of two participants are a quarter of the width at most.
  return best_area * 4 > static_cast<long>(whole.width) * whole.height ? best : 0;
}

struct DataPicture {
  bool document = false;    // the test pattern's bars fill it
  bool whiteboard = false;  // mostly the white board
  int pen = 0;              // sampled pixels of the pen's colour
};

// What the data window shows now.
DataPicture look(const QImage& picture) {
  DataPicture seen;
  if (picture.isNull()) return seen;
  const int area = picture.width() * picture.height() / (kStride * kStride);
  // The bars of the document's test pattern, each a large share of it.
  bool bars = true;
  for (QRgb bar : {qRgb(255, 255, 0), qRgb(0, 255, 255), qRgb(255, 0, 255), qRgb(0, 0, 255)})
    bars = bars && count_near(picture, bar, 48) * 25 > area;
  seen.document = bars;
  seen.whiteboard = count_near(picture, qRgb(255, 255, 255), 24) * 5 > area * 2;
  seen.pen = count_near(picture, kPen, 40);
  return seen;
}

void save(Display* display, Window main, const char* name) {
  QDir().mkpath(QStringLiteral(PLAYER_PICTURE_DIR));
  const QImage picture = window_picture(display, main);
  EXPECT_TRUE(picture.save(QStringLiteral(PLAYER_PICTURE_DIR "/") + QString::fromLatin1(name))) << name;
}

TEST(DemoDocumentEndToEnd, ShowsTheDocumentWithItsAnnotationsThenTheWhiteboardWithItsDrawing) {
  const DemoCluster cluster(SOURCE_DIR, BUILD_DIR,
                            {{"DEMO_PARTICIPANTS", std::to_string(kParticipants)},
                             {"DEMO_DURATION_S", std::to_string(kDurationS)}});
  ASSERT_EQ(cluster.error(), "");
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XSetErrorHandler(ignore_x_error);

  plat::Error error;
  const pid_t pid =
      plat::spawn_program(bin_dir() + "/replayer", {cluster.url(), "demo", "e2e-doc", cluster.meta()}, "", error);
  ASSERT_GT(pid, 0) << error.message;
  EndAtExit end_player(pid);
  Window window = 0;
  ASSERT_TRUE(eventually([&] {
    const std::vector<Window> shown = other_windows(display, pid, 0);
    if (shown.size() == 1) window = shown.front();
    return window != 0;
  }));

  // While the document is shared: its picture, and the strokes drawn on
  // it (they come one after another, so the count grows to the mark).
  DataPicture seen;
  EXPECT_TRUE(eventually([&] {
    const Window data = data_window(display, window);
    seen = data != 0 ? look(window_picture(display, data)) : DataPicture{};
    return seen.document && seen.pen >= 75;
  })) << "document shown: " << seen.document << ", pen pixels on it: " << seen.pen;
  save(display, window, "e2e_document.png");

  // Then the whiteboard, white, with the strokes drawn on it.
  EXPECT_TRUE(eventually([&] {
    const Window data = data_window(display, window);
    seen = data != 0 ? look(window_picture(display, data)) : DataPicture{};
    return seen.whiteboard && !seen.document && seen.pen >= 25;
  })) << "whiteboard shown: " << seen.whiteboard << ", pen pixels on it: " << seen.pen;
  save(display, window, "e2e_whiteboard.png");

  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the player ended by itself";
  int status = 0;
  EXPECT_TRUE(eventually([&] {
    if (waitpid(pid, &status, WNOHANG) == pid) return true;
    for (Window other : other_windows(display, pid, window)) close_window(display, other);
    close_window(display, window);
    return false;
  }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  XCloseDisplay(display);
}

}  // namespace
