// The log helpers that the hub and every codec plug-in build in. A logger
// keeps the host's four writers (see codec_log.h); each helper formats its
// text into 256 bytes (longer texts are cut) and hands the finished text to
// the writer of its kind as ("%s", text). With no writer set, the text and
// one newline go to standard output unchanged.
//
// Thread-safe: writers may be replaced while other threads log; a logger
// must outlive every thread that logs through it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/gmhelper/log_rate_limit.h"
#include "codec/codec_log.h"

namespace codec {

enum class LogLevel { message, error, warning, debug };

class CodecLogger {
 public:
  static constexpr int kTextSize = 256;

  void set_writers(CodecLogFun message, CodecLogFun error, CodecLogFun warning, CodecLogFun debug);
  CodecLogFun writer(LogLevel level) const;

  // Writes a finished text; it is never read as a format.
  void write(LogLevel level, const char* text) const;

  void message(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void error(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void warning(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void debug(const char* format, ...) const __attribute__((format(printf, 2, 3)));

 private:
  std::atomic<CodecLogFun> writers_[4] = {};
};

// Writes a recurring complaint (a frame refused from a damaged or hostile
// stream) at most once per interval through a logger, adding how many were
// held back since the last line; so a stream of bad frames costs a line a
// second, not a line a frame. The decision is the base helpers' rate limit.
// Thread-safe as the logger is.
class RateLimitedLog {
 public:
  using Clock = std::chrono::steady_clock;

  // `log` must outlive the object. `now` stands in for the clock (tests).
  explicit RateLimitedLog(const CodecLogger& log, std::chrono::milliseconds interval = std::chrono::seconds(1),
                          Clock::time_point (*now)() = &Clock::now)
      : log_(log), limit_(1, static_cast<uint32_t>(interval.count())), now_(now) {}

  void write(LogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));

 private:
  const CodecLogger& log_;
  LogRateLimit limit_;
  Clock::time_point (*const now_)();
};

}  // namespace codec
