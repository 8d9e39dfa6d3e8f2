// Confines the paths that peers send to the service's data directory.
//
// A service path names a place under the data root: "/" and "\" both
// separate components, leading separators mean the root itself, and a
// leading drive letter with a colon ("C:") is dropped. Components "." are
// skipped; "..", empty names, NUL bytes and the service's own reserved
// names (".sa-attr.*") are refused. Walking opens one directory after the
// other with O_NOFOLLOW, so a symbolic link anywhere on the way is refused
// (ELOOP): no path can reach outside the root. Thread-safe, no state.
#pragma once

#include <string>
#include <vector>

// Prefix of the per-file attribute records kept beside each file.
inline constexpr const char* kAttrPrefix = ".sa-attr.";

// Splits `path` into checked components; false for a path that is refused.
// An empty component list names the root.
bool split_service_path(const std::string& path, std::vector<std::string>& components);

// A directory opened under the root, and the last component of the path.
struct ParentDir {
  int fd = -1;       // owned: close it
  std::string name;  // empty when the path names the root
};

// Opens the directory that holds the last component of `components` (the
// root for one component). Returns 0 or an errno value (ENOENT, ENOTDIR,
// ELOOP, ...); `parent.fd` is -1 on failure.
int open_parent(int root_fd, const std::vector<std::string>& components, ParentDir& parent);
