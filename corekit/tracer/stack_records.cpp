#include "corekit/tracer/stack_records.h"

#include "corekit/internal/log_records.h"

namespace corekit::detail {

namespace {
// A log line holds 1024 bytes with its header (time, program, ids) and
// loses its ending when cut, so a piece stays well below that.
constexpr size_t kPieceLimit = 899;
}  // namespace

void write_stack_warnings(const std::string& stack) {
  size_t start = 0;
  while (start < stack.size()) {
    size_t length = stack.size() - start;
    if (length > kPieceLimit) {
      size_t newline = stack.rfind('\n', start + kPieceLimit - 1);
      length = newline != std::string::npos && newline >= start ? newline + 1 - start : kPieceLimit;
    }
    write_warning("%.*s", int(length), stack.data() + start);
    start += length;
  }
}

}  // namespace corekit::detail
