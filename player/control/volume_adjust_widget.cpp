/*
 * Links a vertical bar on a 0..10000 scale with a volume on a 0..100 scale. init() reads the
 * volume once through volume_control and places the bar; after that, drags come back through
 * drag_slider_signal into drag_slider_slot, which sets the volume, updates the label and emits the
 * mute signal. volume_level holds the last level read or successfully set, and new drags are
 * compared with it.
 */
#include "control/volume_adjust_widget.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

#include "control/progress_bar.h"
#include "player/player_log.h"
#include "player/utils.h"

VolumeAdjustWidget::VolumeAdjustWidget(QWidget* parent)
    : VolumeAdjustWidget(VolumeControl{&Utils::get_audio_volume_level,
                                       [](int level) { return Utils::set_audio_volume_level(level, true); }},
                         parent) {}

VolumeAdjustWidget::VolumeAdjustWidget(VolumeControl control, QWidget* parent)
    : BaseWidget(parent),
      volume_control(std::move(control)),
      level_label(new QLabel(this)),
      volume_slider(new ProgressBar(this)) {
  level_label->setStyleSheet(
      QStringLiteral("QLabel{font-size:11px;color:#FFFFFF;font-family:\"PingFangSC-Regular\"}"));
  volume_slider->set_bar_style(true, 16, 70);
  // A ProgressBar starts with dragging disabled, so without this a drag on the bar itself would
  // change nothing.
  volume_slider->set_drag_disabled(false);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addStretch();
  layout->addWidget(level_label, 0, Qt::AlignCenter);
  layout->addStretch();
  layout->addWidget(volume_slider, 0, Qt::AlignCenter);
  layout->addStretch();
  setWindowFlags(Qt::FramelessWindowHint);
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedSize(30, 100);
  connect(volume_slider, &ProgressBar::drag_slider_signal, this, &VolumeAdjustWidget::drag_slider_slot);
  init();
}

void VolumeAdjustWidget::init() {
  volume_level = 0;
  // An empty get_level counts as a failed read; the label then stays blank and the level 0.
  const int level = volume_control.get_level ? volume_control.get_level() : -1;
  if (level == -1) {
    PLAYER_LOG(3, "VolumeAdjustWidget::init", "failed to get auido volume level");
    return;
  }
  volume_level = level;
  update_volume_label();
  // Placing the bar this way emits no drag_slider_signal, so the level just read is not written
  // back.
  volume_slider->set_progress_slot(level * 10000 / 100);
}

void VolumeAdjustWidget::drag_slider_slot(int pos) {
  // Integer division rounds down: positions 5000 to 5099 all give level 50, and the next test
  // drops drag steps that stay within one level.
  const int level = std::clamp(pos, 0, 10000) * 100 / 10000;
  if (level == volume_level) return;
  if (!volume_control.set_level || !volume_control.set_level(level)) {
    PLAYER_LOG(2, "VolumeAdjustWidget::drag_slider_slot", "failed to set audio volume level");
    return;
  }
  volume_level = level;
  update_volume_label();
  emit audio_mute_signal(level == 0);
}

void VolumeAdjustWidget::update_volume_label() {
  level_label->setText(QString::number(volume_level));
  update();
}

void VolumeAdjustWidget::enterEvent(QEnterEvent* event) {
  PLAYER_LOG(1, "VolumeAdjustWidget::enterEvent", "layout dlg enter event");
  entered = true;
  BaseWidget::enterEvent(event);
}

void VolumeAdjustWidget::leaveEvent(QEvent* event) {
  PLAYER_LOG(1, "VolumeAdjustWidget::leaveEvent", "layout dlg leave event");
  entered = false;
  BaseWidget::leaveEvent(event);
}

void VolumeAdjustWidget::paintEvent(QPaintEvent* event) {
  {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(43, 43, 50, 216));
  }
  BaseWidget::paintEvent(event);
}
