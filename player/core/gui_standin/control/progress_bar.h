// Stand-in: the progress bar keeps the last values it was given.
#pragma once

#include <QWidget>

class ProgressBar : public QWidget {
  Q_OBJECT
 public:
  explicit ProgressBar(QWidget* parent = nullptr) : QWidget(parent) {}
  int progress = 0;
  int cache_start = 0;
  int cache_end = 0;
 public slots:
  void set_progress_slot(int current_progress) { progress = current_progress; }
  void set_cache_progress_slot(int start_pcent, int end_pcent) {
    cache_start = start_pcent;
    cache_end = end_pcent;
  }
 signals:
  void drag_slider_signal(int pcent);
};
