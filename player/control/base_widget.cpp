/*
 * Turns enter, leave, press and release events into the hovered and pressed flags, and paints the
 * background colour those flags select. Each handler changes a flag, asks for a repaint when
 * something changed, then passes the event on to QWidget; paintEvent later picks the colour
 * through state_color().
 */
#include "control/base_widget.h"

#include <QPaintEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QTimer>

BaseWidget::BaseWidget(QWidget* parent) : QWidget(parent), raise_timer(new QTimer(this)) {
  setAttribute(Qt::WA_MouseTracking);
  raise_timer->setSingleShot(true);
  connect(raise_timer, &QTimer::timeout, this, &QWidget::raise);
}

void BaseWidget::set_background_color(const QColor& color) { set_state_colors(color, color, color, color); }

void BaseWidget::set_state_colors(const QColor& normal, const QColor& hover, const QColor& pressed_c,
                                  const QColor& disabled) {
  normal_color = normal;
  hover_color = hover;
  pressed_color = pressed_c;
  disabled_color = disabled;
  update();
}

void BaseWidget::reset_state() {
  hovered = false;
  pressed = false;
}

void BaseWidget::raise_later(int ms) {
  raise_timer->setSingleShot(true);
  raise_timer->start(ms);
}

void BaseWidget::enterEvent(QEnterEvent* event) {
  if (!hovered) {
    // Entering also drops a leftover press. reset_state() is virtual, so a subclass can clear more
    // here, and hovered must be set after it.
    reset_state();
    hovered = true;
    update();
  }
  QWidget::enterEvent(event);
}

void BaseWidget::leaveEvent(QEvent* event) {
  if (hovered) {
    reset_state();
    update();
  }
  QWidget::leaveEvent(event);
}

void BaseWidget::mousePressEvent(QMouseEvent* event) {
  if (!pressed) {
    pressed = true;
    update();
  }
  QWidget::mousePressEvent(event);  // ignored: the parent sees the press too
}

void BaseWidget::mouseReleaseEvent(QMouseEvent* event) {
  if (pressed) {
    pressed = false;
    update();
    // pressed is already false when the slots run, so is_pressed() tells them the press is over.
    emit clicked_signal();
  }
  QWidget::mouseReleaseEvent(event);
}

QColor BaseWidget::state_color() const {
  if (!isEnabled()) return disabled_color;
  if (hovered) return hover_color;
  if (pressed) return pressed_color;
  return normal_color;
}

void BaseWidget::paintEvent(QPaintEvent* event) {
  const QColor color = state_color();
  if (color.isValid()) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), color);
  }
  QWidget::paintEvent(event);
}

void BaseWidget::paint_style_sheet_background(QPaintEvent* event) {
  {
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
  }
  // The inner block ends its painter first, since a widget takes one active painter at a time. The
  // qualified call avoids virtual dispatch, which would recurse if an overriding paintEvent calls
  // this helper.
  BaseWidget::paintEvent(event);
}
