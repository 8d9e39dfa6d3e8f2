// VolumeAdjustWidget: the volume popup, a vertical ProgressBar and the level
// as a number. It reads the output level once when built and, on every drag
// step, sets this process's own playback volume to slider x 100 / 10000.
// audio_mute_signal(true) when the level became 0, false for any other
// level. GUI thread only.
#pragma once

#include <functional>

#include "control/base_widget.h"

class ProgressBar;
class QLabel;

class VolumeAdjustWidget : public BaseWidget {
  Q_OBJECT

 public:
  // How the popup reads and sets the volume; by default this process's own
  // playback volume (Utils::get_audio_volume_level and
  // Utils::set_audio_volume_level with is_render true).
  struct VolumeControl {
    std::function<int()> get_level;              // 0..100, or -1
    std::function<bool(int level)> set_level;  // false when it failed
  };

  explicit VolumeAdjustWidget(QWidget* parent = nullptr);
  explicit VolumeAdjustWidget(VolumeControl control, QWidget* parent = nullptr);

  // The mouse is inside the popup.
  bool is_entered() const { return entered; }
  int level() const { return volume_level; }
  ProgressBar* slider() const { return volume_slider; }
  QLabel* label() const { return level_label; }

 signals:
  void audio_mute_signal(bool muted);

 public slots:
  // `pos` is on the bar's scale; below 0 counts 0, above 10000 counts 10000.
  // A level equal to the current one changes nothing; a failed set is
  // logged and leaves the level as it was.
  void drag_slider_slot(int pos);

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void init();
  void update_volume_label();

  VolumeControl volume_control;
  QLabel* level_label = nullptr;
  ProgressBar* volume_slider = nullptr;
  bool entered = false;
  int volume_level = 0;
};
