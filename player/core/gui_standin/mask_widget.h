// Stand-in: the mask over the centre widget.
#pragma once

#include <QPoint>
#include <QWidget>

class MaskWidget : public QWidget {
  Q_OBJECT
 public:
  explicit MaskWidget(QWidget* parent = nullptr) : QWidget(parent) {}
  void set_main_window(QWidget*) {}
  void update_geometry(QPoint point, int width, int height) { setGeometry(point.x(), point.y(), width, height); }
};
