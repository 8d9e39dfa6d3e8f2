// VideoExportStateDlg: the running export (a ring progress bar, "视频导出中...",
// a cancel button) and then its result (a picture, the result text, a
// confirm button). States: 0 finished, 1 failed or abandoned, 2 running.
// The action button asks to cancel while running (export_cancel_signal) and
// acknowledges the result otherwise (export_suc_signal, then closes).
// GUI thread only.
#pragma once

#include "control/base_widget.h"

class BaseButton;
class MessageButton;
class QLabel;
class QVBoxLayout;
class RoundProgressBar;

class VideoExportStateDlg : public BaseWidget {
  Q_OBJECT

 public:
  explicit VideoExportStateDlg(QWidget* parent = nullptr);

  // Range 0..n, value 0.
  void set_progress_range(int n);
  void set_progress_value(int value);
  // A repeated state only logs. A failure may carry its reason, shown
  // under "视频导出失败" (the dialog grows to show it whole).
  void update_export_state(int state, const QString& reason = QString());
  // While running: whether the file still waits for the range's start to
  // be heard ("导出范围还没有开始播放") or is being written ("视频导出中...").
  // Other states keep their result.
  void set_waiting(bool waiting);
  int state() const { return export_state; }
  RoundProgressBar* progress_bar() const { return round_bar; }
  QLabel* state_label() const { return label; }
  MessageButton* action_button() const { return action_btn; }
  BaseButton* result_picture() const { return result_pic; }

 signals:
  void export_cancel_signal();
  void export_suc_signal();

 private slots:
  void config_clicked_slot();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void set_result(bool success, const QString& reason);
  void show_result_layout();
  void show_running_layout();

  QLabel* label = nullptr;
  BaseButton* result_pic = nullptr;
  MessageButton* action_btn = nullptr;
  RoundProgressBar* round_bar = nullptr;
  int progress_max = 100;
  QVBoxLayout* layout = nullptr;
  int export_state = 0;
};
