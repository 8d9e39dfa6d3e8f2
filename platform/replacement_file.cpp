#include "platform/replacement_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

namespace plat {
namespace {

// The process's umask, read without changing it (umask(2) would, for a
// moment, for every thread).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
  }
  return 022;
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

constexpr char kPrefix[] = ".export-";
constexpr char kSuffix[] = ".part";

// ".export-" + six characters of mkstemps + ".part".
bool is_new_file_name(const char* name) {
  const size_t prefix = sizeof kPrefix - 1;
  const size_t suffix = sizeof kSuffix - 1;
  return std::strlen(name) == prefix + 6 + suffix && std::strncmp(name, kPrefix, prefix) == 0 &&
         std::strcmp(name + prefix + 6, kSuffix) == 0;
}

// Removes the new files in `folder` that are this user's and that no
// writer holds locked: their writers were killed before a commit or an
// abandon. A file is removed only while this process holds its lock and
// it is still the file of that name.
void remove_stale(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    if (!is_new_file_name(entry->d_name)) continue;
    const std::string path = folder + "/" + entry->d_name;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat held {};
    struct stat named {};
    if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == geteuid() &&
        flock(fd, LOCK_EX | LOCK_NB) == 0 && lstat(path.c_str(), &named) == 0 && named.st_ino == held.st_ino &&
        named.st_dev == held.st_dev) {
      unlink(path.c_str());
    }
    close(fd);
  }
  closedir(dir);
}

}  // namespace

ReplacementFile::~ReplacementFile() { abandon(); }

bool ReplacementFile::create(const std::string& target, Error& error) {
  abandon();
  if (target.empty() || target.back() == '/') {
    error = Error{EINVAL, "no file name in \"" + target + "\""};
    return false;
  }
  if (read_only_file(target)) {
    error = Error{EACCES, "\"" + target + "\" is read-only"};
    return false;
  }
  const std::string folder = folder_of(target);
  remove_stale(folder);
  // A replaced file keeps its mode: an export over a private file stays
  // private.
  struct stat existing {};
  const mode_t mode = stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) ? existing.st_mode & 0777
                                                                                          : 0666 & ~current_umask();
  std::string pattern = folder + "/" + kPrefix + "XXXXXX" + kSuffix;
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // Another process's sweep may find the file between its creation and
  // its lock, and remove it: a file no longer there is made anew.
  int fd = -1;
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    std::copy(pattern.begin(), pattern.end(), name.begin());
    fd = mkstemps(name.data(), sizeof kSuffix - 1);
    if (fd < 0) {
      error = last_error(("cannot create a file in " + folder).c_str());
      return false;
    }
    struct stat st {};
    if (flock(fd, LOCK_EX) != 0 || fstat(fd, &st) != 0 || st.st_nlink == 0) {
      close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    error = Error{EAGAIN, "cannot keep a new file in " + folder};
    return false;
  }
  if (fchmod(fd, mode) != 0) {
    error = last_error("cannot set the new file's mode");
    close(fd);
    unlink(name.data());
    return false;
  }
  target_ = target;
  path_ = name.data();
  lock_fd_ = fd;
  return true;
}

bool read_only_file(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  // One's own file without its write bit was made read-only on purpose,
  // also where the system would let its owner write (the superuser).
  return access(path.c_str(), W_OK) != 0 || (st.st_uid == geteuid() && (st.st_mode & S_IWUSR) == 0);
}

bool ReplacementFile::commit(Error& error) {
  if (path_.empty()) {
    error = Error{ENOENT, "no file to put in place"};
    return false;
  }
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) {
    error = last_error(("cannot write " + path_ + " to disk").c_str());
    if (fd >= 0) close(fd);
    abandon();
    return false;
  }
  close(fd);
  if (rename(path_.c_str(), target_.c_str()) != 0) {
    error = last_error(("cannot put the file in place of " + target_).c_str());
    abandon();
    return false;
  }
  path_.clear();
  close(std::exchange(lock_fd_, -1));
  return true;
}

void ReplacementFile::abandon() {
  if (path_.empty()) return;
  unlink(path_.c_str());
  path_.clear();
  if (lock_fd_ >= 0) close(std::exchange(lock_fd_, -1));
}

bool ReplacementFile::lost() const {
  // The lock's descriptor is the new file itself: it is lost when its name
  // no longer leads to it (removed, or moved away).
  if (lock_fd_ < 0 || path_.empty()) return false;
  struct stat held {}, named {};
  if (fstat(lock_fd_, &held) != 0) return false;
  return held.st_nlink == 0 || lstat(path_.c_str(), &named) != 0 || named.st_ino != held.st_ino ||
         named.st_dev != held.st_dev;
}

int64_t free_bytes(const std::string& path) {
  struct statvfs fs {};
  if (statvfs(path.c_str(), &fs) != 0) return -1;
  return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
}

int64_t file_size(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace plat
