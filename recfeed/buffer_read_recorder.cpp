/*
 * Hands out copies of per-stream readers and books each result against the original in readers_,
 * so lock_ is not held while a record is read. Setup takes two calls: reset() stores the groups,
 * then move2group() builds the readers of one of them. From there next_reader() and read_finish()
 * alternate. Each finish advances its reader and recomputes slowest_, which decides who may read
 * next. Once no read is in flight and all readers are finished, the next group's readers replace
 * them.
 */
#include "recfeed/buffer_read_recorder.h"

#include <limits>
#include <utility>

#include "recfeed/feed_log.h"

namespace recfeed {

// Must be followed by move2group(): with readers_ empty, next_reader() gives out nothing, and
// advance_if_idle() would take group 0 for done and go on to group 1.
void BufferReadRecorder::reset(std::vector<StreamGroup> groups) {
  GMAutoLock guard(lock_);
  groups_ = std::move(groups);
  readers_.clear();
  group_ = 0;
  cursor_ = 0;
  slowest_ = 0;
  average_ = 0;
  in_flight_ = 0;
}

int64_t BufferReadRecorder::move2group(size_t index) {
  GMAutoLock guard(lock_);
  return move2group_locked(index);
}

void BufferReadRecorder::enter_range(StreamReader& reader, size_t range_index) {
  const auto& ranges = reader.slot.ranges;
  // An empty range holds no record to read. With ranges [100,100) and [0,500) the reader starts in
  // the second one, at offset 0.
  while (range_index < ranges.size() && ranges[range_index].begin >= ranges[range_index].end) {
    ++range_index;
  }
  reader.range_index = range_index;
  if (range_index >= ranges.size()) {
    reader.finished = true;
    return;
  }
  reader.file_id = ranges[range_index].file_id;
  reader.offset = ranges[range_index].begin;
  reader.range_end = ranges[range_index].end;
}

// Expects lock_ to be held by the caller.
int64_t BufferReadRecorder::move2group_locked(size_t index) {
  readers_.clear();
  in_flight_ = 0;
  if (index >= groups_.size()) {
    // One past the last group marks the end: advance_if_idle() then returns 0 instead of -1 again,
    // and left_streams() compares the last group with nothing.
    group_ = groups_.size();
    return -1;
  }
  group_ = index;
  const StreamGroup& group = groups_[index];
  if (group.slots.empty()) {
    feed_log(kLogError, "BufferReadRecorder::move2group", "assert. stream num is 0");
  }
  for (const StreamSlot& slot : group.slots) {
    if (slot.present == 0) {
      feed_log(kLogError, "BufferReadRecorder::move2group", "logic error");
      continue;
    }
    StreamReader reader;
    reader.slot = slot;
    reader.position = group.begin;
    // Absent slots get no reader, so this is the place in readers_, not in group.slots: with the
    // second of three slots absent, the third gets index 1. read_finish() looks the reader up by
    // it.
    reader.index = readers_.size();
    // A stream without a non-empty range is finished from the start and is never handed out.
    enter_range(reader, 0);
    readers_.push_back(std::move(reader));
  }
  slowest_ = group.begin;
  average_ = group.begin;
  // next_reader() starts one past the cursor, so with three readers cursor 2 makes reader 0 the
  // first.
  cursor_ = readers_.empty() ? 0 : readers_.size() - 1;
  return static_cast<int64_t>(group.begin);
}

int BufferReadRecorder::next_reader(StreamReader& out) {
  GMAutoLock guard(lock_);
  const size_t n = readers_.size();
  // Tries each reader once, the last one handed out at the end. With no readers the body never
  // runs, so there is no modulo by zero.
  for (size_t step = 1; step <= n; ++step) {
    const size_t i = (cursor_ + step) % n;
    StreamReader& reader = readers_[i];
    if (reader.in_flight || reader.finished) continue;
    // With the slowest at 5000 ms, a reader at 5999 may read and one at 6000 waits.
    if (reader.position >= slowest_ + kLead) continue;
    reader.in_flight = true;
    cursor_ = i;
    ++in_flight_;
    // The copy carries the index that read_finish() needs; until that call the reader is not
    // handed out again and the group cannot end.
    out = reader;
    return 0;
  }
  return kNoReader;
}

void BufferReadRecorder::note_drops(const StreamReader& reader) {
  if (reader.dropped_total <= 1) return;
  feed_log(kLogError, "BufferReadRecorder::read_finish",
           "stream %s ends at %llu; %llu of its records lay past the split gap and were dropped",
           stream_slot_text(reader.slot).c_str(), static_cast<unsigned long long>(reader.position),
           static_cast<unsigned long long>(reader.dropped_total));
}

// Example: readers at 8000 and 9000 and a dropping one at 5000 give slowest_ 8000 and average_
// 8500.
void BufferReadRecorder::recompute_locked() {
  // A reader dropping records past the split gap keeps its position at its
  // last kept record: it does not hold the others back (it may read itself,
  // as it is behind them), unless every unfinished reader is in such a
  // stretch.
  uint64_t slowest = std::numeric_limits<uint64_t>::max();
  uint64_t slowest_skipping = std::numeric_limits<uint64_t>::max();
  uint64_t sum = 0;
  uint64_t count = 0;
  for (const StreamReader& reader : readers_) {
    if (reader.finished) continue;
    if (reader.skipped != 0) {
      slowest_skipping = std::min(slowest_skipping, reader.position);
      continue;
    }
    slowest = std::min(slowest, reader.position);
    sum += reader.position;
    ++count;
  }
  slowest_ = count != 0 ? slowest : slowest_skipping;
  // With no reader counted the old average stays, which also avoids a division by zero.
  if (count != 0) average_ = sum / count;
}

int64_t BufferReadRecorder::read_finish(bool ok, size_t index, uint64_t t, uint64_t consumed,
                                        ReadOutcome& out, bool permanent) {
  GMAutoLock guard(lock_);
  // The default has dropped set, so a failed read or an unknown index queues nothing.
  out = ReadOutcome{};
  if (index >= readers_.size()) return 0;
  StreamReader& reader = readers_[index];
  reader.in_flight = false;
  if (in_flight_ > 0) --in_flight_;
  if (!ok) {
    ++reader.failures;
    // Position and offset are untouched, so the next hand-out reads the same place again. The 20th
    // failure in a row goes on below.
    if (!permanent && reader.failures < kMaxFailures) return 0;
    // The stream cannot be read on from here: it ends at its last record.
    feed_log(kLogError, "BufferReadRecorder::read_finish",
             "stream %s ends at %llu after %u failed reads at fileid:%u offset:%llu",
             stream_slot_text(reader.slot).c_str(),
             static_cast<unsigned long long>(reader.position), reader.failures, reader.file_id,
             static_cast<unsigned long long>(reader.offset));
    reader.finished = true;
    note_drops(reader);
    out.previous = reader.position;
    // A failure ends the stream whatever the slot's ends_here and switch_stream say.
    out.ends = true;
    out.switches = false;
  } else {
    reader.failures = 0;
    out.dropped = false;
    // Measured from the last kept record, or from the group's start for the first one: at position
    // 10000, t 13332 is kept and 13333 is dropped.
    if (t > reader.position + kSplitGap) {
      // Dropped, and the records after it in the stream's ranges are read
      // on: one record stamped far away (its header damaged) must not take
      // the intact ones behind it along. Past a real split every later
      // record is dropped the same way, so such a stretch is bounded: after
      // kMaxSkipped drops in a row, or at the end of the ranges the index
      // gave the stream, the stream ends at its last kept record.
      out.dropped = true;
      out.previous = reader.position;
      // Saved before the offset moves on, so that the log names the dropped record's own place.
      const uint32_t file_id = reader.file_id;
      const uint64_t offset = reader.offset;
      reader.offset += consumed;
      ++reader.skipped;
      // Unlike skipped, this count survives a kept record, so the full line is logged once per
      // reader.
      if (reader.dropped_total++ == 0) {
        const FileRange& last = reader.slot.ranges.back();
        feed_log(kLogError, "BufferReadRecorder::read_finish",
                 "两个包大于了流分割边界，丢弃该数据。%s. 该数据包时间:%lld,领先前一个包%lld.当前文件位置%u:%lld. 该流最后一个文件信息 fileid:%d begin:%lld end:%lld",
                 stream_slot_text(reader.slot).c_str(), static_cast<long long>(t),
                 static_cast<long long>(t - reader.position), file_id,
                 static_cast<long long>(offset), static_cast<int>(last.file_id),
                 static_cast<long long>(last.begin), static_cast<long long>(last.end));
      }
      if (reader.skipped >= kMaxSkipped) {
        reader.finished = true;
      } else if (reader.offset >= reader.range_end) {
        enter_range(reader, reader.range_index + 1);
      }
      if (reader.finished) {
        out.ends = reader.slot.ends_here != 0;
        out.switches = reader.slot.switch_stream != 0;
        note_drops(reader);
      }
    } else {
      reader.skipped = 0;
      // A record stamped earlier than the last one is kept but does not move the position back.
      if (t > reader.position) reader.position = t;
      reader.offset += consumed;
      if (reader.offset >= reader.range_end) {
        enter_range(reader, reader.range_index + 1);
        if (reader.finished) {
          out.ends = reader.slot.ends_here != 0;
          out.switches = reader.slot.switch_stream != 0;
          note_drops(reader);
        }
      }
    }
  }
  recompute_locked();
  // Switching groups clears readers_, so it waits for the reads still out.
  if (in_flight_ != 0) return 0;
  for (const StreamReader& r : readers_) {
    if (!r.finished) return 0;
  }
  return move2group_locked(group_ + 1);
}

// Covers groups in which no read_finish() call can come: those without readers, or whose readers
// all had only empty ranges.
int64_t BufferReadRecorder::advance_if_idle() {
  GMAutoLock guard(lock_);
  if (group_ >= groups_.size() || in_flight_ != 0) return 0;
  for (const StreamReader& r : readers_) {
    if (!r.finished) return 0;
  }
  return move2group_locked(group_ + 1);
}

// Works from the stored groups, not the readers, so it holds right after a switch: going from
// streams A and B to B and C, it returns A.
std::vector<StreamSlot> BufferReadRecorder::left_streams() {
  GMAutoLock guard(lock_);
  std::vector<StreamSlot> out;
  if (group_ == 0 || group_ > groups_.size()) return out;
  const StreamGroup& before = groups_[group_ - 1];
  for (const StreamSlot& slot : before.slots) {
    if (slot.present == 0) continue;
    bool goes_on = false;
    if (group_ < groups_.size()) {
      for (const StreamSlot& next : groups_[group_].slots) {
        if (next.present != 0 && next.user_id == slot.user_id &&
            next.media_type == slot.media_type) {
          goes_on = true;
          break;
        }
      }
    }
    if (!goes_on) out.push_back(slot);
  }
  return out;
}

size_t BufferReadRecorder::reader_count() {
  GMAutoLock guard(lock_);
  return readers_.size();
}

size_t BufferReadRecorder::group_index() {
  GMAutoLock guard(lock_);
  return group_;
}

uint64_t BufferReadRecorder::slowest_position() {
  GMAutoLock guard(lock_);
  return slowest_;
}

}  // namespace recfeed
