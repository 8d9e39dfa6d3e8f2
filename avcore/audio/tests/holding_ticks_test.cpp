// The playback tick source: a paused player's audio ticks stand (no tick
// and no timer of the timer queue while held) and all come back, each with
// a tick at once, when play goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "avcore/audio/tick_source.h"
#include "corekit/tests/wait_until.h"
#include "platform/timer_queue.h"

namespace avcore::audio {
namespace {

// The inner source as the holding one sees it: which ticks run.
class CountingTicks final : public TickSource {
 public:
  uint64_t Start(uint32_t, std::function<void()> tick) override {
    running_[++handle_] = std::move(tick);
    ++starts;
    return handle_;
  }
  bool Stop(uint64_t handle) override { return running_.erase(handle) > 0; }
  size_t running() const { return running_.size(); }
  // Runs every tick once.
  void FireAll() {
    for (auto& [handle, tick] : running_) tick();
  }
  int starts = 0;

 private:
  std::map<uint64_t, std::function<void()>> running_;
  uint64_t handle_ = 0;
};

TEST(HoldingTicks, HeldTicksStandAndComeBackAsTheyWereLeft) {
  CountingTicks inner;
  HoldingTickSource ticks(inner);
  int a = 0, b = 0, c = 0;
  const uint64_t first = ticks.Start(20, [&] { ++a; });
  const uint64_t second = ticks.Start(20, [&] { ++b; });
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  EXPECT_EQ(inner.running(), 2u);

  ticks.Hold(true);
  EXPECT_EQ(inner.running(), 0u);
  const uint64_t third = ticks.Start(20, [&] { ++c; });  // started while held: waits
  ASSERT_NE(third, 0u);
  EXPECT_EQ(inner.running(), 0u);
  EXPECT_TRUE(ticks.Stop(second));  // stopped while held: forgotten
  ticks.Hold(true);                  // a repeat changes nothing
  EXPECT_EQ(inner.starts, 2);

  ticks.Hold(false);
  EXPECT_EQ(inner.running(), 2u);
  inner.FireAll();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(c, 1);
  EXPECT_TRUE(ticks.Stop(first));
  EXPECT_TRUE(ticks.Stop(third));
  EXPECT_FALSE(ticks.Stop(second));
  EXPECT_EQ(inner.running(), 0u);
}

// On the real timer queue: over a held stretch (ended by a timer of the
// same queue) the tick never runs; let go, it runs again at once.
TEST(HoldingTicks, NoTickRunsWhileHeld) {
  HoldingTickSource ticks(TimerQueueTickSource());
  std::atomic<int> count{0};
  const uint64_t handle = ticks.Start(5, [&] { ++count; });
  ASSERT_NE(handle, 0u);
  ASSERT_TRUE(wait_until([&] { return count.load() >= 3; }));
  ticks.Hold(true);
  const int held_at = count.load();

  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
  ASSERT_NE(plat::TimerQueue::default_queue().create(200, 0,
                                                      [&] {
                                                        std::lock_guard<std::mutex> lock(mutex);
                                                        ended = true;
                                                        changed.notify_all();
                                                      }),
            0u);
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return ended; });
  }
  EXPECT_EQ(count.load(), held_at);

  ticks.Hold(false);
  ASSERT_TRUE(wait_until([&] { return count.load() > held_at; }));
  EXPECT_TRUE(ticks.Stop(handle));
}

}  // namespace
}  // namespace avcore::audio
