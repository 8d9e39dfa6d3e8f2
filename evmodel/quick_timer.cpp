#include "evmodel/quick_timer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/gmhelper/gm_clock.h"

namespace {

// A first-in first-out list threaded through the items.
struct ItemList {
  QuickTimerItem* head = nullptr;
  QuickTimerItem* tail = nullptr;
  size_t size = 0;

  void push_back(QuickTimerItem* item) {
    item->next = nullptr;
    if (tail)
      tail->next = item;
    else
      head = item;
    tail = item;
    ++size;
  }
  void push_front(QuickTimerItem* item) {
    item->next = head;
    head = item;
    if (!tail) tail = item;
    ++size;
  }
  void append(ItemList& other) {
    if (!other.head) return;
    if (tail)
      tail->next = other.head;
    else
      head = other.head;
    tail = other.tail;
    size += other.size;
    other = ItemList{};
  }
};

struct Due {
  QuickTimerItem* item;
  bool cancelled;
};

void fire_all(std::vector<Due>& due, const char* where) {
  for (const Due& entry : due) {
    try {
      entry.item->fire(entry.item, entry.cancelled);
    } catch (...) {
      report_callback_exception(where, __LINE__);
    }
  }
  due.clear();
}

}  // namespace

void report_callback_exception(const char* where, int line) {
  std::printf("%s %d unknown exception\n", where, line);
  std::fflush(stdout);
}

struct GMQuickTimer::State {
  State(Driver driver, Clock clock) : driver(driver), clock(std::move(clock)) {}

  struct EntryList {
    std::mutex lock;
    ItemList items;  // guarded by lock
  };

  const Driver driver;
  const Clock clock;
  // Shared by every add and by each pass; exclusive to change `running` or
  // `exit`, so those wait for a pass in progress.
  std::shared_mutex rw_lock;
  bool running = false;  // guarded by rw_lock
  std::atomic<bool> exit{false};
  std::atomic<uint32_t> owner_counter{0};
  std::array<EntryList, kEntryLists> entries;

  // The wheel, touched only by the pass (one pass at a time: the thread, or
  // the owner with kManual, or the last pass at destruction).
  std::mutex pass_lock;
  std::array<ItemList, kSlots> slots;
  uint32_t current = 0;
  ItemList far;
  uint64_t far_min = UINT64_MAX;
  uint64_t wheel_time = 0;
  size_t wheel_count = 0;

  uint64_t next_due = UINT64_MAX;  // guarded by pass_lock: the first non-empty slot's or far timer's pass

  // The thread's sleep between passes, cut short by destruction, by Stop
  // and by an add due before it ends. Adds count themselves in `added`
  // before they read `sleep_until`, and the thread publishes `sleep_until`
  // before it reads `added`: either the thread sees the add and passes
  // again, or the add sees the sleep and wakes it.
  std::mutex sleep_lock;
  std::condition_variable wake;
  bool kicked = false;                      // guarded by sleep_lock
  std::atomic<uint64_t> added{0};           // adds ever made
  std::atomic<uint64_t> sleep_until{0};     // the thread's wake-up; 0 while it passes
  std::atomic<uint64_t> thread_passes{0};
  std::thread thread;

  uint64_t now() const { return clock(); }

  // Wakes the thread for a pass now.
  void kick();

  // How a pass moves the wheel: by at least one step (a hand-driven pass,
  // whatever the clock says), or by the whole steps elapsed only (the
  // thread, which may be woken early to sort an add).
  enum class Advance { kAtLeastOneStep, kElapsedSteps };
  // One pass; `due` receives what to fire, in order. Takes rw_lock shared.
  void pass(std::vector<Due>& due, Advance advance);
  // The first non-empty slot's or far timer's pass. pass_lock held.
  uint64_t first_due() const;
  void place(QuickTimerItem* item, uint64_t now, bool running, std::vector<Due>& due);
  // Empties every entry list, handing each item to `each` in order.
  template <typename Each>
  void take_entries(Each each);
};

void GMQuickTimer::State::place(QuickTimerItem* item, uint64_t now, bool is_running, std::vector<Due>& due) {
  if (!is_running || item->deadline <= now) {
    due.push_back({item, !is_running});
    return;
  }
  const uint64_t ahead = item->deadline > wheel_time ? item->deadline - wheel_time : 0;
  if (ahead < kWheelSpanMs) {
    slots[(ahead / kStepMs + current) % kSlots].push_back(item);
    ++wheel_count;
  } else if (item->deadline < far_min) {
    far.push_front(item);
    far_min = item->deadline;
  } else {
    far.push_back(item);
  }
}

template <typename Each>
void GMQuickTimer::State::take_entries(Each each) {
  for (EntryList& entry : entries) {
    ItemList taken;
    {
      std::lock_guard guard(entry.lock);
      taken = entry.items;
      entry.items = ItemList{};
    }
    for (QuickTimerItem* item = taken.head; item;) {
      QuickTimerItem* next = item->next;  // `each` may relink the item
      each(item);
      item = next;
    }
  }
}

void GMQuickTimer::State::kick() {
  {
    std::lock_guard sleep(sleep_lock);
    kicked = true;
  }
  wake.notify_all();
}

uint64_t GMQuickTimer::State::first_due() const {
  uint64_t first = far.head ? far_min : UINT64_MAX;
  if (wheel_count == 0) return first;
  // Slot `current + i` is passed once the wheel has i + 1 whole steps behind it.
  for (uint64_t i = 0; i < kSlots; ++i) {
    if (slots[(current + i) % kSlots].head) return std::min(first, wheel_time + (i + 1) * kStepMs);
  }
  return first;
}

void GMQuickTimer::State::pass(std::vector<Due>& due, Advance advance) {
  std::shared_lock shared(rw_lock);
  std::lock_guard guard(pass_lock);
  const bool is_running = running;
  const uint64_t now = clock();
  if (wheel_time == 0) wheel_time = now - now % kStepMs;

  // Pass the wheel by the whole steps behind us (a hand-driven pass by at
  // least one).
  uint64_t steps = now > wheel_time ? (now - wheel_time) / kStepMs : 0;
  if (steps == 0 && (advance == Advance::kAtLeastOneStep || !is_running)) steps = 1;
  const uint64_t visits = is_running ? (steps < kSlots ? steps : kSlots) : kSlots;
  for (uint64_t i = 0; i < visits; ++i) {
    ItemList& slot = slots[(current + i) % kSlots];
    for (QuickTimerItem* item = slot.head; item;) {
      QuickTimerItem* next = item->next;
      due.push_back({item, !is_running});
      --wheel_count;
      item = next;
    }
    slot = ItemList{};
  }
  current = uint32_t((current + steps) % kSlots);
  wheel_time += kStepMs * steps;

  // Sort in the timers added since the last pass.
  take_entries([&](QuickTimerItem* item) { place(item, now, is_running, due); });

  // Far timers due within the next step.
  if (!is_running || now >= far_min) {
    ItemList stay;
    uint64_t stay_min = UINT64_MAX;
    for (QuickTimerItem* item = far.head; item;) {
      QuickTimerItem* next = item->next;
      if (is_running && item->deadline >= now + kStepMs) {
        stay.push_back(item);
        if (item->deadline < stay_min) stay_min = item->deadline;
      } else {
        due.push_back({item, !is_running});
      }
      item = next;
    }
    far = stay;
    far_min = stay_min;
  }
  next_due = first_due();
}

GMQuickTimer::GMQuickTimer() : GMQuickTimer(Driver::kOwnThread, &GMMonotonicMs) {}

GMQuickTimer::GMQuickTimer(Driver driver, Clock clock)
    : state_(std::make_shared<State>(driver, std::move(clock))) {
  if (driver != Driver::kOwnThread) return;
  std::shared_ptr<State> state = state_;
  try {
    state_->thread = std::thread([state] {
      std::vector<Due> due;
      const auto woken = [&] { return state->kicked || state->exit.load(std::memory_order_acquire); };
      while (!state->exit.load(std::memory_order_acquire)) {
        const uint64_t seen = state->added.load();
        state->pass(due, State::Advance::kElapsedSteps);
        state->thread_passes.fetch_add(1, std::memory_order_relaxed);
        fire_all(due, "GMQuickTimer::TimeDueProc()");
        uint64_t next;
        {
          std::lock_guard guard(state->pass_lock);
          next = state->next_due;
        }
        std::unique_lock sleep(state->sleep_lock);
        state->sleep_until.store(next);
        if (state->added.load() == seen) {
          const uint64_t now = state->now();
          if (next == UINT64_MAX) {
            state->wake.wait(sleep, woken);
          } else if (next > now) {
            state->wake.wait_for(sleep, std::chrono::milliseconds(next - now), woken);
          }
        }
        state->kicked = false;
        state->sleep_until.store(0);
      }
      // The queue is no longer running: this pass fires what is left as
      // cancelled.
      state->pass(due, State::Advance::kAtLeastOneStep);
      fire_all(due, "GMQuickTimer::TimeDueProc()");
      std::printf("GMQuickTimer::TimerProc:receive a destory msg and exit ,%s\r\n", "false");
    });
  } catch (...) {
    // No thread: Start refuses, and the queue stays inert.
  }
}

GMQuickTimer::~GMQuickTimer() {
  State& state = *state_;
  {
    std::unique_lock exclusive(state.rw_lock);
    state.running = false;
    std::lock_guard sleep(state.sleep_lock);
    state.exit.store(true, std::memory_order_release);
  }
  state.wake.notify_all();
  if (state.thread.joinable()) {
    if (state.thread.get_id() == std::this_thread::get_id()) {
      // Dropped inside a callback: the thread finishes its pass and the
      // last one on its own, holding the state.
      state.thread.detach();
      return;
    }
    state.thread.join();
    return;
  }
  std::vector<Due> due;
  state.pass(due, State::Advance::kAtLeastOneStep);
  fire_all(due, "GMQuickTimer::TimeDueProc()");
}

void GMQuickTimer::Release() {
  if (refcount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

bool GMQuickTimer::Start() {
  std::unique_lock exclusive(state_->rw_lock);
  if (state_->running) return false;
  if (state_->driver == Driver::kOwnThread && !state_->thread.joinable()) return false;
  state_->running = true;
  return true;
}

void GMQuickTimer::Stop() {
  std::vector<Due> due;
  {
    std::unique_lock exclusive(state_->rw_lock);
    if (!state_->running) return;
    state_->running = false;
    state_->take_entries([&](QuickTimerItem* item) { due.push_back({item, true}); });
  }
  // The wheel's and the far list's timers fire as cancelled at the next pass: now.
  state_->kick();
  // Fired outside the lock, so a callback may try to add (and be refused).
  fire_all(due, "GMQuickTimer::ClearAllTimerEvent()");
}

void GMQuickTimer::TimeDueProc() {
  std::vector<Due> due;
  state_->pass(due, State::Advance::kAtLeastOneStep);
  fire_all(due, "GMQuickTimer::TimeDueProc()");
}

uint64_t GMQuickTimer::next_pass_due() const {
  std::lock_guard guard(state_->pass_lock);
  return state_->next_due;
}

uint64_t GMQuickTimer::thread_passes() const { return state_->thread_passes.load(std::memory_order_relaxed); }

bool GMQuickTimer::add(uint32_t index, QuickTimerItem* item) {
  if (index >= kEntryLists) return false;
  const uint64_t deadline = item->deadline;
  {
    std::shared_lock shared(state_->rw_lock);
    if (!state_->running) return false;
    State::EntryList& entry = state_->entries[index];
    std::lock_guard guard(entry.lock);
    entry.items.push_back(item);
  }
  // Counted before the sleep is read: see State.
  state_->added.fetch_add(1);
  if (state_->driver == Driver::kOwnThread && deadline < state_->sleep_until.load()) state_->kick();
  return true;
}

uint32_t GMQuickTimer::take_owner_index() {
  return state_->owner_counter.fetch_add(1, std::memory_order_relaxed) % kEntryLists;
}

uint64_t GMQuickTimer::now() const { return state_->now(); }

GMQuickTimer::Counts GMQuickTimer::counts() const {
  std::lock_guard guard(state_->pass_lock);
  return {state_->wheel_count, state_->far.size};
}
