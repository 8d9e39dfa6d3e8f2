// Where a picture goes in the window: the viewport (lower-left corner and
// size, in window pixels) for a client area, a picture size, the aspect mode
// and the orientation. Pure functions; thread-safe.
#pragma once

namespace winrender {

struct Viewport {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Viewport&) const = default;
};

// The aspect mode of a render: (-1, -1) stretch over the whole area,
// (-2, -2) fill and crop (the picture covers the area, the overflow falls
// outside), both >= 1 a fixed box of aspect aspx : aspy, anything else fit
// (the whole picture, letterboxed). Orientation 90 or 270 forces fill and
// crop with the picture's sides swapped.
Viewport viewport_for_aspect(int client_width, int client_height, int picture_width,
                             int picture_height, int aspx, int aspy, int orientation);

// The fit rule alone (notice and default pictures keep their aspect).
Viewport fit_viewport(int client_width, int client_height, int picture_width, int picture_height);

}  // namespace winrender
