// The two queues between the buffer thread and the push thread.
//
// The buffer thread reads several streams at once, so records arrive out of
// record-time order; they wait in the pre-buffer queue (ordered by record
// time) until they are 8000 ms older than the newest record there, or until
// a group is finished (flush), and then move to the play queue, which the
// push thread takes from the front. Layout items go straight to the play
// queue. Command 8 reports the buffered range at most every 200 ms while
// records move, and once more when the pre-buffer queue has run empty.
//
// Key frames fetched for a record wait under a sequence number (stored in
// the record) and enter the play queue right before that record.
//
// Threads: the buffer thread queues and moves, the push thread pops, the
// seek clears while both are parked; tasks may append to the play queue.
// Lock order: pre-buffer lock, play-queue lock, key-frame lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "base/gmhelper/gm_lock.h"
#include "recfeed/file_reader.h"
#include "recfeed/layout_timeline.h"
#include "recfeed/ms_ticks.h"
#include "recfeed/rec_feed_api.h"

namespace recfeed {

// One entry of the queues. Hundreds of thousands may wait at once, nearly
// all of them data, so an item carries no layout of its own: a layout item
// points at its record, which nothing changes once queued.
struct FeedItem {
  enum Kind : uint8_t { kData = 0, kLayout = 1, kStreamChange = 2 };
  // A data item of `record`, at its record time.
  static FeedItem of_record(BodyRecord record) {
    FeedItem item;
    item.time = record.record_time;
    item.record = std::move(record);
    return item;
  }
  uint64_t time = 0;  // record time (data and stream changes)
  BodyRecord record;  // kData
  std::shared_ptr<const DpLayout> layout;  // kLayout
  // kStreamChange: the stream stops (end) or switches between its variants;
  // a tail's data item: the stream it was read from.
  uint32_t user_id = 0;
  uint32_t media_type = 0;
  uint32_t resource_id = 0;
  Kind kind = kData;
  bool end = false;
  // The stream is not in the next group's layout (it may not even have
  // started): stopped only when it was announced.
  bool left_layout = false;
  // Of a stream that ends in the group being read, at or after that group's
  // end (it ends up to 2 s after it): no later group reads it again, so it
  // plays among the next group's records in time order instead of being
  // cut as the overlap of a stream that goes on.
  bool tail = false;
};

class FeedQueues {
 public:
  static constexpr uint64_t kHoldBack = 8000;       // ms a record waits for earlier ones
  static constexpr uint32_t kProgressPeriod = 200;  // ms between commands 8

  using Progress = std::function<void(const DpTimeRange& range)>;
  // `ticks` must outlive the queues; `begin` is the recording's begin
  // record time.
  FeedQueues(const MsTicks& ticks, Progress progress);

  void set_begin(uint64_t begin) { begin_.store(begin, std::memory_order_relaxed); }
  void queue_prebuffer(FeedItem item);
  void append_play(FeedItem item);
  // Puts `items`, in their order, at the front of the play queue: records
  // that must play before everything already queued. Only while no clear
  // happened since `epoch` was read (they belong to the old position after
  // a seek); false when dropped.
  bool prepend_play(std::vector<FeedItem> items, uint64_t epoch);
  // Counts the clears.
  uint64_t epoch() const { return epoch_.load(); }
  bool pop_play(FeedItem& out);
  // Moves what is due (everything with flush) into the play queue; the
  // number of items moved.
  size_t move_prebuffer_queue(bool flush);
  // The group being read is finished and the next one starts at record time
  // `next_begin`: moves everything but the tail items at or after it, which
  // wait for the next group's records around them. The number moved.
  size_t finish_group(uint64_t next_begin);
  // The record time of the last record still waiting of the stream's tail
  // (a tail's data items carry their stream's key; right after
  // finish_group, the pre-buffer queue holds only tails).
  bool held_tail_end(const StreamKey& key, uint64_t& time);
  // Empties both queues and the stored key frames and forgets the times
  // (a seek).
  void clear();
  // A new group starts: its records may start before the last one moved.
  void forget_last_moved() { last_moved_ = 0; }
  // The record time of the newest pre-buffer item when it is a data item.
  bool newest_prebuffer_data(uint64_t& time);

  // Keeps key-frame records until their record moves; the sequence number
  // (never 0) to store in that record. Empty lists are not kept (0).
  uint64_t store_key_frames(std::vector<BodyRecord> records);

  uint64_t item_end_time() const { return item_end_.load(std::memory_order_relaxed); }
  uint64_t item_front_time() const { return item_front_.load(std::memory_order_relaxed); }
  void set_item_front_time(uint64_t t) { item_front_.store(t, std::memory_order_relaxed); }
  size_t play_size();
  size_t prebuffer_size();
  // Figures: items in both queues and among the stored key frames, the
  // memory the items take with their containers' bookkeeping (the record
  // bodies are the block cache's), and how far ahead they reach.
  struct Figures {
    size_t items = 0;
    size_t bytes = 0;
    uint64_t ahead_ms = 0;  // play time queued ahead (item end minus item front)
  };
  Figures figures();

 private:
  const MsTicks& ticks_;
  Progress progress_;
  std::atomic<uint64_t> begin_{0};
  GMLock prebuffer_lock_;
  std::multimap<uint64_t, FeedItem> prebuffer_;  // guarded by prebuffer_lock_
  GMLock play_lock_;
  std::list<FeedItem> play_;  // guarded by play_lock_
  std::atomic<uint64_t> epoch_{0};  // written under play_lock_
  std::atomic<uint64_t> item_end_{0};
  std::atomic<uint64_t> item_front_{0};
  uint64_t last_moved_ = 0;  // record time of the last data record moved; buffer thread
  GMLock key_frame_lock_;
  std::map<uint64_t, std::vector<BodyRecord>> key_frames_;  // guarded by key_frame_lock_
  std::atomic<uint64_t> key_frame_sn_{0};
  // Moves the items `move` picks, in time order, up to the first it leaves
  // when `stop_at_first` (else past those it leaves); the number moved.
  size_t move_items(bool stop_at_first, const std::function<bool(const FeedItem&, uint64_t newest)>& move);
  // Appends the key frames stored under `sn` to the play queue (play lock held).
  void move_buffered_kfs(uint64_t sn);
  bool progress_started_ = false;
  uint32_t last_progress_ = 0;
};

}  // namespace recfeed
