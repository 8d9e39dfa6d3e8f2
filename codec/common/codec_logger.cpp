/*
 * Turns printf-style calls into finished text and hands it to the host's writer for that level, or
 * to standard output when none is set. The level helpers and RateLimitedLog both end in
 * CodecLogger::write, the one place that chooses the destination.
 */
#include "codec/codec_logger.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace codec {
namespace {

void format_and_write(const CodecLogger& logger, LogLevel level, const char* format,
                      va_list args) {
  char text[CodecLogger::kTextSize];
  vsnprintf(text, sizeof text, format, args);
  logger.write(level, text);
}

}  // namespace

void CodecLogger::set_writers(CodecLogFun message, CodecLogFun error, CodecLogFun warning,
                              CodecLogFun debug) {
  // The slot order must match the values of LogLevel, since writer() uses the level as the index.
  writers_[0].store(message);
  writers_[1].store(error);
  writers_[2].store(warning);
  writers_[3].store(debug);
}

CodecLogFun CodecLogger::writer(LogLevel level) const {
  return writers_[static_cast<int>(level)].load();
}

void CodecLogger::write(LogLevel level, const char* text) const {
  // The writer is loaded once, so the pointer tested is the pointer called even if set_writers
  // runs in between.
  if (CodecLogFun fn = writer(level)) {
    // The text goes as an argument, never as the format, so a percent sign in it is not read as a
    // conversion.
    fn("%s", text);
    return;
  }
  fputs(text, stdout);
  fputc('\n', stdout);
}

#define CODEC_LOGGER_HELPER(name)                       \
  void CodecLogger::name(const char* format, ...) const { \
    va_list args;                                       \
    va_start(args, format);                             \
    format_and_write(*this, LogLevel::name, format, args); \
    va_end(args);                                       \
  }
CODEC_LOGGER_HELPER(message)
CODEC_LOGGER_HELPER(error)
CODEC_LOGGER_HELPER(warning)
CODEC_LOGGER_HELPER(debug)
#undef CODEC_LOGGER_HELPER

void RateLimitedLog::write(LogLevel level, const char* format, ...) {
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count();
  uint64_t held = 0;
  if (!limit_.allow(static_cast<uint64_t>(now_ms), held)) return;
  // The count goes at the end; the text is cut to leave it room.
  char suffix[64] = "";
  if (held != 0)
    snprintf(suffix, sizeof suffix, " (%llu more since the last line)", static_cast<unsigned long long>(held));
  const size_t suffix_length = strlen(suffix);
  char text[CodecLogger::kTextSize];
  va_list args;
  va_start(args, format);
  // The suffix's room is taken off first. With a 256-byte buffer and a 33-character suffix, the
  // text keeps at most 222 characters, and 222 + 33 plus the terminator fill it exactly.
  vsnprintf(text, sizeof text - suffix_length, format, args);
  va_end(args);
  memcpy(text + strlen(text), suffix, suffix_length + 1);
  log_.write(level, text);
}

}  // namespace codec
