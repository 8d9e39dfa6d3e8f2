// BaseSlider: the knob of a ProgressBar. It is a BaseButton that passes its
// presses, moves and releases on to the bar under it, so a press on the knob
// is a press on the bar. GUI thread only.
#pragma once

#include <QPoint>

#include "control/base_button.h"

class BaseSlider : public BaseButton {
  Q_OBJECT

 public:
  explicit BaseSlider(QWidget* parent = nullptr);
  bool is_slider_pressed() const { return slider_pressed; }

 signals:
  void send_progress_signal(int pcent);
  void send_play_pos_signal(int pcent);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  // The bar value the knob would give at the event's x (for the log).
  int pcent_at(QMouseEvent* event) const;

  QPoint press_pos;
  bool slider_pressed = false;
};
