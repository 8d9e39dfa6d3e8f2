// RoundProgressBar: a ring-shaped progress indicator with the percentage in
// its middle (the export state dialog's). The value is clamped into
// minimum..maximum; colours come from the palette (Window background, Base
// track, Highlight value, AlternateBase inner disc, Text label). GUI thread
// only.
#pragma once

#include <QString>
#include <QWidget>

class RoundProgressBar : public QWidget {
  Q_OBJECT

 public:
  explicit RoundProgressBar(QWidget* parent = nullptr);

  double minimum() const { return min_value; }
  double maximum() const { return max_value; }
  double value() const { return current_value; }
  void setRingStyle(int style);
  // The label, "%p" replaced by the percentage with one decimal.
  QString labelText() const;

  QSize minimumSizeHint() const override { return QSize(32, 32); }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return width; }

 public slots:
  // Bounds that cross are swapped; the value is clamped into the new range.
  void setRange(double min, double max);
  void setMinimum(double min);
  void setMaximum(double max);
  void setValue(double value);
  void setValue(int value);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double min_value = 0;
  double max_value = 100;
  double current_value = 25;
  float inner_ratio = 0.75f;
  double start_angle = 90;
  int ring_style = 0;
  double outline_pen_width = 1.0;
  QString label_format = QStringLiteral("%p%");
  int decimals = 1;
};
