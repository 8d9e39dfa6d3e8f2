/*
 * Tracks whether the knob is held and hands its mouse events to the handlers of the base classes
 * beyond BaseButton, so that they reach the bar. The value worked out from the pointer goes to the
 * log.
 */
#include "control/base_slider.h"

#include <QMouseEvent>

#include <algorithm>

#include "control/progress_bar.h"
#include "player/player_log.h"

BaseSlider::BaseSlider(QWidget* parent) : BaseButton(parent) {}

int BaseSlider::pcent_at(QMouseEvent* event) const {
  const auto* bar = qobject_cast<const ProgressBar*>(parentWidget());
  if (!bar) return 0;
  const float contents_width = float(bar->contentsRect().width());
  if (contents_width <= 0) return 0;
  // The knob's present place in pixels plus the distance dragged since the press. With progress
  // 5000, a width of 200 and a drag of 20, this is 100 + 20 = 120, which gives 6000 below.
  const float g = float(bar->get_progress()) * contents_width / 10000.0f +
                  float(event->position().toPoint().x() - press_pos.x());
  // Limits the result to 0 to 10000 when the pointer leaves the bar.
  return std::min(10000, int(std::max(g, 0.0f) / contents_width * 10000.0f));
}

void BaseSlider::mousePressEvent(QMouseEvent* event) {
  press_pos = event->position().toPoint();
  slider_pressed = true;
  // Skips BaseButton, whose handler would accept the event and keep it from the bar.
  BaseWidget::mousePressEvent(event);
}

void BaseSlider::mouseMoveEvent(QMouseEvent* event) {
  if (slider_pressed) PLAYER_LOG(0, "BaseSlider::mouseMoveEvent", "slider move event,pcent:%d", pcent_at(event));
  QWidget::mouseMoveEvent(event);
}

void BaseSlider::mouseReleaseEvent(QMouseEvent* event) {
  PLAYER_LOG(1, "BaseSlider::mouseReleaseEvent", "slider release event,pcent:%d", pcent_at(event));
  slider_pressed = false;
  // With BaseButton skipped here too, the knob neither emits clicked_signal() nor flips its toggle
  // there.
  BaseWidget::mouseReleaseEvent(event);
}
