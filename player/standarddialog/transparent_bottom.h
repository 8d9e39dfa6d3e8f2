// TransparentBottom: the bar under the display windows: play/pause button,
// progress bar, current and total time, volume, export and full-screen
// buttons. It starts with the play button disabled and both times 00:00:00;
// the total time enables it. In full screen without keep_shown it is a
// hidden floating window the frame shows near the bottom edge.
// GUI thread only; the time and state slots may be reached by queued
// invocation.
#pragma once

#include "control/base_widget.h"

class BaseButton;
class ProgressBar;
class QLabel;

class TransparentBottom : public BaseWidget {
  Q_OBJECT

 public:
  explicit TransparentBottom(QWidget* parent = nullptr);

  ProgressBar* get_progress_bar() const { return progress_bar; }
  void reinit_state();
  // The progress bar's width: `width` (or the bar's own width for -1)
  // less 360.
  void adjust_progress_bar_width(int width);
  void set_full_screen_state(bool is_full_screen, bool keep_shown);
  // The end of playback: time 0, progress and buffered range 0, play picture.
  void set_end_state() { play_over_state_slot(); }

  QString cur_time_text() const;
  QString total_time_text() const;
  // The play button shows the pause picture (playback runs).
  bool shows_playing() const { return is_playing; }
  BaseButton* play_button() const { return play_btn; }
  BaseButton* volume_button() const { return volume_btn; }
  BaseButton* export_button() const { return export_btn; }
  BaseButton* full_button() const { return full_btn; }

 signals:
  void play_clicked_signal();
  void full_clicked_signal();
  void export_clicked_signal();
  void volume_clicked_signal();

 public slots:
  // Milliseconds, shown as whole seconds rounded up.
  void update_total_time(long long total_time);
  void update_cur_time(long long cur_time);
  void change_play_btn_state(bool playing);
  void change_audio_btn_state(bool is_mute);
  void play_over_state_slot();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* cur_time_label = nullptr;
  QLabel* separator_label = nullptr;
  QLabel* total_time_label = nullptr;
  BaseButton* play_btn = nullptr;
  BaseButton* volume_btn = nullptr;
  BaseButton* export_btn = nullptr;
  BaseButton* full_btn = nullptr;
  ProgressBar* progress_bar = nullptr;
  bool is_full_screen = false;
  bool keep_shown = false;
  bool is_playing = false;
};
