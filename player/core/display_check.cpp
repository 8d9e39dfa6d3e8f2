#include "player/core/display_check.h"

#include <QLibraryInfo>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

// After the Qt header: Xlib's macros (None, Bool) break it.
#include <X11/Xlib.h>

namespace {

// A platform plug-in for `name` lies in a folder the GUI library looks in
// (QT_PLUGIN_PATH's folders and its own plug-in folder). Told by file name
// ("libq<name>..."), which may take a missing one for present: the GUI
// library then speaks for it as before.
bool platform_installed(const std::string& name) {
  std::vector<std::string> folders;
  if (const char* paths = std::getenv("QT_PLUGIN_PATH"); paths != nullptr) {
    std::stringstream list(paths);
    for (std::string folder; std::getline(list, folder, ':');) {
      if (!folder.empty()) folders.push_back(folder + "/platforms");
    }
  }
  folders.push_back(QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString() + "/platforms");
  const std::string prefix = "libq" + name;
  for (const std::string& folder : folders) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      if (entry.path().filename().string().rfind(prefix, 0) == 0) return true;
    }
  }
  return false;
}

}  // namespace

std::string display_problem() {
  // Several threads of the player open connections of their own (the
  // renders, the OpenGL warm-up): Xlib's locks before its first use.
  XInitThreads();
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform != nullptr && *platform != '\0' && std::string(platform).rfind("xcb", 0) != 0) {
    // "name[:arguments]", or several such separated by ";" (tried in turn).
    std::stringstream list(platform);
    for (std::string one; std::getline(list, one, ';');) {
      if (platform_installed(one.substr(0, one.find(':')))) return {};
    }
    // Else the GUI library would abort (and leave a crash report).
    return std::string("replayer: the display platform \"") + platform +
           "\" that QT_QPA_PLATFORM names is not installed; unset QT_QPA_PLATFORM (the player uses X11)";
  }
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') {
    return "replayer: no display (DISPLAY is not set); the player needs an X11 desktop session, or run it under "
           "Xvfb";
  }
  Display* display = XOpenDisplay(name);
  if (display == nullptr) {
    return std::string("replayer: cannot open the display \"") + name +
           "\"; check that the X server runs and that this user may use it";
  }
  XCloseDisplay(display);
  return {};
}
