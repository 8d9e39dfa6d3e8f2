// StepTimer: times the steps of one provider operation. Each counted step's
// duration (milliseconds since the timer began or was last counted) goes to
// the process-wide operation counter under the group "provider_counter",
// whose summaries the log shows. One owner at a time (an operation's steps
// follow each other).
#pragma once

#include "corekit/opcounter/duration_counter.h"
#include "corekit/opcounter/xop_counter.h"

namespace provider {

class StepTimer {
 public:
  // Adds the time since the last count (or the construction) under
  // `operation` ("create_file:asyn_create_node", ...) and starts the next
  // step now.
  void count(const char* operation) {
    XSingleton<XOPCounter>::inst()->count_op("provider_counter", operation, counter_.get_duration());
    counter_.reset_begin_time();
  }
  // Starts the next step now without counting the time before.
  void restart() { counter_.reset_begin_time(); }

 private:
  DurationCounter counter_;
};

}  // namespace provider
