/*
 * Draws a centred text over what BaseButton paints, and repaints when the text or its size is set.
 */
#include "control/message_button.h"

#include <QFont>
#include <QPainter>

MessageButton::MessageButton(QWidget* parent) : BaseButton(parent) { text = QStringLiteral("确定"); }

void MessageButton::set_text(const QString& value) {
  text = value;
  update();
}

void MessageButton::set_font_size(int pixel_size) {
  font_size = pixel_size;
  update();
}

void MessageButton::paintEvent(QPaintEvent* event) {
  BaseButton::paintEvent(event);
  QPainter painter(this);
  QFont font(QStringLiteral("Microsoft YaHei"));
  font.setPixelSize(font_size);
  painter.setFont(font);
  painter.setPen(palette().color(QPalette::WindowText));
  // The text is centred within the normal picture's own size, measured from the top left corner;
  // without a picture the widget's size is used.
  const QSize size = normal_image.isNull() ? this->size() : normal_image.size();
  painter.drawText(QRect(QPoint(0, 0), size), Qt::AlignCenter, text);
}
