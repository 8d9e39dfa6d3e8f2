/*
 * Keeps feed items in a time-sorted map until they are due and then in a list that is consumed
 * from the front. Items enter through queue_prebuffer, or skip the map through append_play and
 * prepend_play; move_items carries them from map to list, and pop_play hands them out.
 * move_prebuffer_queue and finish_group differ in the rule they give move_items. The progress
 * fields have no lock, so moves must come from one thread.
 */
#include "recfeed/feed_queues.h"

#include <utility>

#include "recfeed/feed_log.h"

namespace recfeed {

FeedQueues::FeedQueues(const MsTicks& ticks, Progress progress)
    : ticks_(ticks), progress_(std::move(progress)) {}

void FeedQueues::queue_prebuffer(FeedItem item) {
  GMAutoLock guard(prebuffer_lock_);
  uint64_t time = item.time;
  prebuffer_.emplace(time, std::move(item));
}

void FeedQueues::append_play(FeedItem item) {
  GMAutoLock guard(play_lock_);
  play_.push_back(std::move(item));
}

bool FeedQueues::prepend_play(std::vector<FeedItem> items, uint64_t epoch) {
  GMAutoLock guard(play_lock_);
  // clear raises the epoch under this same lock, so no seek can slip in between this test and the
  // inserts.
  if (epoch != epoch_.load()) return false;
  // Walking backwards keeps the order: for A, B the list gets B and then A in front, and reads A,
  // B.
  for (auto it = items.rbegin(); it != items.rend(); ++it) play_.push_front(std::move(*it));
  return true;
}

bool FeedQueues::pop_play(FeedItem& out) {
  GMAutoLock guard(play_lock_);
  if (play_.empty()) return false;
  out = std::move(play_.front());
  play_.pop_front();
  return true;
}

size_t FeedQueues::move_prebuffer_queue(bool flush) {
  return move_items(true, [flush](const FeedItem& item, uint64_t newest) {
    // With the newest at 20000 a record at 11999 moves and one at 12000 stays, since 12000 + 8000
    // is not below 20000.
    return flush || item.time + kHoldBack < newest;
  });
}

size_t FeedQueues::finish_group(uint64_t next_begin) {
  // Passing false lets the walk step over a waiting tail: with next_begin 5000 a tail item at 5200
  // stays while an ordinary one at 6000 still moves.
  const size_t moved = move_items(false, [next_begin](const FeedItem& item, uint64_t) {
    return !item.tail || item.time < next_begin;
  });
  forget_last_moved();
  return moved;
}

bool FeedQueues::held_tail_end(const StreamKey& key, uint64_t& time) {
  GMAutoLock guard(prebuffer_lock_);
  bool found = false;
  for (const auto& [at, item] : prebuffer_) {
    if (!item.tail || item.kind != FeedItem::kData) continue;
    if (!(StreamKey{item.user_id, item.media_type, item.resource_id} == key)) continue;
    // The map runs in ascending time, so the last match overwrites earlier ones; without a match
    // time is left untouched.
    time = at;
    found = true;
  }
  return found;
}

size_t FeedQueues::move_items(bool stop_at_first,
                              const std::function<bool(const FeedItem&, uint64_t newest)>& move) {
  size_t moved = 0;
  bool emptied = false;
  {
    GMAutoLock pre(prebuffer_lock_);
    GMAutoLock play(play_lock_);
    if (!prebuffer_.empty()) {
      const uint64_t newest = prebuffer_.rbegin()->first;
      for (auto it = prebuffer_.begin(); it != prebuffer_.end();) {
        if (!move(it->second, newest)) {
          if (stop_at_first) break;
          ++it;
          continue;
        }
        if (it->second.kind == FeedItem::kData) {
          if (it->first < last_moved_) {
            feed_log(kLogError, "RecFeed::move_prebuffer_queue",
                     "assert. record time goes back %llu < %llu",
                     static_cast<unsigned long long>(it->first),
                     static_cast<unsigned long long>(last_moved_));
          }
          last_moved_ = it->first;
          // Must come before the push below so that the key frames precede their record; it relies
          // on the play lock taken above.
          move_buffered_kfs(it->second.record.key_frame_sn);
        }
        item_end_.store(it->first, std::memory_order_relaxed);
        // Zero stands for not set, so the front keeps the time of the first item moved until clear
        // or set_item_front_time changes it.
        if (item_front_.load(std::memory_order_relaxed) == 0) {
          item_front_.store(it->first, std::memory_order_relaxed);
        }
        play_.push_back(std::move(it->second));
        it = prebuffer_.erase(it);
        ++moved;
      }
    }
    emptied = prebuffer_.empty();
  }
  // From here both locks are released, so progress_ runs without blocking the thread that pops.
  const uint64_t front = item_front_.load(std::memory_order_relaxed);
  if (front == 0 || moved == 0) return moved;
  const uint32_t now = ticks_.now();
  // The first move merely starts the clock; a report needs a later move that comes more than 200
  // ms on or empties the map.
  if (!progress_started_) {
    progress_started_ = true;
    last_progress_ = now;
    return moved;
  }
  if (tick_diff(now, last_progress_) > static_cast<int32_t>(kProgressPeriod) || emptied) {
    last_progress_ = now;
    const uint64_t begin = begin_.load(std::memory_order_relaxed);
    const uint64_t end = item_end_.load(std::memory_order_relaxed);
    // Times before the begin clamp to 0: begin 1000, front 900 and end 5000 give 0 to 4000.
    progress_(DpTimeRange{front >= begin ? front - begin : 0, end >= begin ? end - begin : 0});
  }
  return moved;
}

uint64_t FeedQueues::store_key_frames(std::vector<BodyRecord> records) {
  if (records.empty()) return 0;
  GMAutoLock guard(key_frame_lock_);
  uint64_t sn = key_frame_sn_.fetch_add(1) + 1;
  // Zero in a record means no key frames, so a counter that wraps round skips it.
  if (sn == 0) sn = key_frame_sn_.fetch_add(1) + 1;
  key_frames_[sn] = std::move(records);
  return sn;
}

void FeedQueues::move_buffered_kfs(uint64_t sn) {
  if (sn == 0) return;
  std::vector<BodyRecord> records;
  {
    GMAutoLock guard(key_frame_lock_);
    auto it = key_frames_.find(sn);
    if (it == key_frames_.end()) {
      feed_log(kLogError, "RecFeed::move_buffered_kfs", "cant find buffered key freams for sn:%lld",
               static_cast<long long>(sn));
      return;
    }
    records = std::move(it->second);
    key_frames_.erase(it);
  }
  for (BodyRecord& record : records) play_.push_back(FeedItem::of_record(std::move(record)));
}

bool FeedQueues::newest_prebuffer_data(uint64_t& time) {
  GMAutoLock guard(prebuffer_lock_);
  if (prebuffer_.empty() || prebuffer_.rbegin()->second.kind != FeedItem::kData) return false;
  time = prebuffer_.rbegin()->first;
  return true;
}

void FeedQueues::clear() {
  GMAutoLock pre(prebuffer_lock_);
  GMAutoLock play(play_lock_);
  prebuffer_.clear();
  play_.clear();
  epoch_.fetch_add(1);
  {
    GMAutoLock guard(key_frame_lock_);
    key_frames_.clear();
  }
  item_end_.store(0, std::memory_order_relaxed);
  item_front_.store(0, std::memory_order_relaxed);
  last_moved_ = 0;
}

size_t FeedQueues::play_size() {
  GMAutoLock guard(play_lock_);
  return play_.size();
}

FeedQueues::Figures FeedQueues::figures() {
  // Heap header of each allocation; list nodes have two links, tree nodes
  // three and a colour word, and the key.
  constexpr size_t kHeap = 16;
  constexpr size_t kListNode = sizeof(FeedItem) + 2 * sizeof(void*) + kHeap;
  constexpr size_t kTreeNode = sizeof(FeedItem) + sizeof(uint64_t) + 4 * sizeof(void*) + kHeap;
  Figures f;
  GMAutoLock pre(prebuffer_lock_);
  GMAutoLock play(play_lock_);
  GMAutoLock key_frames(key_frame_lock_);
  f.items = prebuffer_.size() + play_.size();
  f.bytes = prebuffer_.size() * kTreeNode + play_.size() * kListNode;
  for (const auto& [sn, records] : key_frames_) {
    f.items += records.size();
    f.bytes += records.capacity() * sizeof(BodyRecord);
  }
  const uint64_t end = item_end_.load(std::memory_order_relaxed);
  const uint64_t front = item_front_.load(std::memory_order_relaxed);
  // The end can lie before the front after set_item_front_time, and the unsigned difference would
  // then wrap.
  f.ahead_ms = end > front ? end - front : 0;
  return f;
}

size_t FeedQueues::prebuffer_size() {
  GMAutoLock guard(prebuffer_lock_);
  return prebuffer_.size();
}

}  // namespace recfeed
