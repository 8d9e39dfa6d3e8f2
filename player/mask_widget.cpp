#include "mask_widget.h"

#include <QEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QTimer>

#include "compositing.h"

#include <mutex>

namespace {
std::mutex instance_mutex;
QPointer<MaskWidget> the_mask;
}  // namespace

MaskWidget* MaskWidget::instance() {
  std::lock_guard<std::mutex> lock(instance_mutex);
  if (!the_mask) the_mask = new MaskWidget;
  return the_mask.data();
}

MaskWidget::MaskWidget() : BaseWidget(nullptr) {
  setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_MouseTracking, false);
  installEventFilter(this);
}

void MaskWidget::add_top_widget(QWidget* widget, const QString& object_name) {
  widgets.append(widget);
  names.append(object_name);
}

void MaskWidget::set_main_window(QWidget* widget) { covered = widget; }

void MaskWidget::update_geometry(QPoint point, int width, int height) {
  if (!covered) return;
  setGeometry(point.x(), point.y(), width, height);
}

bool MaskWidget::eventFilter(QObject* watched, QEvent* event) {
  const QString name = watched->objectName();
  if (watched != this && names.contains(name)) {
    if (event->type() == QEvent::Show) {
      if (!shown.contains(name)) shown.append(name);
      if (!isVisible()) take_backdrop();
      show();
      raise();
    } else if (event->type() == QEvent::Hide) {
      shown.removeOne(name);
      // Gone once the event loop turns: a widget hidden and shown again in
      // one turn (the update question, which stays up as the progress of
      // its confirmation) keeps the mask as it is, without a new grab of
      // the screen and a repaint of the whole window.
      if (shown.isEmpty()) QTimer::singleShot(0, this, &MaskWidget::hide_when_unused);
    }
  } else if (watched == this && event->type() == QEvent::WindowActivate && !shown.isEmpty()) {
    for (QWidget* w : widgets)
      if (w) w->raise();
  }
  return BaseWidget::eventFilter(watched, event);
}

void MaskWidget::hide_when_unused() {
  if (!shown.isEmpty()) return;
  hide();
  backdrop = QPixmap();
}

void MaskWidget::paintEvent(QPaintEvent* event) {
  {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Without a compositor the mask's pixels are shown as they are: it
    // draws the covered picture under its shade itself.
    if (!backdrop.isNull()) painter.drawPixmap(rect(), backdrop);
    painter.setBrush(shade());
    painter.setPen(Qt::transparent);
    painter.drawRoundedRect(rect(), 1.0, 1.0, Qt::AbsoluteSize);
  }
  BaseWidget::paintEvent(event);
}

void MaskWidget::take_backdrop() {
  backdrop = QPixmap();
  if (compositing_manager_running() || covered == nullptr) return;
  // The covered widget's own painting, not the screen: without a compositor
  // the screen still shows a window of ours just hidden until the covered
  // window has painted the place again, and shows one of ours still up
  // (the question whose answer brings the next dialog) that goes later.
  backdrop = covered->grab();
  // Only the screen has what Qt does not paint: the windows a video render
  // draws into (native, Qt's painting off). The render restores its picture
  // on its own thread once a window over it went.
  QScreen* screen = covered->screen();
  if (screen == nullptr) return;
  QPainter painter(&backdrop);
  for (QWidget* child : covered->findChildren<QWidget*>()) {
    if (child->internalWinId() == 0 || child->updatesEnabled() || !child->isVisible()) continue;
    const QRect place = QRect(child->mapTo(covered, QPoint(0, 0)), child->size()) & covered->rect();
    if (place.isEmpty()) continue;
    const QRect on_screen = place.translated(covered->mapToGlobal(QPoint(0, 0)) - screen->geometry().topLeft());
    painter.drawPixmap(place, screen->grabWindow(0, on_screen.x(), on_screen.y(), on_screen.width(),
                                                 on_screen.height()));
  }
}
