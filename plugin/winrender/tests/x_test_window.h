// A real X window on the test display (DISPLAY, Xvfb) for renders to draw
// into, and reading its pixels back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace winrender::testing {

struct Rgb {
  int r = 0, g = 0, b = 0;
};
std::string to_string(const Rgb& c);
bool near(const Rgb& a, const Rgb& b, int tolerance);

class XTestWindow {
 public:
  // A mapped top-level window of the given size; ok() false when the
  // display cannot be opened.
  XTestWindow(int width, int height);
  ~XTestWindow();
  XTestWindow(const XTestWindow&) = delete;
  XTestWindow& operator=(const XTestWindow&) = delete;

  bool ok() const { return display_ != nullptr && window_ != 0; }
  uint64_t id() const { return window_; }

  // The colour at (x, y) from the top-left corner.
  Rgb pixel(int x, int y);
  // The whole window as opaque 0xAARRGGBB words, row by row; false when
  // it cannot be read.
  bool capture(std::vector<uint32_t>* argb, int* width, int* height);
  // Reads (x, y) until it is within `tolerance` of `expected` or 10 s
  // passed; the last colour read in `seen`.
  bool wait_for(int x, int y, const Rgb& expected, int tolerance, Rgb* seen);

  void destroy();  // destroys the window now
  void unmap();
  void map();  // returns once the window is mapped
  // Clears the window to its black background, with the expose event a
  // window gets whose content is lost.
  void clear();
  void resize(int width, int height);

 private:
  void* display_ = nullptr;  // Display*
  uint64_t window_ = 0;
};

}  // namespace winrender::testing
