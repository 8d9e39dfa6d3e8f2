// Small settings files that hold secrets (accounts, credentials): read only
// when they are regular files of this user that nobody else may read or
// write (mode 0600 or stricter), and parsed as "name=value" lines.
// Thread-safe; nothing here logs, so a caller decides what to say (never
// the values).
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "platform/error.h"

namespace plat {

// Reads the whole of `path` into `text`. False with `error` set when the
// file is missing, is a link, is not this user's, is open to others, or is
// larger than `max_bytes`; `text` is then left unchanged.
bool read_private_file(const std::string& path, size_t max_bytes, std::string& text, Error& error);

// The "name=value" lines of `text` (a "\r" before the line end is dropped;
// lines without "=" are skipped; a later line wins).
std::map<std::string, std::string> setting_lines(const std::string& text);

}  // namespace plat
