/*
 * Turns mouse events into clicked_signal() and a toggle state, and paints the picture or text that
 * fits the current state. The setters store pictures or text and ask for a repaint; paintEvent()
 * then chooses among them, with the normal picture taking precedence over the text.
 */
#include "control/base_button.h"

#include <QFont>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>

#include "player/player_log.h"

BaseButton::BaseButton(QWidget* parent) : BaseWidget(parent) {}

bool BaseButton::reinitialise(const QString& normal_path, const QString& hover_path) {
  if (normal_path.isEmpty() || hover_path.isEmpty()) {
    PLAYER_LOG(3, "BaseButton::reinitialise", "image path is NULL");
    return false;
  }
  set_images(QImage(normal_path), QImage(hover_path));
  // A file that cannot be loaded gives a null image of size 0 x 0, and the button takes that size.
  setFixedSize(normal_image.size());
  update();
  return true;
}

void BaseButton::set_images(const QImage& normal, const QImage& hover) {
  normal_image = normal;
  hover_image = hover;
  update();
}

void BaseButton::set_disabled_image(const QString& path) {
  if (path.isEmpty()) {
    PLAYER_LOG(2, "BaseButton::set_disabled_image", "disabled image path is null");
    return;
  }
  disabled_image = QImage(path);
  update();
}

void BaseButton::set_text(const QString& value) {
  text = value;
  setFixedSize(35, 24);
  update();
}

void BaseButton::set_toggled(bool on) { toggled = on; }

QSize BaseButton::get_image_size() const {
  if (normal_image.isNull()) {
    PLAYER_LOG(2, "BaseButton::get_image_size", "bk image is null,failed to get image size");
    return QSize(0, 0);
  }
  return normal_image.size();
}

void BaseButton::mousePressEvent(QMouseEvent* event) {
  if (!pressed) {
    pressed = true;
    update();
  }
  event->accept();
}

void BaseButton::mouseReleaseEvent(QMouseEvent* event) {
  // A release without a press before it emits nothing, yet still flips the toggle below.
  if (pressed) {
    pressed = false;
    update();
    emit clicked_signal();
  }
  // Comes after the signal, so a directly connected slot runs before the flip, and a value it sets
  // with set_toggled() is inverted here.
  toggled = !toggled;
  event->accept();
}

void BaseButton::mouseDoubleClickEvent(QMouseEvent* event) {
  // QWidget's handler calls mousePressEvent(), so the second press counts and a double click emits
  // clicked_signal() twice.
  QWidget::mouseDoubleClickEvent(event);
  event->accept();
}

void BaseButton::mouseMoveEvent(QMouseEvent* event) { event->accept(); }

void BaseButton::paintEvent(QPaintEvent* event) {
  BaseWidget::paintEvent(event);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (!normal_image.isNull()) {
    const QImage* picture = &normal_image;
    // Hover falls back to the normal picture when it has none of its own. The disabled state does
    // not: without a disabled picture, no picture is drawn.
    if (!isEnabled())
      picture = &disabled_image;
    else if (hovered && !hover_image.isNull())
      picture = &hover_image;
    if (!picture->isNull()) {
      // Centres the picture: 24 pixels in a width of 35 start at x = 5.
      const int x = int((width() - picture->width()) * 0.5f);
      const int y = (height() - picture->height()) / 2;
      painter.drawImage(QPoint(x, y), *picture);
    }
  } else if (!text.isEmpty()) {
    QFont font(QStringLiteral("Microsoft YaHei"));
    font.setPixelSize(16);
    painter.setFont(font);
    painter.setPen(QColor(toggled || hovered ? "#50BEF5" : "#8F979B"));
    painter.drawText(rect(), Qt::AlignLeft, text);
  }
  QStyleOption option;
  option.initFrom(this);
  style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
}
