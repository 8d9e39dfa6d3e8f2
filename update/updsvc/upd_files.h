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
