// One participant window of a recorded layout, as the coordinator hands it
// to the main window: the layout's canvas, whose window it is and where it
// lies on the canvas.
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
