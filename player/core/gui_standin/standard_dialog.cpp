/*
 * Builds the dialog's child widgets, resets them between playbacks and marks the end of one.
 * Header, centre and bottom are children of the dialog, so Qt deletes them; the other widgets have
 * no parent and need the destructor.
 */
#include "standarddialog/standard_dialog.h"

StandardDialog::StandardDialog(QWidget* parent)
    : QDialog(parent),
      header_(new StandardHeader(this)),
      center_(new CenterWidget(this)),
      bottom_(new TransparentBottom(this)),
      volume_(new VolumeAdjustWidget),
      loading_(new LoadingWidget),
      pause_label_(new BaseButton),
      message_(new MessageDialog),
      update_(new UpdateCheckDlg),
      export_choice_(new UpdateCheckDlg),
      export_(new VedioExportDlg),
      export_state_(new VedioExportStateDlg),
      mask_(new MaskWidget) {
  center_->setGeometry(0, 40, 1040, 560);
}

StandardDialog::~StandardDialog() {
  delete volume_;
  delete loading_;
  delete pause_label_;
  delete message_;
  delete update_;
  delete export_choice_;
  delete export_;
  delete export_state_;
  delete mask_;
}

// Windows turned into closed-camera windows stay in the map, so they are deleted here too. A
// handle released afterwards is no longer found and is ignored.
void StandardDialog::reset_play_state() {
  dc_inited = false;
  paused = false;
  is_catch_empty = false;
  activated_ = true;
  bottom_->set_end_state();
  loading_->hide();
  pause_label_->hide();
  for (auto& [handle, window] : center_->windows) delete window;
  center_->windows.clear();
  center_->layout.clear();
}

void StandardDialog::play_over_state_slot() {
  bottom_->set_end_state();
  play_over = true;
}
