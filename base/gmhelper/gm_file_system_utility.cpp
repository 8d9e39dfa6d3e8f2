/*
 * Finds module paths and splits, normalizes, tests and creates directory paths. getModuleDir is
 * getModulePath followed by splitPath, and createDirectories relies on normalizeDir for its
 * closing "/".
 */
#include "base/gmhelper/gm_file_system_utility.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/module.h"

namespace {

void to_forward_slashes(std::string& path) { std::replace(path.begin(), path.end(), '\\', '/'); }

bool is_directory(const std::string& path) {
  struct stat info{};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

bool GMFileSystemUtility::getModulePath(std::string& path, const char* module_name) {
  // Looked up into a local so that `path` keeps its value on failure.
  std::string found;
  if (!plat::module_path(module_name, found)) return false;
  path = std::move(found);
  return true;
}

bool GMFileSystemUtility::getModuleDir(std::string& dir, std::string& name, const char* module_name) {
  std::string path;
  if (!getModulePath(path, module_name)) return false;
  splitPath(path.c_str(), dir, name);
  return true;
}

void GMFileSystemUtility::splitPath(const char* path, std::string& dir, std::string& name) {
  dir.clear();
  name.clear();
  if (path == nullptr) return;
  const char* separator = std::strrchr(path, '/');
  const char* backslash = std::strrchr(path, '\\');
  // The later separator wins when both kinds occur: "a\\b/c" splits into "a\\b" and "c".
  if (backslash && (!separator || backslash > separator)) separator = backslash;
  if (separator == nullptr) {
    name = path;
    return;
  }
  dir.assign(path, size_t(separator - path));
  name = separator + 1;
}

void GMFileSystemUtility::appendSeparator(std::string& dir) {
  to_forward_slashes(dir);
  if (!dir.empty() && dir.back() != '/') dir += '/';
}

void GMFileSystemUtility::normalizeDir(std::string& dir) {
  to_forward_slashes(dir);
  if (dir.empty() || dir.back() != '/') dir += '/';
}

bool GMFileSystemUtility::pathExists(const char* path) {
  if (path == nullptr || std::strlen(path) < 2) return false;
  struct stat info{};
  if (stat(path, &info) == 0) return true;
  // ENOTDIR means that a parent in the path is not a directory, so the name cannot exist. Other
  // errors, such as a denied search, count as existing.
  return errno != ENOENT && errno != ENOTDIR;
}

bool GMFileSystemUtility::createDirectories(const char* path) {
  if (path == nullptr || std::strlen(path) <= 1) return false;
  std::string dir = path;
  // The closing "/" makes the loop reach the last component too: "/a/b" becomes "/a/b/", and the
  // prefixes made are "/a" and then "/a/b".
  normalizeDir(dir);
  // Every "/" ends a prefix to make; the empty prefix before a leading "/"
  // is the root.
  for (size_t slash = dir.find('/'); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
    if (slash == 0) continue;
    std::string prefix = dir.substr(0, slash);
    if (is_directory(prefix)) continue;
    // Another thread or process may create the directory between the check and mkdir, so EEXIST is
    // accepted if a directory is there now.
    if (mkdir(prefix.c_str(), 0755) != 0 && !(errno == EEXIST && is_directory(prefix))) return false;
  }
  return true;
}
