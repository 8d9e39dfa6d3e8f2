// Stand-in: the export dialog keeps its file name and length.
#pragma once

#include <QString>

#include "control/base_widget.h"

class VedioExportDlg : public BaseWidget {
  Q_OBJECT
 public:
  using BaseWidget::BaseWidget;
  QString file_name;
  long long total_secs = 0;
  void set_file_name(const QString& name) { file_name = name; }
  void set_total_time(long long secs) { total_secs = secs; }
 signals:
  void export_config_signal(long long s_time, long long e_time, QString path);
};
