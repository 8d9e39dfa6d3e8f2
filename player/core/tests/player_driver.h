// The program `replayer` as the tests and the playback benchmarks drive it
// from outside: its main window found by process, its pictures read back,
// clicks at points of it. Header-only; include after the other headers
// (Xlib's macros None and Bool break C++ headers).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <QImage>

#include "platform/spawn.h"
#include "player/core/tests/player_screen.h"
#include "player/core/tests/test_support.h"
// x11_windows.h includes its Qt headers before Xlib's.
#include "player/core/tests/x11_windows.h"
#include "player/core/tests/x11_pointer.h"

namespace player_test {

// One started program; `display` must outlive the object. Used on one
// thread.
class Player {
 public:
  Player(Display* display, pid_t pid) : display_(display), pid_(pid) {}
  Window window() const { return window_; }
  // Waits for the program's one shown top-level window.
  bool find_window() {
    return eventually([&] {
      const std::vector<Window> shown = other_windows(display_, pid_, 0);
      if (shown.size() == 1) window_ = shown.front();
      return window_ != 0;
    });
  }
  QImage picture() const { return window_picture(display_, window_); }
  // Clicks at a point of the main window, then takes the pointer off it, so
  // that no control shows its hover picture.
  void click_at(int x, int y, int clicks = 1) const {
    click(display_, window_, x, y, clicks);
    away();
  }
  // The pointer to a point of the main window, no button held.
  void move_to(int x, int y) const { move_pointer(display_, window_, x, y); }
  void away() const {
    XTestFakeMotionEvent(display_, DefaultScreen(display_), 0, 0, CurrentTime);
    XFlush(display_);
  }
  // The centre stands still for `captures` pictures in a row (polled).
  bool stands_still(int captures) const {
    QImage before = centre(picture());
    int unchanged = 0;
    for (int i = 0; i < 600 && unchanged < captures; ++i) {
      usleep(200 * 1000);  // a poll interval, not a synchronisation
      const QImage now = centre(picture());
      unchanged = (!now.isNull() && now == before) ? unchanged + 1 : 0;
      before = now;
    }
    return unchanged >= captures;
  }
  // The centre changes between two pictures (polled).
  bool moves() const {
    QImage before = centre(picture());
    return eventually([&] {
      const QImage now = centre(picture());
      const bool moved = !now.isNull() && !before.isNull() && now != before && colour_count(now) >= 50;
      before = now;
      return moved;
    });
  }
  // The participants' picture surfaces inside the main window.
  std::vector<WindowRect> surfaces() const { return viewable_leaves(display_, window_, 64, 48); }

 private:
  Display* display_;
  pid_t pid_;
  Window window_ = 0;
};

// The test's connection to the display, with X errors ignored (the
// program's windows come and go while they are read); null without one.
inline Display* open_test_display() {
  Display* display = XOpenDisplay(nullptr);
  if (display != nullptr) XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  return display;
}

// Starts the program on a recording of the demo cluster (its address and
// meta server), named `name` among the player's instances; its pid, or -1
// with `error` set.
inline pid_t start_player(const std::string& url, const std::string& meta, const char* name, plat::Error& error) {
  return plat::spawn_program(bin_dir() + "/replayer", {url, "demo", name, meta}, "", error);
}

// Closes the program's windows, the main one `main` last, until it ends;
// false when it does not. Its exit status in *status.
inline bool close_until_ended(Display* display, pid_t pid, Window main, int* status) {
  return eventually([&] {
    if (waitpid(pid, status, WNOHANG) == pid) return true;
    for (Window other : other_windows(display, pid, main)) close_window(display, other);
    close_window(display, main);
    return false;
  });
}

}  // namespace player_test
