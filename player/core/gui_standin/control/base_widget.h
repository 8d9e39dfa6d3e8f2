// Stand-in: a widget that can be raised after a delay.
#pragma once

#include <QTimer>
#include <QWidget>

class BaseWidget : public QWidget {
  Q_OBJECT
 public:
  explicit BaseWidget(QWidget* parent = nullptr) : QWidget(parent) {}
  void raise_later(int ms) { QTimer::singleShot(ms, this, [this] { raise(); }); }
};
