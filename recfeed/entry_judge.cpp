/*
 * Picks which records are worth reading and spreads their verdicts over the entries between them.
 * The constructor cuts the times into runs and sorts these three ways; next_probe works down a
 * stack of spans, calling take_run when it is empty, and hands out a place still undecided. The
 * caller answers through set_verdict before asking again, and answers that do not disagree widen
 * the time span that steers take_run and settle_rest. record_agrees tests one header against its
 * entry.
 */
#include "recfeed/entry_judge.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace recfeed {

size_t EntryJudge::probe_budget(size_t runs) {
  // bit_width grows by one per doubling: 1 run gives 64 + 4 * 1 = 68 reads, 1000 runs give 64 + 4
  // * 10 = 104.
  return kBaseProbes + kProbesPerDoubling * static_cast<size_t>(std::bit_width(runs));
}

EntryJudge::EntryJudge(std::vector<uint64_t> times)
    : times_(std::move(times)), verdicts_(times_.size(), Verdict::kUnknown) {
  size_t first = 0;
  for (size_t i = 1; i <= times_.size(); ++i) {
    // The end test comes first so that times_ is not read past its last entry, and the step-back
    // test keeps the unsigned difference from wrapping. Times 0, 1000, 5000, 4000 give the runs
    // 0-1, 2-2 and 3-3.
    const bool breaks =
        i == times_.size() || times_[i] < times_[i - 1] || times_[i] - times_[i - 1] >= kRunBreak;
    if (!breaks) continue;
    runs_.push_back(Run{first, i - 1});
    first = i;
  }
  budget_ = probe_budget(runs_.size());
  by_size_.resize(runs_.size());
  for (size_t r = 0; r < runs_.size(); ++r) by_size_[r] = r;
  by_high_ = by_size_;
  by_low_ = by_size_;
  // A run's times rise, so its ends are its first and last times.
  std::stable_sort(by_size_.begin(), by_size_.end(), [this](size_t a, size_t b) {
    return runs_[a].last - runs_[a].first > runs_[b].last - runs_[b].first;
  });
  std::stable_sort(by_high_.begin(), by_high_.end(),
                   [this](size_t a, size_t b) { return times_[runs_[a].last] > times_[runs_[b].last]; });
  std::stable_sort(by_low_.begin(), by_low_.end(),
                   [this](size_t a, size_t b) { return times_[runs_[a].first] < times_[runs_[b].first]; });
}

bool EntryJudge::take_run() {
  const auto next_of = [this](const std::vector<size_t>& order, size_t& at) -> Run* {
    while (at < order.size() && runs_[order[at]].taken) ++at;
    return at < order.size() ? &runs_[order[at]] : nullptr;
  };
  Run* run = nullptr;
  if (!any_agrees_) {
    // Nothing agreed yet: the largest run left is likeliest real.
    run = next_of(by_size_, next_size_);
  } else {
    Run* high = next_of(by_high_, next_high_);
    Run* low = next_of(by_low_, next_low_);
    // The list is sorted by this very time, so when its first untaken run does not reach past the
    // span, no later one does.
    if (high != nullptr && times_[high->last] <= agreed_high_) high = nullptr;
    if (low != nullptr && times_[low->first] >= agreed_low_) low = nullptr;
    run = high_turn_ && high != nullptr ? high : low != nullptr ? low : high;
    high_turn_ = !high_turn_;
    // Every run left lies inside the agreeing span: in file order.
    if (run == nullptr) {
      while (next_file_ < runs_.size() && runs_[next_file_].taken) ++next_file_;
      if (next_file_ < runs_.size()) run = &runs_[next_file_];
    }
  }
  if (run == nullptr) return false;
  run->taken = true;
  spans_.push_back(Span{run->first, run->last, 0});
  return true;
}

void EntryJudge::settle_rest() {
  spans_.clear();
  for (size_t i = 0; i < verdicts_.size(); ++i) {
    if (verdicts_[i] != Verdict::kUnknown) continue;
    // While nothing has agreed there is no span, and everything undecided is refused.
    const bool inside = any_agrees_ && times_[i] >= agreed_low_ && times_[i] <= agreed_high_;
    verdicts_[i] = inside ? Verdict::kAgrees : Verdict::kDisagrees;
    ++(inside ? settled_kept_ : settled_refused_);
  }
}

bool EntryJudge::next_probe(size_t& place) {
  while (true) {
    if (spans_.empty() && !take_run()) return false;
    const Span span = spans_.back();
    // The span stays on the stack until both ends have verdicts; a second call without set_verdict
    // returns the same place.
    if (verdicts_[span.low] == Verdict::kUnknown || verdicts_[span.high] == Verdict::kUnknown) {
      if (probes_ >= budget_) {
        settle_rest();
        return false;
      }
      place = verdicts_[span.low] == Verdict::kUnknown ? span.low : span.high;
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
    // The lower half goes on top and is judged first. Both halves share the middle: a run 0-8 that
    // agrees at 0 but not at 8 reads 4 next, once for both.
    spans_.push_back(Span{span.low, middle, span.depth + 1});
  }
}

void EntryJudge::set_verdict(size_t place, Verdict verdict) {
  if (place >= verdicts_.size() || verdicts_[place] != Verdict::kUnknown) return;
  // Storing kUnknown would make next_probe ask for this place again.
  verdicts_[place] = verdict == Verdict::kUnknown ? Verdict::kUnread : verdict;
  ++probes_;
  if (verdicts_[place] == Verdict::kDisagrees) return;
  const uint64_t t = times_[place];
  agreed_low_ = any_agrees_ ? std::min(agreed_low_, t) : t;
  agreed_high_ = any_agrees_ ? std::max(agreed_high_, t) : t;
  any_agrees_ = true;
}

bool record_agrees(const StreamKey& key, uint64_t record_time, uint64_t offset, uint64_t length,
                   const DataRecordHeader& header) {
  if (header.record_time != record_time || header.body_length > kMaxBodyLength) return false;
  // The offset is compared first because length - offset would otherwise wrap.
  if (offset > length || length - offset < kDataHeaderSize + uint64_t{header.body_length}) return false;
  if (key.media_type != kMediaDocument && key.media_type != kMediaWhiteboard && header.user_id != key.user_id) {
    return false;
  }
  return key.media_type == kMediaWhiteboard || header.resource_id == key.resource_id;
}

}  // namespace recfeed
