/*
 * Keeps one fixed-size dialog and swaps its top widget between the progress ring and the outcome
 * picture, while the text label and the button below are reused for both phases. The owner drives
 * it through update_export_state, which picks the layout and stores the state that set_waiting and
 * the button's slot later consult. A new dialog looks like a running export but holds state 0, so
 * state 2 has to be set before waiting texts or a cancel request work. Ring and picture are both
 * children from the start; a switch only hides one and puts the other at layout index 0.
 */
#include "video_export_state_dlg.h"

#include <QLabel>
#include <QPalette>
#include <QVBoxLayout>
#include <algorithm>

#include "control/message_button.h"
#include "control/round_progress_bar.h"
#include "player/player_log.h"

namespace {
constexpr int kWidth = 300;
constexpr int kHeight = 160;
constexpr int kReasonMargin = 20;
}  // namespace

VideoExportStateDlg::VideoExportStateDlg(QWidget* parent)
    : BaseWidget(parent),
      label(new QLabel(tr("视频导出中..."), this)),
      result_pic(new BaseButton(this)),
      action_btn(new MessageButton(this)),
      round_bar(new RoundProgressBar(this)),
      layout(new QVBoxLayout(this)) {
  round_bar->setRingStyle(0);
  round_bar->setRange(0, progress_max);
  round_bar->setFixedSize(50, 50);
  QPalette palette = round_bar->palette();
  // All three colour groups get the same brushes, so the ring looks the same when the window loses
  // focus or is disabled.
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    palette.setBrush(group, QPalette::Window, Qt::NoBrush);
    palette.setBrush(group, QPalette::AlternateBase, Qt::NoBrush);
    palette.setColor(group, QPalette::Highlight, QColor(0, 140, 255));
    palette.setColor(group, QPalette::Text, QColor(0, 0, 0));
  }
  round_bar->setPalette(palette);
  label->setStyleSheet(QStringLiteral("QLabel{font-size:16px;color:#000000;font-family:\"Microsoft YaHei\"}"));
  const QString suc = QStringLiteral(":/image/resource/v2_export_suc.png");
  result_pic->reinitialise(suc, suc);
  result_pic->hide();
  const QString button = QStringLiteral(":/image/resource/vedio_export_suc_btn.png");
  action_btn->reinitialise(button, button);
  action_btn->set_font_size(12);
  action_btn->set_text(tr("取消"));
  action_btn->setStyleSheet(QStringLiteral("color:#FFFFFF;"));
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(round_bar, 0, Qt::AlignCenter);
  layout->addWidget(label, 0, Qt::AlignCenter);
  layout->addWidget(action_btn, 0, Qt::AlignCenter);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignCenter);
  label->setFixedWidth(kWidth - 2 * kReasonMargin);
  // A failure reason is outside text: as plain text, a "<" in a path is shown as it is and not
  // read as markup.
  label->setTextFormat(Qt::PlainText);
  setFixedSize(kWidth, kHeight);
  setStyleSheet(
      QStringLiteral("VideoExportStateDlg{background-color:#EBEBEB;border:1px solid #FFFFFF;border-radius:4px;}"));
  setWindowFlags(Qt::SubWindow | Qt::FramelessWindowHint);
  setAttribute(Qt::WA_TranslucentBackground);
  connect(action_btn, &BaseButton::clicked_signal, this, &VideoExportStateDlg::config_clicked_slot);
}

void VideoExportStateDlg::set_progress_range(int n) {
  progress_max = n;
  round_bar->setRange(0, n);
  round_bar->setValue(0);
}

void VideoExportStateDlg::set_progress_value(int value) { round_bar->setValue(value); }

void VideoExportStateDlg::update_export_state(int state, const QString& reason) {
  // A repeated state with a reason still passes, so a second failure can replace the text of the
  // first. On a new dialog, state 0 without a reason ends here, because 0 is already stored.
  if (state == export_state && reason.isEmpty()) {
    PLAYER_LOG(1, "VideoExportStateDlg::update_export_state", "vedio export state dlg state not change");
    return;
  }
  if (state == 0 || state == 1) {
    set_result(state == 0, reason);
    show_result_layout();
  } else if (state == 2) {
    show_running_layout();
  }
  export_state = state;
}

void VideoExportStateDlg::set_waiting(bool waiting) {
  if (export_state != 2) return;
  const QString text = waiting ? tr("导出范围还没有开始播放") : tr("视频导出中...");
  // Repeated calls with the same answer leave the label and the window title untouched.
  if (label->text() == text) return;
  label->setText(text);
  setWindowTitle(text);
}

void VideoExportStateDlg::set_result(bool success, const QString& reason) {
  const QString picture =
      success ? QStringLiteral(":/image/resource/v2_export_suc.png") : QStringLiteral(":/image/resource/v2_export_unsuc.png");
  result_pic->reinitialise(picture, picture);
  QString text = success ? tr("视频导出成功") : tr("视频导出失败");
  // A reason given with a success is dropped.
  if (!success && !reason.isEmpty()) text += QStringLiteral("\n") + reason;
  label->setText(text);
  // The outcome names the window too, for whoever reads the screen by
  // window (assistive tools, the program's tests).
  setWindowTitle(text);
  // A reason (a path, a system text) may need several lines.
  label->setMinimumHeight(label->heightForWidth(label->width()));
  // Drops the layout's cached sizes, so that the hint below counts the label's new minimum height.
  layout->invalidate();
  // The dialog grows but never falls below kHeight: a hint of 120 gives 140 and stays at 160, a
  // hint of 200 gives 220.
  setFixedSize(kWidth, std::max(kHeight, layout->totalSizeHint().height() + kReasonMargin));
}

void VideoExportStateDlg::show_result_layout() {
  round_bar->setValue(0);
  action_btn->set_text(tr("确定"));
  layout->removeWidget(round_bar);
  round_bar->hide();
  // A second failure in a row finds the picture already in the layout; removing it first keeps it
  // from being inserted twice.
  layout->removeWidget(result_pic);
  layout->insertWidget(0, result_pic, 0, Qt::AlignCenter);
  result_pic->show();
}

void VideoExportStateDlg::show_running_layout() {
  // A progress value set before the switch to state 2 is lost here, while the range is kept.
  round_bar->setValue(0);
  action_btn->set_text(tr("取消"));
  layout->removeWidget(result_pic);
  result_pic->hide();
  label->setText(tr("视频导出中..."));
  setWindowTitle(label->text());
  // Undoes the growth that a long failure reason caused in set_result.
  label->setMinimumHeight(0);
  setFixedSize(kWidth, kHeight);
  layout->removeWidget(round_bar);
  layout->insertWidget(0, round_bar, 0, Qt::AlignCenter);
  round_bar->show();
}

// A cancel request leaves the dialog open and the state at 2; the outcome still has to arrive
// through update_export_state.
void VideoExportStateDlg::config_clicked_slot() {
  if (export_state == 2) {
    emit export_cancel_signal();
    return;
  }
  emit export_suc_signal();
  close();
}

void VideoExportStateDlg::paintEvent(QPaintEvent* event) { paint_style_sheet_background(event); }
