// GMSysEvent: an unnamed event, auto-reset (a wait that sees it signalled
// resets it and releases one waiter) or manual-reset (stays signalled until
// reset). Thread-safe once created; create and close must not race with
// other calls.
#pragma once

#include <memory>

#include "platform/event.h"

class GMSysEvent {
 public:
  GMSysEvent() = default;
  GMSysEvent(const GMSysEvent&) = delete;
  GMSysEvent& operator=(const GMSysEvent&) = delete;

  // Creates the event, not signalled; a previous one is closed first.
  // Returns true.
  bool create(bool auto_reset);

  // Waits up to `milliseconds` (negative: without limit, 0: only tests).
  // 1 signalled, -1 timed out, 0 anything else (no event created).
  int wait(int milliseconds);

  // Signal / reset; false when no event was created.
  bool set();
  bool reset();

  // Closes the event; waits must have ended. Calls after close fail.
  void close();

 private:
  std::unique_ptr<plat::Event> event_;
};
