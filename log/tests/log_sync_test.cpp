// log_sink's own lock, event and thread: one table of what each variant
// does differently from the base helpers' forms.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "log/log_event.h"
#include "log/log_gm_thread.h"
#include "log/log_lock.h"

namespace {

using log_sink::GMAutoLock;
using log_sink::GMLock;
using log_sink::GMSysEvent;
using log_sink::GMThread;

// True when another thread cannot take `lock` (it is held).
bool heldElsewhere(GMLock& lock) {
  // Starts as true, then is overwritten on a separate thread. The caller's own thread could not
  // tell, because a re-entrant lock lets its holder in again.
  bool taken = true;
  std::thread([&] {
    taken = lock.try_lock();
    // Given back on the thread that took it, so the probe leaves the lock as it found it.
    if (taken) lock.unlock();
  }).join();
  return !taken;
}

// The stack size the calling thread was made with.
std::size_t ownStackSize() {
  pthread_attr_t attributes;
  std::size_t size = 0;
  // A failure yields 0, which is below the size a row asks for, so the row fails rather than
  // passing unnoticed.
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  pthread_attr_getstacksize(&attributes, &size);
  // The attributes were filled in by pthread_getattr_np and must be destroyed once the size has
  // been read.
  pthread_attr_destroy(&attributes);
  return size;
}

struct RunArgs {
  GMSysEvent* release;
  std::atomic<std::size_t>* stack;
};

// Thread routine for the stack and join rows. It records its stack size before it waits, so the
// value is there once a join has succeeded. The event decides whether it ends at once or stays
// blocked.
void blockUntilReleased(void* object, void*) {
  auto* args = static_cast<RunArgs*>(object);
  args->stack->store(ownStackSize());
  args->release->wait(-1);
}

// One row of the table: observed runs the scenario and its result is compared with expected, while
// shows is printed when they differ.
struct Case {
  const char* shows;
  std::function<bool()> observed;
  bool expected;
};

TEST(LogSyncPrimitives, EachVariantBehavesAsItsRowSays) {
  const Case cases[] = {
      {"a lock made for a critical section is re-entrant",
       [] {
         GMLock lock(true);
         GMAutoLock outer(lock);
         bool again = lock.try_lock();
         // Undoes only the inner level. The outer guard still holds the lock, which heldElsewhere
         // then confirms.
         if (again) lock.unlock();
         return again && lock.isReentrant() && heldElsewhere(lock);
       },
       true},
      {"a slim lock is not re-entrant",
       [] {
         GMLock lock(false);
         GMAutoLock outer(lock);
         bool again = lock.try_lock();
         if (again) lock.unlock();
         // Either sign of re-entrancy makes this true, so the expected false requires both to be
         // absent.
         return again || lock.isReentrant();
       },
       false},
      {"the guard releases its lock",
       [] {
         GMLock lock;
         { GMAutoLock hold(lock); }
         return heldElsewhere(lock);
       },
       false},
      {"a guard over no lock does nothing (a lock held around it stays held)",
       [] {
         GMLock lock(false);
         GMAutoLock outer(lock);
         { GMAutoLock none(nullptr); }
         return heldElsewhere(lock);
       },
       true},
      {"an auto-reset event made signalled releases one wait only",
       [] {
         GMSysEvent event(true, true);
         // A wait of 0 polls: 1 means signalled and -1 timed out. The first wait uses up the
         // signal, and && guarantees that it runs first.
         return event.wait(0) == 1 && event.wait(0) == -1;
       },
       true},
      {"a manual-reset event made signalled stays signalled",
       [] {
         GMSysEvent event(false, true);
         return event.wait(0) == 1 && event.wait(0) == 1;
       },
       true},
      {"events made not signalled time out",
       [] {
         GMSysEvent automatic(true, false), manual(false, false);
         return automatic.wait(0) == 1 || manual.wait(0) == 1;
       },
       false},
      {"a manual-reset event set and reset is not signalled",
       [] {
         GMSysEvent event(false, false);
         event.set();
         event.reset();
         return event.wait(0) == 1;
       },
       false},
      {"a thread is made with at least the stack asked for, above the default",
       [] {
         // The C library may hand a larger cached stack, never a smaller one.
         const std::size_t asked = 16u << 20;
         // Manual-reset and already signalled, so the routine passes its wait without anyone
         // calling set.
         GMSysEvent release(false, true);
         std::atomic<std::size_t> stack{0};
         RunArgs args{&release, &stack};
         GMThread thread;
         // The stack size is read only after join has succeeded, when the routine has surely
         // stored it. The request is 16 << 20 = 16777216 bytes.
         return thread.start(asked) && thread.run(&args, blockUntilReleased, nullptr) && thread.join(UINT32_MAX) &&
                stack.load() >= asked;
       },
       true},
      {"join of a thread never started succeeds at once",
       [] {
         GMThread thread;
         return thread.join(0);
       },
       true},
      {"join of a blocked thread fails when its time is used up",
       [] {
         GMSysEvent release(false, false);
         std::atomic<std::size_t> stack{0};
         RunArgs args{&release, &stack};
         GMThread thread;
         bool ok = thread.start(0) && thread.run(&args, blockUntilReleased, nullptr);
         // Nothing has set release yet, so 20 ms run out and join returns false. The thread stays
         // joinable for the second join below.
         bool early = thread.join(20);
         // Set before ok is looked at, so that a running routine can finish while release, stack
         // and args still exist.
         release.set();
         return ok && !early && thread.join(UINT32_MAX);
       },
       true},
      {"join called on the thread itself succeeds",
       [] {
         GMThread thread;
         std::atomic<bool> self_join{false};
         struct Self {
           GMThread* thread;
           std::atomic<bool>* result;
         } self{&thread, &self_join};
         auto routine = [](void* object, void*) {
           auto* s = static_cast<Self*>(object);
           // Runs on the very thread being joined, where waiting for its end could never finish.
           // The result goes out through the atomic for the outer thread to check.
           s->result->store(s->thread->join(0));
         };
         return thread.start(0) && thread.run(&self, routine, nullptr) && thread.join(UINT32_MAX) && self_join.load();
       },
       true},
      {"a thread never released ends when its object goes",
       [] {
         GMThread thread;
         // No run follows, so leaving the scope has to end the waiting thread. A destructor that
         // waited for a run would hang the test here.
         return thread.start(0);
       },
       true},
      {"join of a thread started and never run ends it, and it can start again",
       [] {
         GMThread thread;
         auto nothing = [](void*, void*) {};
         int object = 0;
         bool ended = thread.start(0) && thread.join(UINT32_MAX);
         // The join has ended the thread, so there is none left to take a routine. A new start is
         // needed before run succeeds again.
         bool refused = !thread.run(&object, nothing, nullptr);
         return ended && refused && thread.start(0) && thread.run(&object, nothing, nullptr) &&
                thread.join(UINT32_MAX);
       },
       true},
      {"a run after the release is refused",
       [] {
         GMThread thread;
         auto nothing = [](void*, void*) {};
         int object = 0;
         bool first = thread.start(0) && thread.run(&object, nothing, nullptr);
         // A start allows one run. The second is refused whether or not the first routine has
         // already finished.
         bool second = thread.run(&object, nothing, nullptr);
         return first && !second && thread.join(UINT32_MAX);
       },
       true},
  };
  for (const Case& row : cases) EXPECT_EQ(row.observed(), row.expected) << row.shows;
}

}  // namespace
