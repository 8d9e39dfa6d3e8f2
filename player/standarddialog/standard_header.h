// StandardHeader: the 30-pixel title bar with the title and the minimise,
// maximise and close buttons. In full screen it becomes a hidden floating
// window that the frame shows near the top edge. GUI thread only.
#pragma once

#include "control/base_widget.h"

class BaseButton;
class QLabel;

class StandardHeader : public BaseWidget {
  Q_OBJECT

 public:
  explicit StandardHeader(QWidget* parent = nullptr);

  void set_title(const QString& title);
  QString title() const;
  // Restore pictures and tooltip while maximised, maximise ones otherwise.
  void change_max_btn_state(bool is_max);
  // Clears the buttons' hover and press looks.
  void reinit_state();
  // Shown unless in full screen without keep_shown, where it becomes a
  // hidden stay-on-top window of its own.
  void set_full_screen_state(bool is_full_screen, bool keep_shown);
  BaseButton* max_button() const { return max_btn; }

 signals:
  void min_clicked_signal();
  void max_clicked_signal();
  void close_clicked_signal();
  void mouse_dbclicked_signal();

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* title_label = nullptr;
  BaseButton* min_btn = nullptr;
  BaseButton* max_btn = nullptr;
  BaseButton* close_btn = nullptr;
  bool is_full_screen = false;
  bool keep_shown = false;
};
