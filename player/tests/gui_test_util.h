// Helpers the GUI tests share: saving a picture for a person to look at,
// pixel colour checks with a tolerance, and recorded layouts.
#pragma once

#include <gtest/gtest.h>

#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QWidget>

#include <list>
#include <string>

#include "mask_widget.h"
#include "windows_layout.h"

// How long a window may take to show: a cap that only stops a broken test
// (a loaded machine can take seconds, more than Qt's default wait).
inline constexpr int kExposeCap = 20000;

namespace gui_test {

// Leaves `picture` as test-output/<name>.png.
inline void save_picture(const QImage& picture, const std::string& name) {
  QDir().mkpath(QStringLiteral(PLAYER_PICTURE_DIR));
  const QString path = QStringLiteral(PLAYER_PICTURE_DIR "/") + QString::fromStdString(name) + ".png";
  EXPECT_TRUE(picture.save(path)) << path.toStdString();
}

inline QImage grab(QWidget* widget) { return widget->grab().toImage().convertToFormat(QImage::Format_ARGB32); }

inline ::testing::AssertionResult near_colour(const QImage& image, int x, int y, QColor expected, int tolerance = 6) {
  const QColor got = image.pixelColor(x, y);
  if (std::abs(got.red() - expected.red()) <= tolerance && std::abs(got.green() - expected.green()) <= tolerance &&
      std::abs(got.blue() - expected.blue()) <= tolerance)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "pixel (" << x << "," << y << ") is " << got.name().toStdString()
                                       << ", expected " << expected.name().toStdString();
}

// `colour` as it shows under the mask's shade.
inline QColor under_mask(QColor colour) {
  QImage pixel(1, 1, QImage::Format_ARGB32);
  pixel.fill(colour);
  {
    QPainter painter(&pixel);
    painter.fillRect(pixel.rect(), MaskWidget::shade());
  }
  return pixel.pixelColor(0, 0);
}

inline WindowsLayout record(int user_id, bool is_data, int x, int y, int w, int h) {
  WindowsLayout r;
  r.canvas_width = 1280;
  r.canvas_height = 720;
  r.user_id = user_id;
  r.is_data = is_data;
  r.window_type = is_data ? 2 : 1;
  r.x = x;
  r.y = y;
  r.width = w;
  r.height = h;
  return r;
}

// n camera windows of equal size, row by row (an equal-grid layout), users
// 10000001 and up.
inline std::list<WindowsLayout> equal_layout(int n) {
  std::list<WindowsLayout> layout;
  for (int i = 0; i < n; ++i) layout.push_back(record(10000001 + i, false, (i % 3) * 400, (i / 3) * 240, 400, 240));
  return layout;
}

// An empty file at `path` (a target that exists already).
inline bool make_empty_file(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly);
}

}  // namespace gui_test
