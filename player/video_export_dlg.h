// VideoExportDlg: asks for the start and end of the range to export
// ("hh:mm:ss") and the target ".mp4" file, checks them and emits
// export_config_signal (start and end in seconds, the path); a rejected
// input emits export_params_error_signal with the reason instead; so do a
// read-only target (plat::read_only_file: never replaced) and an existing
// target the first time (the second click with the same path
// replaces it). That agreement is forgotten when the dialog is cancelled or
// opened anew, or its path changes. The frame resets the range to the whole recording when the
// user opens the dialog (reset_time_range); a showing again after one of
// the dialog's messages keeps what the user chose, so the second press of
// export writes the range the first one asked for. Every showing with an
// empty path field proposes "<file name>.mp4" in the user's videos folder
// (default_export_path). GUI thread only.
#pragma once

#include <QString>

#include "control/base_widget.h"

class MessageButton;
class QLabel;
class QLineEdit;

class VideoExportDlg : public BaseWidget {
  Q_OBJECT

 public:
  explicit VideoExportDlg(QWidget* parent = nullptr);

  // The default file name without extension (the meeting id or title),
  // made a plain file name first (plain_file_name).
  void set_file_name(const QString& name);
  // The recording's length in whole seconds, for the range check.
  void set_total_time(long long seconds);

  // The user opens the dialog: start field "00:00:00", end field the total
  // time, and an earlier agreement to replace a file forgotten.
  void reset_time_range();

  const QString& get_file_name() const { return file_name; }
  long long get_total_time() const { return total_time; }
  QLineEdit* start_field() const { return start_edit; }
  QLineEdit* end_field() const { return end_edit; }
  QLineEdit* path_field() const { return path_edit; }

  // "<folder>/<file name>.mp4" in the user's videos folder (XDG), else in
  // the home folder, else in the data directory: the first the user can
  // write.
  static QString default_export_path(const QString& file_name);
  // A title as one plain file name: separators and control characters
  // become "_", so do ".." and a name of dots; spaces at the ends go.
  static QString plain_file_name(const QString& title);
  // "hh:mm:ss": hours of two or more digits (recordings may pass a day),
  // minutes and seconds 00..59.
  static bool is_time_legal(const QString& text);
  // Not empty, has a "/" and ends in ".mp4" (case-sensitive).
  static bool is_path_legal(const QString& path);
  // The longest path the export takes, in bytes of the file-name encoding.
  static constexpr int kPathBytesMax = 255;

 signals:
  void export_config_signal(long long s_time, long long e_time, QString path);
  void export_params_error_signal(QString error_message);
  void export_close_signal();

 public slots:
  void path_choose_btn_clicked_slot();
  void cancel_btn_clicked_slot();
  void config_btn_clicked_slot();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  // The existing file the user has agreed to replace (a second click on
  // export with the same path, or the file chooser's own question).
  QString overwrite_confirmed;

  QLabel* title_label = nullptr;
  QLabel* start_label = nullptr;
  QLabel* end_label = nullptr;
  QLabel* path_label = nullptr;
  QLineEdit* start_edit = nullptr;
  QLineEdit* end_edit = nullptr;
  QLineEdit* path_edit = nullptr;
  MessageButton* choose_btn = nullptr;
  MessageButton* cancel_btn = nullptr;
  MessageButton* export_btn = nullptr;
  QString file_name;
  long long total_time = 0;
};
