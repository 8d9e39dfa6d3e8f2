/*
 * Passes each call to an event that exists only between create and close, and answers with a
 * failure value outside that span.
 */
#include "base/gmhelper/gm_sys_event.h"

bool GMSysEvent::create(bool auto_reset) {
  event_ = std::make_unique<plat::Event>(auto_reset ? plat::Event::Reset::automatic
                                                    : plat::Event::Reset::manual);
  return true;
}

int GMSysEvent::wait(int milliseconds) {
  if (!event_) return 0;
  return event_->wait(milliseconds) == plat::Event::WaitResult::signalled ? 1 : -1;
}

bool GMSysEvent::set() {
  if (!event_) return false;
  event_->set();
  return true;
}

bool GMSysEvent::reset() {
  if (!event_) return false;
  event_->reset();
  return true;
}

// Destroys the event through the smart pointer, unlike event_->reset(), which only clears the
// signal.
void GMSysEvent::close() { event_.reset(); }
