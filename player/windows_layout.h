// One participant window of a recorded layout, as the coordinator hands it
// to the main window: the layout's canvas, whose window it is and where it
// lies on the canvas; and how the coordinator hands a window back.
#pragma once

#include <cstdint>

struct WindowsLayout {
  int32_t canvas_width = 0;
  int32_t canvas_height = 0;
  int32_t user_id = 0;
  bool is_data = false;     // false for a camera window
  int32_t window_type = 0;  // 1 camera, 2 data
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// close_camera values of release_window_cb: how a window goes back.
enum ReleaseWindowKind : int32_t {
  kReleaseGiveBack = 0,      // the window goes back to the pool
  kReleaseCameraClosed = 1,  // video stopped while audio goes on
  kReleaseHideForSeek = 2,   // hidden until the stream starts again
  // The stream could not start on the window: it goes back, and its tile
  // says that its picture cannot be shown and why, until it is handed out
  // again.
  kReleaseNoOpenGl = 3,     // its render could not set OpenGL up on it
  kReleaseStartFailed = 4,  // any other reason
};
