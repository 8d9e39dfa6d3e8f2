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
#include <cstdint>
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

  // The frame path's check right after a picture went to a watched
  // encoder: once the encoder has been silent for `limitMs` (since its last
  // unit, or since its start while it gave none: `lastUnit` -1), one event
  // is posted for its generation; *posted remembers it, so that each silent
  // encoder is replaced once. The silence in ms when posted, else -1.
  // Differences are taken as 32-bit values, as the clocks' are.
  int PostIfSilent(const WatchdogEvent& event, int* posted, int64_t now, int64_t lastUnit, int64_t start,
                   int limitMs) {
    if (*posted == event.generation) return -1;
    const int since = static_cast<int>(now - (lastUnit != -1 ? lastUnit : start));
    if (since < limitMs) return -1;
    *posted = event.generation;
    Post(event);
    return since;
  }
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

// The two-encoder streams' check right after a picture went to encoder
// `index` (0 HD, 1 SD) of type code `type`: software encoders are not
// watched; a hardware one silent for 2000 ms (interval
// "avcore.encoder_silence") gets one event, logged.
void CheckTwoEncoderSilence(WatchdogWorker& worker, int index, int generation, int* posted, uint32_t type,
                            int64_t now, int64_t lastUnit, int64_t start, int streamID);

}  // namespace avcore
