// The update bootstrap's command line and its result codes.
//
// LaunchPatch is started by UpdSvc as "LaunchPatch <mode> <url> <installer>"
// (an argument vector): mode 0 downloads the package from <url> to
// <installer> and runs it, mode 1 runs <installer> ("default" stands in for
// the url), mode 2 only ends the old processes and quits after 10 s.
// No state; thread-compatible.
#pragma once

#include <cstdint>
#include <string>

// What one run ends with; the result dialog shows the code's text.
namespace launch_result {
inline constexpr int kInstalled = 0;
inline constexpr int kDownloadFailed = 6000;       // network, file, length, rename or a bad path
inline constexpr int kInstallerNotStarted = 6001;  // the installer could not be started (or is not ours)
inline constexpr int kInstallerThread = 6002;      // the installer's wait thread could not be started
inline constexpr int kWaitFailed = 6003;           // waiting for the installer failed
inline constexpr int kNoDiskSpace = 6004;          // not enough free space for the package
inline constexpr int kInstallerExit = 8000;        // + the installer's exit code (8000: unreadable)
}  // namespace launch_result

namespace launch_mode {
inline constexpr int kNone = -1;  // fewer than three arguments: nothing is done
inline constexpr int kDownloadAndInstall = 0;
inline constexpr int kInstallOnly = 1;
inline constexpr int kQuitLater = 2;
}  // namespace launch_mode

struct UpdateConfig {
  int32_t mode = launch_mode::kNone;
  std::string url;
  std::string installer;
};

// argv[1..3] as mode (atoi rules: a non-number is 0), url, installer; with
// fewer than three arguments after the program name the mode is kNone and
// the texts stay empty.
UpdateConfig ParseUpdateConfig(int argc, const char* const* argv);

// The text the result dialog shows for `code`.
std::string ResultText(int code);
