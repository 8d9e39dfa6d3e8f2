#include "corekit/internal/log_records.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "log/log_sink.h"

namespace corekit::detail {
namespace {

enum class Level { message, debug, warning, error };

// Formats here (the library cuts messages at 1023 bytes too) and hands the
// text over as a plain "%s" value.
void write(Level level, const char* format, va_list values) {
  char text[1024];
  std::vsnprintf(text, sizeof text, format, values);
  const auto sub_type = int64_t(kLogSubType);
  switch (level) {
    case Level::message: Log::writeMessage(sub_type, kLogSource, "%s", text); break;
    case Level::debug: Log::writeDebug(sub_type, kLogSource, "%s", text); break;
    case Level::warning: Log::writeWarning(sub_type, kLogSource, "%s", text); break;
    case Level::error: Log::writeError(sub_type, kLogSource, "%s", text); break;
  }
}

}  // namespace

void write_error(const char* format, ...) {
  va_list values;
  va_start(values, format);
  write(Level::error, format, values);
  va_end(values);
}

void write_warning(const char* format, ...) {
  va_list values;
  va_start(values, format);
  write(Level::warning, format, values);
  va_end(values);
}

void write_debug(const char* format, ...) {
  va_list values;
  va_start(values, format);
  write(Level::debug, format, values);
  va_end(values);
}

void write_message(const char* format, ...) {
  va_list values;
  va_start(values, format);
  write(Level::message, format, values);
  va_end(values);
}

const char* ctime_text(char* buffer) {
  time_t now = time(nullptr);
  if (!ctime_r(&now, buffer)) buffer[0] = '\0';
  return buffer;
}

}  // namespace corekit::detail
