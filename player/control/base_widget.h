// BaseWidget: the base of the player's own widgets. It paints one background
// colour per state (normal, hovered, pressed, disabled; invalid colours paint
// nothing), keeps the hover, press and toggle states, emits clicked_signal()
// on a release after a press, and can raise itself after a delay.
// GUI thread only, like every widget.
#pragma once

#include <QColor>
#include <QWidget>

class QTimer;

class BaseWidget : public QWidget {
  Q_OBJECT

 public:
  explicit BaseWidget(QWidget* parent = nullptr);

  // All four state colours at once.
  void set_background_color(const QColor& color);
  void set_state_colors(const QColor& normal, const QColor& hover, const QColor& pressed, const QColor& disabled);
  // Forgets the hover and press states (no repaint).
  virtual void reset_state();
  // Raises the widget once, `ms` milliseconds from now (a later call
  // restarts the delay).
  virtual void raise_later(int ms);

  bool is_hovered() const { return hovered; }
  bool is_pressed() const { return pressed; }
  bool is_toggled() const { return toggled; }

 signals:
  void clicked_signal();

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

  // The style's widget panel, so that a style sheet set on the widget paints
  // its background; then BaseWidget's own painting.
  void paint_style_sheet_background(QPaintEvent* event);

  // The colour of the current state: disabled, else hovered, else pressed,
  // else normal.
  QColor state_color() const;

  QColor normal_color;
  QColor hover_color;
  QColor pressed_color;
  QColor disabled_color;
  bool hovered = false;
  bool pressed = false;
  bool toggled = false;
  QTimer* raise_timer = nullptr;
};
