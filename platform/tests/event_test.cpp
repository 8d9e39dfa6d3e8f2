/*
 * Exercises the event's two reset modes, waking across threads, and destruction right after a
 * wait. A wait of 0 only polls, while -1 has no time limit and so is used with a setter thread.
 */
#include "platform/event.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

using plat::Event;

TEST(Event, AutoResetReleasesOneWaitAndResets) {
  Event event(Event::Reset::automatic);
  EXPECT_EQ(event.wait(0), Event::WaitResult::timed_out);
  event.set();
  EXPECT_EQ(event.wait(0), Event::WaitResult::signalled);
  EXPECT_EQ(event.wait(0), Event::WaitResult::timed_out);
}

TEST(Event, ManualResetStaysSignalledUntilReset) {
  Event event(Event::Reset::manual, true);
  EXPECT_EQ(event.wait(0), Event::WaitResult::signalled);
  EXPECT_EQ(event.wait(0), Event::WaitResult::signalled);
  event.reset();
  EXPECT_EQ(event.wait(0), Event::WaitResult::timed_out);
}

TEST(Event, SetFromAnotherThreadWakesAnEndlessWait) {
  Event event(Event::Reset::automatic);
  // The set may land before or after the wait starts; either order must end signalled.
  std::thread setter([&] { event.set(); });
  EXPECT_EQ(event.wait(-1), Event::WaitResult::signalled);
  setter.join();
}

// A waiter may destroy the event as soon as its wait returns, while the
// setter's call is still unwinding (ThreadSanitizer/ASan see the fault).
TEST(Event, DestroyedRightAfterWaitReturns) {
  for (int round = 0; round < 200; ++round) {
    auto event = std::make_unique<Event>(Event::Reset::automatic);
    std::thread setter([raw = event.get()] { raw->set(); });
    EXPECT_EQ(event->wait(-1), Event::WaitResult::signalled);
    // Freed before the join on purpose: joining first would let set() finish and hide the race.
    event.reset();
    setter.join();
  }
}
