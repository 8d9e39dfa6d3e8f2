// The record of log_sink: its level table, time stamp, the queued message
// LogMsg and the text of a record line, shared by the callers that format
// records, the writer's queue, the log files and the log host datagrams.
// Plain values and pure functions; thread-safe.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace log_sink {

inline constexpr std::size_t kLineCapacity = 1024;     // bytes of a record line
inline constexpr std::size_t kMessageCapacity = 1024;  // message text, 1023 + terminator

struct LogTime {
  uint16_t year;
  uint16_t millisecond;
  uint8_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
};

enum class MsgKind : uint32_t {
  record = 2,
  exit_notice = 4,  // sent to the host when a writer stops
  stop_marker = 13, // wakes the writer thread at stop; never written or sent
};

struct LogMsg {
  uint8_t marker = 1;
  MsgKind kind = MsgKind::record;
  uint32_t level_bit = 0;
  uint8_t word_count = 1;
  uint64_t sub_type = 0;
  uint32_t source_id = 0;
  uint32_t thread_id = 0;
  uint64_t reserved = 0;
  uint32_t length = 0;          // bytes of `line` in use
  char line[kLineCapacity];     // not terminated when full
  uint8_t trailer = 0;
};

// Letter and level bit of a LOGTYPE: message M/4, debug D/8, warning W/2,
// error E/1. False for any other value.
struct LevelInfo {
  char letter;
  uint32_t bit;
};
bool level_info(int log_type, LevelInfo& info);

// The current local wall-clock time.
LogTime local_time_now();

// Formats the caller's message into `text` (at most 1023 bytes, always
// terminated); returns its length.
std::size_t format_message(char (&text)[kMessageCapacity], const char* format, va_list values);

// Formats the record line
//   "g%02d-%02d %02d:%02d:%02d:%03d %c %s:%u:%llu %s$@$\n"
// (month, day, time, level letter, program name, pid, tid, message) into
// `line` and returns its length: at most 1024, and a longer line is cut at
// 1024 bytes (it then lacks its "$@$\n" ending and has no terminator).
std::size_t format_record_line(char (&line)[kLineCapacity], const LogTime& time, char letter,
                               const char* program, uint32_t pid, uint32_t tid, const char* message);

}  // namespace log_sink
