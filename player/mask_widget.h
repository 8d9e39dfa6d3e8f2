// MaskWidget: the one translucent window per process that darkens the main
// window while one of the registered dialogs or overlays is shown. The
// widgets it should follow get it as event filter; their Show and Hide
// events (matched by object name) show and hide it (the hide once the event
// loop turns, so that a widget hidden and shown again at once keeps it),
// and activating the mask raises every registered widget above it again.
//
// instance() creates the mask on first use (parentless). It lives for the
// process: closing only hides it, and should someone delete it, the next
// instance() makes a new one, so it never hands out a deleted object.
// Creation is guarded by a mutex; use on the GUI thread.
//
// Without a compositing manager a translucent window shows black where it
// should be see-through: the mask then takes a picture of the widget it
// covers when it appears (the widget's own painting, and the screen only
// for the windows a video render draws into) and paints that, shaded, as an
// opaque window. No other window of ours comes into that picture.
#pragma once

#include <QColor>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QStringList>
#include <QVector>

#include "control/base_widget.h"

class MaskWidget : public BaseWidget {
  Q_OBJECT

 public:
  static MaskWidget* instance();

  // Registers a widget under its object name.
  void add_top_widget(QWidget* widget, const QString& object_name);
  // The widget the mask covers (no change of parent).
  void set_main_window(QWidget* widget);
  QWidget* main_window() const { return covered; }
  // Places the mask over that rectangle (global coordinates); nothing before
  // set_main_window.
  void update_geometry(QPoint point, int width, int height);
  // The registered names whose widgets are shown now, in showing order.
  const QVector<QString>& shown_names() const { return shown; }
  // The shade the mask lays over what it covers.
  static QColor shade() { return QColor(10, 10, 10, 65); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  MaskWidget();
  void take_backdrop();
  void hide_when_unused();

  QWidget* covered = nullptr;
  QStringList names;
  QVector<QPointer<QWidget>> widgets;  // a registered widget may go first
  QVector<QString> shown;
  QPixmap backdrop;  // the covered widget's picture, without a compositor
};
