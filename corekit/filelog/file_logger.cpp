/*
 * Writes formatted text to an append-only file held under an exclusive flock. open, write and
 * close take the mutex in Shared, which copies reach through one shared_ptr; the descriptor is
 * closed by close, by a new open, or when the last copy goes away. Text is formatted before the
 * mutex is taken, so formatting does not hold up other threads.
 */
#include "corekit/filelog/file_logger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

struct FileLogger::Shared {
  std::mutex lock;
  int fd = -1;  // guarded by lock

  ~Shared() {
    if (fd >= 0) ::close(fd);
  }
};

FileLogger::FileLogger() : shared_(std::make_shared<Shared>()) {}
FileLogger::FileLogger(const FileLogger& other) = default;
FileLogger& FileLogger::operator=(const FileLogger& other) = default;
FileLogger::~FileLogger() = default;

bool FileLogger::open(const std::string& file_name) {
  std::lock_guard<std::mutex> guard(shared_->lock);
  // The old file is closed first, so a failed open leaves the logger with no file at all.
  if (shared_->fd >= 0) {
    ::close(shared_->fd);
    shared_->fd = -1;
  }
  file_name_ = file_name;
  int fd = ::open(file_name.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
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

bool FileLogger::write(const char* format, ...) {
  char text[2048];
  va_list values;
  va_start(values, format);
  int length = std::vsnprintf(text, sizeof text, format, values);
  va_end(values);
  if (length < 0) return false;
  size_t size = size_t(length) < sizeof text ? size_t(length) : sizeof text - 1;
  std::lock_guard<std::mutex> guard(shared_->lock);
  if (shared_->fd < 0) return false;
  // A short write counts as failure, although the part written stays in the file.
  return ::write(shared_->fd, text, size) == ssize_t(size);
}

void FileLogger::close() {
  std::lock_guard<std::mutex> guard(shared_->lock);
  if (shared_->fd >= 0) {
    ::close(shared_->fd);
    shared_->fd = -1;
  }
}
