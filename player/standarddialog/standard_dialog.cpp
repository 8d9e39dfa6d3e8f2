/*
 * Builds the main window's layout and its floating overlays, then drives them from mouse, resize
 * and window-state events and from playback and export slots. The overlays have no parent, so the
 * layout does not carry them along: handlers place them in screen coordinates and raise the mask
 * before the overlay that belongs above it. The slots meet through shared flags: paused and
 * is_catch_empty say which overlay is due, is_top_widget_exist holds it back while an export is
 * open, and export_dlg_close_slot brings it back. Full screen implies is_max, so max_clicked_slot
 * serves as a way out of both states.
 */
#include "standarddialog/standard_dialog.h"

#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "center_widget.h"
#include "control/base_button.h"
#include "control/progress_bar.h"
#include "control/volume_adjust_widget.h"
#include "loading_widget.h"
#include "mask_widget.h"
#include "message_dialog.h"
#include "player/player_log.h"
#include "standarddialog/back_frame.h"
#include "standarddialog/standard_header.h"
#include "standarddialog/transparent_bottom.h"
#include "update_check_dlg.h"
#include "video_export_dlg.h"
#include "video_export_state_dlg.h"

namespace {
constexpr Qt::WindowFlags kFloating = Qt::SubWindow | Qt::FramelessWindowHint;
// normal_rect is saved with this size rather than the window's current one, so every restore
// returns to 1040 by 650.
constexpr int kNormalWidth = 1040;
constexpr int kNormalHeight = 650;
}  // namespace

// Creates every widget hidden or in the layout first, then registers the overlays with the mask,
// and connects signals last, when all the receivers exist.
StandardDialog::StandardDialog(QWidget* parent)
    : QDialog(parent),
      header_(new StandardHeader(this)),
      center_(new CenterWidget(this)),
      bottom_(new TransparentBottom(this)),
      main_layout(new QVBoxLayout(this)) {
  center_->setAttribute(Qt::WA_MouseTracking);
  main_layout->setContentsMargins(0, 0, 0, 0);
  main_layout->setSpacing(0);
  // This order gives the header index 0, the centre 1 and the bottom bar 2; enter_layout puts the
  // bars back at the same indices.
  main_layout->addWidget(header_);
  main_layout->addWidget(center_);
  main_layout->addWidget(bottom_);

  // The volume popup, the loading and pause overlays, the outline and the update and export
  // dialogs are created without a parent, so the destructor has to delete them. message_dlg_ has
  // this frame as parent and is deleted with it.
  volume_ = new VolumeAdjustWidget;
  volume_->hide();
  volume_->setEnabled(true);
  volume_->setWindowFlags(kFloating);
  init_top_widget_pos(volume_);

  loading_ = new LoadingWidget;
  loading_->setWindowFlags(kFloating);
  loading_->setWindowOpacity(0.76);
  loading_->hide();
  loading_->set_main_window(this);
  loading_->setObjectName(QStringLiteral("LoadingWidget"));
  init_top_widget_pos(loading_);

  pause_label_ = new BaseButton;
  pause_label_->setCursor(Qt::PointingHandCursor);
  pause_label_->setWindowFlags(kFloating);
  const QString pause_picture = QStringLiteral(":/image/resource/v2_play_mid.png");
  pause_label_->reinitialise(pause_picture, pause_picture);
  pause_label_->hide();
  pause_label_->setObjectName(QStringLiteral("PauseLabelWidget"));
  pause_label_->setAttribute(Qt::WA_TranslucentBackground);
  init_top_widget_pos(pause_label_);

  back_frame_ = new BackFrame;
  back_frame_->hide();

  message_dlg_ = new MessageDialog(this);
  message_dlg_->hide();

  update_check_dlg_ = new UpdateCheckDlg;
  update_check_dlg_->setObjectName(QStringLiteral("UpdateCheckDlg"));
  update_check_dlg_->hide();
  init_top_widget_pos(update_check_dlg_);

  // The update dialog's class is reused here as a yes-or-no question about cancelling a running
  // export.
  export_choose_dlg_ = new UpdateCheckDlg;
  export_choose_dlg_->hide();
  export_choose_dlg_->set_text(tr("是否取消当前视频导出,取消后将导致视频导出不完整"));
  export_choose_dlg_->set_title(tr("导出提示"));
  export_choose_dlg_->set_btn_texts(tr("否"), tr("是"));
  export_choose_dlg_->setObjectName(QStringLiteral("VedioExportChooseDlg"));
  init_top_widget_pos(export_choose_dlg_);

  export_dlg_ = new VideoExportDlg;
  export_dlg_->hide();
  export_dlg_->setObjectName(QStringLiteral("VedioExportDlg"));
  init_top_widget_pos(export_dlg_);

  export_state_dlg_ = new VideoExportStateDlg;
  export_state_dlg_->hide();
  export_state_dlg_->setObjectName(QStringLiteral("VedioExportStateDlg"));
  init_top_widget_pos(export_state_dlg_);

  // The mask may still carry a parent and flags from earlier use, since it is shared. setParent
  // drops the window type, so the flags have to be set after it.
  mask()->setParent(nullptr);
  mask()->setWindowFlags(kFloating);
  mask()->set_main_window(this);
  // The names repeat the object names set above. The volume popup is the exception: it is
  // registered under another name and stays out of the event filter loop below.
  mask()->add_top_widget(loading_, QStringLiteral("LoadingWidget"));
  mask()->add_top_widget(pause_label_, QStringLiteral("PauseLabelWidget"));
  mask()->add_top_widget(export_dlg_, QStringLiteral("VedioExportDlg"));
  mask()->add_top_widget(export_state_dlg_, QStringLiteral("VedioExportStateDlg"));
  mask()->add_top_widget(export_choose_dlg_, QStringLiteral("VedioExportChooseDlg"));
  mask()->add_top_widget(update_check_dlg_, QStringLiteral("UpdateCheckDlg"));
  mask()->add_top_widget(volume_, QStringLiteral("invalid_dlg"));
  mask()->hide();
  // As an event filter the mask sees the events of these widgets before they do. The casts give
  // the braced list a single element type, which the loop needs.
  for (QWidget* w : {static_cast<QWidget*>(loading_), static_cast<QWidget*>(pause_label_),
                     static_cast<QWidget*>(export_dlg_), static_cast<QWidget*>(export_state_dlg_),
                     static_cast<QWidget*>(export_choose_dlg_), static_cast<QWidget*>(update_check_dlg_)})
    w->installEventFilter(mask());

  setAutoFillBackground(true);
  // Without tracking, Qt delivers moves only while a button is held. Full screen needs the other
  // moves to bring up the bars at the edges, and mouseMoveEvent needs them to notice a lost
  // release.
  setAttribute(Qt::WA_MouseTracking);

  start_play_timer = new QTimer(this);
  start_play_timer->setSingleShot(true);
  reinit_timer = new QTimer(this);
  reinit_timer->setSingleShot(true);

  connect(header_, &StandardHeader::min_clicked_signal, this, &StandardDialog::min_clicked_slot);
  connect(header_, &StandardHeader::max_clicked_signal, this, &StandardDialog::max_clicked_slot);
  connect(header_, &StandardHeader::close_clicked_signal, this, &StandardDialog::close_clicked_slot);
  connect(header_, &StandardHeader::mouse_dbclicked_signal, this, &StandardDialog::mouse_dbclicked_slot);
  connect(bottom_, &TransparentBottom::full_clicked_signal, this, &StandardDialog::full_screen_slot);
  connect(bottom_, &TransparentBottom::volume_clicked_signal, this, &StandardDialog::volume_clicked_slot);
  connect(bottom_, &TransparentBottom::export_clicked_signal, this, &StandardDialog::export_clicked_slot);
  connect(bottom_->get_progress_bar(), &ProgressBar::mouse_hove_progressbar, this,
          &StandardDialog::progressbar_hoved_slot);
  connect(start_play_timer, &QTimer::timeout, this, &StandardDialog::start_play_slot);
  connect(reinit_timer, &QTimer::timeout, this, &StandardDialog::reinit_bottom_and_header_slot);
  connect(export_state_dlg_, &VideoExportStateDlg::export_cancel_signal, this, &StandardDialog::export_cancel_slot);
  connect(export_state_dlg_, &VideoExportStateDlg::export_suc_signal, this, &StandardDialog::export_suc_slot);
  // The question is whether to cancel the export, so the dialog's cancel button means carry on and
  // its config button means stop exporting.
  connect(export_choose_dlg_, &UpdateCheckDlg::cancel_btn_clicked_signal, this, &StandardDialog::export_continue_slot);
  connect(export_choose_dlg_, &UpdateCheckDlg::config_btn_clicked_signal, this,
          &StandardDialog::export_cancel_config_slot);
  connect(export_dlg_, &VideoExportDlg::export_params_error_signal, this, &StandardDialog::export_params_error_slot);
  connect(export_dlg_, &VideoExportDlg::export_close_signal, this, &StandardDialog::export_dlg_close_slot);
  connect(message_dlg_, &MessageDialog::close_msg_dlg_signal, this, &StandardDialog::abort_dlg_close_slot);
  connect(volume_, &VolumeAdjustWidget::audio_mute_signal, bottom_, &TransparentBottom::change_audio_btn_state);
}

StandardDialog::~StandardDialog() {
  // In full screen enter_layout has taken the bars away from the frame, so no parent would delete
  // them. With a parent they are deleted as children, and a delete here is not needed.
  if (!bottom_->parent()) delete bottom_;
  if (!header_->parent()) delete header_;
  delete pause_label_;
  delete loading_;
  delete back_frame_;
  delete update_check_dlg_;
  delete export_choose_dlg_;
  delete export_state_dlg_;
  delete export_dlg_;
  delete volume_;
  // The mask is shared by the process and outlives the frame.
  mask()->close();
}

// Only raises the widget; its position is set later, when the frame is resized or the widget is
// about to be shown.
void StandardDialog::init_top_widget_pos(QWidget* widget) {
  if (!widget) {
    PLAYER_LOG(3, "StandardDialog::init_top_widget_pos", "init top widget is null!");
    return;
  }
  widget->raise();
}

MaskWidget* StandardDialog::mask() const { return MaskWidget::instance(); }

void StandardDialog::set_activated(int state) { is_app_activated = state != 0; }

void StandardDialog::raise_all_window() {
  activateWindow();
  // Each raise puts its window on top of the earlier ones, so the order from the bottom is mask,
  // loading overlay, pause picture. Raising the mask last would cover both overlays.
  mask()->raise();
  loading_->raise();
  pause_label_->raise();
}

void StandardDialog::move_to_center(QWidget* widget) {
  if (!widget) return;
  // For a frame of 1040 by 650 and a widget of 200 by 100 this gives (420, 275), which mapToGlobal
  // turns into a screen position. The widget must therefore be a window of its own, not a child
  // placed in its parent's coordinates.
  const QPoint local(width() / 2 - widget->width() / 2, height() / 2 - widget->height() / 2);
  widget->move(mapToGlobal(local));
}

QRect StandardDialog::global_rect(bool whole) const {
  if (whole) return QRect(mapToGlobal(QPoint(0, 0)), size());
  // center_ is a direct child of the frame, so its pos() is already in the coordinates mapToGlobal
  // expects.
  return QRect(mapToGlobal(center_->pos()), center_->size());
}

// Shares the one mask with cover_frame. Each of them sets both the window it follows and the
// rectangle, so the last call decides what is covered; call it again after the frame's geometry
// changes.
void StandardDialog::cover_center() {
  mask()->set_main_window(center_);
  const QRect r = global_rect(false);
  mask()->update_geometry(r.topLeft(), r.width(), r.height());
}

void StandardDialog::cover_frame() {
  mask()->set_main_window(this);
  const QRect r = global_rect(true);
  mask()->update_geometry(r.topLeft(), r.width(), r.height());
}

// Leaves the window state, normal_rect and the export flags as they are, so a new playback starts
// in the window as the user left it.
void StandardDialog::reset_play_state() {
  dc_inited = false;
  paused = false;
  // A new recording has not ended: its first press pauses it.
  play_over = false;
  is_catch_empty = false;
  is_app_activated = true;
  bottom_->play_over_state_slot();
  loading_->catch_empty_slot(false);
  pause_label_->hide();
  center_->clear_widgets_and_history();
}

bool StandardDialog::close_clicked_slot() {
  center_->close();
  // The result is that of QWidget::close: false when the close event was refused and the window
  // stays open.
  return close();
}

void StandardDialog::min_clicked_slot() { showMinimized(); }

// Moves both bars into the layout or out of it. The header's parent serves as the state, so a
// repeated call with the same argument changes nothing; the two bars must always change parent
// together. Detached bars become windows of their own, which setParent leaves hidden until
// deal_full_screen_status shows them.
void StandardDialog::enter_layout(bool attach) {
  if (attach) {
    if (header_->parent()) return;
    header_->setParent(this);
    bottom_->setParent(this);
    // Only the centre is left in the layout at this point: inserting the header at 0 shifts it to
    // 1, which makes 2 the end for the bottom bar.
    main_layout->insertWidget(0, header_);
    main_layout->insertWidget(2, bottom_);
  } else {
    if (!header_->parent()) return;
    main_layout->removeWidget(header_);
    main_layout->removeWidget(bottom_);
    header_->setParent(nullptr);
    bottom_->setParent(nullptr);
  }
}

// Toggles between the normal and the maximised window. Since full screen also sets is_max, a call
// in full screen takes the restore branch and attaches the bars again.
void StandardDialog::max_clicked_slot() {
  if (is_max) {
    bottom_->adjust_progress_bar_width(kNormalWidth);
    bottom_->resize(kNormalWidth, 50);
    if (is_full_screen) showNormal();
    // normal_rect is invalid until the window has been maximised or made full screen once; the
    // resize below sets the size in either case.
    if (normal_rect.isValid()) setGeometry(normal_rect);
    resize(kNormalWidth, kNormalHeight);
    if (is_full_screen) {
      enter_layout(true);
      is_full_screen = false;
      header_->set_full_screen_state(false, paused);
      bottom_->set_full_screen_state(false, paused);
    }
    if (is_play_list_shown) resize(kNormalWidth, kNormalHeight);
  } else {
    // Saved before setGeometry changes pos(). A window at (100, 80) is stored as (100, 80, 1040,
    // 650) and comes back there.
    normal_rect = QRect(pos(), QSize(kNormalWidth, kNormalHeight));
    // The available geometry leaves out areas the desktop reserves, such as a task bar, unlike
    // showFullScreen.
    if (QScreen* screen = QGuiApplication::primaryScreen()) setGeometry(screen->availableGeometry());
    PLAYER_LOG(1, "StandardDialog::max_clicked_slot", "max clicked processbar should be full");
    bottom_->adjust_progress_bar_width(-1);
  }
  // Has to follow the geometry change, because it takes the centre's current rectangle.
  cover_center();
  is_max = !is_max;
  header_->change_max_btn_state(is_max);
  header_->reinit_state();
  back_frame_->hide();
  PLAYER_LOG(1, "StandardDialog::max_clicked_slot", "max btn clicked");
}

void StandardDialog::full_screen_slot() {
  PLAYER_LOG(1, "StandardDialog::full_screen_slot", "full screen slot");
  if (is_full_screen) {
    bottom_->adjust_progress_bar_width(kNormalWidth);
    bottom_->resize(kNormalWidth, 50);
    // Leaving full screen restores a geometry of Qt's own, so the saved rectangle is applied after
    // it.
    showNormal();
    if (normal_rect.isValid()) setGeometry(normal_rect);
    resize(kNormalWidth, kNormalHeight);
    enter_layout(true);
    bottom_->reinit_state();
    if (is_play_list_shown) resize(kNormalWidth, kNormalHeight);
  } else {
    // When the window is already maximised, pos() is the corner of the screen area; the rectangle
    // saved by max_clicked_slot has to survive. Leaving full screen then goes straight to the
    // normal size, not back to maximised.
    if (!is_max) normal_rect = QRect(pos(), QSize(kNormalWidth, kNormalHeight));
    showFullScreen();
    enter_layout(false);
    bottom_->reinit_state();
    volume_->hide();
    bottom_->adjust_progress_bar_width(-1);
  }
  cover_center();
  is_full_screen = !is_full_screen;
  is_max = is_full_screen;
  header_->set_full_screen_state(is_full_screen, false);
  bottom_->set_full_screen_state(is_full_screen, false);
  back_frame_->hide();
}

// Shows or hides the detached bars by the pointer's height in the frame. With a header 40 high, y
// below 80 shows it; with a bottom bar 50 high in a frame of 1080, y above 980 shows that bar at
// 1030. While paused the bars stay as they are.
void StandardDialog::deal_full_screen_status(int y) {
  loading_->raise();
  pause_label_->raise();
  if (paused) return;
  if (y < 2 * header_->height()) {
    header_->move(mapToGlobal(QPoint(0, 0)));
    header_->raise();
    header_->show();
  } else {
    header_->hide();
  }
  const int h = bottom_->height();
  if (y > height() - 2 * h) {
    bottom_->move(mapToGlobal(QPoint(0, height() - h)));
    bottom_->raise();
    bottom_->show();
    return;
  }
  // The popup belongs to the bottom bar, so with the pointer inside it both stay, although the
  // pointer has left the bar's zone.
  if (volume_->isVisible() && volume_->is_entered()) {
    PLAYER_LOG(2, "StandardDialog::deal_full_screen_status",
               "volume adjust widget is entered,would not hide bottom widget");
    return;
  }
  bottom_->hide();
  volume_->hide();
}

void StandardDialog::mousePressEvent(QMouseEvent* event) {
  // Kept in frame coordinates. The frame does not move during the drag, so a later position minus
  // this one is the distance dragged.
  press_pos = event->position().toPoint();
  back_frame_->resize(size());
  mask()->raise();
  loading_->raise();
  pause_label_->raise();
  pressed = true;
  QDialog::mousePressEvent(event);
}

void StandardDialog::mouseMoveEvent(QMouseEvent* event) {
  if (is_full_screen) deal_full_screen_status(int(event->position().y()));
  // A move with no button held after a press: its release went to another
  // window or was lost with a window hidden under the pointer. The press is
  // over; the outline must not follow the pointer.
  if (pressed && event->buttons() == Qt::NoButton) {
    pressed = false;
    back_frame_->hide();
  }
  if (pressed && !is_full_screen && !is_max) {
    const QPoint d = event->position().toPoint() - press_pos;
    // A press held by the central area is a drag of its own there and must not move the frame as
    // well.
    if (center_->is_pressed()) {
      PLAYER_LOG(2, "StandardDialog::mouseMoveEvent", "center widget is pressed,move mainwindow was forbidden!");
    } else {
      // The offset, mapped from the frame's origin, is where the frame would land. With the frame
      // at (200, 100), a press at (50, 10) and the pointer at (80, 30), the outline goes to (230,
      // 120).
      back_frame_->move(mapToGlobal(d));
      back_frame_->show();
    }
  }
  loading_->raise();
  pause_label_->raise();
  QDialog::mouseMoveEvent(event);
}

void StandardDialog::mouseReleaseEvent(QMouseEvent* event) {
  // A visible outline is the sign that a drag took place; a plain click never shows it and so
  // moves nothing.
  if (pressed && !is_full_screen && !is_max && !center_->is_pressed() && back_frame_->isVisible()) {
    move(pos() + (event->position().toPoint() - press_pos));
    mask()->raise();
    // The overlays are separate windows and do not follow move(), so they are centred again on the
    // new position. Raising a hidden one does not show it.
    move_to_center(loading_);
    loading_->raise();
    move_to_center(pause_label_);
    pause_label_->raise();
    move_to_center(export_dlg_);
    export_dlg_->raise();
    if (update_check_dlg_->isVisible()) update_check_dlg_->raise();
    if (loading_->isVisible() || pause_label_->isVisible()) cover_center();
    back_frame_->hide();
    reinit_timer->start(10);
  }
  back_frame_->hide();
  volume_->hide();
  pressed = false;
  QDialog::mouseReleaseEvent(event);
}

void StandardDialog::resizeEvent(QResizeEvent* event) {
  // Places the popup from the frame's lower right corner: in a frame of 1040 by 650, a popup 150
  // high goes to (921, 434).
  volume_->move(mapToGlobal(QPoint(width() - 119, height() - volume_->height() - 66)));
  mask()->raise();
  move_to_center(loading_);
  loading_->raise();
  move_to_center(export_dlg_);
  export_dlg_->raise();
  move_to_center(pause_label_);
  pause_label_->raise();
  back_frame_->resize(size());
  back_frame_->hide();
  move_to_center(message_dlg_);
  move_to_center(update_check_dlg_);
  QDialog::resizeEvent(event);
}

void StandardDialog::showEvent(QShowEvent* event) {
  PLAYER_LOG(1, "StandardDialog::showEvent", "window show Event");
  QDialog::showEvent(event);
}

void StandardDialog::changeEvent(QEvent* event) {
  if (event->type() != QEvent::WindowStateChange) return;
  const Qt::WindowStates state = windowState();
  // The comparison is exact, so a window minimised from full screen, which carries both flags,
  // goes to the next branch. max_clicked_slot only sets a geometry and adds no maximised flag.
  if (state == Qt::WindowMinimized) {
    PLAYER_LOG(1, "StandardDialog::changeEvent", "window minimized");
    deal_transparent_widget(false);
  } else if (state == (Qt::WindowMinimized | Qt::WindowFullScreen)) {
    deal_transparent_widget(false);
    // In full screen the bars are windows of their own and would stay on the desktop when the
    // frame is minimised.
    header_->hide();
    bottom_->hide();
  } else {
    PLAYER_LOG(1, "StandardDialog::changeEvent", "window restore rect");
    deal_transparent_widget(true);
  }
}

// Passes over QDialog::keyPressEvent, which would reject the dialog on Escape and so close the
// main window.
void StandardDialog::keyPressEvent(QKeyEvent* event) { QWidget::keyPressEvent(event); }

// Touches an overlay only if its flag is set, so a restore does not bring up one that is not due.
// Before dc_inited is set it does nothing.
void StandardDialog::deal_transparent_widget(bool visible) {
  if (!dc_inited) return;
  if (is_catch_empty) {
    loading_->setVisible(visible);
    if (visible) {
      mask()->raise_later(10);
      loading_->raise_later(10);
    }
    PLAYER_LOG(1, "StandardDialog::deal_transparent_widget", "change loading widget visiable %d", int(visible));
  }
  if (paused) {
    pause_label_->setVisible(visible);
    if (visible) {
      mask()->raise_later(10);
      pause_label_->raise_later(10);
    }
    PLAYER_LOG(1, "StandardDialog::deal_transparent_widget", "change paused label visiable %d", int(visible));
  }
}

// Does not store the state: is_catch_empty is kept by the main window. That flag lets
// export_dlg_close_slot show the loading overlay that is held back here.
void StandardDialog::catch_empty_slot(bool catch_empty) {
  if (is_top_widget_exist) {
    PLAYER_LOG(2, "StandardDialog::catch_empty_slot",
               "top widget exsit,loading widget would not show util top widget closed");
    return;
  }
  if (catch_empty) cover_center();
  loading_->catch_empty_slot(catch_empty);
}

void StandardDialog::cache_empty_in_minimized() {
  PLAYER_LOG(1, "StandardDialog::cache_empty_in_minimized",
             "cache_empty when window minimized,loading widget should not show");
  deal_transparent_widget(false);
}

// Shows or hides the pause picture by its argument alone and does not write paused, so
// play_over_state_slot can use it for a playback that has ended.
void StandardDialog::play_paused_slot(bool is_paused) {
  if (is_full_screen) {
    PLAYER_LOG(1, "StandardDialog::play_paused_slot", "play paused slot,is paused:%d,is full_screen:%d",
               int(is_paused), int(is_full_screen));
    header_->set_full_screen_state(true, false);
    bottom_->set_full_screen_state(true, false);
  }
  if (is_paused) {
    // The mask is placed before the picture is raised, so that the picture ends up above it. The
    // loading overlay gives way to the pause picture.
    cover_center();
    volume_->hide();
    loading_->hide();
  }
  pause_label_->setVisible(is_paused);
  move_to_center(pause_label_);
  pause_label_->raise();
  pause_label_->raise_later(10);
}

void StandardDialog::play_over_state_slot() {
  PLAYER_LOG(1, "StandardDialog::play_over_state_slot", "play over state");
  bottom_->play_over_state_slot();
  if (is_full_screen || is_max) {
    center_->set_bk_image(QStringLiteral(":/image/resource/v2_full_screen_over.png"));
    // is_max is true in full screen as well, so this toggle takes the restore branch in both
    // cases.
    max_clicked_slot();
  } else {
    center_->set_bk_image(QStringLiteral(":/image/resource/v2_default_screen_over.png"));
  }
  center_->clear_widgets();
  // Set before the early return: export_dlg_close_slot reads it and shows the pause picture once
  // the export dialog is gone.
  play_over = true;
  if (is_top_widget_exist) {
    PLAYER_LOG(2, "StandardDialog::play_over_state_slot", "top widget exsit,pause label would not show next");
    return;
  }
  PLAYER_LOG(1, "StandardDialog::play_over_state_slot", "no top widget exsit,pause label would show next..");
  play_paused_slot(true);
  pause_label_->raise_later(20);
}

void StandardDialog::play_error_slot(QString error_msg) {
  PLAYER_LOG(1, "StandardDialog::play_error_slot", "play_error_slot show message");
  loading_->hide();
  pause_label_->hide();
  // Has to be read before the hide below, after which isVisible() would give false.
  // abort_dlg_close_slot uses it to bring the export dialog back.
  is_export_dlg_visible = export_dlg_->isVisible();
  export_dlg_->hide();
  message_dlg_->set_text(error_msg);
  move_to_center(message_dlg_);
  message_dlg_->show();
  // A message shown before has its window already, where it was: showing
  // it again does not lift it above the frame.
  message_dlg_->raise();
  message_dlg_->raise_later(10);
}

// Restores what the message replaced: the export dialog first, otherwise one overlay, with
// buffering taking precedence over pause. With none of them due nothing is shown.
void StandardDialog::abort_dlg_close_slot() {
  PLAYER_LOG(2, "StandardDialog::abort_dlg_close_slot", "abort dlg close slot");
  if (is_export_dlg_visible) {
    export_dlg_->show();
    export_dlg_->raise();
    return;
  }
  if (is_catch_empty || paused) cover_center();
  BaseWidget* shown = nullptr;
  if (is_catch_empty)
    shown = loading_;
  else if (paused)
    shown = pause_label_;
  if (!shown) return;
  shown->show();
  shown->raise_later(10);
}

void StandardDialog::equal_clicked_slot() {
  PLAYER_LOG(1, "StandardDialog::equal_clicked_slot", "equal model");
  center_->set_layout_model(true);
}

void StandardDialog::left2right_clicked_slot() {
  PLAYER_LOG(1, "StandardDialog::left2right_clicked_slot", "left2right model");
  center_->set_layout_model(false);
}

// Starting a running single-shot timer restarts it, so several calls within 500 ms lead to one
// start_play_slot, counted from the last call.
void StandardDialog::start_play_signal_slot() { start_play_timer->start(500); }

void StandardDialog::start_play_slot() {
  if (center_->has_data_widget())
    PLAYER_LOG(1, "StandardDialog::start_play_slot", "init with left2right model");
  else
    PLAYER_LOG(1, "StandardDialog::start_play_slot", "init with equalmodel");
}

void StandardDialog::toggle_file_play_list_slot() {
  is_play_list_shown = !is_play_list_shown;
  // A maximised or full screen window keeps its size here.
  if (!is_full_screen && !is_max) resize(kNormalWidth, kNormalHeight);
  PLAYER_LOG(1, "StandardDialog::toggle_file_play_list_slot", "center widget width:%d", center_->width());
}

void StandardDialog::update_check_choose_slot() {
  move_to_center(update_check_dlg_);
  update_check_dlg_->show();
}

void StandardDialog::reinit_bottom_and_header_slot() {
  header_->reinit_state();
  bottom_->reinit_state();
}

void StandardDialog::volume_clicked_slot() {
  volume_->setVisible(volume_->isHidden());
  volume_->raise();
}

void StandardDialog::export_clicked_slot() {
  PLAYER_LOG(1, "StandardDialog::export_clicked_slot", "export clicked! export dlg show next..");
  // Covers the whole frame, not just the centre, so the header and the bottom bar lie under the
  // mask too while the dialog is open.
  cover_frame();
  move_to_center(export_dlg_);
  export_dlg_->reset_time_range();
  export_dlg_->show();
  if (is_full_screen && !paused) bottom_->hide();
  volume_->hide();
  // The first show can still change the dialog's size, so it is centred once more.
  move_to_center(export_dlg_);
  export_dlg_->raise();
  is_top_widget_exist = true;
  pause_label_->hide();
}

// Common end of an export, reached when its dialog closes, when the export succeeds and when its
// cancelling is confirmed. Clearing the flag first lets catch_empty_slot show the overlay again. A
// finished playback takes precedence and gets its pause picture whatever paused says.
void StandardDialog::export_dlg_close_slot() {
  is_top_widget_exist = false;
  if (play_over) {
    play_paused_slot(true);
    return;
  }
  if (!is_catch_empty && !paused) return;
  PLAYER_LOG(1, "StandardDialog::export_dlg_close_slot",
             "export dlg closed,and pause label or loading widget should be show!!");
  cover_center();
  if (is_catch_empty) {
    loading_->show();
    loading_->raise_later(10);
  }
  if (paused) {
    pause_label_->show();
    pause_label_->raise_later(10);
  }
}

// Swaps the state dialog for the question, so that just one of the two is visible;
// export_continue_slot swaps them back.
void StandardDialog::export_cancel_slot() {
  PLAYER_LOG(1, "StandardDialog::export_cancel_slot", "export cancle btn clicked.");
  export_state_dlg_->hide();
  move_to_center(export_choose_dlg_);
  export_choose_dlg_->show();
  export_choose_dlg_->raise_later(10);
}

void StandardDialog::export_continue_slot() {
  export_choose_dlg_->hide();
  move_to_center(export_state_dlg_);
  export_state_dlg_->show();
  export_state_dlg_->raise_later(10);
}

// The slot is virtual and connected by member pointer, so an override in the main window receives
// the button click.
void StandardDialog::export_cancel_config_slot() {
  export_state_dlg_->update_export_state(1);
  export_dlg_close_slot();
}

void StandardDialog::export_suc_slot() { export_dlg_close_slot(); }

// Going through play_error_slot hides a visible export dialog and remembers it, so it returns when
// the message is closed and the user can correct the parameters.
void StandardDialog::export_params_error_slot(QString error_msg) { play_error_slot(error_msg); }
