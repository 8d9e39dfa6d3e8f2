/*
 * Keeps one value, current_progress, and paints the fill and places the knob from it. The value
 * arrives three ways: from playback through set_progress_slot, from the knob through
 * set_progress_slot_from_slider, and from the mouse handlers on the bar itself. The pressed flag
 * and the knob's own press state decide who wins: while either is set, playback values are
 * dropped. User changes leave through drag_slider_signal, which the knob's send_play_pos_signal is
 * wired to as well.
 */
#include "control/progress_bar.h"

#include <QCursor>
#include <QDebug>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

#include "control/base_slider.h"
#include "player/player_log.h"

namespace {
const QColor kTrack(102, 102, 102);
const QColor kCached(177, 186, 196);
const QColor kPlayed(0, 122, 255);
}  // namespace

ProgressBar::ProgressBar(QWidget* parent) : BaseWidget(parent), slider(new BaseSlider(this)) {
  setAttribute(Qt::WA_MouseTracking);
  const QString knob = QStringLiteral(":/image/resource/v2_slider.png");
  slider->reinitialise(knob, knob);
  connect(slider, &BaseSlider::send_progress_signal, this, &ProgressBar::set_progress_slot_from_slider);
  connect(slider, &BaseSlider::send_play_pos_signal, this, &ProgressBar::drag_slider_signal);
}

void ProgressBar::set_bar_style(bool vertical, int width, int height) {
  // The margins take 12 pixels across the bar, so a vertical bar 16 pixels wide is left with a
  // 4-pixel track in contentsRect(), which paintEvent fills.
  is_vertical = vertical;
  if (vertical)
    setContentsMargins(6, 0, 6, 0);
  else
    setContentsMargins(0, 6, 0, 6);
  setFixedSize(width, height);
}

void ProgressBar::set_drag_disabled(bool disabled) { is_drag_disabled = disabled; }

int ProgressBar::calculate_current_pcent(QMouseEvent* event) const {
  if (!event) {
    PLAYER_LOG(2, "ProgressBar::calculate_current_pcent", "mouseevent event obj is null");
    return -1;
  }
  const QPointF pos = event->position();
  float value = 0;
  if (is_vertical) {
    if (height() > 0) value = (float(height()) - float(pos.y())) / float(height()) * 10000.0f;
  } else if (width() > 0) {
    value = float(pos.x()) / float(width()) * 10000.0f;
  }
  // A held drag can report positions outside the widget, hence the clamp. On a horizontal bar 600
  // wide, x 150 gives 2500; on a vertical one 70 high, y 35 gives 5000 and y 0 gives 10000. A bar
  // of zero length gives 0.
  return std::clamp(int(value), 0, 10000);
}

bool ProgressBar::user_holds() const { return pressed || slider->is_slider_pressed(); }

void ProgressBar::set_progress_slot(int progress) {
  PLAYER_LOG(0, "ProgressBar::set_progress_slot", "hello world set progress slot,progress:%d", progress);
  if (user_holds()) return;
  current_progress = progress;
  QMetaObject::invokeMethod(this, "update");
}

void ProgressBar::set_progress_slot_from_slider(int progress) {
  PLAYER_LOG(1, "ProgressBar::set_progress_slot_from_slider", "set progress slot from slider,pcent:%d", progress);
  current_progress = std::min(progress, 10000);
  update();
}

void ProgressBar::set_progress_bar_visible(bool is_visible) { setVisible(is_visible); }

void ProgressBar::set_cache_progress_slot(int start_pcent, int end_pcent) {
  cache_start_pcent = start_pcent;
  cache_end_pcent = end_pcent;
  QMetaObject::invokeMethod(this, "update");
}

void ProgressBar::play_over_state_slot() {
  set_cache_progress_slot(0, 0);
  // Passes the same gate as playback: if the user holds the bar or the knob, the position stays
  // and just the buffered range is cleared.
  set_progress_slot(0);
}

void ProgressBar::enterEvent(QEnterEvent* event) {
  setCursor(Qt::PointingHandCursor);
  emit mouse_enter_progressbar(true);
  raise();
  BaseWidget::enterEvent(event);
}

void ProgressBar::leaveEvent(QEvent* event) {
  setCursor(Qt::ArrowCursor);
  emit mouse_enter_progressbar(false);
  BaseWidget::leaveEvent(event);
}

void ProgressBar::mousePressEvent(QMouseEvent* event) {
  reset_state();
  // Set even when dragging is disabled, so playback positions are held off until the release. The
  // press and release handlers here do not call BaseWidget's, so they emit no clicked_signal(),
  // and accepting the event keeps it from the parent.
  pressed = true;
  event->accept();
}

void ProgressBar::mouseMoveEvent(QMouseEvent* event) {
  if (pressed && !is_drag_disabled) {
    current_progress = calculate_current_pcent(event);
    PLAYER_LOG(0, "ProgressBar::mouseMoveEvent", "progressbar mouse move event,pcent:%d", current_progress);
    update();
    if (is_vertical) emit drag_slider_signal(current_progress);
  }
  emit mouse_hove_progressbar(int(event->position().x()));
  event->accept();
}

void ProgressBar::mouseReleaseEvent(QMouseEvent* event) {
  if (pressed && !is_drag_disabled) {
    current_progress = calculate_current_pcent(event);
    PLAYER_LOG(1, "ProgressBar::mouseReleaseEvent", "progressbar mouse release event,pcent:%d", current_progress);
    update();
    emit drag_slider_signal(current_progress);
  }
  // Cleared after the signal: a slot that calls set_progress_slot directly in answer to it is
  // still refused, so it cannot overwrite the user's value.
  reset_state();
  event->accept();
}

void ProgressBar::paintEvent(QPaintEvent* event) {
  const QRect r = rect();
  const QRect c = contentsRect();
  const int w = r.width();
  const int h = r.height();
  const int kw = slider->width();
  const int kh = slider->height();
  {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(r, QColor(255, 255, 255, 0));
    if (is_vertical) {
      painter.fillRect(QRect(c.x(), r.y(), c.width(), r.height()), kTrack);
      const int m = int(qint64(h) * current_progress / 10000);
      // The knob sits on top of the fill. With h 70, a knob 16 high and progress 5000, m is 35 and
      // top is 19, so the knob ends where the fill begins. At progress 0 top is 55, and from m 54
      // on it stays at -1.
      int top = r.y() + h - kh + 1;
      if (m >= h - kh)
        top = r.y() - 1;
      else if (m > 0)
        top = r.y() + h - kh - m;
      slider->move(c.x() - (w - c.width()) / 2, top);
      if (m > 0) painter.fillRect(QRect(c.x(), r.y() + h - m, c.width(), m), kPlayed);
    } else {
      painter.fillRect(QRect(r.x(), c.y(), w, c.height()), kTrack);
      const int s = int(qint64(w) * cache_start_pcent / 10000);
      const int e = int(qint64(w) * cache_end_pcent / 10000);
      if (e > s) painter.fillRect(QRect(r.x() + s, c.y(), e - s, c.height()), kCached);
      const int p = int(qint64(w) * current_progress / 10000);
      PLAYER_LOG(0, "ProgressBar::paintEvent", "progressbar painevent,rect_width:%d,cur_progress:%d,cal_width:%d", w,
                 current_progress, p);
      int left = r.x() - 1;
      if (p >= w - kw)
        left = r.x() + w - kw + 1;
      else if (p > 0)
        left = r.x() + p;
      slider->move(left, c.y() - (h - c.height()) / 2);
      if (p > 0) painter.fillRect(QRect(r.x(), c.y(), p, c.height()), kPlayed);
    }
  }
  BaseWidget::paintEvent(event);
}
