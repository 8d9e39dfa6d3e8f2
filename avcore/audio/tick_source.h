// Where the audio ticks come from. The real source is the process-wide
// timer queue (platform/timer_queue.h), whose one thread runs every audio
// tick in turn; tests install a source they step by hand.
//
// Thread-safety: Start and Stop may be called from any thread. Stop waits
// for a running tick of that handle to end (unless the tick itself stops
// it).
#pragma once

#include <cstdint>
#include <functional>

namespace avcore::audio {

class TickSource {
 public:
  virtual ~TickSource() = default;
  // Calls `tick` at once and then every `periodMs`; a handle (never 0), or 0
  // on failure.
  virtual uint64_t Start(uint32_t periodMs, std::function<void()> tick) = 0;
  // Ends the ticks of `handle`; false for an unknown handle.
  virtual bool Stop(uint64_t handle) = 0;
};

// The timer-queue source; lives for the whole process.
TickSource& TimerQueueTickSource();

}  // namespace avcore::audio
