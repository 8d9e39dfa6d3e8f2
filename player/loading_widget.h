// LoadingWidget: the floating buffering overlay, an animated picture over
// the text "正在缓冲...". It stays hidden while the main window is minimised
// (alone or from full screen); the animation still starts and stops. GUI
// thread only.
#pragma once

#include <QString>

#include "control/base_widget.h"

class QLabel;
class QMovie;
class StandardDialog;

class LoadingWidget : public BaseWidget {
  Q_OBJECT

 public:
  explicit LoadingWidget(QWidget* parent = nullptr);
  ~LoadingWidget() override;

  // The window the overlay belongs to; a null pointer is logged and ignored.
  void set_main_window(StandardDialog* window);
  bool is_animating() const;

 public slots:
  void catch_empty_slot(bool is_catch_empty);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* movie_label = nullptr;
  QMovie* movie = nullptr;
  StandardDialog* main_window = nullptr;
  QString text;
};
