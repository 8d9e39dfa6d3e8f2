// EntryJudge: decides which entries of one index file to keep by the data
// records they name.
//
// An index entry is kept when the record at its offset is there and
// agrees with it: of the entry's stream, with the entry's time. Where an
// entry lies in time says nothing by itself: a meeting may pause for days,
// a recorder's clock may step back, and both leave real records. So the
// file's entries (in file order) are cut into runs wherever their time
// steps back or jumps forward by kRunBreak or more, and each run is judged
// against its own records; no run outvotes another.
//
// Reading every record a recording holds would cost as much as playing
// it, so a run is judged by probes: the records of its first and last
// entries, and between two probes that disagree with each other the one
// halfway (so a run that goes from intact into damage is cut where it
// does, in a logarithmic number of reads). Between two probes that both
// agree every entry is kept; between two that both disagree the halfway
// probe is still read while fewer than kDamageProbeDepth halvings lie above
// it (at most 2^depth - 1 more reads for a wholly damaged run), so intact
// entries amid a damaged run are found when they are more than an eighth
// of it; deeper down such a stretch is refused.
//
// A damaged index can make every entry a run of its own, so the reads of
// one file are bounded (probe_budget: a fixed number and a few per
// doubling of its runs). The runs that decide the file's first and last
// times go first: the largest run, then, while any lies outside the span
// of times whose records agreed, the one reaching furthest above it and the
// one reaching furthest below it, in turn; the runs inside that span
// follow in file order. What the budget leaves undecided is decided
// together by that span: an entry inside it is kept (it can move neither
// the total nor its stream's begin or end), one outside it is refused.
//
// Pure logic, no storage: the caller reads the record of each probe and
// hands its verdict back. Not thread-safe; one caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "recfeed/record_format.h"
#include "recfeed/recording_name.h"

namespace recfeed {

class EntryJudge {
 public:
  // A gap (ms) from which a file's entries start a run of their own: the
  // gap that also starts a section, so a stretch that would change the
  // recording's sections is judged on its own records.
  static constexpr uint64_t kRunBreak = 3333;
  // Levels of halfway probes inside a stretch whose probes all disagree.
  static constexpr int kDamageProbeDepth = 3;
  // Reads of one file: kBaseProbes, and kProbesPerDoubling for each
  // doubling of its runs.
  static constexpr size_t kBaseProbes = 64;
  static constexpr size_t kProbesPerDoubling = 4;
  static size_t probe_budget(size_t runs);

  enum class Verdict : uint8_t { kUnknown, kAgrees, kDisagrees, kUnread };

  // `times`: the record times of the file's entries in file order.
  explicit EntryJudge(std::vector<uint64_t> times);

  // The place (into `times`) of the next record to read, or false when
  // every entry is decided.
  bool next_probe(size_t& place);
  // What the record at `place` (the last next_probe) showed. kUnread (the
  // read failed for another reason than a missing record) counts as
  // agreeing here; the caller that cannot read a record does not rely on
  // the judgement.
  void set_verdict(size_t place, Verdict verdict);
  // After next_probe returned false: whether the entry at `place` stays.
  bool keeps(size_t place) const { return verdicts_[place] != Verdict::kDisagrees; }
  uint64_t time(size_t place) const { return times_[place]; }
  size_t size() const { return times_.size(); }
  size_t probes() const { return probes_; }
  size_t runs() const { return runs_.size(); }
  // Entries the budget left to the span of agreeing times: kept, refused.
  size_t settled_kept() const { return settled_kept_; }
  size_t settled_refused() const { return settled_refused_; }

 private:
  struct Span {
    size_t low;   // both ends are probes
    size_t high;
    int depth;    // halvings of its run that made it
  };
  struct Run {
    size_t first;  // places, both ends in
    size_t last;
    bool taken = false;
  };
  // Starts the next run to judge; false when every run was.
  bool take_run();
  // Decides every entry not yet decided by the span of agreeing times.
  void settle_rest();

  std::vector<uint64_t> times_;
  std::vector<Verdict> verdicts_;
  std::vector<Run> runs_;
  std::vector<size_t> by_size_;  // runs, largest first
  std::vector<size_t> by_high_;  // runs, latest last time first
  std::vector<size_t> by_low_;   // runs, earliest first time first
  size_t next_size_ = 0, next_high_ = 0, next_low_ = 0, next_file_ = 0;
  bool high_turn_ = true;
  std::vector<Span> spans_;  // of the run being judged, to decide, last first
  bool any_agrees_ = false;
  uint64_t agreed_low_ = 0, agreed_high_ = 0;  // span of agreeing times
  size_t budget_ = 0;
  size_t probes_ = 0;
  size_t settled_kept_ = 0, settled_refused_ = 0;
};

// Whether `header` (the 32 bytes read at the entry's offset of a data file
// of `length` bytes, in the stream `key`) is the record an entry of
// `record_time` names: the same time, a body that fits the limit and the
// file, and the stream's user and resource as a record read for playback
// must have them (not compared where that read does not: the user of a
// document or whiteboard stream, the resource of a whiteboard stream).
bool record_agrees(const StreamKey& key, uint64_t record_time, uint64_t offset, uint64_t length,
                   const DataRecordHeader& header);

}  // namespace recfeed
