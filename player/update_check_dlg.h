// UpdateCheckDlg: a question dialog with a title, a question and two text
// buttons (cancel, confirm). The frame builds two: the update question and
// the confirmation before an export is cancelled. A button click hides the
// dialog, then emits its signal. GUI thread only.
#pragma once

#include "control/base_widget.h"

class MessageButton;
class QHBoxLayout;
class QLabel;

class UpdateCheckDlg : public BaseWidget {
  Q_OBJECT

 public:
  explicit UpdateCheckDlg(QWidget* parent = nullptr);

  void set_text(const QString& text);
  void set_title(const QString& title);
  // True hides the cancel button for good; false changes nothing.
  void hide_cancle_btn(bool hide);
  void set_btn_texts(const QString& cancel_text, const QString& confirm_text);
  QString text() const;
  QString title() const;
  MessageButton* confirm_button() const { return config_btn; }
  MessageButton* cancel_button() const { return cancel_btn; }
  QLabel* text_widget() const { return text_label; }

 signals:
  void close_btn_clicked_signal();
  void cancel_btn_clicked_signal();
  void config_btn_clicked_signal();

 public slots:
  void config_btn_clicked_slot();
  void cancel_btn_clicked_slot();
  void close_btn_clicked_slot();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  MessageButton* config_btn = nullptr;
  MessageButton* cancel_btn = nullptr;
  QLabel* text_label = nullptr;
  QLabel* title_label = nullptr;
  QHBoxLayout* button_row = nullptr;
  bool cancel_hidden = false;
};
