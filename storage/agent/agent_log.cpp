/*
 * Formats one printf-style message and writes it with its level and function name to standard
 * error.
 */
#include "storage/agent/agent_log.h"

#include <cstdarg>
#include <cstdio>

void agent_log(int level, const char* function, const char* format, ...) {
  static const char* const kLevels[] = {"debug", "message", "warning", "error"};
  // Longer text is cut to 1023 characters.
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  // Levels outside 0 to 3 are clamped to stay inside kLevels.
  std::fprintf(stderr, "[BLOCK_AGENT] %s %s: %s\n", kLevels[level < 0 ? 0 : level > 3 ? 3 : level], function, text);
}
