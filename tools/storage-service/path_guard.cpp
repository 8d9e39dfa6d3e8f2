/*
 * Turns a path sent by a peer into plain component names, then walks them from a root descriptor.
 * The split works on text alone; the walk catches links, which the text cannot show.
 */
#include "tools/storage-service/path_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool split_service_path(const std::string& path, std::vector<std::string>& components) {
  components.clear();
  if (path.find('\0') != std::string::npos) return false;
  std::string_view rest(path);
  if (rest.size() >= 2 && rest[1] == ':' &&
      ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'))) {
    rest.remove_prefix(2);
  }
  size_t begin = 0;
  // "C:\a\.\b" loses "C:" and splits into "", "a", "." and "b", which leaves the components a and
  // b.
  while (begin <= rest.size()) {
    size_t end = rest.find_first_of("/\\", begin);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view part = rest.substr(begin, end - begin);
    if (part == "..") return false;
    if (part.substr(0, std::strlen(kAttrPrefix)) == kAttrPrefix) return false;
    if (!part.empty() && part != ".") components.emplace_back(part);
    begin = end + 1;
  }
  return true;
}

int open_parent(int root_fd, const std::vector<std::string>& components, ParentDir& parent) {
  parent = {};
  int dir = dup(root_fd);
  if (dir < 0) return errno;
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    const int next = openat(dir, components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved at once, because fstatat and close below may change errno.
    int error = errno;
    struct stat info{};
    // O_DIRECTORY together with O_NOFOLLOW can report a link as ENOTDIR, so the entry itself is
    // looked at to tell a link from a plain file.
    if (next < 0 && error == ENOTDIR && fstatat(dir, components[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(info.st_mode)) {
      error = ELOOP;  // a link on the way, wherever it points
    }
    close(dir);
    if (next < 0) return error;
    dir = next;
  }
  parent.fd = dir;
  parent.name = components.empty() ? std::string() : components.back();
  return 0;
}
