/*
 * Passes record lines to a sink, either one at a time or gathered in a waiting list that is joined
 * into large blocks. The record that triggers a batch is not added to it but goes out right after
 * it. Each write restarts the flush interval.
 */
#include "log/log_file_writer.h"

#include <cstring>

namespace log_sink {

LogFileWriter::LogFileWriter(std::function<bool(const char*, std::size_t)> sink, std::function<uint64_t()> clock)
    : sink_(std::move(sink)), clock_(std::move(clock)), batch_(new char[kBatchCapacity]) {}

void LogFileWriter::write(std::unique_ptr<LogMsg> msg, const FileSettings& settings, uint64_t now) {
  if (msg->kind != MsgKind::record || !settings.save_to_file) return;
  if (settings.flush_count <= 1) {
    write_line(*msg);
    return;
  }
  // The first test keeps the unsigned subtraction from wrapping when last_flush_ is later than
  // now.
  bool due = now >= last_flush_ && now - last_flush_ >= settings.flush_time_ms;
  // With flush_count 3 and no time limit reached, three records wait; the fourth writes them out,
  // then itself.
  if (!due && pending_.size() < settings.flush_count) {
    pending_.push_back(std::move(msg));
    return;
  }
  write_batch();
  write_line(*msg);
}

void LogFileWriter::flush_pending() {
  if (!pending_.empty()) write_batch();
}

void LogFileWriter::write_line(const LogMsg& msg) {
  sink_(msg.line, msg.length);
  last_flush_ = clock_();
}

void LogFileWriter::write_batch() {
  // Lines are kept whole: the buffer is written out before a line that
  // would not fit, and whenever less than 1000 bytes are left.
  std::size_t fill = 0;
  for (const auto& msg : pending_) {
    std::size_t length = std::min<std::size_t>(msg->length, kLineCapacity);
    if (fill + length > kBatchCapacity) {
      last_flush_ = clock_();
      sink_(batch_.get(), fill);
      fill = 0;
    }
    std::memcpy(batch_.get() + fill, msg->line, length);
    fill += length;
    if (fill >= kBatchCapacity - 1000) {
      last_flush_ = clock_();
      sink_(batch_.get(), fill);
      fill = 0;
    }
  }
  if (fill > 0) {
    sink_(batch_.get(), fill);
    last_flush_ = clock_();
  }
  pending_.clear();
}

}  // namespace log_sink
