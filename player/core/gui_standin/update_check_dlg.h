// Stand-in: the update and export choice dialogs.
#pragma once

#include <QString>

#include "control/base_widget.h"

// Takes the text and the cancel button's setting but drops both; no method here emits the three
// button signals.
class UpdateCheckDlg : public BaseWidget {
  Q_OBJECT
 public:
  using BaseWidget::BaseWidget;
  void set_text(const QString&) {}
  void hide_cancle_btn(bool) {}
 signals:
  void close_btn_clicked_signal();
  void cancle_btn_clicked_signal();
  void config_btn_clicked_signal();
};
