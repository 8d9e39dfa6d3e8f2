// The file part of the log writer: appends record lines to the log files
// one by one (FlushCount 1) or collects them and writes them in batches
// through a 1 MiB buffer. Used by the writer thread alone (not
// thread-safe); the files themselves are behind the `sink` it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "log/log_record.h"

namespace log_sink {

struct FileSettings {
  bool save_to_file = false;
  uint32_t flush_count = 1;
  uint32_t flush_time_ms = 1000;
};

class LogFileWriter {
 public:
  inline static constexpr std::size_t kBatchCapacity = 1048576;

  // `sink` appends bytes to the log files (false: dropped; the next write
  // tries again). `clock` is the millisecond tick.
  LogFileWriter(std::function<bool(const char*, std::size_t)> sink, std::function<uint64_t()> clock);

  // Handles one message taken from the queue at tick `now`: a record is
  // written at once, or kept for a batch, or (when a batch is due or
  // FlushCount lines wait) written after the waiting batch. Other kinds and
  // records while SaveLogToFile is off are dropped here.
  void write(std::unique_ptr<LogMsg> msg, const FileSettings& settings, uint64_t now);

  // Writes every waiting line as one batch (the writer calls it when its
  // queue stayed empty for FlushTime, and at stop).
  void flush_pending();

  std::size_t pending() const { return pending_.size(); }
  uint64_t last_flush() const { return last_flush_; }

 private:
  void write_line(const LogMsg& msg);
  void write_batch();

  std::function<bool(const char*, std::size_t)> sink_;
  std::function<uint64_t()> clock_;
  std::vector<std::unique_ptr<LogMsg>> pending_;
  std::unique_ptr<char[]> batch_;
  uint64_t last_flush_ = 0;
};

}  // namespace log_sink
