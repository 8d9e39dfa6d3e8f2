/*
 * Holds back the end of a stream until what it delivered has been heard. Delivered() keeps the
 * latest record time per user and media; Hold() turns that into a held end due kTailMs later,
 * which TakeHeard() hands out once the heard position reaches it, or Cancel() takes back. holding_
 * is updated under the mutex whenever held_ changes, so it tells whether an end is held.
 */
#include "player/core/stream_end_queue.h"

#include <algorithm>

void StreamEndQueue::Delivered(int32_t user, int32_t media, int64_t record_ms) {
  std::lock_guard lock(mutex_);
  auto [it, added] = last_delivered_.try_emplace({user, media}, record_ms);
  // Only moves forward, so a late block with an older time does not shorten the wait.
  if (!added && record_ms > it->second) it->second = record_ms;
}

bool StreamEndQueue::Hold(int32_t user, int32_t media, std::optional<int64_t> heard, uint64_t now_ms) {
  std::lock_guard lock(mutex_);
  auto it = last_delivered_.find({user, media});
  if (it == last_delivered_.end()) return false;
  const int64_t heard_at = it->second + kTailMs;
  last_delivered_.erase(it);
  // The delivery entry is already gone here, so a second Hold() without a new delivery also
  // returns false.
  if (!heard || *heard >= heard_at) return false;
  held_.push_back({{user, media}, heard_at, now_ms});
  holding_.store(true, std::memory_order_release);
  return true;
}

bool StreamEndQueue::Cancel(int32_t user, int32_t media) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.key == Key{user, media}; });
  if (it == held_.end()) return false;
  // What it delivered before is still to be heard: a later end waits for it.
  auto [last, added] = last_delivered_.try_emplace({user, media}, it->heard_at - kTailMs);
  if (!added) last->second = std::max(last->second, it->heard_at - kTailMs);
  held_.erase(it);
  holding_.store(!held_.empty(), std::memory_order_release);
  return true;
}

std::vector<StreamEndQueue::Key> StreamEndQueue::TakeHeard(std::optional<int64_t> heard, uint64_t now_ms,
                                                           bool paused) {
  std::vector<Key> due;
  std::lock_guard lock(mutex_);
  auto kept = std::remove_if(held_.begin(), held_.end(), [&](const Held& h) {
    // Without a heard position every held end is due; the longest hold releases none while paused.
    const bool go = !heard || *heard >= h.heard_at || (!paused && now_ms - h.held_since >= kLongestHoldMs);
    if (go) due.push_back(h.key);
    return go;
  });
  held_.erase(kept, held_.end());
  holding_.store(!held_.empty(), std::memory_order_release);
  return due;
}

std::vector<StreamEndQueue::Key> StreamEndQueue::TakeAll() {
  std::vector<Key> all;
  std::lock_guard lock(mutex_);
  for (const Held& h : held_) all.push_back(h.key);
  held_.clear();
  last_delivered_.clear();
  holding_.store(false, std::memory_order_release);
  return all;
}

std::optional<int64_t> StreamEndQueue::AllHeardAt() const {
  std::lock_guard lock(mutex_);
  std::optional<int64_t> at;
  // The latest time wins: last deliveries at 5000 and 7000 give 7000 + kTailMs. Empty when nothing
  // is delivered or held.
  for (const auto& [key, last] : last_delivered_) at = std::max(at.value_or(last + kTailMs), last + kTailMs);
  for (const Held& h : held_) at = std::max(at.value_or(h.heard_at), h.heard_at);
  return at;
}

// Paused time still counts towards kLongestHoldMs, so without a restart the first TakeHeard()
// after a long pause could release ends not yet heard.
void StreamEndQueue::RestartHolds(uint64_t now_ms) {
  std::lock_guard lock(mutex_);
  for (Held& h : held_) h.held_since = now_ms;
}
