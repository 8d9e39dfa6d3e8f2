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

}  // namespace avcore::audio
