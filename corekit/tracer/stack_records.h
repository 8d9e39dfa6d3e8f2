// Private to corekit: writes a tracer's stack text as warning records, in
// pieces of at most 899 characters cut after a line (a longer line is cut
// where it must), so each piece fits one log record.
#pragma once

#include <string>

namespace corekit::detail {

void write_stack_warnings(const std::string& stack);

}  // namespace corekit::detail
