// Fuzz target for the decoder's unit parsing: walks every unit of the input
// as both syntaxes and checks that each span stays inside the buffer.
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "nal_units.h"

using x264plug::NalSpan;
using x264plug::NalSyntax;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (NalSyntax syntax : {NalSyntax::h264, NalSyntax::hevc}) {
    int type = x264plug::first_nal_type(syntax, data, size);
    if (type > 63) abort();
    x264plug::is_key_nal(syntax, type);
  }
  size_t from = 0;
  NalSpan unit;
  size_t units = 0;
  while (x264plug::next_nal(data, size, from, unit)) {
    if (unit.begin < from || unit.header <= unit.begin || unit.header > size || unit.end > size ||
        unit.end < unit.header)
      abort();
    // Each unit read the way the overflow rule reads a queue entry.
    x264plug::first_nal_type(NalSyntax::h264, data + unit.begin, unit.end - unit.begin);
    x264plug::first_nal_type(NalSyntax::hevc, data + unit.begin, unit.end - unit.begin);
    from = unit.end;
    if (++units > size) abort();
  }
  return 0;
}
