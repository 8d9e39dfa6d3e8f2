#include "corekit/internal/log_records.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "log/log_sink.h"

namespace corekit::detail {
namespace {

using Level = RecordLevel;

LOGTYPE type_of(Level level) {
  switch (level) {
    case Level::message: return LOGTYPE_MESSAGE;
    case Level::debug: return LOGTYPE_DEBUG;
    case Level::warning: return LOGTYPE_WARNING;
    case Level::error: return LOGTYPE_ERROR;
  }
  return LOGTYPE_ERROR;
}

// A record the filter drops costs its mask test only: the text is made
// after the test passes. It is made here (the library cuts messages at
// 1023 bytes too) and handed over as a plain "%s" value.
void write(Level level, const char* format, va_list values) {
  const auto sub_type = int64_t(kLogSubType);
  if (!record_open(level)) return;
  char text[1024];
  std::vsnprintf(text, sizeof text, format, values);
  switch (level) {
    case Level::message: Log::writeMessage(sub_type, kLogSource, "%s", text); break;
    case Level::debug: Log::writeDebug(sub_type, kLogSource, "%s", text); break;
    case Level::warning: Log::writeWarning(sub_type, kLogSource, "%s", text); break;
    case Level::error: Log::writeError(sub_type, kLogSource, "%s", text); break;
  }
}

}  // namespace

bool record_open(RecordLevel level) { return Log::isThisSubTypeOpen(int64_t(kLogSubType), type_of(level), 1); }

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
