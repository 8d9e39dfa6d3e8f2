#include "recfeed/entry_judge.h"

#include <utility>

namespace recfeed {

EntryJudge::EntryJudge(std::vector<uint64_t> times)
    : times_(std::move(times)), verdicts_(times_.size(), Verdict::kUnknown) {
  // Runs, pushed so that the first is decided first.
  std::vector<Span> runs;
  size_t first = 0;
  for (size_t i = 1; i <= times_.size(); ++i) {
    const bool breaks = i == times_.size() || times_[i] < times_[i - 1] || times_[i] - times_[i - 1] >= kRunBreak;
    if (!breaks) continue;
    runs.push_back(Span{first, i - 1, 0});
    first = i;
  }
  spans_.assign(runs.rbegin(), runs.rend());
}

bool EntryJudge::next_probe(size_t& place) {
  while (!spans_.empty()) {
    const Span span = spans_.back();
    if (verdicts_[span.low] == Verdict::kUnknown) {
      place = span.low;
      return true;
    }
    if (verdicts_[span.high] == Verdict::kUnknown) {
      place = span.high;
      return true;
    }
    spans_.pop_back();
    if (span.high - span.low <= 1) continue;
    const bool low_agrees = keeps(span.low);
    const bool high_agrees = keeps(span.high);
    if (low_agrees && high_agrees) {
      for (size_t i = span.low + 1; i < span.high; ++i) verdicts_[i] = Verdict::kAgrees;
      continue;
    }
    const bool damaged = !low_agrees && !high_agrees;
    if (damaged && span.depth >= kDamageProbeDepth) {
      for (size_t i = span.low + 1; i < span.high; ++i) verdicts_[i] = Verdict::kDisagrees;
      continue;
    }
    const size_t middle = span.low + (span.high - span.low) / 2;
    spans_.push_back(Span{middle, span.high, span.depth + 1});
    spans_.push_back(Span{span.low, middle, span.depth + 1});
  }
  return false;
}

void EntryJudge::set_verdict(size_t place, Verdict verdict) {
  if (place >= verdicts_.size() || verdicts_[place] != Verdict::kUnknown) return;
  verdicts_[place] = verdict == Verdict::kUnknown ? Verdict::kUnread : verdict;
  ++probes_;
}

bool record_agrees(const StreamKey& key, uint64_t record_time, uint64_t offset, uint64_t length,
                   const DataRecordHeader& header) {
  if (header.record_time != record_time || header.body_length > kMaxBodyLength) return false;
  if (offset > length || length - offset < kDataHeaderSize + uint64_t{header.body_length}) return false;
  if (key.media_type != kMediaDocument && key.media_type != kMediaWhiteboard && header.user_id != key.user_id) {
    return false;
  }
  return key.media_type == kMediaWhiteboard || header.resource_id == key.resource_id;
}

}  // namespace recfeed
