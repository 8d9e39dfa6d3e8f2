// Stand-in: the frameless base window of the player with the child widgets
// and state fields the main window uses. Close and export-cancel are virtual
// so that the main window's own forms run from every connection.
#pragma once

#include <QDialog>
#include <QRect>
#include <QtGlobal>

#include "center_widget.h"
#include "control/base_button.h"
#include "control/volume_adjust_widget.h"
#include "loading_widget.h"
#include "mask_widget.h"
#include "message_dialog.h"
#include "standarddialog/standard_header.h"
#include "standarddialog/transparent_bottom.h"
#include "update_check_dlg.h"
#include "vedio_export_dlg.h"
#include "vedio_export_state_dlg.h"

// Holds the playback flags and child widgets that a derived window drives through public fields
// and accessors. Slots pass playback events on to the widgets, while reset_play_state brings flags
// and widgets back to their starting state. The accessors hand out plain pointers that stay owned
// by the dialog, so callers must not delete them or keep them beyond its life.
class StandardDialog : public QDialog {
  Q_OBJECT
 public:
  explicit StandardDialog(QWidget* parent = nullptr);
  ~StandardDialog() override;

  bool dc_inited = false;
  bool paused = false;
  qint64 total_time = 0;
  bool is_catch_empty = false;
  // Set by play_over_state_slot; reset_play_state leaves it and total_time as they are.
  bool play_over = false;

  bool top_widget_open() const { return false; }
  bool export_dlg_was_visible() const { return false; }
  bool activated() const { return activated_; }

  StandardHeader* header() { return header_; }
  CenterWidget* center_widget() { return center_; }
  TransparentBottom* bottom() { return bottom_; }
  VolumeAdjustWidget* volume_widget() { return volume_; }
  LoadingWidget* loading_widget() { return loading_; }
  BaseButton* pause_label() { return pause_label_; }
  MessageDialog* message_dialog() { return message_; }
  UpdateCheckDlg* update_dialog() { return update_; }
  UpdateCheckDlg* export_choice_dialog() { return export_choice_; }
  VedioExportDlg* export_dialog() { return export_; }
  VedioExportStateDlg* export_state_dialog() { return export_state_; }
  MaskWidget* mask() { return mask_; }

  void move_to_center(QWidget*) {}
  // For a top-level window, geometry() is already in screen coordinates and leaves out the window
  // frame; the argument changes nothing.
  QRect global_rect(bool) const { return geometry(); }
  // Every state but 0 counts as activated, so 2 gives true as 1 does.
  void set_activated(int state) { activated_ = state != 0; }
  void reset_play_state();
  void cache_empty_in_minimized() {}

 public slots:
  // Returns false when the close event is ignored, and the window then stays open.
  virtual bool close_clicked_slot() { return close(); }
  virtual void export_cancle_config_slot() {}
  void play_paused_slot(bool) {}
  // Shows or hides the loading widget only; the is_catch_empty field is left to the caller.
  void catch_empty_slot(bool catch_empty) { loading_->catch_empty_slot(catch_empty); }
  void play_over_state_slot();
  // Stores the text without showing the dialog.
  void play_error_slot(QString error_msg) { message_->set_text(error_msg); }

 private:
  bool activated_ = true;
  // Header, centre and bottom are deleted by Qt as children of this dialog.
  StandardHeader* header_;
  CenterWidget* center_;
  TransparentBottom* bottom_;
  // Top-level windows without a parent, owned here.
  VolumeAdjustWidget* volume_;
  LoadingWidget* loading_;
  BaseButton* pause_label_;
  MessageDialog* message_;
  UpdateCheckDlg* update_;
  UpdateCheckDlg* export_choice_;
  VedioExportDlg* export_;
  VedioExportStateDlg* export_state_;
  MaskWidget* mask_;
};
