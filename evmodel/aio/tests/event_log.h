// Test helpers of the TCP and UDP port tests: the loopback address and a
// record of a test notifier's events, in arrival order. Notifier threads
// add events; the test thread waits for them. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/gmhelper/gm_addr_ex.h"

namespace aio::test {

// 127.0.0.1:`port` (0: any free port).
inline GMAddrEx loopback(uint16_t port) {
  GMAddrEx address(port);
  address.ipv4 = 0x7F000001;
  return address;
}

// `Event` has a `char kind` saying which notification it records.
template <typename Event>
class EventLog {
 public:
  void add(const Event& e) {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
    changed_.notify_all();
  }

  // Waits until `count` events of `kind` arrived; returns them.
  std::vector<Event> wait_for(char kind, size_t count) {
    std::unique_lock lock(mutex_);
    std::vector<Event> out;
    changed_.wait(lock, [&] {
      out.clear();
      for (const Event& e : events_)
        if (e.kind == kind) out.push_back(e);
      return out.size() >= count;
    });
    return out;
  }

  // Waits until `count` events of `kind` arrived; false after a generous
  // limit (a hang, not a timing check), so a missing event fails the test
  // instead of holding it until its time-out.
  bool arrived(char kind, size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      size_t n = 0;
      for (const Event& e : events_) n += e.kind == kind;
      return n >= count;
    });
  }

  size_t count(char kind) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const Event& e : events_) n += e.kind == kind;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;  // guarded by mutex_
};

}  // namespace aio::test
