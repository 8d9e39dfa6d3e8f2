// The in-memory index of one stream: what a lookup needs of each index
// record, packed, in one vector ordered by time.
//
// A long recording has close to a million index records; kept one per tree
// node with the whole 32-byte record they took about 100 bytes each. An
// entry here keeps the data file, the record's offset, its message id and
// its three flags (16 bytes), and its time beside it (24 bytes in all). The
// record's absolute time is not kept: once the index is keyed by play time
// it is the key plus the recording's begin.
//
// Entries of equal time are ordered by data file and offset: the order the
// stream was written in. Loading adds them in any order (files of one
// stream arrive interleaved, in an order that differs from run to run) and
// settles the list once; lookups need a settled list. Were equal times
// left in the order added, the records of a frame cut across two data
// files could list the later file first in one run, and the stream's read
// ranges would go back into a file already read.
//
// Threads: none of its own; the index manager's lock guards it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "recfeed/record_format.h"

namespace recfeed {

struct IndexEntry {
  uint64_t offset = 0;    // of the record's header in its data file
  uint32_t file_id = 0;   // from the index file's name
  uint16_t message_id = 0;
  uint8_t first : 1 = 0;      // a chain of key points starts here
  uint8_t key_point : 1 = 0;  // a key frame
  uint8_t end : 1 = 0;        // end-of-stream mark

  static IndexEntry of(uint32_t file_id, const IndexRecord& record) {
    IndexEntry entry;
    entry.offset = record.offset;
    entry.file_id = file_id;
    entry.message_id = record.message_id;
    entry.first = record.first != 0 ? 1 : 0;
    entry.key_point = record.key_point != 0 ? 1 : 0;
    entry.end = record.end != 0 ? 1 : 0;
    return entry;
  }
};
static_assert(sizeof(IndexEntry) == 16);

class IndexEntries {
 public:
  using value_type = std::pair<uint64_t, IndexEntry>;  // time, entry
  using const_iterator = std::vector<value_type>::const_iterator;
  using const_reverse_iterator = std::vector<value_type>::const_reverse_iterator;

  // Adds an entry. Out of order (time, then data file and offset) it
  // leaves the list unsettled.
  void add(uint64_t time, const IndexEntry& entry) {
    if (!entries_.empty() && written_before(value_type{time, entry}, entries_.back())) {
      settled_ = false;
    }
    entries_.emplace_back(time, entry);
  }
  // Orders the entries by time, equal times by data file and offset (the
  // same place twice keeps the order added), and frees the room that adding
  // left spare.
  void settle() {
    if (!settled_) {
      std::stable_sort(entries_.begin(), entries_.end(), written_before);
      settled_ = true;
    }
    entries_.shrink_to_fit();
  }
  bool settled() const { return settled_; }

  // Removes the entries for which `refuse(time, entry)` holds; the order
  // of the others stays. The count removed.
  template <typename Refuse>
  size_t erase_if(Refuse refuse) {
    return std::erase_if(entries_, [&](const value_type& v) { return refuse(v.first, v.second); });
  }
  // Keeps the entries whose place (in the order they are held: the order
  // added until settled) is marked in `keep` (as long as the list); the
  // order of the kept stays. The count removed.
  size_t keep_marked(const std::vector<bool>& keep) {
    size_t to = 0;
    for (size_t at = 0; at < entries_.size(); ++at) {
      if (keep[at]) entries_[to++] = entries_[at];
    }
    const size_t removed = entries_.size() - to;
    entries_.resize(to);
    return removed;
  }
  // Times become time minus `begin`; entries before `begin` go. Settled.
  void rebase(uint64_t begin) {
    auto from = lower_bound(begin);
    entries_.erase(entries_.begin(), entries_.begin() + (from - entries_.cbegin()));
    for (value_type& v : entries_) v.first -= begin;
    entries_.shrink_to_fit();
  }

  // Lookups of a settled list, as on an ordered multimap.
  const_iterator lower_bound(uint64_t time) const {
    return std::lower_bound(entries_.begin(), entries_.end(), time,
                            [](const value_type& v, uint64_t t) { return v.first < t; });
  }
  const_iterator upper_bound(uint64_t time) const {
    return std::upper_bound(entries_.begin(), entries_.end(), time,
                            [](uint64_t t, const value_type& v) { return t < v.first; });
  }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const_reverse_iterator rbegin() const { return entries_.rbegin(); }
  const_reverse_iterator rend() const { return entries_.rend(); }
  size_t count(uint64_t time) const {
    return static_cast<size_t>(upper_bound(time) - lower_bound(time));
  }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  size_t memory_bytes() const { return entries_.capacity() * sizeof(value_type); }

 private:
  static bool written_before(const value_type& a, const value_type& b) {
    if (a.first != b.first) return a.first < b.first;
    if (a.second.file_id != b.second.file_id) return a.second.file_id < b.second.file_id;
    return a.second.offset < b.second.offset;
  }

  std::vector<value_type> entries_;
  bool settled_ = true;
};

}  // namespace recfeed
