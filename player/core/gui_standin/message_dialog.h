// Stand-in: the message dialog keeps its text.
#pragma once

#include <QString>

#include "control/base_widget.h"

class MessageDialog : public BaseWidget {
  Q_OBJECT
 public:
  using BaseWidget::BaseWidget;
  void set_text(const QString& text) { text_ = text; }
  QString text() const { return text_; }

 private:
  QString text_;
};
