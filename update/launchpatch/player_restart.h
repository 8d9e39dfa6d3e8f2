// Where the update bootstrap finds the installed player and the parameters
// of its last start. Thread-safe (no state).
//
// The installed player is named by its desktop entry
// "applications/Tessaplay/replayer.desktop" in the XDG data folders
// ($XDG_DATA_HOME, else ~/.local/share; then $XDG_DATA_DIRS, else
// /usr/local/share:/usr/share), the entry the installer puts there. UpdSvc
// is installed beside the player.
//
// The player writes the parameters of its last start, one line, to
// "params_temp.txt" in the data directory (platform/dirs.h).
#pragma once

#include <string>
#include <vector>

struct InstalledPrograms {
  std::string player;  // absolute path of the installed player
  std::string updsvc;  // absolute path of the installed UpdSvc
};

// The first desktop entry found whose file belongs to us or to root, is
// not writable by others, and whose Exec names an absolute path of a
// regular executable file (the first word, or a double-quoted text). False
// when there is none.
bool FindInstalledPrograms(InstalledPrograms& programs);

// The program an entry's text names, as FindInstalledPrograms reads it;
// empty when its Exec line is missing or not an absolute path.
std::string DesktopEntryProgram(const std::string& entry_text);

// Reads the first line of "params_temp.txt" in `data_dir` and deletes the
// file. False (the file left alone) when it is missing, a link, not a
// regular file of our own user, or open to anyone else (mode beyond 0600).
bool TakeRestartParams(const std::string& data_dir, std::string& line);

// The player's arguments from the parameter line: its fields, joined by
// single blanks (empty fields kept), each percent-decoded as the player
// encoded it ("%20" a blank of a password; a "%" not followed by two hex
// digits stays as it is); none for an empty line.
std::vector<std::string> SplitRestartParams(const std::string& line);

// Starts `player` with `args` (no shell); false when it cannot be started.
bool RestartPlayer(const std::string& player, const std::vector<std::string>& args);
