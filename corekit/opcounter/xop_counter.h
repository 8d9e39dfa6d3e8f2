// XOPCounter: the process-wide operation counter. Callers report each
// completed operation under a group and an operation name with its
// duration; per (group, operation) the counter keeps the count, the
// average and the longest duration over windows of 10 minutes, 1 minute
// and 5 seconds. Every 5 seconds its own thread writes one debug record per
// group ("XOPCounter::output_proc->" + the group's lines), split into parts
// of at most 899 characters numbered ":1", ":2", ... (so each fits one log
// line); a part holding an operation whose
// longest duration passed its warning (error) threshold is written as a
// warning (error) record. Groups without operations in any window write
// nothing.
//
// The one instance is XSingleton<XOPCounter>::inst(), made on first use
// (with its thread) and freed by XSingleton<XOPCounter>::destroy().
//
// Thread-safety: count_op and the threshold setters from any thread;
// destroy must not race with them.
#pragma once

#include <cstdint>

#include "corekit/corekit_api.h"
#include "base/gmhelper/gm_singleton.h"

class COREKIT_API XOPCounter {
 public:
  XOPCounter();
  ~XOPCounter();
  XOPCounter(const XOPCounter&) = delete;
  XOPCounter& operator=(const XOPCounter&) = delete;

  // Records one completed operation (the record is made on first use).
  void count_op(const char* group, const char* operation, uint64_t duration_ms);

  // A longest duration above `ms` raises the summary holding the operation
  // to a warning (error) record. Both start at "never".
  void set_warning_threshold(const char* group, const char* operation, uint64_t ms);
  void set_error_threshold(const char* group, const char* operation, uint64_t ms);

  struct State;

 private:
  State* state_;
};

// The one instance lives in corekit: every deliverable reaches it through
// these exported members, never through a copy of its own.
template <>
class COREKIT_API XSingleton<XOPCounter> {
 public:
  static XOPCounter* inst();
  static void destroy();
};
