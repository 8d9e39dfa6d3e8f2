// What the program tests and the playback benchmarks read from the main
// window's pixels, and where its controls are: the bottom bar is the
// window's last 50 rows, laid out from the left (play button, progress
// bar) and from the right (volume, export, full screen). Header-only.
#pragma once

#include <stdlib.h>

#include <algorithm>

#include <QImage>

namespace player_test {

inline bool near_colour(QRgb pixel, int r, int g, int b) {
  return std::abs(qRed(pixel) - r) <= 12 && std::abs(qGreen(pixel) - g) <= 12 && std::abs(qBlue(pixel) - b) <= 12;
}

struct Controls {
  explicit Controls(const QImage& window) : width(window.width()), height(window.height()) {}
  int width;
  int height;
  int bar_y() const { return height - 25; }
  int play_x() const { return 34; }
  int bar_left() const { return 60; }
  int bar_width() const { return width - 360; }
  int volume_x() const { return width - 104; }
  int export_x() const { return width - 64; }
  QImage play_button(const QImage& window) const { return window.copy(24, height - 35, 20, 20); }
};

// The played share of the progress bar (0..1), read from its blue.
inline double played_share(const QImage& window) {
  if (window.isNull()) return 0;
  const Controls at(window);
  int best = 0;
  for (int y = at.bar_y() - 6; y <= at.bar_y() + 6; ++y) {
    int blue = 0;
    for (int x = at.bar_left(); x < at.bar_left() + at.bar_width(); ++x)
      blue += near_colour(window.pixel(x, y), 0, 122, 255) ? 1 : 0;
    best = std::max(best, blue);
  }
  return double(best) / at.bar_width();
}

// The central area of the main window: the participants' windows without
// the title and bottom bars.
inline QImage centre(const QImage& window) {
  return window.copy(0, window.height() / 10, window.width(), window.height() * 8 / 10);
}

}  // namespace player_test
