// Stand-in: the bottom bar keeps what it was told.
#pragma once

#include <QWidget>

#include "control/progress_bar.h"

// Stores the playback state handed to it in public fields, with no checks and no signal on a
// change.
class TransparentBottom : public QWidget {
  Q_OBJECT
 public:
  explicit TransparentBottom(QWidget* parent = nullptr) : QWidget(parent), bar_(new ProgressBar(this)) {}
  // Milliseconds, like current: the main window rounds this same value up to whole seconds for the
  // export dialog, 1500 giving 2.
  long long total = 0;
  long long current = 0;
  bool playing = false;
  bool at_end = false;
  void update_total_time(long long total_time) { total = total_time; }
  void update_cur_time(long long cur_time) { current = cur_time; }
  void change_play_btn_state(bool is_playing) { playing = is_playing; }
  ProgressBar* get_progress_bar() { return bar_; }
  void set_end_state() { at_end = true; }
 signals:
  void play_clicked_signal();
  void export_clicked_signal();
  void volume_clicked_signal();

 private:
  ProgressBar* bar_;
};
