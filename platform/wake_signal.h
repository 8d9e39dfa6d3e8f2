// WakeSignal: lets threads wake one waiting thread that also watches a
// descriptor of its own (a render thread that waits for new work or for
// its X connection's events, instead of polling on a timer). Signals do not
// queue: any number of signals before a wait wake it once.
//
// Threads: signal() from any thread, also while another thread waits;
// wait() from one thread at a time. The object must outlive every caller.
#pragma once

namespace plat {

class WakeSignal {
 public:
  enum class Woken { kSignal, kDescriptor, kTimeout };

  // Without an eventfd (descriptors exhausted) the wait falls back to its
  // time-out; valid() says which.
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  bool valid() const { return fd_ >= 0; }

  // Wakes the current or the next wait.
  void signal();

  // Waits until a signal came since the last wait that returned kSignal
  // (which clears it), `fd` (when >= 0) is readable or hung up, or
  // `timeout_ms` passed (negative: no limit; an invalid signal waits at most
  // 100 ms, so that its caller still looks at its state).
  Woken wait(int fd, int timeout_ms);

 private:
  int fd_ = -1;
};

// Signals on leaving a scope: for operations whose every return may have
// left work behind for the waiting thread.
class SignalOnExit {
 public:
  explicit SignalOnExit(WakeSignal& signal) : signal_(signal) {}
  ~SignalOnExit() { signal_.signal(); }
  SignalOnExit(const SignalOnExit&) = delete;
  SignalOnExit& operator=(const SignalOnExit&) = delete;

 private:
  WakeSignal& signal_;
};

}  // namespace plat
