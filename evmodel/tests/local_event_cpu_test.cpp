// Local event cores: the core of a session id, the priority hand-over
// between a core's workers, the dispatch rule, and the stop that
// terminates listed sessions and drains the queues.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corekit/tests/wait_until.h"
#include "evmodel/local_event_cpu.h"

namespace {

// What happened, in order, across threads.
class Journal {
 public:
  // Called from worker threads and from the thread that stops the cores. The lock gives the
  // entries one order, which the tests compare as a whole.
  void add(const std::string& entry) {
    std::lock_guard guard(lock_);
    entries_.push_back(entry);
  }
  // Returns a copy made under the lock, so the comparison works on a fixed list even while workers
  // go on adding.
  std::vector<std::string> entries() {
    std::lock_guard guard(lock_);
    return entries_;
  }
  // Tests poll this to learn that events have got as far as their entry. A RecordingEvent writes
  // its entry before it enters a gate, so the count includes one that is still held there.
  size_t size() {
    std::lock_guard guard(lock_);
    return entries_.size();
  }

 private:
  std::mutex lock_;
  std::vector<std::string> entries_;
};

// Holds an event inside its execute until the test opens it.
class Gate {
 public:
  // Blocks the calling worker, and with it the core it holds. The condition is checked before
  // sleeping, so an open() that came first isn't lost: enter() then returns at once. A gate never
  // closes again.
  void enter() {
    std::unique_lock lock(lock_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard guard(lock_);
    open_ = true;
    changed_.notify_all();
  }
  bool entered() {
    std::lock_guard guard(lock_);
    return entered_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

// A target whose dispatch state the test picks and whose calls leave journal entries. It is
// counted by reference and deletes itself, so it has to live on the heap behind a SessionRef.
class FakeSession final : public LocalEventTarget {
 public:
  // listed_on and id are needed just for a session that is put in a table, so that terminate can
  // take it out again. The constructor doesn't add it; the test calls add_session itself.
  FakeSession(const std::string& name, int32_t state, Journal& journal, LocalEventCPU* listed_on = nullptr,
              uint64_t id = 0)
      : name_(name), state_(state), journal_(journal), listed_on_(listed_on), id_(id) {}
  ~FakeSession() {
    // hold() hands the event over, so those still held are destroyed here with the session.
    for (LocalEvent* event : held_) delete event;
  }

  void AddRef() override { refs_.fetch_add(1); }
  void Release() override {
    // fetch_sub returns the value before the subtraction, so 1 means that this was the last
    // reference.
    if (refs_.fetch_sub(1) == 1) delete this;
  }
  int32_t dispatch_state() const override { return state_.load(); }
  void hold(LocalEvent* event) override {
    journal_.add("hold " + name_);
    held_.push_back(event);
  }
  AM_ECODE terminate(SESSION_TERMINATE_REASON reason, uint64_t value) override {
    // The exchange lets one caller through: a second terminate finds the state already set and
    // returns without another journal entry.
    if (state_.exchange(kTerminated) == kTerminated) return AM_SESSION_TERMINATED;
    // Calls back into the cores from within terminate, as happens during stop(), so stop() has to
    // allow sessions to leave the table while it is ending them.
    if (listed_on_) listed_on_->remove_session(id_);
    journal_.add("terminate " + name_ + " " + std::to_string(reason));
    return AM_SUCCESS;
  }
  void set_state(int32_t state) { state_ = state; }

 private:
  std::string name_;
  std::atomic<int32_t> state_;
  Journal& journal_;
  LocalEventCPU* listed_on_;
  uint64_t id_;
  std::atomic<int32_t> refs_{0};
  std::vector<LocalEvent*> held_;  // touched on the session's core only
};

using SessionRef = GMEmbedSmartPtr<FakeSession>;

// Runs on across all tests in the process, so a test notes the value first and compares the
// difference.
std::atomic<int> g_destroyed{0};

class RecordingEvent : public LocalEvent {
 public:
  RecordingEvent(const std::string& label, int32_t priority, uint64_t id, LocalEventTarget* target,
                 Journal& journal, Gate* gate = nullptr, bool start = false)
      : LocalEvent(priority, id, target), label_(label), journal_(journal), gate_(gate), start_(start) {}
  ~RecordingEvent() override { g_destroyed.fetch_add(1); }

  void execute() override {
    // Written before the gate, so the journal shows the order in which events began, not the order
    // in which they ended.
    journal_.add(label_);
    if (gate_) gate_->enter();
  }
  bool is_start_event() const override { return start_; }

 private:
  std::string label_;
  Journal& journal_;
  Gate* gate_;
  bool start_;
};

// Reports the core it ran on and the processors its thread may use.
class WhereEvent : public LocalEvent {
 public:
  // Keeps references to the test's own variables, so the test must wait for the event to report
  // before they go out of scope.
  WhereEvent(uint64_t id, int32_t priority, LocalEventTarget* target, std::atomic<int32_t>& core,
             std::atomic<uint64_t>& mask)
      : LocalEvent(priority, id, target), core_(core), mask_(mask) {}
  void execute() override {
    cpu_set_t set;
    CPU_ZERO(&set);
    uint64_t mask = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
      for (int cpu = 0; cpu < 64; ++cpu)
        if (CPU_ISSET(cpu, &set)) mask |= uint64_t{1} << cpu;
    // The mask is stored before the core index because the tests wait for the index to change and
    // then read the mask. The other way round they could read a mask that isn't there yet.
    mask_ = mask;
    core_ = LocalEventCPUCore::current_core_index();
  }

 private:
  std::atomic<int32_t>& core_;
  std::atomic<uint64_t>& mask_;
};

// Read on the test's thread: a worker without a binding is expected to have this same mask.
uint64_t process_mask() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  uint64_t mask = 0;
  for (int cpu = 0; cpu < 64; ++cpu)
    if (CPU_ISSET(cpu, &set)) mask |= uint64_t{1} << cpu;
  return mask;
}

}  // namespace

TEST(LocalEventCPU, CoreBySessionIdAndBoundThreads) {
  // The test binds workers to processors 0 to 3, which can't be checked where the process may not
  // use all four.
  if ((process_mask() & 0xF) != 0xF) GTEST_SKIP() << "processors 0 to 3 are not ours";
  Journal journal;
  LocalEventCPU cpu;
  // Two entries: 4 cores bound to processors 0-3, then one unbound core.
  ASSERT_TRUE(cpu.start({{0xF, 4}, {0, 0}, {0, 1}}));
  EXPECT_TRUE(cpu.start({{0, 1}}));  // started already: nothing changes
  ASSERT_EQ(cpu.core_count(), 5u);
  EXPECT_EQ(cpu.core_of(10)->index(), 0);  // 10 % 5
  SessionRef session(new FakeSession("s", LocalEventTarget::kRunning, journal));
  // Ten ids over 5 cores visit each core twice, and the three priorities reach each worker of a
  // core.
  for (uint64_t id = 0; id < 10; ++id)
    for (int32_t priority = 0; priority < 3; ++priority) {
      // -2 is no core's index, so any other value shows that the event has run.
      std::atomic<int32_t> core{-2};
      std::atomic<uint64_t> mask{0};
      ASSERT_EQ(cpu.push_event(new WhereEvent(id, priority, session.get(), core, mask)), AM_SUCCESS);
      ASSERT_TRUE(wait_until([&] { return core.load() != -2; }));
      EXPECT_EQ(core.load(), int32_t(id % 5)) << id;
      // Ids 4 and 9 fall on core 4, which has no binding and shows the process's own mask; the
      // others fall on cores 0 to 3 and show 0xF.
      EXPECT_EQ(mask.load(), id % 5 < 4 ? 0xFu : process_mask()) << id << " " << priority;
    }
  cpu.stop();
}

TEST(LocalEventCPU, FourCoresMakeSessionTenLiveOnCoreTwo) {
  LocalEventCPU cpu;
  ASSERT_TRUE(cpu.start({{0, 4}}));
  // 10 % 4 is 2. The lookup and the place where the event really runs, checked below, must agree.
  EXPECT_EQ(cpu.core_of(10)->index(), 2);
  Journal journal;
  SessionRef session(new FakeSession("s", LocalEventTarget::kRunning, journal));
  std::atomic<int32_t> core{-2};
  std::atomic<uint64_t> mask{0};
  ASSERT_EQ(cpu.push_event(new WhereEvent(10, 2, session.get(), core, mask)), AM_SUCCESS);
  ASSERT_TRUE(wait_until([&] { return core.load() != -2; }));
  EXPECT_EQ(core.load(), 2);
}

TEST(LocalEventCPU, ThreadTotalBounds) {
  LocalEventCPU cpu;
  EXPECT_FALSE(cpu.start({}));
  EXPECT_FALSE(cpu.start({{0, 0}}));
  // The sum over the entries is what counts: 1000 and 1 make 1001, which is refused, and nothing
  // is left started.
  EXPECT_FALSE(cpu.start({{0, 1000}, {0, 1}}));
  EXPECT_FALSE(cpu.start({{0, uint32_t(-1)}}));  // a negative count
  EXPECT_FALSE(cpu.started());
  EXPECT_EQ(cpu.core_count(), 0u);
  Journal journal;
  // The event is on the stack, which works because a refused push leaves ownership with the
  // caller.
  RecordingEvent event("e", 0, 1, nullptr, journal);
  EXPECT_EQ(cpu.push_event(&event), AM_NOT_STARTED);
}

// While a priority-0 event runs, events of priority 2 and 1 arrive: the
// priority-2 one runs next, then priority 1, then the rest of priority 0.
TEST(LocalEventCPU, HigherPriorityOvertakesBetweenEvents) {
  Journal journal;
  Gate gate;
  LocalEventCPU cpu;
  ASSERT_TRUE(cpu.start({{0, 1}}));
  SessionRef session(new FakeSession("s", LocalEventTarget::kRunning, journal));
  ASSERT_EQ(cpu.push_event(new RecordingEvent("A0", 0, 1, session.get(), journal, &gate)), AM_SUCCESS);
  // The first event must be running before the others are queued; otherwise D2 could take the free
  // core ahead of it.
  ASSERT_TRUE(wait_until([&] { return gate.entered(); }));
  cpu.push_event(new RecordingEvent("B0", 0, 1, session.get(), journal));
  cpu.push_event(new RecordingEvent("C1", 1, 1, session.get(), journal));
  cpu.push_event(new RecordingEvent("D2", 2, 1, session.get(), journal));
  const PriorityControlBlock& control = cpu.core_of(1)->control();
  // Bit n stands for a waiting worker of priority n, so 0x6 is priorities 1 and 2. B0 adds no bit,
  // since its worker is the one still inside A0.
  ASSERT_TRUE(wait_until([&] { return control.waiters() == 0x6u; }));
  gate.open();
  ASSERT_TRUE(wait_until([&] { return journal.size() == 4; }));
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"A0", "D2", "C1", "B0"}));
  // An executor of -1 means that nobody holds the core.
  ASSERT_TRUE(wait_until([&] { return control.executor() == -1; }));
}

// Queued events count before their worker asks: a lower worker that wakes
// first does not take a free core ahead of them (a session's start event
// before a lower-priority message to it), and a holder with more events
// leaves the core free for them.
TEST(PriorityControlBlock, QueuedHigherEventsGoFirstEvenBeforeTheirWorkerAsks) {
  PriorityControlBlock control;
  // No LocalEventCPU runs here: the test's threads play the workers. Priority 2 has an event
  // queued but its worker hasn't asked for the core yet.
  control.note_queued(2);
  control.note_queued(0);
  std::atomic<bool> low_ran{false};
  std::thread low([&] {
    EXPECT_TRUE(control.req_excute(0));
    low_ran = true;
    control.let_higher(true, 0);
  });
  ASSERT_TRUE(wait_until([&] { return control.waiters() == 0x1u; }));
  // The core is free although priority 0 is waiting for it, so the queued priority-2 event alone
  // is what holds that worker back.
  EXPECT_EQ(control.executor(), -1);
  ASSERT_TRUE(control.req_excute(2));
  EXPECT_FALSE(low_ran);
  // The first argument is true when the worker has no more events. Letting go here lets the
  // waiting priority-0 thread through.
  control.let_higher(true, 2);
  low.join();
  EXPECT_TRUE(low_ran);
  EXPECT_EQ(control.executor(), -1);

  control.note_queued(0);
  control.note_queued(0);
  ASSERT_TRUE(control.req_excute(0));
  control.note_queued(1);
  // One of the two priority-0 events is still queued, hence false. Without a higher priority
  // queued the holder would keep the core, but the event noted just above makes it let go.
  control.let_higher(false, 0);
  EXPECT_EQ(control.executor(), -1) << "left free for the queued priority 1";
  std::thread again([&] {
    EXPECT_TRUE(control.req_excute(0));
    control.let_higher(true, 0);
  });
  ASSERT_TRUE(wait_until([&] { return control.waiters() == 0x1u; }));
  // Priority 1 gets the core though the priority-0 thread has been waiting longer.
  ASSERT_TRUE(control.req_excute(1));
  control.let_higher(true, 1);
  again.join();
  EXPECT_EQ(control.executor(), -1);
}

// A worker with more events keeps the core while no higher priority waits.
TEST(LocalEventCPU, WorkerKeepsCoreWhileItHasEvents) {
  Journal journal;
  Gate gate;
  LocalEventCPU cpu;
  ASSERT_TRUE(cpu.start({{0, 1}}));
  SessionRef session(new FakeSession("s", LocalEventTarget::kRunning, journal));
  cpu.push_event(new RecordingEvent("A1", 1, 0, session.get(), journal, &gate));
  ASSERT_TRUE(wait_until([&] { return gate.entered(); }));
  cpu.push_event(new RecordingEvent("B1", 1, 0, session.get(), journal));
  cpu.push_event(new RecordingEvent("C1", 1, 0, session.get(), journal));
  cpu.push_event(new RecordingEvent("D0", 0, 0, session.get(), journal));
  // Makes sure that D0's worker is already asking for the core before A1 ends, so that its coming
  // last is due to priority and not to a late wake-up.
  ASSERT_TRUE(wait_until([&] { return cpu.core_of(0)->control().waiters() == 0x1u; }));
  gate.open();
  ASSERT_TRUE(wait_until([&] { return journal.size() == 4; }));
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"A1", "B1", "C1", "D0"}));
}

// The dispatch rule: lookup by id for events without a target; terminated
// targets drop, starting ones hold, start events and running targets run.
TEST(LocalEventCPU, DispatchRule) {
  Journal journal;
  LocalEventCPU cpu;
  ASSERT_TRUE(cpu.start({{0, 2}}));
  SessionRef listed(new FakeSession("listed", LocalEventTarget::kRunning, journal, &cpu, 4));
  SessionRef starting(new FakeSession("starting", LocalEventTarget::kStarting, journal));
  SessionRef ended(new FakeSession("ended", LocalEventTarget::kTerminated, journal));
  EXPECT_EQ(cpu.add_session(4, listed.get()), AM_SUCCESS);
  // A second session under a taken id is refused and the first stays listed, as the lookup below
  // confirms.
  EXPECT_EQ(cpu.add_session(4, starting.get()), AM_SESSION_EXIST);
  EXPECT_EQ(cpu.find_session(4).get(), listed.get());

  // All on core 0, priority 2, in this order.
  const int destroyed_before = g_destroyed.load();
  // Even ids fall on core 0 of the two cores. With the same priority throughout, one worker takes
  // the events in the order queued, which makes the journal's order certain.
  cpu.push_event(new RecordingEvent("by id", 2, 4, nullptr, journal));
  // Id 6 isn't in the table, so the event is destroyed without running and leaves no entry.
  cpu.push_event(new RecordingEvent("unknown id", 2, 6, nullptr, journal));
  cpu.push_event(new RecordingEvent("to starting", 2, 8, starting.get(), journal));
  cpu.push_event(new RecordingEvent("start", 2, 8, starting.get(), journal, nullptr, true));
  cpu.push_event(new RecordingEvent("to ended", 2, 10, ended.get(), journal));
  cpu.push_event(new RecordingEvent("last", 2, 4, listed.get(), journal));
  ASSERT_TRUE(wait_until([&] { return journal.size() == 4; }));
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"by id", "hold starting", "start", "last"}));
  // Six were queued and the starting session keeps one, which leaves 5. It is polled because an
  // event is destroyed after its journal entry is written.
  ASSERT_TRUE(wait_until([&] { return g_destroyed.load() - destroyed_before == 5; }));  // one is held

  EXPECT_TRUE(cpu.remove_session(4));
  EXPECT_FALSE(cpu.remove_session(4));
  cpu.stop();
}

// Stop: listed sessions end with reason 3 and leave the table; what was
// queued is drained on the stopping thread by the dispatch rule without
// lookups; every event is destroyed; queuing afterwards is refused.
TEST(LocalEventCPU, StopTerminatesListedSessionsAndDrainsQueues) {
  Journal journal;
  Gate gate;
  // On the heap so that the test can destroy it halfway through and check that this adds nothing
  // to the journal.
  auto cpu = std::make_unique<LocalEventCPU>();
  ASSERT_TRUE(cpu->start({{0, 1}}));
  SessionRef first(new FakeSession("L1", LocalEventTarget::kRunning, journal, cpu.get(), 1));
  SessionRef second(new FakeSession("L2", LocalEventTarget::kRunning, journal, cpu.get(), 2));
  SessionRef unlisted(new FakeSession("U", LocalEventTarget::kRunning, journal));
  ASSERT_EQ(cpu->add_session(1, first.get()), AM_SUCCESS);
  ASSERT_EQ(cpu->add_session(2, second.get()), AM_SUCCESS);

  const int destroyed_before = g_destroyed.load();
  cpu->push_event(new RecordingEvent("G", 0, 3, unlisted.get(), journal, &gate));
  ASSERT_TRUE(wait_until([&] { return gate.entered(); }));
  cpu->push_event(new RecordingEvent("E1 by id", 0, 1, nullptr, journal));
  cpu->push_event(new RecordingEvent("E2 unlisted", 0, 3, unlisted.get(), journal));
  cpu->push_event(new RecordingEvent("E3 unknown", 0, 99, nullptr, journal));
  cpu->push_event(new RecordingEvent("E4 listed", 1, 2, second.get(), journal));
  LocalEventCPUCore* core = cpu->core_of(0);
  // E4's worker has now asked for the core, so stop() meets a worker that is waiting as well as
  // one that is inside an event.
  ASSERT_TRUE(wait_until([&] { return core->control().waiters() == 0x2u; }));

  // stop() gets a thread of its own, because this one must open the gate while the stop is under
  // way.
  std::thread stopper([&] { cpu->stop(); });
  // Once the worker no longer counts as running, opening the gate lets it finish G without going
  // on to E1. Opened earlier, it could run E1 while L1 was still listed, and the journal would
  // differ.
  ASSERT_TRUE(wait_until([&] { return !core->worker_running(0); }));
  gate.open();
  stopper.join();

  // E1 and E3 have no target and the drain makes no lookup, so they are dropped. E4 is dropped
  // because L2 has ended by then. E2 runs, since its session was never listed and so was not
  // terminated.
  EXPECT_EQ(journal.entries(),
            (std::vector<std::string>{"G", "terminate L1 3", "terminate L2 3", "E2 unlisted"}));
  // G and the four queued events, whether they ran or were dropped.
  EXPECT_EQ(g_destroyed.load() - destroyed_before, 5);
  EXPECT_FALSE(cpu->find_session(1));

  RecordingEvent late("late", 0, 1, nullptr, journal);
  EXPECT_EQ(cpu->push_event(&late), AM_NOT_STARTED);  // the caller keeps it
  cpu.reset();
  EXPECT_EQ(journal.size(), 4u);

  // Started again, the cores work as new.
  LocalEventCPU again;
  ASSERT_TRUE(again.start({{0, 1}}));
  again.push_event(new RecordingEvent("again", 2, 0, unlisted.get(), journal));
  ASSERT_TRUE(wait_until([&] { return journal.size() == 5; }));
}

// Many producers, three priorities, two cores: every event runs once, and
// never two events of one core at the same time.
TEST(LocalEventCPU, OneEventAtATimePerCoreUnderLoad) {
  struct CountingEvent : LocalEvent {
    CountingEvent(uint64_t id, int32_t priority, LocalEventTarget* target, std::atomic<int>* busy,
                  std::atomic<int>& done, std::atomic<int>& overlaps)
        : LocalEvent(priority, id, target), busy(busy), done(done), overlaps(overlaps) {}
    void execute() override {
      // busy is the counter for the event's core. A value other than 0 before the addition means
      // that another event of that core is between its two updates.
      if (busy->fetch_add(1) != 0) overlaps.fetch_add(1);
      busy->fetch_sub(1);
      // Counted last, so when the total is reached all events have left the guarded stretch and
      // overlaps is final.
      done.fetch_add(1);
    }
    std::atomic<int>* busy;
    std::atomic<int>& done;
    std::atomic<int>& overlaps;
  };
  Journal journal;
  LocalEventCPU cpu;
  ASSERT_TRUE(cpu.start({{0, 2}}));
  SessionRef session(new FakeSession("s", LocalEventTarget::kRunning, journal));
  std::atomic<int> busy[2]{0, 0};
  std::atomic<int> done{0}, overlaps{0};
  constexpr int kProducers = 4, kEach = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        uint64_t id = uint64_t(i + p);
        // The counter is chosen by id % 2, the same rule that picks the core when there are two,
        // so events share a counter exactly when they share a core. As i * 7 leaves the same
        // remainder by 3 as i, each producer cycles through the three priorities.
        EXPECT_EQ(cpu.push_event(new CountingEvent(id, (i * 7 + p) % 3, session.get(), &busy[id % 2], done, overlaps)),
                  AM_SUCCESS);
      }
    });
  for (std::thread& producer : producers) producer.join();
  // 4 producers with 5000 events each make 20000. A lost event would leave the count short and the
  // wait would fail.
  ASSERT_TRUE(wait_until([&] { return done.load() == kProducers * kEach; }));
  EXPECT_EQ(overlaps.load(), 0);
  cpu.stop();
}
