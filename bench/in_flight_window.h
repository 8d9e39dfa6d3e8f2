// InFlightWindow: keeps at most `Limit` asynchronous requests of a benchmark
// loop outstanding and counts the ones that failed. Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>

namespace bench {

template <int Limit>
class InFlightWindow {
 public:
  // A request ended (on any thread).
  void done(bool ok) {
    std::lock_guard hold(lock_);
    --outstanding_;
    if (!ok) ++failures_;
    changed_.notify_all();
  }
  // Waits for a free place and takes it.
  void take() {
    std::unique_lock hold(lock_);
    changed_.wait(hold, [this] { return outstanding_ < Limit; });
    ++outstanding_;
  }
  void drain() {
    std::unique_lock hold(lock_);
    changed_.wait(hold, [this] { return outstanding_ == 0; });
  }
  int failures() {
    std::lock_guard hold(lock_);
    return failures_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int outstanding_ = 0;
  int failures_ = 0;
};

}  // namespace bench
