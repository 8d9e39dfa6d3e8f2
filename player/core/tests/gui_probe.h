// What the window tests read back from the widgets: one function per
// observed value, so that the tests do not depend on how a widget keeps
// it. gui_probe_standin.cpp reads the stand-in widgets; a build against
// the player's own widgets needs its own implementation of these.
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
long long total_time_shown(MainWindow& window);  // ms, as given to the bottom bar
long long current_time_shown(MainWindow& window);
bool play_button_playing(MainWindow& window);
bool bottom_at_end(MainWindow& window);
// Handles of the display windows the centre widget holds (shown or closed).
std::vector<long long> display_windows(MainWindow& window);
std::list<WindowsLayout> layout(MainWindow& window);
QString header_title(MainWindow& window);
QString message_text(MainWindow& window);
long long export_total_secs(MainWindow& window);
QString export_file_name(MainWindow& window);

}  // namespace gui_probe
