// log_sink's own event: unnamed, made at construction with its reset mode
// and initial state (the base helpers' GMSysEvent is made in a second step,
// never signalled). Auto-reset: a wait that sees it signalled resets it and
// releases one waiter; manual-reset: it stays signalled until reset.
// Thread-safe.
#pragma once

#include "platform/event.h"

namespace log_sink {

class GMSysEvent {
 public:
  GMSysEvent(bool auto_reset, bool initially_signalled)
      : event_(auto_reset ? plat::Event::Reset::automatic : plat::Event::Reset::manual, initially_signalled) {}
  GMSysEvent(const GMSysEvent&) = delete;
  GMSysEvent& operator=(const GMSysEvent&) = delete;

  // Waits up to `milliseconds` (negative: without limit, 0: only tests):
  // 1 signalled, -1 timed out.
  int wait(int milliseconds) {
    return event_.wait(milliseconds) == plat::Event::WaitResult::signalled ? 1 : -1;
  }
  void set() { event_.set(); }
  void reset() { event_.reset(); }

 private:
  plat::Event event_;
};

}  // namespace log_sink
