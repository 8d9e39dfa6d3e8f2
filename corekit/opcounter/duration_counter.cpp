/*
 * Measures elapsed milliseconds by subtracting a stored begin time from a later reading of the
 * same clock.
 */
#include "corekit/opcounter/duration_counter.h"

#include "base/gmhelper/gm_clock.h"
#include "platform/clock.h"

// now() reads precise_, which is initialised after begin_, so the real begin time is taken in the
// body.
DurationCounter::DurationCounter(bool precise) : begin_(0), precise_(precise) { begin_ = now(); }

uint64_t DurationCounter::now() const { return precise_ ? plat::monotonic_us() / 1000 : GMMonotonicMs(); }

void DurationCounter::reset_begin_time() { begin_ = now(); }

uint64_t DurationCounter::get_duration() const { return now() - begin_; }
