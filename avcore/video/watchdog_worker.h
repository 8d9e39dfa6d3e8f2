// The thread a send stream replaces its silent encoders on: events posted
// from the capture thread (under the stream's encoder mutex) are handed, in
// order, to the handler on the worker thread. Start makes the thread when
// there is none (a stream has at most one); Stop wakes and joins it, and
// drops events not yet handled.
//
// Thread-safety: Post from any thread; Start, Stop and Running from the
// stream's control thread (serialised by the caller).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace avcore {

struct WatchdogEvent {
  int encoder;     // which of the stream's encoders (0 HD or the only one, 1 SD)
  int generation;  // the encoder it is about
};

class WatchdogWorker {
 public:
  explicit WatchdogWorker(std::function<void(const WatchdogEvent&)> handler) : handler_(std::move(handler)) {}
  ~WatchdogWorker() { Stop(); }
  WatchdogWorker(const WatchdogWorker&) = delete;
  WatchdogWorker& operator=(const WatchdogWorker&) = delete;

  void Start() {
    if (thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      exit_ = false;
      events_.clear();
    }
    thread_ = std::thread([this] { Loop(); });
  }
  void Stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      exit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  bool Running() const { return thread_.joinable(); }
  void Post(const WatchdogEvent& event) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(event);
    }
    wake_.notify_one();
  }

 private:
  void Loop() {
    for (;;) {
      WatchdogEvent event;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return exit_ || !events_.empty(); });
        if (exit_) return;
        event = events_.front();
        events_.pop_front();
      }
      handler_(event);
    }
  }

  const std::function<void(const WatchdogEvent&)> handler_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<WatchdogEvent> events_;  // guarded by mutex_
  bool exit_ = false;                 // guarded by mutex_
  std::thread thread_;
};

}  // namespace avcore
