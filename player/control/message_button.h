// MessageButton: the picture button with a centred text that the dialogs use
// for every text button. The text is drawn in the widget's foreground colour
// (set by the owner's style sheet) over the picture of the current state.
// GUI thread only.
#pragma once

#include "control/base_button.h"

class MessageButton : public BaseButton {
  Q_OBJECT

 public:
  explicit MessageButton(QWidget* parent = nullptr);

  // Stores the text and repaints; unlike BaseButton::set_text the size stays
  // the picture's.
  void set_text(const QString& text) override;
  void set_font_size(int pixel_size);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int font_size = 16;
};
