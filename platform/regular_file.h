// Reading a file that comes from outside (a picture a user or a recording
// names): only regular files, never blocking on a FIFO or a device, with a
// size cap checked before anything is read, either whole (with a look at
// the first bytes before the rest is read) or in pieces into the reader's
// own buffer. Thread-safe (a RegularFile is used by one thread at a time);
// nothing here logs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace plat {

// Whether the first bytes of a file (as many as `head_bytes` asked for, or
// the whole file when shorter) are worth reading the rest for.
using HeadCheck = std::function<bool(const unsigned char* head, size_t length)>;

// Reads `path` into `bytes`. The file is opened without blocking and must be
// a regular file of at most `max_bytes`; when `head_ok` is given, the first
// `head_bytes` are read and shown to it before the rest is read. False with
// `error` set when the file cannot be opened or read, is not a regular file,
// is empty or too large, or `head_ok` refused it (code EINVAL); `bytes` is
// then left unchanged.
bool read_regular_file(const std::string& path, size_t max_bytes, std::vector<unsigned char>& bytes,
                       Error& error, size_t head_bytes = 0, const HeadCheck& head_ok = {});

// A file from outside read in pieces, so that its bytes need no store of
// their own size.
class RegularFile {
 public:
  RegularFile() = default;
  ~RegularFile();
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  // Opens `path` without blocking; it must be a regular file of 1 to
  // `max_bytes` bytes. False with `error` set as read_regular_file sets it
  // (EFBIG for too large a file), the object then closed.
  bool open(const std::string& path, size_t max_bytes, Error& error);
  bool is_open() const { return fd_ >= 0; }
  // The size it had when opened: reads never go past it, so a file that
  // grew since is cut there and the cap holds.
  size_t size() const { return size_; }
  // Up to `length` bytes into `to`, from where the last read ended: the
  // count read, fewer than asked only at the size or at the file's end (a
  // file that shrank); -1 with `error` set when reading failed.
  ssize_t read(unsigned char* to, size_t length, Error& error);
  // Back to the first byte, for a second pass over the same file; false
  // with `error` set when the file cannot be sought.
  bool rewind(Error& error);

 private:
  int fd_ = -1;
  size_t size_ = 0;
  size_t at_ = 0;
  std::string path_;
};

// The mode a file this process creates gets: `mode` less the process's
// umask (read without changing it; 022 assumed where it cannot be read).
unsigned new_file_mode(unsigned mode = 0666);

}  // namespace plat
