// ProgressBar: the painted bar with a knob, in ten-thousandths of its length
// (0..10000). Horizontal in the bottom bar (the play position, with the range
// the feed has buffered in a lighter colour), vertical in the volume popup
// (filled from the bottom). A click or drag reports the value under the mouse
// through drag_slider_signal: on release for a horizontal bar, on every step
// for a vertical one. While the user holds the bar or its knob, play
// positions from playback are dropped. GUI thread only; playback reaches the
// slots by name through queued invocations.
#pragma once

#include "control/base_widget.h"

class BaseSlider;
class QMouseEvent;

class ProgressBar : public BaseWidget {
  Q_OBJECT

 public:
  explicit ProgressBar(QWidget* parent = nullptr);

  // Orientation, margins (the 4-pixel track sits in the middle 4 pixels
  // across) and fixed size.
  void set_bar_style(bool vertical, int width, int height);
  // While set, the mouse does not change the value (hover signals go on).
  void set_drag_disabled(bool disabled);
  int get_progress() const { return current_progress; }
  int get_cache_start() const { return cache_start_pcent; }
  int get_cache_end() const { return cache_end_pcent; }
  BaseSlider* get_slider() const { return slider; }
  // The value under the mouse, 0..10000; -1 for a null event.
  int calculate_current_pcent(QMouseEvent* event) const;

 signals:
  void drag_slider_signal(int pcent);
  void mouse_enter_progressbar(bool is_enter);
  void mouse_hove_progressbar(int pos_x);

 public slots:
  // The play position; dropped while the user holds the bar or the knob.
  void set_progress_slot(int current_progress);
  void set_progress_slot_from_slider(int current_progress);
  void set_progress_bar_visible(bool is_visible);
  // The buffered range, stored as given.
  void set_cache_progress_slot(int start_pcent, int end_pcent);
  // Position and buffered range back to 0.
  void play_over_state_slot();
  void test_slot() {}

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  bool user_holds() const;

  int current_progress = 0;
  BaseSlider* slider = nullptr;
  bool is_drag_disabled = true;
  bool is_vertical = false;
  int cache_start_pcent = 0;
  int cache_end_pcent = 0;
};
