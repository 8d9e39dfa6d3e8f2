/*
 * Checks that stopping a LogThread waits for its routine, gives up when the time runs out, and
 * does not deadlock when called from the routine itself.
 */
#include "log/log_thread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/event.h"

namespace {

using log_sink::LogThread;

TEST(LogThread, StopWaitsForTheRoutine) {
  plat::Event release(plat::Event::Reset::manual);
  std::atomic<bool> ran{false};
  LogThread thread(
      [&] {
        release.wait(-1);
        ran = true;
      },
      "test");
  EXPECT_FALSE(thread.stop(0));  // never started
  ASSERT_TRUE(thread.start());
  EXPECT_TRUE(thread.start());
  EXPECT_FALSE(thread.stop(20));  // still blocked
  release.set();
  EXPECT_TRUE(thread.stop(UINT32_MAX));
  EXPECT_TRUE(ran);
}

TEST(LogThread, StopFromItsOwnThreadReturnsAtOnce) {
  std::unique_ptr<LogThread> thread;
  plat::Event started(plat::Event::Reset::manual);
  std::atomic<bool> result{false};
  thread = std::make_unique<LogThread>(
      [&] {
        // Holds the routine back until start has returned on the main thread, so that its own stop
        // call does not overlap with start.
        started.wait(-1);
        result = thread->stop(UINT32_MAX);
      },
      "self");
  ASSERT_TRUE(thread->start());
  started.set();
  EXPECT_TRUE(thread->stop(UINT32_MAX));
  EXPECT_TRUE(result);
}

}  // namespace
