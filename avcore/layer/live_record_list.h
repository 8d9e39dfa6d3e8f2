// LiveRecordList: the live streams (identifiers) that a document or
// whiteboard stream forwards the composed record pictures of its recording
// render (slot 0's) to. While the list is not empty, whatever render holds
// that slot has its record output on: the one there when the first
// identifier arrives, and every render made for the slot later (a new
// window, a mirror change, a restart). Each change says whether it was the
// first or the last. Thread-safe; its mutex is a leaf (never held while a
// render or a live stream is called).
#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

namespace avcore {

class LiveRecordList {
 public:
  enum class Change { kPresent, kAdded, kFirst, kAbsent, kRemoved, kLast };

  // kFirst: the list was empty; kPresent: already listed, nothing changed.
  Change Add(int liveID) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(ids_.begin(), ids_.end(), liveID) != ids_.end()) return Change::kPresent;
    ids_.push_back(liveID);
    return ids_.size() == 1 ? Change::kFirst : Change::kAdded;
  }
  // kLast: the list is empty now; kAbsent: not listed, nothing changed.
  Change Remove(int liveID) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = std::find(ids_.begin(), ids_.end(), liveID);
    if (found == ids_.end()) return Change::kAbsent;
    ids_.erase(found);
    return ids_.empty() ? Change::kLast : Change::kRemoved;
  }
  bool Empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_.empty();
  }
  // A copy to forward a picture with, outside the lock.
  std::vector<int> Copy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> ids_;  // guarded by mutex_
};

}  // namespace avcore
