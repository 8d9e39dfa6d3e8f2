/*
 * Formats into fixed buffers under two policies for long text: GMFormat1024 keeps the cut text,
 * while the two short forms share format_whole, which gives up the whole text.
 */
#include "base/gmhelper/gm_format.h"

#include <cstdarg>
#include <cstdio>

namespace {

// vsnprintf that reports a text not fitting in `size` bytes as -1 with an
// empty buffer.
int format_whole(char* buffer, size_t size, const char* format, va_list values) {
  int length = std::vsnprintf(buffer, size, format, values);
  // vsnprintf returns the length the full text needs, without the zero byte. For 32 bytes, 31
  // characters fit, and a result of 32 is already too long.
  if (length < 0 || size_t(length) >= size) {
    buffer[0] = '\0';
    return -1;
  }
  return length;
}

}  // namespace

char* GMFormat1024(char* buffer, const char* format, ...) {
  va_list values;
  va_start(values, format);
  if (std::vsnprintf(buffer, kGMFormatLarge, format, values) < 0) buffer[0] = '\0';
  va_end(values);
  return buffer;
}

int GMFormat100(char* buffer, const char* format, ...) {
  va_list values;
  va_start(values, format);
  int length = format_whole(buffer, kGMFormatShort, format, values);
  va_end(values);
  return length;
}

int GMFormat32(char* buffer, const char* format, ...) {
  va_list values;
  va_start(values, format);
  int length = format_whole(buffer, kGMFormatTiny, format, values);
  va_end(values);
  return length;
}
