// Private to corekit: how the library writes its records. Every record goes
// to the logging library (Log) with corekit's sub-type mask (bit 52) and
// source id 1; reports that the library also prints to standard output carry the
// local time in the C run time's ctime form.
//
// Thread-safe: any thread may call these at any time.
#pragma once

#include <cstdint>

namespace corekit::detail {

inline constexpr uint64_t kLogSubType = 0x10000000000000ull;
inline constexpr uint32_t kLogSource = 1;

// The write functions test the filter first and format only a record that
// passes, so a filtered record costs one mask test.
void write_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void write_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void write_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void write_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

enum class RecordLevel { message, debug, warning, error };

// Whether a record of `level` passes the filter now: for callers that build
// a long text (a tracer's stack) before they write it.
bool record_open(RecordLevel level);

// The local time as ctime prints it ("Wed Jun 30 21:49:08 1993\n") in
// `buffer`, which must hold 32 bytes; returns `buffer`.
const char* ctime_text(char* buffer);

}  // namespace corekit::detail
