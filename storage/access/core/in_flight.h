// InFlight: counts requests an object has sent below and still awaits, so
// that its destructor can wait for the last answer before its memory goes
// (answers call back into it). Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>

class InFlight {
 public:
  void add() {
    std::lock_guard hold(lock_);
    ++count_;
  }
  void done() {
    std::lock_guard hold(lock_);
    if (--count_ == 0) idle_.notify_all();
  }
  // Returns once nothing is outstanding.
  void wait_idle() {
    std::unique_lock hold(lock_);
    idle_.wait(hold, [this] { return count_ == 0; });
  }

 private:
  std::mutex lock_;
  std::condition_variable idle_;
  long count_ = 0;  // guarded by lock_
};

// Ends a piece of an InFlight's work when it goes.
struct WorkDone {
  InFlight& work;
  ~WorkDone() { work.done(); }
};
