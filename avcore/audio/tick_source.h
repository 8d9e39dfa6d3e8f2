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
#include <map>
#include <mutex>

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

// Ticks that stand while playback is paused. Every tick started through it
// runs on `inner` while let go; Hold(true) stops them all (waiting for a
// running one to end) and Hold(false) starts them again, each with a tick
// at once. A tick started while held waits for the let-go; one stopped
// while held is forgotten. A paused player's audio streams have nothing to
// play: their ticks would only write silence 50 times a second and keep the
// sound server's loop awake with it.
//
// Thread-safety: every member from any thread, one at a time (a private
// mutex). A tick must not start or stop ticks of this source.
class HoldingTickSource final : public TickSource {
 public:
  // `inner` must outlive this source.
  explicit HoldingTickSource(TickSource& inner) : inner_(inner) {}

  uint64_t Start(uint32_t periodMs, std::function<void()> tick) override;
  bool Stop(uint64_t handle) override;

  // Holds (true) or lets go (false) every tick; a repeat changes nothing.
  // A tick that cannot start again on the let-go stays stopped (its stream
  // plays nothing until it is started anew).
  void Hold(bool held);

 private:
  struct Tick {
    uint32_t periodMs = 0;
    std::function<void()> tick;
    uint64_t inner = 0;  // the inner handle; 0 while held
  };

  TickSource& inner_;
  std::mutex mutex_;
  std::map<uint64_t, Tick> ticks_;  // guarded by mutex_
  uint64_t next_ = 1;               // guarded by mutex_
  bool held_ = false;               // guarded by mutex_
};

// The source of the player's receiving audio streams: over the timer
// queue, held while the player is paused (SetRecordClockHeld).
HoldingTickSource& PlaybackTickSource();

}  // namespace avcore::audio
