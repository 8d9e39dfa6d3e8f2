// Stand-in: the centre widget hands out one native child window per
// request and takes it back.
#pragma once

#include <QWidget>
#include <list>
#include <map>

#include "player/windows_layout.h"

class CenterWidget : public QWidget {
  Q_OBJECT
 public:
  explicit CenterWidget(QWidget* parent = nullptr) : QWidget(parent) {}
  std::map<long long, QWidget*> windows;  // handle -> window
  std::list<WindowsLayout> layout;
  int released_hidden = 0;  // windows turned into closed-camera windows
 public slots:
  long long aquire_display_widget(int, bool, bool show_window) {
    auto* window = new QWidget(this);
    window->setAttribute(Qt::WA_NativeWindow);
    window->resize(320, 180);
    if (show_window) window->show();
    const auto handle = static_cast<long long>(window->winId());
    windows[handle] = window;
    return handle;
  }
  void destory_display_widget(long long handle, int is_hidden_window) {
    auto it = windows.find(handle);
    if (it == windows.end()) return;
    if (is_hidden_window == 1) {
      ++released_hidden;
      return;
    }
    delete it->second;
    windows.erase(it);
  }
  void set_window_layout_info(std::list<WindowsLayout> layout_info) { layout = std::move(layout_info); }
  void reset_display_window() {}
  void handle_paused_state(bool) {}
};
