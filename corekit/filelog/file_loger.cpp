/*
 * Appends printf-style text to one file. The mutex and the descriptor sit in a Shared block that
 * copies of a logger hold jointly, so open or close through one copy changes what the others write
 * to, while the file name is kept per copy. write returns false until open has succeeded.
 */
#include "corekit/filelog/file_loger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

struct FileLoger::Shared {
  std::mutex lock;
  int fd = -1;  // guarded by lock

  ~Shared() {
    if (fd >= 0) ::close(fd);
  }
};

FileLoger::FileLoger() : shared_(std::make_shared<Shared>()) {}
FileLoger::FileLoger(const FileLoger& other) = default;
FileLoger& FileLoger::operator=(const FileLoger& other) = default;
FileLoger::~FileLoger() = default;

bool FileLoger::open(const std::string& file_name) {
  std::lock_guard<std::mutex> guard(shared_->lock);
  if (shared_->fd >= 0) {
    ::close(shared_->fd);
    shared_->fd = -1;
  }
  file_name_ = file_name;
  int fd = ::open(file_name.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // close may overwrite errno, so the lock's error is put aside for the message printed below.
    int error = errno;
    ::close(fd);
    fd = -1;
    errno = error;
  }
  if (fd < 0) {
    std::printf("FileLoger:open()->get last error:%u\n", unsigned(errno));
    return false;
  }
  shared_->fd = fd;
  return true;
}

bool FileLoger::write(const char* format, ...) {
  char text[2048];
  va_list values;
  va_start(values, format);
  int length = std::vsnprintf(text, sizeof text, format, values);
  va_end(values);
  if (length < 0) return false;
  // vsnprintf returns the length the whole text would need: 3000 gives size 2047, since the last
  // byte of text is the terminator, and 100 stays 100.
  size_t size = size_t(length) < sizeof text ? size_t(length) : sizeof text - 1;
  std::lock_guard<std::mutex> guard(shared_->lock);
  if (shared_->fd < 0) return false;
  return ::write(shared_->fd, text, size) == ssize_t(size);
}

void FileLoger::close() {
  std::lock_guard<std::mutex> guard(shared_->lock);
  if (shared_->fd >= 0) {
    ::close(shared_->fd);
    shared_->fd = -1;
  }
}
