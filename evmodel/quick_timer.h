// GMQuickTimer: a queue of many short one-shot timers at a resolution of
// 15 ms, run by one thread of its own: a wheel of 2000 slots covers the next
// 30 seconds and timers due later wait in a far list. Timers cannot be
// cancelled one by one; each fires exactly once, either when it is due
// (cancelled = false) or, once the queue is stopped or destroyed, with
// cancelled = true, and its owner decides then whether the work is still
// needed. Reliable UDP uses one per sender for its resend waits.
//
// Owners add timers through a GMQuickTimerQueue<Owner> handle, which holds
// a reference to the queue and one of its 100 entry lists (owners with
// different lists never contend), and names the owner's member function to
// call with the timer's user data.
//
// Time is the monotonic clock in milliseconds (a wall-clock jump moves no
// deadline). A pass advances the wheel by the whole 15 ms steps that have
// passed (a hand-driven pass by at least one), fires the slots it passes,
// sorts the timers added since the last pass into the wheel, the far list
// or the due list, and moves far timers due within the next 15 ms to the
// due list. A timer fires up to one step (15 ms) before or after its
// deadline. The thread sleeps between passes until the first slot or far
// timer with something in it is due, or without end when nothing waits; an
// add due before that wakes it for a pass that only sorts (the wheel never
// runs ahead of the clock), so an idle queue costs nothing.
//
// Life: constructed, the thread runs but the queue is not running (adds
// are refused); Start makes it running; Stop fires every timer added as
// cancelled (those in the entry lists at once, on the stopping thread, the
// wheel's and the far list's at the next pass); the last Release ends the
// thread and fires whatever is left as cancelled. The last reference may be
// dropped anywhere, inside a timer's callback too.
//
// Thread-safety: adds, Start, Stop, AddRef and Release from any thread.
// Callbacks run on the timer thread (on the stopping thread for timers fired
// by Stop), never under a lock of the queue, so they may add timers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>

#include "base/gmhelper/gm_embed_smart_ptr.h"

// Writes "<where> <line> unknown exception" as one line to standard output:
// what a timer's callback that throws leaves behind.
void report_callback_exception(const char* where, int line);

// One pending timer. `fire` calls the owner and frees the item.
struct QuickTimerItem {
  uint64_t deadline = 0;  // monotonic ms
  QuickTimerItem* next = nullptr;
  void (*fire)(QuickTimerItem* item, bool cancelled) = nullptr;
};

class GMQuickTimer {
 public:
  static constexpr uint32_t kEntryLists = 100;
  static constexpr uint32_t kSlots = 2000;
  static constexpr uint64_t kStepMs = 15;
  static constexpr uint64_t kWheelSpanMs = kSlots * kStepMs;  // 30 s

  // kManual runs no thread: the owner (a test) drives every pass with
  // TimeDueProc. The clock gives monotonic milliseconds.
  enum class Driver { kOwnThread, kManual };
  using Clock = std::function<uint64_t()>;

  GMQuickTimer();
  GMQuickTimer(Driver driver, Clock clock);
  GMQuickTimer(const GMQuickTimer&) = delete;
  GMQuickTimer& operator=(const GMQuickTimer&) = delete;

  void AddRef() { refcount_.fetch_add(1, std::memory_order_relaxed); }
  // The last Release destroys the queue (see above).
  void Release();

  // Makes the queue running: false when it runs already or has no thread
  // where it should have one.
  bool Start();
  // Makes it not running and fires the timers of the entry lists as
  // cancelled; nothing when not running.
  void Stop();
  // One pass (the thread's work when a timer is due; tests with kManual
  // call it). It advances the wheel by at least one step.
  void TimeDueProc();
  // When the next pass is due (the queue's clock), as the last pass left
  // it: UINT64_MAX when no timer waits in the wheel or the far list.
  uint64_t next_pass_due() const;
  // Passes the queue's own thread has made (tests: a queue with nothing
  // due stays asleep).
  uint64_t thread_passes() const;

  // Adds `item` to entry list `index`: false (the item stays the caller's)
  // when the queue is not running or the index is 100 or more.
  bool add(uint32_t index, QuickTimerItem* item);
  // The entry list of a new owner handle: the owner counter, then raised,
  // modulo 100.
  uint32_t take_owner_index();
  // The queue's clock.
  uint64_t now() const;

  // Timers sorted into the wheel and into the far list (tests).
  struct Counts {
    size_t wheel;
    size_t far;
  };
  Counts counts() const;

 private:
  struct State;
  ~GMQuickTimer();

  std::atomic<int32_t> refcount_{0};
  std::shared_ptr<State> state_;  // shared with the timer thread
};

template <typename TimerOwner>
class GMQuickTimerQueue {
 public:
  using Method = void (TimerOwner::*)(bool cancelled, void* user_data);

  GMQuickTimerQueue() = default;
  explicit GMQuickTimerQueue(GMQuickTimer* timer) { set(timer); }

  // Attaches the handle to `timer` (a reference and an entry list).
  void set(GMQuickTimer* timer) {
    timer_ = timer;
    index_ = timer ? int32_t(timer->take_owner_index()) : -1;
  }

  // One-shot timer: owner->*method(cancelled, user_data) after `delay_ms`.
  // False, calling nothing, when the handle has no queue, the queue is not
  // running or memory is exhausted. `owner` must outlive the call.
  bool SetTimer(uint32_t delay_ms, TimerOwner* owner, Method method, void* user_data) {
    if (!timer_ || index_ < 0) return false;
    Item* item = new (std::nothrow) Item;
    if (item == nullptr) return false;
    item->deadline = timer_->now() + delay_ms;
    item->fire = &GMQuickTimerQueue::TimeDueProc;
    item->owner = owner;
    item->method = method;
    item->user_data = user_data;
    if (timer_->add(uint32_t(index_), item)) return true;
    delete item;
    return false;
  }

 private:
  struct Item : QuickTimerItem {
    TimerOwner* owner = nullptr;
    Method method = nullptr;
    void* user_data = nullptr;
  };

  static void TimeDueProc(QuickTimerItem* base, bool cancelled) {
    std::unique_ptr<Item> item(static_cast<Item*>(base));
    try {
      (item->owner->*item->method)(cancelled, item->user_data);
    } catch (...) {
      report_callback_exception("GMQuickTimerQueue<TimerOwner>::TimeDueProc()", __LINE__);
    }
  }

  GMEmbedSmartPtr<GMQuickTimer> timer_;
  int32_t index_ = -1;
};
