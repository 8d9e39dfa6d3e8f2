/*
 * Lays out a title bar that takes no window action itself: the three buttons' clicks and a double
 * click on the bar leave as signals of the header. Whoever handles them reports the result back
 * through change_max_btn_state or set_full_screen_state, because no handler here changes the
 * maximise button on a click. The title lives only in the label, which set_title writes and
 * title() reads.
 */
#include "standarddialog/standard_header.h"

#include <QHBoxLayout>
#include <QLabel>

#include "control/base_button.h"

StandardHeader::StandardHeader(QWidget* parent)
    : BaseWidget(parent),
      title_label(new QLabel(this)),
      min_btn(new BaseButton(this)),
      max_btn(new BaseButton(this)),
      close_btn(new BaseButton(this)) {
  title_label->setAttribute(Qt::WA_MouseTracking);
  title_label->setStyleSheet(QStringLiteral("QLabel{font-size:14px;color:#FFFFFF;font-family:\"Microsoft YaHei\";}"));
  title_label->setText(tr("Tessaplay"));
  // The title carries the meeting topic as the meeting service sent it.
  title_label->setTextFormat(Qt::PlainText);
  min_btn->reinitialise(QStringLiteral(":/image/resource/v2_min.png"), QStringLiteral(":/image/resource/v2_min_hover.png"));
  min_btn->setToolTip(tr("最小化"));
  max_btn->reinitialise(QStringLiteral(":/image/resource/v2_max.png"), QStringLiteral(":/image/resource/v2_max_hover.png"));
  max_btn->setToolTip(tr("最大化"));
  close_btn->reinitialise(QStringLiteral(":/image/resource/v2_close.png"),
                        QStringLiteral(":/image/resource/v2_close_hover.png"));
  close_btn->setToolTip(tr("关闭"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The left spacing balances the buttons on the right, so the title sits
  // in the middle of the bar.
  layout->addSpacing(104);
  layout->addStretch(1);
  layout->addWidget(title_label);
  layout->addStretch(1);
  layout->addWidget(min_btn);
  // The spacings right of the title add up to 20 + 20 + 16 = 56, so the 104 on the left balances
  // three buttons that are 48 pixels wide together.
  layout->addSpacing(20);
  layout->addWidget(max_btn);
  layout->addSpacing(20);
  layout->addWidget(close_btn);
  layout->addSpacing(16);
  // Replaces the style's default gap, which would be added between the widgets on top of the
  // spacings above.
  layout->setSpacing(0);
  setFixedHeight(30);
  set_background_color(QColor("#121212"));
  setStyleSheet(QStringLiteral("QWidget{border-top-left-radius:6px;border-top-right-radius:6px;}"));
  connect(min_btn, &BaseButton::clicked_signal, this, &StandardHeader::min_clicked_signal);
  connect(max_btn, &BaseButton::clicked_signal, this, &StandardHeader::max_clicked_signal);
  connect(close_btn, &BaseButton::clicked_signal, this, &StandardHeader::close_clicked_signal);
}

void StandardHeader::set_title(const QString& title) {
  title_label->setText(title);
  update();
}

QString StandardHeader::title() const { return title_label->text(); }

// Only the look changes: a click emits max_clicked_signal in both states, so the receiver must
// know whether it means maximise or restore.
void StandardHeader::change_max_btn_state(bool is_max) {
  if (is_max) {
    max_btn->set_images(QImage(QStringLiteral(":/image/resource/v2_reduct.png")),
                        QImage(QStringLiteral(":/image/resource/v2_reduct_hover.png")));
    max_btn->setToolTip(tr("向下还原"));
  } else {
    max_btn->set_images(QImage(QStringLiteral(":/image/resource/v2_max.png")),
                        QImage(QStringLiteral(":/image/resource/v2_max_hover.png")));
    max_btn->setToolTip(tr("最大化"));
  }
}

void StandardHeader::reinit_state() {
  min_btn->reset_state();
  max_btn->reset_state();
  close_btn->reset_state();
  update();
}

void StandardHeader::set_full_screen_state(bool full_screen, bool keep) {
  is_full_screen = full_screen;
  keep_shown = keep;
  if (keep_shown || !is_full_screen) {
    show();
  } else {
    // Qt::SplashScreen includes the window flag, so the bar leaves its parent's layout and is
    // placed in screen coordinates.
    setWindowFlags(Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_TranslucentBackground);
    hide();
  }
  // Full screen counts as maximised. Leaving it sets the maximise pictures, so a frame that is
  // still maximised needs change_max_btn_state(true) after this call.
  change_max_btn_state(is_full_screen);
  update();
}

void StandardHeader::mouseDoubleClickEvent(QMouseEvent* event) {
  emit mouse_dbclicked_signal();
  // QWidget's handler treats the double click as a press, so press handling still runs after the
  // signal.
  QWidget::mouseDoubleClickEvent(event);
}

void StandardHeader::paintEvent(QPaintEvent* event) {
  paint_style_sheet_background(event);
}
