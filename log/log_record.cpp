/*
 * Builds the parts of a record line and joins them: a level number gives the letter, the clock
 * gives the stamp, a printf call gives the bounded text. No state is kept between calls; every
 * result goes to the caller's own storage.
 */
#include "log/log_record.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace log_sink {

bool level_info(int log_type, LevelInfo& info) {
  switch (log_type) {
    case 1: info = {'M', 4}; return true;
    case 2: info = {'D', 8}; return true;
    case 3: info = {'W', 2}; return true;
    case 4: info = {'E', 1}; return true;
    default: return false;
  }
}

LogTime local_time_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  // localtime_r fills the local tm; localtime would share one static buffer between threads.
  localtime_r(&now.tv_sec, &local);
  LogTime time{};
  time.year = static_cast<uint16_t>(local.tm_year + 1900);
  time.millisecond = static_cast<uint16_t>(now.tv_nsec / 1000000);
  time.month = static_cast<uint8_t>(local.tm_mon + 1);
  time.day = static_cast<uint8_t>(local.tm_mday);
  time.hour = static_cast<uint8_t>(local.tm_hour);
  time.minute = static_cast<uint8_t>(local.tm_min);
  time.second = static_cast<uint8_t>(local.tm_sec);
  return time;
}

std::size_t format_message(char (&text)[kMessageCapacity], const char* format, va_list values) {
  text[0] = '\0';
  if (format == nullptr) return 0;
  int n = std::vsnprintf(text, sizeof text, format, values);
  if (n < 0) {
    text[0] = '\0';
    return 0;
  }
  // vsnprintf returns the length the whole text would have had: for 3000 bytes this gives 1023,
  // the number really stored.
  return std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1);
}

std::size_t format_record_line(char (&line)[kLineCapacity], const LogTime& time, char letter,
                               const char* program, uint32_t pid, uint32_t tid, const char* message) {
  // One byte more than the line so that a full line of 1024 bytes fits
  // beside snprintf's terminator.
  char buffer[kLineCapacity + 1];
  int n = std::snprintf(buffer, sizeof buffer, "%c%02d-%02d %02d:%02d:%02d:%03d %c %s:%u:%llu %s$@$\n", 'g',
                        time.month, time.day, time.hour, time.minute, time.second, time.millisecond, letter,
                        program, pid, static_cast<unsigned long long>(tid), message);
  if (n < 0) return 0;
  // With n = 1030, buffer holds 1024 bytes and a terminator, and those 1024 are copied. The
  // terminator is never part of the length.
  std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(n), kLineCapacity);
  std::memcpy(line, buffer, length);
  return length;
}

}  // namespace log_sink
