/*
 * Goes from the main window to one widget per call and returns a copy of what that widget's
 * members hold, keeping no state between calls. The widget pointers are followed unchecked, so the
 * bars and dialogs must exist first.
 */
#include "player/core/main_window.h"
#include "player/core/tests/gui_probe.h"

namespace gui_probe {

// Passed on unscaled: the bar itself must already hold 0..10000.
int progress(MainWindow& w) { return w.bottom()->get_progress_bar()->progress; }
int cache_start(MainWindow& w) { return w.bottom()->get_progress_bar()->cache_start; }
int cache_end(MainWindow& w) { return w.bottom()->get_progress_bar()->cache_end; }
long long total_time_shown(MainWindow& w) { return w.bottom()->total; }
long long current_time_shown(MainWindow& w) { return w.bottom()->current; }
bool play_button_playing(MainWindow& w) { return w.bottom()->playing; }
bool bottom_at_end(MainWindow& w) { return w.bottom()->at_end; }
std::vector<long long> display_windows(MainWindow& w) {
  std::vector<long long> handles;
  // Keys only, in the container's own order; no windows gives an empty vector.
  for (const auto& [handle, widget] : w.center_widget()->windows) handles.push_back(handle);
  return handles;
}
// A snapshot: later layout changes don't reach the returned list.
std::list<WindowsLayout> layout(MainWindow& w) { return w.center_widget()->layout; }
QString header_title(MainWindow& w) { return w.header()->title(); }
QString message_text(MainWindow& w) { return w.message_dialog()->text(); }
long long export_total_secs(MainWindow& w) { return w.export_dialog()->total_secs; }
QString export_file_name(MainWindow& w) { return w.export_dialog()->file_name; }

}  // namespace gui_probe
