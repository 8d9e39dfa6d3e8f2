/*
 * Holds a value clamped into a range and paints it as a ring with a percentage label. The setters
 * store their value and request a repaint; paintEvent then layers background, track ring, value
 * sector, inner disc and label, in that order, inside a square at the widget's top left.
 */
#include "control/round_progress_bar.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

RoundProgressBar::RoundProgressBar(QWidget* parent) : QWidget(parent) {}

void RoundProgressBar::setRingStyle(int style) {
  if (style == ring_style) return;
  ring_style = style;
  update();
}

void RoundProgressBar::setRange(double min, double max) {
  min_value = std::min(min, max);
  max_value = std::max(min, max);
  // Clamped again because the bounds may have moved past it: from 0..100 with value 25,
  // setMinimum(150) swaps the bounds to 100..150 and lifts the value to 100.
  current_value = std::clamp(current_value, min_value, max_value);
  update();
}

void RoundProgressBar::setMinimum(double min) { setRange(min, max_value); }

void RoundProgressBar::setMaximum(double max) { setRange(min_value, max); }

void RoundProgressBar::setValue(double value) {
  const double clamped = std::clamp(value, min_value, max_value);
  // Compared after clamping, so repeated values beyond the range cause no repaint once the limit
  // is reached.
  if (clamped == current_value) return;
  current_value = clamped;
  update();
}

void RoundProgressBar::setValue(int value) { setValue(double(value)); }

QString RoundProgressBar::labelText() const {
  const double span = max_value - min_value;
  // An empty range gives 0.0 instead of dividing by zero.
  const double percent = span > 0 ? (current_value - min_value) / span * 100.0 : 0.0;
  QString text = label_format;
  text.replace(QStringLiteral("%p"), QString::number(percent, 'f', decimals));
  return text;
}

void RoundProgressBar::paintEvent(QPaintEvent*) {
  const double d = std::min(width(), height());
  const QRectF outer(1, 1, d - 2, d - 2);
  const double inner = inner_ratio * d;
  const double delta = (d - inner) / 2;
  const QRectF in(delta, delta, inner, inner);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), palette().brush(QPalette::Window));
  QPainterPath ring;
  ring.setFillRule(Qt::OddEvenFill);
  ring.addEllipse(outer);
  ring.addEllipse(in);
  p.setBrush(palette().brush(QPalette::Base));
  p.setPen(QPen(palette().color(QPalette::Shadow), outline_pen_width));
  p.drawPath(ring);
  const double span = max_value - min_value;
  if (current_value != min_value && span > 0) {
    const double arc = 360.0 / span * current_value;
    // Clockwise from the start along the outer edge, back along the inner.
    QPainterPath sector;
    // Qt angles grow counter-clockwise from three o'clock, so 90 is the top and a negative sweep
    // runs clockwise.
    sector.arcMoveTo(outer, start_angle);
    sector.arcTo(outer, start_angle, -arc);
    sector.arcTo(in, start_angle - arc, arc);
    sector.closeSubpath();
    p.setBrush(palette().brush(QPalette::Highlight));
    p.setPen(Qt::NoPen);
    p.drawPath(sector);
  }
  p.setBrush(palette().brush(QPalette::AlternateBase));
  p.drawEllipse(in);
  if (label_format.isEmpty()) return;
  QFont font = this->font();
  // One decimal gives the factor 0.27, so an inner size of 75 gives a 20-pixel font. The outer max
  // keeps the size above zero, which setPixelSize requires.
  font.setPixelSize(std::max(1, int(inner * std::max(0.35 - decimals * 0.08, 0.05))));
  p.setFont(font);
  p.setPen(palette().color(QPalette::Text));
  p.drawText(in, Qt::AlignCenter, labelText());
}
