// Stand-in: a button that says it was clicked.
#pragma once

#include <QPushButton>

class BaseButton : public QPushButton {
  Q_OBJECT
 public:
  explicit BaseButton(QWidget* parent = nullptr) : QPushButton(parent) {
    connect(this, &QPushButton::clicked, this, &BaseButton::clicked_signal);
  }
 signals:
  void clicked_signal();
};
