// What the window tests read back from the widgets: one function per
// observed value, so that the tests do not depend on how a widget keeps it.
#pragma once

#include <QString>
#include <list>
#include <vector>

#include "player/windows_layout.h"

class MainWindow;

namespace gui_probe {

int progress(MainWindow& window);  // 0..10000
int cache_start(MainWindow& window);
int cache_end(MainWindow& window);
// The times the bottom bar shows, in whole seconds.
long long total_secs_shown(MainWindow& window);
long long current_secs_shown(MainWindow& window);
bool play_button_playing(MainWindow& window);
// Time 0, no progress or buffered range, the play picture.
bool bottom_at_end(MainWindow& window);
// Handles of the display windows placed in the grid.
std::vector<long long> display_windows(MainWindow& window);
// A close window stands in the grid for the participant's camera.
bool camera_closed(MainWindow& window, int user_id, bool is_data);
std::list<WindowsLayout> layout(MainWindow& window);
QString header_title(MainWindow& window);
QString message_text(MainWindow& window);
Qt::TextFormat message_format(MainWindow& window);
bool message_shown(MainWindow& window);
// The export progress dialog's text (its result with the reason).
QString export_state_text(MainWindow& window);
long long export_total_secs(MainWindow& window);
QString export_file_name(MainWindow& window);

}  // namespace gui_probe
