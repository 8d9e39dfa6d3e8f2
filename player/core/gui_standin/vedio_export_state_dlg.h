// Stand-in: the export progress dialog.
#pragma once

#include "control/base_widget.h"

// Drops the range, value and state it is given, so nothing can be read back.
class VedioExportStateDlg : public BaseWidget {
  Q_OBJECT
 public:
  using BaseWidget::BaseWidget;
  void set_progress_range(int) {}
  void set_progress_value(int) {}
  void update_export_state(int) {}
};
