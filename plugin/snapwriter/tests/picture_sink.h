// A record sink for tests: keeps every picture it is handed, with when it
// arrived and the store it was read from, and lets a test wait for a count
// or for a picture it can recognise. Thread-safe; the record thread calls it,
// so it must outlive the record (or the render) it is given to.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "avcore/include/zr_media_callback.h"

namespace snaptest {

class PictureSink : public IZRMediaCallback {
 public:
  // Only a hung path gets near it.
  static constexpr std::chrono::seconds kLimit{20};

  void OnMediaFrame(int source, int type, const uint8_t* data, int length) override {
    // Noted first, as a receiving stream stamps what it is handed.
    const auto stamp = std::chrono::steady_clock::now();
    // Notified under the lock: a test that saw its picture may end and
    // destroy the sink as soon as the lock is free.
    std::lock_guard<std::mutex> lock(mutex_);
    stamps_.push_back(stamp);
    stores_.push_back(data);
    sources_.push_back(source);
    types_.push_back(type);
    pictures_.emplace_back(data, data + length);
    changed_.notify_all();
  }
  void OnMRMediaFrame(int, int, const uint8_t*, int) override {}

  bool wait_for(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kLimit, [&] { return pictures_.size() >= count; });
  }
  // Waits for a picture, from index `from` on, that `match` accepts; its
  // index, or -1.
  long wait_for_picture(size_t from, const std::function<bool(const std::vector<uint8_t>&)>& match) {
    std::unique_lock<std::mutex> lock(mutex_);
    long found = -1;
    changed_.wait_for(lock, kLimit, [&] {
      for (size_t i = from; i < pictures_.size(); ++i) {
        if (match(pictures_[i])) {
          found = long(i);
          return true;
        }
      }
      from = pictures_.size();
      return false;
    });
    return found;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pictures_.size();
  }
  std::vector<std::vector<uint8_t>> pictures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pictures_;
  }
  std::vector<int> sources() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sources_;
  }
  // Where each picture was read from.
  std::vector<const uint8_t*> stores() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stores_;
  }
  // The shortest time between two arrivals from index `from` on, in µs
  // (INT64_MAX with fewer than two).
  int64_t shortest_spacing_us(size_t from = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t shortest = INT64_MAX;
    for (size_t i = std::max<size_t>(from, 1); i < stamps_.size(); ++i) {
      shortest = std::min<int64_t>(
          shortest, std::chrono::duration_cast<std::chrono::microseconds>(stamps_[i] - stamps_[i - 1]).count());
    }
    return shortest;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::chrono::steady_clock::time_point> stamps_;
  std::vector<const uint8_t*> stores_;
  std::vector<int> sources_, types_;
  std::vector<std::vector<uint8_t>> pictures_;
};

}  // namespace snaptest
