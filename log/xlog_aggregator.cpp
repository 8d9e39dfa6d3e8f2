/*
 * Writes the first occurrence of a message at once and only counts its repeats. Each add first
 * gives sweep the chance to write and clear what has been counted, then files its own message in
 * the bucket of its line. Sweeping is driven by calls alone: without a further add, counted
 * repeats stay unwritten.
 */
#include "log/xlog_aggregator.h"


namespace log_sink {

XlogAggregator::XlogAggregator(std::function<uint64_t()> clock, std::function<LogTime()> now)
    : clock_(std::move(clock)), now_(std::move(now)) {}

std::string source_file_name(const std::string& path) {
  std::size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string xlog_text(const std::string& module, const std::string& file, unsigned line,
                      const std::string& function, const std::string& text) {
  return module + ":" + file + ":" + std::to_string(line) + ":" + function + "->\n" + text;
}

std::string xlog_summary_text(const std::string& module, const std::string& file, unsigned line,
                              const std::string& function, int repeats, const std::string& text) {
  return module + ":" + file + ":" + std::to_string(line) + ":" + function + "{" + std::to_string(repeats) +
         "}->\n" + text;
}

void XlogAggregator::sweep(uint64_t now, int32_t duration_ms, const Emit& emit) {
  {
    std::lock_guard<std::mutex> hold(sweep_mutex_);
    if (!swept_once_) {
      swept_once_ = true;
      // The first call only sets the starting point, as there is nothing counted yet.
      last_sweep_ = now;
      return;
    }
    // Signed comparison as the duration is: a negative one sweeps each call.
    if (now < last_sweep_ || static_cast<int64_t>(now - last_sweep_) <= duration_ms) return;
    // Stored under the lock before the buckets are walked, so a concurrent caller measures from
    // this sweep.
    last_sweep_ = now;
  }
  for (Bucket& bucket : buckets_) {
    std::lock_guard<std::mutex> hold(bucket.mutex);
    for (const auto& [key, stat] : bucket.entries) {
      if (stat.count <= 1) continue;
      // Runs under the bucket's lock, so emit must not call add on the same aggregator.
      emit(stat.sub_type, stat.log_type, stat.time,
           xlog_summary_text(key.module, source_file_name(key.file_path), key.line, stat.function,
                             static_cast<int>(stat.count - 1), key.text));
    }
    // Forgets single entries too, so the next occurrence of any message is written in full again.
    bucket.entries.clear();
  }
}

void XlogAggregator::add(int log_type, uint64_t sub_type, const std::string& module, const std::string& function,
                         const std::string& file_path, unsigned line, const std::string& text, int32_t duration_ms,
                         const Emit& emit) {
  sweep(clock_(), duration_ms, emit);
  Bucket& bucket = buckets_[line % kBuckets];
  LogTime time = now_();
  {
    std::lock_guard<std::mutex> hold(bucket.mutex);
    // An existing entry keeps its Stat, so a summary carries the function, sub-type and log type
    // of the first call.
    auto [entry, inserted] =
        bucket.entries.try_emplace(Key{module, file_path, text, line}, Stat{time, 1, function, sub_type, log_type});
    if (!inserted) {
      ++entry->second.count;
      entry->second.time = time;
      return;
    }
  }
  // Reached only for a new key, after the bucket's lock is released.
  emit(sub_type, log_type, time, xlog_text(module, source_file_name(file_path), line, function, text));
}

}  // namespace log_sink
