/*
 * Shows a question in a fixed-size frame and reports which of two buttons the user chose. The
 * constructor does nearly all the work: it styles the labels and buttons, lays them out and
 * connects both buttons. The question and title live only in their labels, so the setters write
 * there and the getters read the same labels back. Hiding and reporting are separate connections
 * on one click, and their order matters.
 */
#include "update_check_dlg.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "control/message_button.h"
#include "player/player_log.h"

namespace {
constexpr int kTextMargin = 20;
}  // namespace

UpdateCheckDlg::UpdateCheckDlg(QWidget* parent)
    : BaseWidget(parent),
      config_btn(new MessageButton(this)),
      cancel_btn(new MessageButton(this)),
      text_label(new QLabel(tr("当前发现新版本Velora播放器，是否立即升级？"), this)),
      title_label(new QLabel(tr("升级提示"), this)),
      button_row(new QHBoxLayout) {
  title_label->setStyleSheet(QStringLiteral("QLabel{font-size:22px;color:#000000;font-family:\"Microsoft YaHei\"}"));
  text_label->setStyleSheet(QStringLiteral("QLabel{font-size:16px;color:#000000;font-family:\"Microsoft YaHei\"}"));
  text_label->setWordWrap(true);
  text_label->setAlignment(Qt::AlignCenter);
  const QString picture = QStringLiteral(":/image/resource/update_btn.png");
  config_btn->reinitialise(picture, picture);
  config_btn->set_text(tr("确定"));
  config_btn->setStyleSheet(QStringLiteral("color:#4A4A4A;"));
  cancel_btn->reinitialise(picture, picture);
  cancel_btn->set_text(tr("取消"));
  cancel_btn->setStyleSheet(QStringLiteral("color:#4A4A4A;font-family:\"Microsoft YaHei\""));
  // The UpdateCheckDlg selector keeps background and border off the child widgets. They become
  // visible only through paintEvent, which draws them.
  setStyleSheet(QStringLiteral("UpdateCheckDlg{background-color:#EBEBEB;border:1px solid #FFFFFF;border-radius:4px;}"));
  button_row->setContentsMargins(0, 0, 0, 0);
  button_row->setSpacing(0);
  button_row->addStretch();
  button_row->addWidget(cancel_btn);
  button_row->addSpacing(10);
  button_row->addWidget(config_btn);
  button_row->addStretch();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addSpacing(24);
  layout->addWidget(title_label, 0, Qt::AlignCenter);
  layout->addSpacing(15);
  // The full width, so that the layout gives a wrapped question the height
  // of all its lines (an aligned label gets its one-line size hint).
  text_label->setContentsMargins(kTextMargin, 0, kTextMargin, 0);
  layout->addWidget(text_label);
  layout->addStretch();
  layout->addLayout(button_row);
  layout->addSpacing(24);
  // The size does not follow the text: with 20 px margins on both sides the question wraps within
  // 360 px of width.
  setFixedSize(400, 200);
  setWindowFlags(Qt::SubWindow | Qt::FramelessWindowHint);
  setAttribute(Qt::WA_TranslucentBackground);
  setWindowModality(Qt::WindowModal);
  // Qt runs direct connections in the order they were made, so the dialog is hidden before a
  // receiver of the forwarded signal runs. Swapped, a receiver that shows the dialog again would
  // see it hidden right after.
  connect(config_btn, &BaseButton::clicked_signal, this, &UpdateCheckDlg::config_btn_clicked_slot);
  connect(config_btn, &BaseButton::clicked_signal, this, &UpdateCheckDlg::config_btn_clicked_signal);
  connect(cancel_btn, &BaseButton::clicked_signal, this, &UpdateCheckDlg::cancel_btn_clicked_slot);
  connect(cancel_btn, &BaseButton::clicked_signal, this, &UpdateCheckDlg::cancel_btn_clicked_signal);
}

void UpdateCheckDlg::set_text(const QString& value) { text_label->setText(value); }

void UpdateCheckDlg::set_title(const QString& value) { title_label->setText(value); }

QString UpdateCheckDlg::text() const { return text_label->text(); }

QString UpdateCheckDlg::title() const { return title_label->text(); }

// The hidden button gives up its place in the row, but the 10 px spacing beside it stays, so the
// remaining button sits 5 px right of the centre.
void UpdateCheckDlg::hide_cancle_btn(bool hide_button) {
  if (!hide_button) return;
  cancel_hidden = true;
  cancel_btn->hide();
}

// The cancel text comes first, as on screen. Both parameters have the same type, so swapped
// arguments still compile.
void UpdateCheckDlg::set_btn_texts(const QString& cancel_text, const QString& confirm_text) {
  cancel_btn->set_text(cancel_text);
  config_btn->set_text(confirm_text);
}

// Called directly, this only hides the dialog; the signal comes from the button's second
// connection.
void UpdateCheckDlg::config_btn_clicked_slot() {
  PLAYER_LOG(1, "UpdateCheckDlg::config_btn_clicked_slot", "update check dlg slot,config_btn_clicked slot");
  hide();
}

void UpdateCheckDlg::cancel_btn_clicked_slot() {
  PLAYER_LOG(1, "UpdateCheckDlg::cancel_btn_clicked_slot", "update check dlg slot,cancle_btn_clicked slot");
  hide();
}

void UpdateCheckDlg::close_btn_clicked_slot() {
  PLAYER_LOG(1, "UpdateCheckDlg::close_btn_clicked_slot", "update check dlg slot close_btn_clicked slot");
  hide();
}

// Qt does not draw a style sheet background for a custom QWidget subclass by itself, so it is
// painted here.
void UpdateCheckDlg::paintEvent(QPaintEvent* event) { paint_style_sheet_background(event); }
