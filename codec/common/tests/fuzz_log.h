// The logger of the codec fuzz targets. A target makes its codec object
// anew for every input, and each one logs its first lines (construction,
// first refusal) unconditionally: over millions of inputs that is hundreds
// of megabytes of the same lines. This logger writes the run's first line,
// which shows the log works, to standard error and drops the rest.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "codec/codec_logger.h"

namespace codec_test {

inline int WriteFirstLogLineOnly(const char* format, ...) {
  static std::atomic<bool> written{false};
  if (written.exchange(true)) return 0;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputs(" (further log lines of this run are dropped)\n", stderr);
  return 0;
}

// Thread-safe; lives for the whole run.
inline const codec::CodecLogger& FuzzLog() {
  static const codec::CodecLogger* log = [] {
    auto* made = new codec::CodecLogger();
    made->set_writers(&WriteFirstLogLineOnly, &WriteFirstLogLineOnly, &WriteFirstLogLineOnly,
                      &WriteFirstLogLineOnly);
    return made;
  }();
  return *log;
}

}  // namespace codec_test
