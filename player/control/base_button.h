// BaseButton: a picture button (normal, hover and disabled pictures) or,
// without a picture, a left-aligned text. Unlike BaseWidget it keeps its
// mouse events: presses, releases and moves never reach the parent. A
// release after a press emits clicked_signal(); every release flips the
// toggle state. GUI thread only.
#pragma once

#include <QImage>
#include <QSize>
#include <QString>

#include "control/base_widget.h"

class BaseButton : public BaseWidget {
  Q_OBJECT

 public:
  explicit BaseButton(QWidget* parent = nullptr);

  // Loads both pictures and fixes the button's size to the normal one's.
  // False (nothing changed) when either path is empty.
  virtual bool reinitialise(const QString& normal_path, const QString& hover_path);
  // Both pictures; the size stays.
  virtual void set_images(const QImage& normal, const QImage& hover);
  // The picture shown while disabled; an empty path is logged and ignored.
  virtual void set_disabled_image(const QString& path);
  // The text drawn when there is no normal picture; fixes the size 35 x 24.
  virtual void set_text(const QString& text);
  virtual void set_toggled(bool on);
  // The normal picture's size; (0, 0) without one.
  QSize get_image_size() const;
  const QString& get_text() const { return text; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

  QImage normal_image;
  QImage hover_image;
  QImage disabled_image;
  QString text;
};
