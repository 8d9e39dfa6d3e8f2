/*
 * Splits Annex-B data into units and reads their types. next_nal finds a start code, steps over it
 * and searches again for the unit's end, so a caller walks a buffer by passing each unit's end as
 * the next from.
 */
#include "nal_units.h"

#include <cstring>

namespace x264plug {

size_t find_start_code(const uint8_t* data, size_t size, size_t from) {
  if (data == nullptr || size < 3) return size;
  size_t i = from;
  while (i + 3 <= size) {
    // memchr skips straight to the next zero byte, as a start code can begin nowhere else.
    const void* zero = memchr(data + i, 0, size - i);
    if (zero == nullptr) return size;
    i = static_cast<const uint8_t*>(zero) - data;
    if (i + 3 > size) return size;
    if (data[i + 1] == 0) {
      if (data[i + 2] == 1) return i;
      if (data[i + 2] == 0 && i + 4 <= size && data[i + 3] == 1) return i;
    }
    ++i;
  }
  return size;
}

bool next_nal(const uint8_t* data, size_t size, size_t from, NalSpan& unit) {
  size_t begin = find_start_code(data, size, from);
  if (begin >= size) return false;
  // The third byte tells the two start codes apart: 1 means three bytes, 0 means four.
  size_t header = begin + (data[begin + 2] == 1 ? 3 : 4);
  size_t end = find_start_code(data, size, header);
  unit = {begin, header, end};
  return true;
}

int first_nal_type(NalSyntax syntax, const uint8_t* data, size_t size) {
  if (data == nullptr) return -1;
  size_t header;
  if (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) {
    header = 4;
  } else if (size >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) {
    header = 3;
  } else {
    return -1;
  }
  size_t header_size = syntax == NalSyntax::h264 ? 1 : 2;
  if (size < header + header_size) return -1;
  uint8_t byte = data[header];
  // H.264 0x67 gives 7; HEVC 0x40 gives 32.
  return syntax == NalSyntax::h264 ? (byte & 0x1f) : ((byte >> 1) & 0x3f);
}

bool is_key_nal(NalSyntax syntax, int type) {
  if (syntax == NalSyntax::h264) return type == 5 || type == 7 || type == 8;
  return type == 32 || type == 33 || type == 34;
}

}  // namespace x264plug
