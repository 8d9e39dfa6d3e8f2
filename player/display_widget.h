// DisplayWidget: one display window of the player, a native child window
// whose X11 id (handle()) the player core hands to a video render. A
// participant window has Qt's painting switched off while the render owns
// it; otherwise the widget paints what shows without video: a background
// picture, the closed-camera picture of a close window, a notice that its
// picture cannot be shown and why, or the style's panel. A double click reports (user id, is data) once its button is
// released. CenterWidget makes, places and hands out every one of them. GUI
// thread only.
#pragma once

#include <QImage>
#include <QString>

#include "control/base_widget.h"

struct GridCell {
  int row = 0;
  int column = 0;
  int row_span = 0;
  int column_span = 0;
  bool operator==(const GridCell&) const = default;
};

class DisplayWidget : public BaseWidget {
  Q_OBJECT

 public:
  explicit DisplayWidget(QWidget* parent = nullptr);

  // The native window handle (creates the native window on first use).
  long long handle();
  // Loads the background picture; a picture that cannot be loaded is logged
  // and leaves a null picture (the style's panel is painted then).
  void set_bk_image(const QString& path);
  bool has_bk_image() const { return !bk_image.isNull(); }
  // Shows `text` in place of the picture (Qt paints the window again),
  // until clear_notice, which gives the window back to its render.
  void show_notice(const QString& text);
  void clear_notice();
  const QString& notice() const { return notice_text; }
  // Stores the ratio type the grid chose for the window's place; 0 on
  // success.
  int update_ratio_type(int type);
  int retry_update_ratio_type();

  GridCell layout_pos;
  int ratio_type = 1;
  bool is_bk_widget = false;
  bool is_data = false;
  bool is_max_widget = false;
  int user_id = -1;
  bool is_close_widget = false;
  int readiness = 2;
  int window_type = 0;

 signals:
  void mouse_dbclicked_signal(int user_id, bool is_data);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage bk_image;
  QString notice_text;
  bool double_clicked = false;  // the held button's press was a double click
};
