/*
 * Derives record time from an anchor: anchorRecord_ was the time at monotonic moment anchorMs_,
 * and the time since then is added. TakeMaster, Silent and Hold first move the anchor to the time
 * reached, so their change of mode causes no jump. Watchers are called once mutex_ is released, so
 * they can read the clock.
 */
#include "avcore/core/record_clock.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "avcore/core/media_clock.h"
#include "avcore/core/record_time.h"

namespace avcore {

RecordClock::RecordClock(std::function<int64_t()> nowMs) : nowMs_(std::move(nowMs)) {}

// With 5000 anchored at 100 and a run limit of 80, a clock under a master reads 5050 at 150 and
// stays at 5080 from 180 on. Where the checked arithmetic gives no value, the anchor itself is
// returned.
int64_t RecordClock::NowLocked(int64_t now) const {
  if (anchorRecord_ == kUnset) return kUnset;
  if (held_) return anchorRecord_;
  int64_t ran = CheckedSub(now, anchorMs_).value_or(0);
  if (master_ != kNoMaster && !silent_ && ran > longestRun_) ran = longestRun_;
  return CheckedAdd(anchorRecord_, ran).value_or(anchorRecord_);
}

int64_t RecordClock::Now() const {
  const int64_t now = nowMs_();
  std::lock_guard<std::mutex> lock(mutex_);
  return NowLocked(now);
}

int RecordClock::Master() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return master_;
}

RecordClock::Reading RecordClock::Read() const {
  const int64_t now = nowMs_();
  std::lock_guard<std::mutex> lock(mutex_);
  return Reading{NowLocked(now), master_, anchorings_};
}

bool RecordClock::TakeMaster(int source) {
  const int64_t now = nowMs_();
  std::lock_guard<std::mutex> lock(mutex_);
  if (master_ == kNoMaster) {
    // The clock ran unheld: the new master's hold starts from here, not
    // from the last anchor, which would pull it back.
    if (anchorRecord_ != kUnset) {
      anchorRecord_ = NowLocked(now);
      anchorMs_ = now;
    }
    master_ = source;
  }
  return master_ == source;
}

RecordClock::Report RecordClock::MasterReport(int source, int64_t heard, int64_t heldMs) {
  if (!RecordTimeInRange(heard)) return Report::kOutOfRange;
  bool held = false;
  const Report report = ApplyReport(source, heard, heldMs, &held);
  if (held && report != Report::kNotMaster) TellWatchers();
  return report;
}

RecordClock::Report RecordClock::ApplyReport(int source, int64_t heard, int64_t heldMs, bool* held) {
  const int64_t now = nowMs_();
  std::lock_guard<std::mutex> lock(mutex_);
  *held = held_;
  const int64_t current = NowLocked(now);  // before a new master's hold applies
  if (master_ == kNoMaster) master_ = source;
  if (master_ != source) return Report::kNotMaster;
  silent_ = false;
  anchorMs_ = now;
  // A heldMs of 200 lets the clock run 200 ms past this report; anything below 80 leaves the limit
  // at 80.
  longestRun_ = std::max(kLongestRunMs, heldMs);
  if (current == kUnset) {
    anchorRecord_ = heard;
    ++anchorings_;
    return Report::kAnchored;
  }
  const std::optional<int64_t> error = CheckedSub(heard, current);
  // A difference of exactly 30 ms is still followed; one that cannot be computed counts as a
  // discontinuity.
  if (!error || *error > kDiscontinuityMs || *error < -kDiscontinuityMs) {
    anchorRecord_ = heard;
    ++anchorings_;
    return Report::kReanchored;
  }
  // With the clock at 1000 and 1020 heard, the anchor becomes 1005. The division rounds toward
  // zero, so differences under 4 ms change nothing.
  anchorRecord_ = current + *error / 4;
  return Report::kFollowed;
}

void RecordClock::Silent(int source) {
  const int64_t now = nowMs_();
  std::lock_guard<std::mutex> lock(mutex_);
  if (master_ != source || anchorRecord_ == kUnset || silent_) return;
  // Runs on from where it is now (held or not), so the change costs no jump.
  anchorRecord_ = NowLocked(now);
  anchorMs_ = now;
  silent_ = true;
}

void RecordClock::Leave(int source) {
  const int64_t now = nowMs_();
  std::lock_guard<std::mutex> lock(mutex_);
  if (master_ != source) return;
  // Cleared before NowLocked runs, which lifts the run limit: 200 ms after an anchor of 1000, an
  // unheld clock goes on from 1200, not 1080.
  master_ = kNoMaster;
  // Keep the time reached, without the hold of the master that left.
  if (anchorRecord_ != kUnset) {
    anchorRecord_ = NowLocked(now);
    anchorMs_ = now;
  }
  silent_ = false;
}

void RecordClock::Hold(bool held) {
  {
    const int64_t now = nowMs_();
    std::lock_guard<std::mutex> lock(mutex_);
    if (held == held_) return;
    // Must precede the change of held_, which NowLocked reads. On release the anchor time is
    // restarted too, so the length of the pause is not added.
    if (anchorRecord_ != kUnset) anchorRecord_ = NowLocked(now);
    anchorMs_ = now;
    held_ = held;
  }
  if (!held) TellWatchers();
}

void RecordClock::Reset() {
  bool held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    master_ = kNoMaster;
    anchorRecord_ = kUnset;
    anchorMs_ = 0;
    silent_ = false;
    ++anchorings_;
    held = held_;
  }
  if (held) TellWatchers();
}

bool RecordClock::Held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

uint64_t RecordClock::Watch(std::function<void()> changed) {
  std::lock_guard<std::mutex> lock(watchMutex_);
  const uint64_t token = nextWatch_++;
  watchers_.emplace(token, std::move(changed));
  return token;
}

void RecordClock::Unwatch(uint64_t token) {
  std::lock_guard<std::mutex> lock(watchMutex_);
  watchers_.erase(token);
}

void RecordClock::TellWatchers() {
  // Held through the calls, so Unwatch cannot return while a watcher runs.
  std::lock_guard<std::mutex> lock(watchMutex_);
  for (auto& [token, changed] : watchers_) changed();
}

RecordClock& PlayerRecordClock() {
  static RecordClock clock([] { return GetPerfCounterMs(); });
  return clock;
}

}  // namespace avcore
