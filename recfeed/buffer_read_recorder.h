// BufferReadRecorder: the stream readers of the buffer thread.
//
// A playback reads its stream groups one after the other (a group is the
// streams of one layout). Within the current group there is one reader per
// stream; each walks its stream's file ranges record by record. Readers are
// handed out round robin, and none runs more than 1000 ms of play time
// ahead of the slowest unfinished one, so the streams of a group advance
// together. When the last reader of a group finishes, the next group
// becomes current and its start time is reported, so the buffer thread can
// announce that group's layout.
//
// A record more than 3332 ms after its stream's previous one crosses a
// stream split (or its time is damaged): it is dropped, and the stream
// reads on through its ranges, keeping the next record that lies within
// the gap again; it ends at the end of its ranges or after kMaxSkipped
// such records in a row. While it drops, it does not hold the other
// readers back.
//
// Thread-safe (one lock); in practice the buffer thread drives it, and a
// seek replaces the groups while that thread is parked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/gmhelper/gm_lock.h"
#include "recfeed/index_manager.h"

namespace recfeed {

// One stream of the current group, as handed to the buffer thread.
struct StreamReader {
  StreamSlot slot;
  uint64_t position = 0;  // play time of the last record read
  size_t range_index = 0;
  uint32_t file_id = 0;
  uint64_t offset = 0;      // of the next record
  uint64_t range_end = 0;
  bool finished = false;
  bool in_flight = false;
  uint32_t failures = 0;    // consecutive failed reads
  uint32_t skipped = 0;     // records dropped in a row past the split gap
  uint64_t dropped_total = 0;  // records dropped past the split gap, in all
  size_t index = 0;
};

// What a finished read did to its stream.
struct ReadOutcome {
  bool dropped = true;      // the record is not to be queued
  uint64_t previous = 0;    // the stream's position before a dropped split record
  bool ends = false;        // the stream ends here
  bool switches = false;    // the stream switches to its big/small variant here
};

class BufferReadRecorder {
 public:
  static constexpr uint64_t kLead = 1000;       // ms a reader may run ahead of the slowest
  static constexpr uint64_t kSplitGap = 3332;   // ms; a longer step crosses a stream split
  static constexpr int kNoReader = 16;
  static constexpr uint32_t kMaxFailures = 20;  // consecutive failed reads that end a stream
  // Records dropped past the split gap in a row that end a stream: a run of
  // damaged headers this long is taken as the split it looks like.
  static constexpr uint32_t kMaxSkipped = 256;

  // Replaces the groups (the readers stay until move2group).
  void reset(std::vector<StreamGroup> groups);
  // Makes group `index` current: its start play time, or -1 past the last.
  int64_t move2group(size_t index);
  // 0 with a copy of the next reader to read (marked in flight), or
  // kNoReader when none may read now.
  int next_reader(StreamReader& out);
  // The read of reader `index` ended: `ok` with the record's play time `t`
  // and `consumed` bytes (header and body). Returns 0, or when this read
  // finished the group the next group's start time (-1: no group left).
  // A read that failed `permanent`ly (a bad or missing record) ends the
  // stream, as do kMaxFailures failures in a row; other failures leave the
  // reader to be tried again.
  int64_t read_finish(bool ok, size_t index, uint64_t t, uint64_t consumed, ReadOutcome& out,
                      bool permanent = false);
  // When no reader can ever read again in the current group (none present,
  // or all finished): the next group's start time as move2group gives it,
  // else 0.
  int64_t advance_if_idle();

  // The streams of the group before the current one that the current group
  // does not go on with (no stream of the same user and media type).
  std::vector<StreamSlot> left_streams();

  size_t reader_count();
  size_t group_index();
  uint64_t slowest_position();

 private:
  int64_t move2group_locked(size_t index);
  void recompute_locked();
  // Moves the reader to its next non-empty range, or finishes it.
  static void enter_range(StreamReader& reader, size_t range_index);
  // One log line at a stream's end for the records it dropped past the
  // split gap, when there was more than the one logged as it happened.
  static void note_drops(const StreamReader& reader);

  GMLock lock_;
  std::vector<StreamGroup> groups_;    // guarded by lock_
  std::vector<StreamReader> readers_;  // guarded by lock_
  size_t group_ = 0;                   // guarded by lock_
  size_t cursor_ = 0;                  // guarded by lock_
  uint64_t slowest_ = 0;               // guarded by lock_
  uint64_t average_ = 0;               // guarded by lock_
  size_t in_flight_ = 0;               // guarded by lock_
};

}  // namespace recfeed
