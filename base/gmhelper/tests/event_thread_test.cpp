/*
 * Checks the event, thread and thread id helpers, with real threads. The thread tests hand a
 * callback and a state object to GMThread::run; the callback fills the state and then signals an
 * event, and the test reads the state after waiting for it. That event comes from the platform
 * layer, so these tests don't rest on GMSysEvent. The end of a thread has no event, so wait_until
 * polls for it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/gmhelper/gm_sys_event.h"
#include "base/gmhelper/gm_thread.h"
#include "base/gmhelper/gm_thread_id.h"
#include "base/gmhelper/tests/test_support.h"
#include "platform/event.h"
#include "platform/thread.h"

using gm_test::wait_until;

// A wait gives 1 when the event was set, -1 when the time ran out and 0 when there is no event to
// wait on, before create as well as after close. With a time of 0 it only looks at the state.
TEST(GMSysEvent, WaitResultsOfEachKind) {
  GMSysEvent none;
  EXPECT_EQ(none.wait(0), 0);
  EXPECT_FALSE(none.set());
  EXPECT_FALSE(none.reset());

  GMSysEvent automatic;
  ASSERT_TRUE(automatic.create(true));
  EXPECT_EQ(automatic.wait(0), -1);
  EXPECT_TRUE(automatic.set());
  EXPECT_EQ(automatic.wait(0), 1);
  EXPECT_EQ(automatic.wait(0), -1);  // the wait reset it

  GMSysEvent manual;
  ASSERT_TRUE(manual.create(false));
  EXPECT_TRUE(manual.set());
  EXPECT_EQ(manual.wait(0), 1);
  EXPECT_EQ(manual.wait(0), 1);
  EXPECT_TRUE(manual.reset());
  EXPECT_EQ(manual.wait(0), -1);

  manual.close();
  EXPECT_EQ(manual.wait(0), 0);
}

// The order of the two threads doesn't matter: a set that comes before the wait is kept until the
// wait takes it.
TEST(GMSysEvent, SetOnAnotherThreadEndsEndlessWait) {
  GMSysEvent event;
  event.create(true);
  std::thread setter([&] { event.set(); });
  EXPECT_EQ(event.wait(-1), 1);
  setter.join();
}

namespace {

// What the callback saw. It must outlive the callback, and its plain fields may be read once
// `done` is signalled. `thread` is optional: without it, id_seen stays 0.
struct Probe {
  plat::Event done{plat::Event::Reset::manual};
  std::atomic<uint32_t> ran_on{0};
  void* argument = nullptr;
  GMThread* thread = nullptr;
  uint32_t id_seen = 0;
};

void record(void* object, void* argument) {
  auto* probe = static_cast<Probe*>(object);
  probe->argument = argument;
  probe->id_seen = probe->thread ? probe->thread->threadId() : 0;
  probe->ran_on = plat::current_thread_id();
  // Comes last, because the waiting test reads the fields as soon as it wakes and may then destroy
  // the probe.
  probe->done.set();
}

}  // namespace

TEST(GMThread, RunBeforeStartCallsNothing) {
  Probe probe;
  GMThread thread;
  EXPECT_FALSE(thread.run(&probe, &record, nullptr));
  EXPECT_EQ(probe.ran_on, 0u);
}

TEST(GMThread, RunsCallbackOnItsOwnThreadOnceAndCanStartAgain) {
  Probe probe;
  int argument = 7;
  GMThread thread;
  probe.thread = &thread;
  ASSERT_TRUE(thread.start());
  EXPECT_TRUE(thread.start());  // already started
  ASSERT_TRUE(thread.run(&probe, &record, &argument));
  EXPECT_FALSE(thread.run(&probe, &record, &argument));  // one run per start
  ASSERT_EQ(probe.done.wait(-1), plat::Event::WaitResult::signalled);
  EXPECT_EQ(probe.argument, &argument);
  EXPECT_NE(probe.ran_on, plat::current_thread_id());
  EXPECT_EQ(probe.id_seen, probe.ran_on.load());

  // `done` is signalled from inside the callback, so the thread may still be finishing when the
  // wait returns. A new start is tried once it has ended.
  ASSERT_TRUE(wait_until([&] { return !thread.isStarted(); }));
  EXPECT_EQ(thread.threadId(), 0u);

  Probe again;
  ASSERT_TRUE(thread.start());
  ASSERT_TRUE(thread.run(&again, &record, nullptr));
  EXPECT_EQ(again.done.wait(-1), plat::Event::WaitResult::signalled);
}

// A started thread without a callback is waiting for run(); the destructor has to let it go. The
// id is copied first, since the object is gone when the test checks that the thread ended.
TEST(GMThread, DestroyedBeforeRunReleasesItsThread) {
  auto thread = std::make_unique<GMThread>();
  ASSERT_TRUE(thread->start());
  ASSERT_TRUE(wait_until([&] { return thread->threadId() != 0; }));
  uint32_t tid = thread->threadId();
  thread.reset();  // must not hang
  EXPECT_TRUE(wait_until([&] { return !gm_test::thread_exists(tid); }));
}

namespace {

// Lives outside the GMThread, so the callback can still use it after the delete.
struct SelfDestroying {
  GMThread* thread;
  std::atomic<uint32_t> tid{0};
  plat::Event deleted{plat::Event::Reset::manual};
};

void delete_own_thread(void* object, void*) {
  auto* state = static_cast<SelfDestroying*>(object);
  // Stored before the delete and the signal, so the test finds the id once it wakes.
  state->tid = plat::current_thread_id();
  delete state->thread;
  state->deleted.set();
}

}  // namespace

// The callback frees its own GMThread; the thread must end without touching
// it again (AddressSanitizer would see any later access).
TEST(GMThread, DestroyedOnItsOwnThreadEndsCleanly) {
  SelfDestroying state;
  state.thread = new GMThread;
  ASSERT_TRUE(state.thread->start());
  ASSERT_TRUE(state.thread->run(&state, &delete_own_thread, nullptr));
  ASSERT_EQ(state.deleted.wait(-1), plat::Event::WaitResult::signalled);
  uint32_t tid = state.tid;
  EXPECT_TRUE(wait_until([&] { return !gm_test::thread_exists(tid); }));
}

TEST(GMThreadID, HoldsComparesAndResets) {
  GMThreadID none, mine, other;
  EXPECT_TRUE(none.isNone());
  mine.setToCurrent();
  EXPECT_EQ(mine.value(), plat::current_thread_id());
  EXPECT_TRUE(mine.isCurrent());
  // The calling thread is alive throughout, so the other thread can't have been given the same id.
  std::thread([&] { other.setToCurrent(); }).join();
  EXPECT_NE(mine, other);
  EXPECT_FALSE(other.isCurrent());
  GMThreadID copy = mine;
  EXPECT_EQ(copy, mine);
  copy.reset();
  EXPECT_EQ(copy, none);
}
