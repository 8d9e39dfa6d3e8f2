// Stand-in: the loading widget shows while buffering.
#pragma once

#include "control/base_widget.h"

class LoadingWidget : public BaseWidget {
  Q_OBJECT
 public:
  using BaseWidget::BaseWidget;
 public slots:
  void catch_empty_slot(bool is_catch_empty) { setVisible(is_catch_empty); }
};
