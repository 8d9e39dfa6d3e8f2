// MessageDialog: one message (a playback error, a rejected export input)
// with a close picture button and a confirm button; both, and a close
// through the window system (not the one that follows its parent's close),
// hide the dialog and emit close_msg_dlg_signal once. The message is also the window's title, so that what the dialog
// says can be read from outside (task bars, accessibility tools, tests).
// GUI thread only.
#pragma once

#include "control/base_widget.h"

class BaseButton;
class MessageButton;
class QLabel;

class MessageDialog : public BaseWidget {
  Q_OBJECT

 public:
  explicit MessageDialog(QWidget* parent = nullptr);

  void set_text(const QString& text);
  QString text() const;
  Qt::TextFormat text_format() const;
  BaseButton* close_button() const { return close_btn; }
  MessageButton* confirm_button() const { return confirm_btn; }
  const QLabel* text_widget() const { return message_label; }

 signals:
  void close_msg_dlg_signal();

 private slots:
  void close_clicked_slot();
  void confirm_clicked_slot();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  BaseButton* close_btn = nullptr;
  MessageButton* confirm_btn = nullptr;
  QLabel* message_label = nullptr;
};
