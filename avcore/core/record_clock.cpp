#include "avcore/core/record_clock.h"

#include <utility>

#include "avcore/core/media_clock.h"

namespace avcore {

RecordClock::RecordClock(std::function<int64_t()> nowMs) : nowMs_(std::move(nowMs)) {}

int64_t RecordClock::NowLocked(int64_t now) const {
  if (anchorRecord_ == kUnset) return kUnset;
  int64_t ran = now - anchorMs_;
  if (master_ != kNoMaster && ran > kLongestRunMs) ran = kLongestRunMs;
  const int64_t running = anchorRecord_ + ran;
  return standAt_ != kUnset && running > standAt_ ? standAt_ : running;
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
  std::lock_guard<std::mutex> lock(mutex_);
  if (master_ == kNoMaster) master_ = source;
  return master_ == source;
}

RecordClock::Report RecordClock::MasterReport(int source, int64_t heard) {
  const int64_t now = nowMs_();
  std::lock_guard<std::mutex> lock(mutex_);
  if (master_ == kNoMaster) master_ = source;
  if (master_ != source) return Report::kNotMaster;
  const int64_t current = NowLocked(now);
  standAt_ = kUnset;
  anchorMs_ = now;
  if (current == kUnset) {
    anchorRecord_ = heard;
    ++anchorings_;
    return Report::kAnchored;
  }
  // Widened: record times may lie anywhere in 64 bits after a bad packet.
  const __int128 error = static_cast<__int128>(heard) - current;
  if (error > kDiscontinuityMs || error < -kDiscontinuityMs) {
    anchorRecord_ = heard;
    ++anchorings_;
    return Report::kReanchored;
  }
  anchorRecord_ = current + static_cast<int64_t>(error / 4);
  return Report::kFollowed;
}

void RecordClock::Stand(int source, int64_t end) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (master_ != source || anchorRecord_ == kUnset) return;
  standAt_ = end;
}

void RecordClock::Leave(int source) {
  const int64_t now = nowMs_();
  std::lock_guard<std::mutex> lock(mutex_);
  if (master_ != source) return;
  master_ = kNoMaster;
  // Keep the time reached, without the hold of the master that left.
  if (anchorRecord_ != kUnset) {
    anchorRecord_ = NowLocked(now);
    anchorMs_ = now;
  }
  standAt_ = kUnset;
}

void RecordClock::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  master_ = kNoMaster;
  anchorRecord_ = kUnset;
  anchorMs_ = 0;
  standAt_ = kUnset;
  ++anchorings_;
}

RecordClock& PlayerRecordClock() {
  static RecordClock clock([] { return GetPerfCounterMs(); });
  return clock;
}

}  // namespace avcore
