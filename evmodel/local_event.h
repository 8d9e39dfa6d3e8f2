// LocalEvent: everything that happens to a session (its start, arriving
// messages, post completions, stream set-ups, timer expiries, termination)
// reaches it as an event queued on the session's local event core
// (local_event_cpu.h), which runs one event at a time.
//
// LocalEventTarget is what a core knows of a session: a counted object with
// a state, a list of events held until its start has completed, and a
// termination. Sessions implement it; the core never sees more of them.
//
// The dispatch rule (dispatch_local_event), applied by a core to every event
// it takes: an event without a target is destroyed; a terminated target
// drops the event; a start event, or any event of a running target, runs;
// events of a target that is created or starting are handed to it to hold.
//
// Events are allocated from XMemPool ("anonymous") by their class operator
// new; whoever holds an event pointer owns it until it queues it
// successfully (the core then owns it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "base/gmhelper/gm_embed_smart_ptr.h"
#include "evmodel/include/am_types.h"

class LocalEvent;

class LocalEventTarget {
 public:
  enum State : int32_t { kCreated = 0, kStarting = 1, kRunning = 2, kTerminated = 3 };

  virtual void AddRef() = 0;
  virtual void Release() = 0;
  // The target's state as the dispatch rule reads it (any thread).
  virtual int32_t dispatch_state() const = 0;
  // Keeps an event that arrived before the start completed; the target
  // owns it from now on. Called on the target's core.
  virtual void hold(LocalEvent* event) = 0;
  // Ends the target with `reason` and `value`. A listed target removes
  // itself from its core's session table (LocalEventCPU::remove_session).
  virtual AM_ECODE terminate(SESSION_TERMINATE_REASON reason, uint64_t value) = 0;

 protected:
  ~LocalEventTarget() = default;
};

class LocalEvent {
 public:
  // `priority` above 2 is kept as 2. A null target makes the core look the
  // session up by id in its session table when it takes the event.
  LocalEvent(int32_t priority, uint64_t session_id, LocalEventTarget* target);
  virtual ~LocalEvent();
  LocalEvent(const LocalEvent&) = delete;
  LocalEvent& operator=(const LocalEvent&) = delete;

  // Runs the event on its target's core. The caller deletes the event
  // afterwards; execute never deletes it.
  virtual void execute() = 0;
  // Whether the event may run before its target has started.
  virtual bool is_start_event() const { return false; }

  int32_t priority() const { return priority_; }
  uint64_t session_id() const { return session_id_; }
  LocalEventTarget* target() const { return target_.get(); }
  void set_target(LocalEventTarget* target) { target_ = target; }

  // From XMemPool; the plain form throws std::bad_alloc when it is empty.
  static void* operator new(size_t size);
  static void* operator new(size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* memory);
  static void operator delete(void* memory, const std::nothrow_t&) noexcept;

 private:
  int32_t priority_;
  uint64_t session_id_;
  GMEmbedSmartPtr<LocalEventTarget> target_;
};

// Priority 2, no session: only wakes a worker that is to end.
class StopEvModelEvent final : public LocalEvent {
 public:
  StopEvModelEvent() : LocalEvent(MSG_PRIORITY_HIGH, 0, nullptr) {}
  void execute() override {}
};

// Applies the dispatch rule (above) to `event`, which it takes over: the
// event is destroyed, run and destroyed, or handed to its target to hold.
void dispatch_local_event(LocalEvent* event);
