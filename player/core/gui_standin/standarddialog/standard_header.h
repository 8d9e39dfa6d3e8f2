// Stand-in: the title bar keeps its title.
#pragma once

#include <QString>
#include <QWidget>

class StandardHeader : public QWidget {
  Q_OBJECT
 public:
  explicit StandardHeader(QWidget* parent = nullptr) : QWidget(parent) {}
  void set_title(const QString& title) { title_ = title; }
  QString title() const { return title_; }

 private:
  QString title_;
};
