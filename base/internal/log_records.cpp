/*
 * Formats printf-style records, tagged with their level, and prints them to standard error; a
 * helper also turns the current time into text.
 */
#include "base/internal/log_records.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace corekit::detail {
namespace {

// Until the logging library is linked, records go to standard error.
void write(const char* level, const char* format, va_list values) {
  // Holds 1023 characters and the terminator: vsnprintf cuts a longer record there, so one of 1500
  // characters prints as its first 1023.
  char text[1024];
  std::vsnprintf(text, sizeof text, format, values);
  std::fprintf(stderr, "[COREKIT %s] %s\n", level, text);
}

}  // namespace

void write_error(const char* format, ...) {
  va_list values;
  va_start(values, format);
  write("error", format, values);
  va_end(values);
}

void write_warning(const char* format, ...) {
  va_list values;
  va_start(values, format);
  write("warning", format, values);
  va_end(values);
}

void write_debug(const char* format, ...) {
  va_list values;
  va_start(values, format);
  write("debug", format, values);
  va_end(values);
}

void write_message(const char* format, ...) {
  va_list values;
  va_start(values, format);
  write("message", format, values);
  va_end(values);
}

// The buffer needs at least 26 bytes, as ctime_r requires; the text it writes ends in a newline.
const char* ctime_text(char* buffer) {
  time_t now = time(nullptr);
  if (!ctime_r(&now, buffer)) buffer[0] = '\0';
  return buffer;
}

}  // namespace corekit::detail
