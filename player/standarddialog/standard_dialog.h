// StandardDialog: the frame of the player's main window (MainWindow derives
// from it). A frameless dialog holding the title bar, the central area of
// display windows and the bottom bar, and owning the floating overlays
// (loading animation, pause picture, volume popup), the message, update and
// export dialogs and the shared mask. It moves the frameless window by
// dragging (a dashed outline follows the mouse), maximises and restores,
// enters full screen with bars that appear at the screen edges, and keeps
// the overlays' show and hide rules: buffering shows the loading overlay,
// pause the pause picture, an open export dialog suppresses both, and
// minimising hides them until the window is restored.
//
// Threads: GUI thread only. Playback callbacks reach the slots by name
// through queued invocations ("catch_empty_slot", "cache_empty_in_minimized",
// "play_over_state_slot", "play_error_slot").
#pragma once

#include <QDialog>
#include <QPoint>
#include <QRect>

class BackFrame;
class BaseButton;
class CenterWidget;
class LoadingWidget;
class MaskWidget;
class MessageDialog;
class QTimer;
class QVBoxLayout;
class StandardHeader;
class TransparentBottom;
class UpdateCheckDlg;
class VideoExportDlg;
class VideoExportStateDlg;
class VolumeAdjustWidget;

class StandardDialog : public QDialog {
  Q_OBJECT

 public:
  explicit StandardDialog(QWidget* parent = nullptr);
  ~StandardDialog() override;

  // Play state, read and written by the main window.
  bool dc_inited = false;       // data coordination has started
  bool paused = false;          // playback is paused
  qint64 total_time = 0;        // total play time, ms
  bool is_catch_empty = false;  // the feed is buffering
  bool play_over = false;       // playback reached its end

  // An export dialog is open (it suppresses the pause and loading overlays).
  bool top_widget_open() const { return is_top_widget_exist; }
  // The export dialog was open when an error message replaced it.
  bool export_dlg_was_visible() const { return is_export_dlg_visible; }
  bool activated() const { return is_app_activated; }
  bool is_maximized_state() const { return is_max; }
  bool is_full_screen_state() const { return is_full_screen; }

  StandardHeader* header() const { return header_; }
  CenterWidget* center_widget() const { return center_; }
  TransparentBottom* bottom() const { return bottom_; }
  VolumeAdjustWidget* volume_widget() const { return volume_; }
  LoadingWidget* loading_widget() const { return loading_; }
  BaseButton* pause_label() const { return pause_label_; }
  MessageDialog* message_dialog() const { return message_dlg_; }
  UpdateCheckDlg* update_dialog() const { return update_check_dlg_; }
  UpdateCheckDlg* export_choice_dialog() const { return export_choose_dlg_; }
  VideoExportDlg* export_dialog() const { return export_dlg_; }
  VideoExportStateDlg* export_state_dialog() const { return export_state_dlg_; }
  // The process-wide mask (MaskWidget::instance()).
  MaskWidget* mask() const;
  BackFrame* back_frame() const { return back_frame_; }

  // Moves a floating window so that it is centred over the frame.
  void move_to_center(QWidget* widget);
  // The frame's rectangle (whole) or the central area's, in screen
  // coordinates.
  QRect global_rect(bool whole) const;
  // The application's activation state (non-zero: active).
  void set_activated(int state);
  // Back to the start of a playback: flags cleared, bottom bar at its end
  // state, overlays hidden, the central area without windows or history.
  void reset_play_state();
  // Clears the pressed state (the central area calls it after a drag).
  Q_INVOKABLE void reset_state() { pressed = false; }

 public slots:
  void raise_all_window();
  virtual bool close_clicked_slot();
  virtual void export_cancel_config_slot();
  void play_paused_slot(bool paused);
  void catch_empty_slot(bool is_catch_empty);
  void cache_empty_in_minimized();
  void play_over_state_slot();
  void play_error_slot(QString error_msg);

 protected slots:
  void min_clicked_slot();
  void max_clicked_slot();
  void mouse_dbclicked_slot() {}
  void full_screen_slot();
  void layout_clicked_slot() {}
  void equal_clicked_slot();
  void left2right_clicked_slot();
  void progressbar_hoved_slot(int) {}
  void start_play_signal_slot();
  void start_play_slot();
  void toggle_file_play_list_slot();
  void update_check_choose_slot();
  void reinit_bottom_and_header_slot();
  void volume_clicked_slot();
  void export_clicked_slot();
  void export_dlg_close_slot();
  void export_cancel_slot();
  void export_continue_slot();
  void export_suc_slot();
  void export_params_error_slot(QString error_msg);
  void abort_dlg_close_slot();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  // No key leaves full screen or closes the window.
  void keyPressEvent(QKeyEvent* event) override;
  // The mask over the whole frame (a running export covers it).
  void cover_frame();
  // A message closed later does not bring the export dialog back.
  void forget_export_dlg() { is_export_dlg_visible = false; }

 private:
  void init_top_widget_pos(QWidget* widget);
  void deal_full_screen_status(int y);
  void deal_transparent_widget(bool visible);
  void cover_center();
  void enter_layout(bool attach);

  StandardHeader* header_ = nullptr;
  CenterWidget* center_ = nullptr;
  TransparentBottom* bottom_ = nullptr;
  QVBoxLayout* main_layout = nullptr;
  VolumeAdjustWidget* volume_ = nullptr;
  LoadingWidget* loading_ = nullptr;
  BaseButton* pause_label_ = nullptr;
  MessageDialog* message_dlg_ = nullptr;
  UpdateCheckDlg* update_check_dlg_ = nullptr;
  UpdateCheckDlg* export_choose_dlg_ = nullptr;
  VideoExportDlg* export_dlg_ = nullptr;
  VideoExportStateDlg* export_state_dlg_ = nullptr;
  QTimer* start_play_timer = nullptr;
  bool is_app_activated = true;
  bool is_export_dlg_visible = false;
  bool is_top_widget_exist = false;
  bool is_max = false;
  bool is_full_screen = false;
  bool is_play_list_shown = true;
  bool pressed = false;
  QRect normal_rect;
  QPoint press_pos;
  BackFrame* back_frame_ = nullptr;
  QTimer* reinit_timer = nullptr;
};
