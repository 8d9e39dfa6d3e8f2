// Stand-in: the volume widget.
#pragma once

#include "control/base_widget.h"

// Adds a mute signal for listeners; nothing here emits it.
class VolumeAdjustWidget : public BaseWidget {
  Q_OBJECT
 public:
  using BaseWidget::BaseWidget;
 signals:
  void audio_mute_signal(bool muted);
};
