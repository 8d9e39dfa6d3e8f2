#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

namespace plat {

namespace {

// Reads up to `length` bytes at `to`; the count read, or -1 with errno set.
ssize_t read_fully(int fd, unsigned char* to, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t got = ::read(fd, to + done, length - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool RegularFile::open(const std::string& path, size_t max_bytes, Error& error) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = at_ = 0;
  path_ = path;
  // O_NONBLOCK: opening a FIFO must not wait for a writer; a regular file
  // ignores the flag.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = last_error(("open " + path).c_str());
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = last_error(("stat " + path).c_str());
    ::close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    error = Error{EINVAL, path + ": not a regular file"};
    return false;
  }
  const auto size = static_cast<unsigned long long>(st.st_size);
  if (size == 0 || size > max_bytes) {
    ::close(fd);
    error = Error{size == 0 ? EINVAL : EFBIG, path + (size == 0 ? ": empty file" : ": file too large")};
    return false;
  }
  fd_ = fd;
  size_ = static_cast<size_t>(size);
  return true;
}

ssize_t RegularFile::read(unsigned char* to, size_t length, Error& error) {
  const ssize_t got = read_fully(fd_, to, std::min(length, size_ - at_));
  if (got < 0) {
    error = last_error(("read " + path_).c_str());
    return -1;
  }
  at_ += static_cast<size_t>(got);
  return got;
}

bool RegularFile::rewind(Error& error) {
  if (lseek(fd_, 0, SEEK_SET) != 0) {
    error = last_error(("seek " + path_).c_str());
    return false;
  }
  at_ = 0;
  return true;
}

bool read_regular_file(const std::string& path, size_t max_bytes, std::vector<unsigned char>& bytes,
                       Error& error, size_t head_bytes, const HeadCheck& head_ok) {
  RegularFile file;
  if (!file.open(path, max_bytes, error)) return false;
  // The first bytes are looked at before the whole size is allocated: a
  // file refused by them costs its head, not its size.
  std::vector<unsigned char> head;
  size_t done = 0;
  if (head_ok) {
    head.resize(std::min(head_bytes, file.size()));
    const ssize_t got = file.read(head.data(), head.size(), error);
    if (got < 0) return false;
    done = static_cast<size_t>(got);
    if (!head_ok(head.data(), done)) {
      error = Error{EINVAL, path + ": refused by its first bytes"};
      return false;
    }
  }
  std::vector<unsigned char> read(file.size());
  std::copy(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(done), read.begin());
  const ssize_t got = file.read(read.data() + done, read.size() - done, error);
  if (got < 0) return false;
  // A file that shrank since it was opened is short.
  if (done + static_cast<size_t>(got) != read.size()) {
    error = Error{EIO, path + ": short read"};
    return false;
  }
  bytes = std::move(read);
  return true;
}

unsigned new_file_mode(unsigned mode) {
  // umask() itself sets the mask: reading it that way races other threads
  // that create files. The kernel shows it in /proc/self/status.
  unsigned mask = 022;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      mask = static_cast<unsigned>(std::strtoul(line.c_str() + 6, nullptr, 8));
      break;
    }
  }
  return mode & ~mask & 07777;
}

}  // namespace plat
