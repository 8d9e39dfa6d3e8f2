#include "corekit/xlock/xlock_event_pool.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "base/gmhelper/gm_lock.h"
#include "base/gmhelper/gm_sys_event.h"
#include "corekit/xlock/event_pool_internal.h"

namespace {

struct EventPool {
  GMLock lock;
  std::vector<std::unique_ptr<GMSysEvent>> idle;  // guarded by lock; top at the back
  bool has_ring = false;                          // guarded by lock: `idle` may keep events
  unsigned capacity = 0;                          // guarded by lock
  bool initialised = false;                       // guarded by lock: ever made
  bool enabled = false;                           // guarded by lock: pops may make events
  int init_count = 0;                             // guarded by lock
};

// Kept for the life of the process: events may come back during exit.
EventPool& pool() {
  static EventPool* const instance = new EventPool;
  return *instance;
}

}  // namespace

bool init_xlock_event_pool(unsigned capacity) {
  EventPool& p = pool();
  GMAutoLock guard(p.lock);
  if (!p.initialised) {
    p.capacity = capacity;
    p.initialised = true;
  }
  // After the last uninit the ring was freed; a new init brings it back.
  if (!p.has_ring) {
    p.idle.reserve(p.capacity);
    p.has_ring = true;
  }
  p.enabled = true;
  ++p.init_count;
  return true;
}

int uninit_xlock_event_pool() {
  EventPool& p = pool();
  std::vector<std::unique_ptr<GMSysEvent>> closing;
  {
    GMAutoLock guard(p.lock);
    if (p.init_count > 1) return --p.init_count;
    p.init_count = 0;
    p.enabled = false;
    p.has_ring = false;
    closing.swap(p.idle);
  }
  for (auto& event : closing) event->close();
  return 0;
}

namespace {

enum class BeforeInit { complain, quiet };

GMSysEvent* pop_event(BeforeInit before_init) {
  EventPool& p = pool();
  bool make_new;
  {
    GMAutoLock guard(p.lock);
    if (!p.initialised) {
      if (before_init == BeforeInit::complain) std::printf("must init XLockEventPool before pop\n");
      return nullptr;
    }
    if (!p.idle.empty()) {
      GMSysEvent* event = p.idle.back().release();
      p.idle.pop_back();
      return event;
    }
    make_new = p.enabled;
  }
  if (!make_new) return nullptr;
  auto* event = new (std::nothrow) GMSysEvent;
  if (!event || !event->create(true)) {
    delete event;
    std::printf("XLockEventPool fail to Create Event.last error:%d\n", errno);
    return nullptr;
  }
  return event;
}

}  // namespace

GMSysEvent* xlock_pool_pop_event() { return pop_event(BeforeInit::complain); }

GMSysEvent* corekit::detail::pop_pooled_event() { return pop_event(BeforeInit::quiet); }

void xlock_pool_push_event(GMSysEvent* event) {
  if (!event) return;
  std::unique_ptr<GMSysEvent> owned(event);
  EventPool& p = pool();
  {
    GMAutoLock guard(p.lock);
    if (p.has_ring && p.idle.size() < p.capacity) {
      // A pooled event must start unsignalled for its next waiter.
      owned->reset();
      p.idle.push_back(std::move(owned));
      return;
    }
  }
  owned->close();
}
