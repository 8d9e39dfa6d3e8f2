/*
 * Reads the values the window tests check from the real widgets, reached through the main window's
 * accessors. Numbers come from getters where a widget has them and from the displayed text where
 * the test is about what the user sees.
 */
#include "player/core/tests/gui_probe.h"

#include "center_widget.h"
#include "control/progress_bar.h"
#include "message_dialog.h"
#include "player/core/main_window.h"
#include "player/utils.h"
#include "standarddialog/standard_header.h"
#include "standarddialog/transparent_bottom.h"
#include "video_export_dlg.h"
#include "video_export_state_dlg.h"

#include <QLabel>

namespace gui_probe {

int progress(MainWindow& w) { return w.bottom()->get_progress_bar()->get_progress(); }
int cache_start(MainWindow& w) { return w.bottom()->get_progress_bar()->get_cache_start(); }
int cache_end(MainWindow& w) { return w.bottom()->get_progress_bar()->get_cache_end(); }
// Parsed back from the label's text, so the value is no finer than what the label shows.
long long total_secs_shown(MainWindow& w) { return Utils::time_str_to_secs(w.bottom()->total_time_text()); }
long long current_secs_shown(MainWindow& w) { return Utils::time_str_to_secs(w.bottom()->cur_time_text()); }
bool play_button_playing(MainWindow& w) { return w.bottom()->shows_playing(); }
// Holds only when everything is back at the start together: a time of 0, no progress, an empty
// buffered range and a button that does not show playing.
bool bottom_at_end(MainWindow& w) {
  return current_secs_shown(w) == 0 && progress(w) == 0 && cache_start(w) == 0 && cache_end(w) == 0 &&
         !play_button_playing(w);
}
// Handles come in the order in which the center widget lists its working windows.
std::vector<long long> display_windows(MainWindow& w) {
  std::vector<long long> handles;
  for (DisplayWidget* widget : w.center_widget()->working()) handles.push_back(widget->handle());
  return handles;
}
bool camera_closed(MainWindow& w, int user_id, bool is_data) {
  // A null result means that no close window stands for this user and kind of stream.
  return w.center_widget()->close_window_of(user_id, is_data) != nullptr;
}
std::list<WindowsLayout> layout(MainWindow& w) {
  const auto& info = w.center_widget()->layout_info();
  // Copied into a list of its own, so a test can keep it while the widget's layout changes.
  return {info.begin(), info.end()};
}
QString header_title(MainWindow& w) { return w.header()->title(); }
QString message_text(MainWindow& w) { return w.message_dialog()->text(); }
Qt::TextFormat message_format(MainWindow& w) { return w.message_dialog()->text_format(); }
bool message_shown(MainWindow& w) { return w.message_dialog()->isVisible(); }
QString export_state_text(MainWindow& w) { return w.export_state_dialog()->state_label()->text(); }
long long export_total_secs(MainWindow& w) { return w.export_dialog()->get_total_time(); }
QString export_file_name(MainWindow& w) { return w.export_dialog()->get_file_name(); }

}  // namespace gui_probe
