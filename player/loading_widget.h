// LoadingWidget: the floating buffering overlay, an animated picture over
// the text "正在缓冲...". It stays hidden while the main window is minimised
// (alone or from full screen); the animation still starts and stops.
//
// A buffering report shows it only once the buffering has lasted
// kShowDelay: most end within a few ms (a seek inside what is already
// read), and showing the overlay and hiding it again would cost the GUI
// thread more than that, while the playback waits for that thread (its
// window requests after a seek). Any show or hide in between ends the
// pending show. GUI thread only.
#pragma once

#include <QString>

#include "base/gmhelper/gm_interval.h"
#include "control/base_widget.h"

class QLabel;
class QMovie;
class QTimer;
class StandardDialog;

class LoadingWidget : public BaseWidget {
  Q_OBJECT

 public:
  static constexpr GMInterval kShowDelay{"player.loading_show_delay", 200};

  explicit LoadingWidget(QWidget* parent = nullptr);
  ~LoadingWidget() override;

  void setVisible(bool visible) override;

  // The window the overlay belongs to; a null pointer is logged and ignored.
  void set_main_window(StandardDialog* window);
  bool is_animating() const;

 public slots:
  void catch_empty_slot(bool is_catch_empty);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void show_for_buffering();

  QTimer* show_timer = nullptr;  // a buffering report's show, pending
  QLabel* movie_label = nullptr;
  QMovie* movie = nullptr;
  StandardDialog* main_window = nullptr;
  QString text;
};
