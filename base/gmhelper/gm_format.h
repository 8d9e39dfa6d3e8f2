// Bounded printf-style formatters into fixed buffers. Thread-safe, no state.
#pragma once

#include <cstddef>

constexpr size_t kGMFormatLarge = 1024;
constexpr size_t kGMFormatShort = 100;
constexpr size_t kGMFormatTiny = 32;

// Formats into `buffer` (kGMFormatLarge bytes): a longer text is cut at
// 1023 characters; the buffer always ends with a zero byte. Returns buffer.
__attribute__((format(printf, 2, 3))) char* GMFormat1024(char* buffer, const char* format, ...);

// Format into `buffer` (kGMFormatShort / kGMFormatTiny bytes) and return the
// length. These serve short fixed texts; a text that does not fit leaves
// the buffer empty and returns -1, so a caller never sends a cut text.
__attribute__((format(printf, 2, 3))) int GMFormat100(char* buffer, const char* format, ...);
__attribute__((format(printf, 2, 3))) int GMFormat32(char* buffer, const char* format, ...);
