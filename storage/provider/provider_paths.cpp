/*
 * Rewrites a caller's path into the "/" form and takes it apart by plain text comparison, so
 * normalise has to run before the splitting functions, which look only for "/".
 */
#include "storage/provider/provider_paths.h"

#include <cstring>
#include <ctime>

namespace provider {

const char* text_of(int e) {
  const char* t = sa_error_text(e);
  return t != nullptr ? t : "unknown error number";
}

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

bool normalise(const char* path, std::string& out) {
  if (path == nullptr) return false;
  // Counting stops one byte past the limit, so 1023 bytes pass and 1024 are refused without
  // reading further.
  const size_t n = strnlen(path, kMaxPath + 1);
  if (n > kMaxPath) return false;
  out.clear();
  for (size_t i = 0; i < n; ++i) {
    if (path[i] == '\\') {
      if (!out.empty() && out.back() == '/' && i > 0 && path[i - 1] == '\\') continue;
      out += '/';
    } else {
      out += path[i];
    }
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return true;
}

std::vector<std::string> prefixes_of(const std::string& path) {
  std::vector<std::string> out;
  // Starts at 1 so that the leading "/" does not yield an empty prefix.
  for (size_t i = 1; i < path.size(); ++i)
    if (path[i] == '/') out.push_back(path.substr(0, i));
  if (!path.empty() && path != "/") out.push_back(path);
  return out;
}

std::string parent_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string under_parent(const std::string& path, const std::string& parent, const char* resolved_parent) {
  if (resolved_parent == nullptr || *resolved_parent == '\0' || parent == "/" ||
      path.compare(0, parent.size(), parent) != 0)
    return path;
  // "/a/b/c" with parent "/a/b" resolved to "/x" gives "/x/c".
  return resolved_parent + path.substr(parent.size());
}

}  // namespace provider
