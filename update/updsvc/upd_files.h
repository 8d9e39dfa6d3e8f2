// File helpers of the update service. Thread-compatible (no state).
#pragma once

#include <string>

// The first regular file (not a link) in `folder` whose name ends in
// exactly `extension` (byte for byte); false when none or unreadable.
bool SearchFile(const std::string& folder, const std::string& extension, std::string& name);

// Deletes `folder` and everything below it without following symbolic
// links; refuses (false) unless `folder` lies strictly under `root`.
bool DeleteFolder(const std::string& root, const std::string& folder);

// A regular file of our own user that is not a link.
bool IsOwnRegularFile(const std::string& path);

// A download to `path` is received and checked under `path` + kPartSuffix
// (its manifest beside it) and named only when good.
inline constexpr char kPartSuffix[] = ".part";

// Removes what a failed or refused download to `path` left: the unfinished
// file and its manifest, and the folder of `path` when that holds nothing
// else (a verified file keeps it).
void DropDownload(const std::string& path);

// Removes what downloads ended before they finished (the service or the
// updater ended, crashed or lost power) left under `root`: in
// "<root>/<version>/updator" and "<root>/<version>/pkg" every unfinished
// file and manifest and every download's temporary file `temp_name`,
// except one that a download in progress holds locked (flock), and each
// of these folders and the version folder that then holds nothing.
// Verified files and their folders stay.
void DropUnfinishedDownloads(const std::string& root, const std::string& temp_name);
