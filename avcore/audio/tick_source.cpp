/*
 * Runs periodic ticks on the process-wide timer queue, either directly or through a layer that can
 * hold them and let them go. The holding layer gives out its own handles and maps each to the
 * current inner one, so a caller's handle stays valid while the inner handle changes with every
 * hold. One mutex covers this table, also during the inner calls.
 */
#include "avcore/audio/tick_source.h"

#include "platform/timer_queue.h"

namespace avcore::audio {
namespace {

class TimerQueueSource final : public TickSource {
 public:
  uint64_t Start(uint32_t periodMs, std::function<void()> tick) override {
    return plat::TimerQueue::default_queue().create(0, periodMs, std::move(tick));
  }
  bool Stop(uint64_t handle) override { return plat::TimerQueue::default_queue().remove(handle); }
};

}  // namespace

TickSource& TimerQueueTickSource() {
  static TimerQueueSource* source = new TimerQueueSource();
  return *source;
}

uint64_t HoldingTickSource::Start(uint32_t periodMs, std::function<void()> tick) {
  std::lock_guard<std::mutex> lock(mutex_);
  Tick entry{periodMs, std::move(tick), 0};
  if (!held_) {
    // The callback is copied here, not moved, because the entry needs it again for the restart
    // after a hold.
    entry.inner = inner_.Start(periodMs, entry.tick);
    if (entry.inner == 0) return 0;
  }
  const uint64_t handle = next_++;
  ticks_.emplace(handle, std::move(entry));
  return handle;
}

bool HoldingTickSource::Stop(uint64_t handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = ticks_.find(handle);
  if (found == ticks_.end()) return false;
  // An inner handle of 0 has no timer to stop, so the entry is simply erased; if the inner stop
  // fails, the entry stays.
  if (found->second.inner != 0 && !inner_.Stop(found->second.inner)) return false;
  ticks_.erase(found);
  return true;
}

void HoldingTickSource::Hold(bool held) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without this check a repeated let-go would start a second timer for each entry and lose the
  // first one's handle.
  if (held == held_) return;
  held_ = held;
  for (auto& [handle, entry] : ticks_) {
    if (held) {
      if (entry.inner != 0) inner_.Stop(entry.inner);
      entry.inner = 0;
    } else {
      entry.inner = inner_.Start(entry.periodMs, entry.tick);
    }
  }
}

HoldingTickSource& PlaybackTickSource() {
  static HoldingTickSource* source = new HoldingTickSource(TimerQueueTickSource());
  return *source;
}

}  // namespace avcore::audio
