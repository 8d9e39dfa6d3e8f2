// The aggregation strategy of xlog: repeats of one (module, file, text,
// line) are counted instead of written, and a later xlog call, once more
// than `duration` ms passed since the last sweep, writes one summary record
// "module:file:line:function{repeats}->\ntext" per entry with repeats.
// 137 buckets (line modulo 137), each under its own lock. Thread-safe; at
// most one bucket lock is held at a time, and the sweep emits its summaries
// while holding the bucket's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "log/log_record.h"

namespace log_sink {

class XlogAggregator {
 public:
  static constexpr unsigned kBuckets = 137;

  // Writes one record: sub-type, LOGTYPE, the time it carries, its text.
  using Emit = std::function<void(uint64_t sub_type, int log_type, const LogTime& time, const std::string& text)>;

  // `clock`: millisecond ticks; `now`: local wall-clock time of records.
  XlogAggregator(std::function<uint64_t()> clock, std::function<LogTime()> now);

  // One xlog call that passed the filter. `text` is the formatted message.
  void add(int log_type, uint64_t sub_type, const std::string& module, const std::string& function,
           const std::string& file_path, unsigned line, const std::string& text, int32_t duration_ms,
           const Emit& emit);

 private:
  struct Key {
    std::string module, file_path, text;
    uint32_t line;
    bool operator<(const Key& o) const {
      return std::tie(line, file_path, module, text) < std::tie(o.line, o.file_path, o.module, o.text);
    }
  };
  struct Stat {
    LogTime time;
    uint32_t count;
    std::string function;
    uint64_t sub_type;
    int log_type;
  };
  struct Bucket {
    std::mutex mutex;
    std::map<Key, Stat> entries;  // guarded by mutex
  };

  void sweep(uint64_t now, int32_t duration_ms, const Emit& emit);

  std::function<uint64_t()> clock_;
  std::function<LogTime()> now_;
  std::mutex sweep_mutex_;
  bool swept_once_ = false;  // guarded by sweep_mutex_
  uint64_t last_sweep_ = 0;  // guarded by sweep_mutex_
  Bucket buckets_[kBuckets];
};

// The part of a source path after its last "/" or "\".
std::string source_file_name(const std::string& path);

// "%s:%s:%u:%s->\n%s" (a record) and "%s:%s:%u:%s{%d}->\n%s" (a summary).
std::string xlog_text(const std::string& module, const std::string& file, unsigned line,
                      const std::string& function, const std::string& text);
std::string xlog_summary_text(const std::string& module, const std::string& file, unsigned line,
                              const std::string& function, int repeats, const std::string& text);

}  // namespace log_sink
