/*
 * Keeps an event's priority in range, draws its memory from the pool and settles its fate once a
 * core takes it. Every path through dispatch_local_event ends with the event deleted or held by
 * its target, so the caller must not touch it afterwards.
 */
#include "evmodel/local_event.h"

#include "corekit/mempool/xmem_pool.h"
#include "evmodel/evmodel_log.h"

// The clamp keeps the value usable as an index into a core's three workers: -5 becomes 0 and 7
// becomes 2.
LocalEvent::LocalEvent(int32_t priority, uint64_t session_id, LocalEventTarget* target)
    : priority_(priority < 0 ? 0 : (priority > MSG_PRIORITY_HIGH ? MSG_PRIORITY_HIGH : priority)),
      session_id_(session_id),
      target_(target) {}

LocalEvent::~LocalEvent() = default;

void* LocalEvent::operator new(size_t size) {
  void* memory = operator new(size, std::nothrow);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void* LocalEvent::operator new(size_t size, const std::nothrow_t&) noexcept {
  // The pool is given a 32-bit size; without this test the cast would turn 4294967312 bytes into
  // 16.
  if (size > UINT32_MAX) return nullptr;
  return XMemPool::alloc(unsigned(size), "anonymous");
}

void LocalEvent::operator delete(void* memory) { XMemPool::dealloc(static_cast<char*>(memory)); }

void LocalEvent::operator delete(void* memory, const std::nothrow_t&) noexcept {
  XMemPool::dealloc(static_cast<char*>(memory));
}

void dispatch_local_event(LocalEvent* event) {
  LocalEventTarget* target = event->target();
  if (target == nullptr) {
    delete event;
    return;
  }
  const int32_t state = target->dispatch_state();
  if (state == LocalEventTarget::kTerminated) {
    delete event;
  } else if (event->is_start_event() || state == LocalEventTarget::kRunning) {
    // A session's callback that throws must not end the core's thread; the
    // event is finished either way.
    try {
      event->execute();
    } catch (...) {
      EV_LOG(3, "dispatch_local_event", "an event of session %llu threw; it is dropped",
             static_cast<unsigned long long>(event->session_id()));
    }
    delete event;
  } else {
    target->hold(event);
  }
}
