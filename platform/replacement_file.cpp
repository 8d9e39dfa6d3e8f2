#include "platform/replacement_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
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

}  // namespace

ReplacementFile::~ReplacementFile() { abandon(); }

bool ReplacementFile::create(const std::string& target, Error& error) {
  abandon();
  if (target.empty() || target.back() == '/') {
    error = Error{EINVAL, "no file name in \"" + target + "\""};
    return false;
  }
  std::string pattern = folder_of(target) + "/.export-XXXXXX.part";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemps(name.data(), 5);
  if (fd < 0) {
    error = last_error(("cannot create a file in " + folder_of(target)).c_str());
    return false;
  }
  const mode_t mode = 0666 & ~current_umask();
  if (fchmod(fd, mode) != 0) {
    error = last_error("cannot set the new file's mode");
    close(fd);
    unlink(name.data());
    return false;
  }
  close(fd);
  target_ = target;
  path_ = name.data();
  return true;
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
  return true;
}

void ReplacementFile::abandon() {
  if (path_.empty()) return;
  unlink(path_.c_str());
  path_.clear();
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
