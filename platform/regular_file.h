// Reading a whole file that comes from outside (a picture a user or a
// recording names): only regular files, never blocking on a FIFO or a
// device, with a size cap checked before anything is read and a look at
// the first bytes before the rest is read. Thread-safe; nothing here logs.
#pragma once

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

// The mode a file this process creates gets: `mode` less the process's
// umask (read without changing it; 022 assumed where it cannot be read).
unsigned new_file_mode(unsigned mode = 0666);

}  // namespace plat
