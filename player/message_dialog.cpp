/*
 * Lays out one wrapped message between a close and a confirm button and reports when the user
 * dismisses it. Both buttons take the same path: emit close_msg_dlg_signal, then hide. A close
 * from the window system emits the signal in closeEvent instead and leaves the hiding to QWidget.
 * set_text measures the new message and sets the dialog's fixed size again, so the size follows
 * the latest text.
 */
#include "message_dialog.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

#include "control/message_button.h"
#include "player/player_log.h"

namespace {
constexpr int kWidth = 480;
constexpr int kHeight = 220;
constexpr int kTextMargin = 40;
}  // namespace

MessageDialog::MessageDialog(QWidget* parent)
    : BaseWidget(parent),
      close_btn(new BaseButton(this)),
      confirm_btn(new MessageButton(this)),
      message_label(new QLabel(QStringLiteral("message error"), this)) {
  close_btn->reinitialise(QStringLiteral(":/image/resource/msg_close.png"),
                        QStringLiteral(":/image/resource/msg_close_hove.png"));
  confirm_btn->reinitialise(QStringLiteral(":/image/resource/msg_confirm.png"),
                          QStringLiteral(":/image/resource/msg_confirm_hove.png"));
  confirm_btn->setStyleSheet(QStringLiteral("color:#F1F1F1"));
  message_label->setStyleSheet(QStringLiteral("QLabel{font-size:16px;color:#BCC7CC;}"));
  message_label->setWordWrap(true);
  // Texts from the feed are shown as they are, never read as markup.
  message_label->setTextFormat(Qt::PlainText);
  message_label->setAlignment(Qt::AlignCenter);
  // 480 - 2 * 40 gives 400 pixels. The fixed width lets set_text ask for the wrapped height before
  // the layout has run.
  message_label->setFixedWidth(kWidth - 2 * kTextMargin);
  setStyleSheet(QStringLiteral("MessageDialog{background-color:#27282d;border:1px solid #2f3036;border-radius:4px;}"));
  auto* top = new QHBoxLayout;
  top->setContentsMargins(0, 0, 0, 0);
  top->setSpacing(0);
  top->addStretch();
  top->addWidget(close_btn);
  top->addSpacing(20);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addSpacing(20);
  layout->addLayout(top);
  layout->addWidget(message_label, 0, Qt::AlignCenter);
  layout->addWidget(confirm_btn, 0, Qt::AlignCenter);
  layout->addSpacing(30);
  setFixedSize(kWidth, kHeight);
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  // Leaves the corners outside the 4 px border radius see-through; the background itself is
  // painted in paintEvent.
  setAttribute(Qt::WA_TranslucentBackground);
  setWindowModality(Qt::WindowModal);
  connect(close_btn, &BaseButton::clicked_signal, this, &MessageDialog::close_clicked_slot);
  connect(confirm_btn, &BaseButton::clicked_signal, this, &MessageDialog::confirm_clicked_slot);
}

void MessageDialog::set_text(const QString& value) {
  PLAYER_LOG(1, "MessageDialog::set_message", "set message in messageDialog");
  message_label->setText(value);
  // A cause, the recording's address and what to do may take more lines
  // than the usual height holds: the dialog grows rather than cut the last.
  message_label->setMinimumHeight(message_label->heightForWidth(message_label->width()));
  // The layout caches its size hint; without this the next line could still measure the previous
  // message.
  layout()->invalidate();
  // kHeight is the lower bound: a hint of 260 gives a height of 260, one of 150 gives 220, so a
  // short text after a long one shrinks the dialog back.
  setFixedSize(kWidth, std::max(kHeight, layout()->totalSizeHint().height()));
  setWindowTitle(value);
  update();
}

QString MessageDialog::text() const { return message_label->text(); }

void MessageDialog::close_clicked_slot() {
  PLAYER_LOG(1, "MessageDialog::close_clicked_slot", "close clicked slot,hide the dialog");
  // The signal goes out before the hide, so directly connected slots run while the dialog is still
  // visible. hide() sends no close event, so closeEvent does not report the same dismissal again.
  emit close_msg_dlg_signal();
  hide();
}

void MessageDialog::confirm_clicked_slot() {
  PLAYER_LOG(1, "MessageDialog::confirm_clicked_slot", "confirm clicked slot,hide the dialog");
  emit close_msg_dlg_signal();
  hide();
}

void MessageDialog::closeEvent(QCloseEvent* event) {
  // Only the window system's close is the user's: the close that follows
  // the main window's own is not an answer to the message.
  if (event->spontaneous() && isVisible()) {
    PLAYER_LOG(1, "MessageDialog::closeEvent", "closed by the window system,hide the dialog");
    emit close_msg_dlg_signal();
  }
  QWidget::closeEvent(event);
}

void MessageDialog::paintEvent(QPaintEvent* event) {
  paint_style_sheet_background(event);
}

Qt::TextFormat MessageDialog::text_format() const { return message_label->textFormat(); }
