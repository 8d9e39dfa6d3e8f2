/*
 * Paints a dashed gray outline two pixels wide along the widget's edge. No brush is set, so the
 * translucent inside stays see-through.
 */
#include "standarddialog/back_frame.h"

#include <QPainter>
#include <QPen>

BackFrame::BackFrame(QWidget* parent) : QWidget(parent) {
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_TranslucentBackground);
}

void BackFrame::paintEvent(QPaintEvent* event) {
  {
    QPainter painter(this);
    painter.setPen(QPen(QBrush(Qt::gray, Qt::SolidPattern), 2.0, Qt::DashLine, Qt::SquareCap, Qt::BevelJoin));
    painter.drawRect(rect());
  }
  QWidget::paintEvent(event);
}
