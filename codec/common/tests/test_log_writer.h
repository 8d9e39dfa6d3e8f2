// A host log writer for codec tests: the four writers record every text,
// by level, so tests can look for a message. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "codec/codec_log.h"

namespace codec_test {

class TestLog {
 public:
  static TestLog& instance() {
    static TestLog log;
    return log;
  }

  void add(int level, const std::string& text) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back({level, text});
    }
    added_.notify_all();
  }
  // Waits until `count` texts contain `part`; the time limit only guards
  // against a hang. True when they arrived.
  bool wait_for(const std::string& part, int count, int limit_seconds = 60) {
    std::unique_lock lock(mutex_);
    return added_.wait_for(lock, std::chrono::seconds(limit_seconds),
                           [&] { return count_locked(part, -1) >= count; });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // Number of texts at `level` (-1: any) that contain `part`.
  // Waits until texts containing any of `parts` number `count` together.
  bool wait_for_any(const std::vector<std::string>& parts, int count, int limit_seconds = 60) {
    std::unique_lock lock(mutex_);
    return added_.wait_for(lock, std::chrono::seconds(limit_seconds), [&] {
      int n = 0;
      for (const auto& part : parts) n += count_locked(part, -1);
      return n >= count;
    });
  }
  int count(const std::string& part, int level = -1) const {
    std::lock_guard lock(mutex_);
    return count_locked(part, level);
  }
  int count_locked(const std::string& part, int level) const {
    int n = 0;
    for (const auto& line : lines_)
      if ((level < 0 || line.level == level) && line.text.find(part) != std::string::npos) ++n;
    return n;
  }
  std::string dump() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& line : lines_) all += std::to_string(line.level) + " " + line.text + "\n";
    return all;
  }

 private:
  struct Line {
    int level;
    std::string text;
  };
  mutable std::mutex mutex_;
  std::condition_variable added_;
  std::vector<Line> lines_;
};

enum Level { kMessage = 0, kError = 1, kWarning = 2, kDebug = 3 };

template <int level>
int write_test_log(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  TestLog::instance().add(level, text);
  return 0;
}

inline constexpr CodecLogFun kTestWriters[4] = {write_test_log<kMessage>, write_test_log<kError>,
                                                write_test_log<kWarning>, write_test_log<kDebug>};

}  // namespace codec_test
