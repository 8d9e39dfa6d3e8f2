/*
 * Lays out the playback bar and keeps its widgets in step with the player. Button clicks only go
 * out as signals; the play, mute and full-screen pictures change when the matching state method is
 * called, not on the click. The controls open up in two steps: update_total_time enables the play
 * button, and the first change to playing allows dragging on the progress bar. At the end of
 * playback, play_over_state_slot runs the ordinary time and button updates again with zero and
 * false.
 */
#include "standarddialog/transparent_bottom.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>

#include <algorithm>

#include "control/base_button.h"
#include "control/progress_bar.h"
#include "player/player_log.h"
#include "player/utils.h"

namespace {

// Takes the bare file name; the resource folder and the .png suffix are added here. The name is
// read as Latin-1.
QString picture(const char* name) { return QStringLiteral(":/image/resource/") + QLatin1String(name) + ".png"; }

void set_pictures(BaseButton* button, const char* normal, const char* hover) {
  button->set_images(QImage(picture(normal)), QImage(picture(hover)));
}

// Whole seconds, rounded up, as "hh:mm:ss".
QString ms_to_text(long long ms) { return Utils::secs_to_time_str(ms / 1000 + (ms % 1000 > 0 ? 1 : 0)); }

}  // namespace

TransparentBottom::TransparentBottom(QWidget* parent)
    : BaseWidget(parent),
      cur_time_label(new QLabel(QStringLiteral("00:00:00"), this)),
      separator_label(new QLabel(QStringLiteral("/"), this)),
      total_time_label(new QLabel(QStringLiteral("00:00:00"), this)),
      play_btn(new BaseButton(this)),
      volume_btn(new BaseButton(this)),
      export_btn(new BaseButton(this)),
      full_btn(new BaseButton(this)),
      progress_bar(new ProgressBar(this)) {
  cur_time_label->setAttribute(Qt::WA_MouseTracking);
  cur_time_label->setStyleSheet(QStringLiteral("QLabel{font-size:12px;color:#FFFFFF;font-family:\"Microsoft YaHei\"}"));
  separator_label->setStyleSheet(QStringLiteral("color:#8f8f91"));
  total_time_label->setStyleSheet(QStringLiteral("QLabel{font-size:12px;color:#8f8f91;font-family:\"Microsoft YaHei\"}"));
  total_time_label->setAttribute(Qt::WA_MouseTracking);
  play_btn->reinitialise(picture("v2_play"), picture("v2_play_hover"));
  play_btn->set_disabled_image(picture("v2_play_dis"));
  // There is nothing to play until a total time is known; update_total_time lifts this.
  play_btn->setDisabled(true);
  volume_btn->reinitialise(picture("v2_vol"), picture("v2_vol_hover"));
  export_btn->reinitialise(picture("v2_export"), picture("v2_export_hover"));
  export_btn->set_disabled_image(picture("v2_export_dis"));
  full_btn->reinitialise(picture("v2_full"), picture("v2_full_hover"));
  // Dragging stays off even after the total time enables the bar, until
  // change_play_btn_state(true) is called.
  progress_bar->set_drag_disabled(true);
  progress_bar->set_bar_style(false, 680, 16);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addSpacing(24);
  layout->addWidget(play_btn);
  layout->addSpacing(16);
  layout->addWidget(progress_bar);
  // Takes up the width left over, which keeps the times and the buttons on the right at the right
  // edge.
  layout->addStretch(2);
  layout->addWidget(cur_time_label);
  layout->addSpacing(2);
  layout->addWidget(separator_label);
  layout->addSpacing(2);
  layout->addWidget(total_time_label);
  layout->addSpacing(70);
  layout->addWidget(volume_btn);
  layout->addSpacing(24);
  layout->addWidget(export_btn);
  layout->addSpacing(24);
  layout->addWidget(full_btn);
  layout->addSpacing(16);
  setFixedHeight(50);
  // Every state: a bar with only its normal colour went see-through (light
  // grey) under the pointer, hiding its buttons and times.
  set_background_color(QColor("#121212"));
  connect(play_btn, &BaseButton::clicked_signal, this, &TransparentBottom::play_clicked_signal);
  connect(full_btn, &BaseButton::clicked_signal, this, &TransparentBottom::full_clicked_signal);
  connect(export_btn, &BaseButton::clicked_signal, this, &TransparentBottom::export_clicked_signal);
  connect(volume_btn, &BaseButton::clicked_signal, this, &TransparentBottom::volume_clicked_signal);
}

QString TransparentBottom::cur_time_text() const { return cur_time_label->text(); }

QString TransparentBottom::total_time_text() const { return total_time_label->text(); }

void TransparentBottom::update_total_time(long long total_time) {
  // For example, 61500 ms gives 61 + 1 = 62 seconds, shown as 00:01:02, while 61000 ms stays at
  // 61.
  total_time_label->setText(ms_to_text(total_time));
  progress_bar->setEnabled(true);
  // Invoked by name with the default connection type, the slot runs at once when the caller is on
  // the button's thread and is queued otherwise. The label and the progress bar above are called
  // directly, so the method itself still belongs on the GUI thread.
  QMetaObject::invokeMethod(play_btn, "setDisabled", Q_ARG(bool, false));
  QMetaObject::invokeMethod(export_btn, "setDisabled", Q_ARG(bool, false));
  PLAYER_LOG(1, "TransparentBottom::update_total_time", "update total time in bottom");
  QMetaObject::invokeMethod(this, "update");
}

void TransparentBottom::update_cur_time(long long cur_time) {
  cur_time_label->setText(ms_to_text(cur_time));
  PLAYER_LOG(0, "TransparentBottom::update_cur_time", "update run time in bottom");
  QMetaObject::invokeMethod(this, "update");
}

void TransparentBottom::change_play_btn_state(bool playing) {
  PLAYER_LOG(1, "TransparentBottom::change_play_btn_state", "change play btn state,%d", int(playing));
  // Kept for shows_playing(), so it has to change together with the picture.
  is_playing = playing;
  if (playing) {
    set_pictures(play_btn, "v2_pause", "v2_pause_hover");
    // Pausing does not take this back, so the position can still be dragged while playback is
    // paused.
    progress_bar->set_drag_disabled(false);
  } else {
    set_pictures(play_btn, "v2_play", "v2_play_hover");
  }
}

void TransparentBottom::change_audio_btn_state(bool is_mute) {
  if (is_mute)
    set_pictures(volume_btn, "v2_mute", "v2_mute_hover");
  else
    set_pictures(volume_btn, "v2_vol", "v2_vol_hover");
}

void TransparentBottom::play_over_state_slot() {
  // The total time stays as it is, so the bar reads zero out of the full length.
  update_cur_time(0);
  progress_bar->play_over_state_slot();
  change_play_btn_state(false);
}

void TransparentBottom::reinit_state() {
  PLAYER_LOG(1, "TransparentBottom::reinit_state", "reinit standard bottom state");
  play_btn->reset_state();
  full_btn->reset_state();
  update();
}

void TransparentBottom::adjust_progress_bar_width(int width) {
  const int base = width == -1 ? this->width() : width;
  // The 360 covers everything beside the progress bar: the layout's fixed spacings take 24 + 16 +
  // 2 + 2 + 70 + 24 + 24 + 16 = 178, which leaves 182 for the labels and buttons. A width of 1040
  // gives 680; a width of 300 would give -60 and is held at 0, as a widget cannot have a negative
  // width. A new spacing or button needs a larger reserve.
  progress_bar->setFixedWidth(std::max(0, base - 360));
}

void TransparentBottom::set_full_screen_state(bool full_screen, bool keep) {
  is_full_screen = full_screen;
  keep_shown = keep;
  // The picture follows full screen alone; keep only decides whether the bar stays visible.
  if (is_full_screen)
    set_pictures(full_btn, "v2_unfull", "v2_unfull_hover");
  else
    set_pictures(full_btn, "v2_full", "v2_full_hover");
  if (keep_shown || !is_full_screen) {
    show();
  } else {
    // These flags make the bar a top-level window, which its parent's layout no longer places, so
    // its position and width must then be set from outside.
    setWindowFlags(Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_TranslucentBackground);
    hide();
  }
  update();
}

void TransparentBottom::paintEvent(QPaintEvent* event) { paint_style_sheet_background(event); }
