#include "corekit/xlock/xextent_lock.h"

#include <cassert>
#include <iterator>
#include <new>

#include "base/gmhelper/gm_sys_event.h"
#include "corekit/internal/log_records.h"
#include "corekit/xlock/event_pool_internal.h"
#include "corekit/xlock/grant.h"
#include "corekit/xlock/xlock_event_pool.h"

using corekit::detail::write_debug;
using corekit::detail::write_error;

// The grant of a queued waiter, made when it queues and run on the lock
// thread pool (or the releasing thread) when it is granted. `next` chains
// the grants of one release.
class XExtentLock::WaitTask : public ITask {
 public:
  explicit WaitTask(const WaitItem& item) : item_(item) {}
  void execute() override {
    WaitItem item = item_;
    delete this;
    item.notifier->on_lock(item.start, item.end);
  }
  const WaitItem& item() const { return item_; }
  WaitTask* next = nullptr;

 private:
  WaitItem item_;
};

namespace {

using ull = unsigned long long;

uint64_t checked_end(uint64_t start, uint64_t end) { return end < start ? start : end; }

}  // namespace

void XExtentLockNT::on_lock(uint64_t, uint64_t) { event_->set(); }

XExtentLock::XExtentLock() = default;

XExtentLock::~XExtentLock() {
  assert(waiting_.empty() && "XExtentLock destroyed with waiters");
  for (auto& [key, entry] : waiting_) delete entry.grant;
}

XExtentLock::XExtentLock(const XExtentLock& other) {
  GMAutoLock guard(other.lock_);
  try {
    held_ = other.held_;
  } catch (const std::bad_alloc&) {
    held_.clear();
    write_error("XExtentLock::XExtentLock->no memory to copy %zu held ranges", other.held_.size());
  }
  seq_ = other.seq_;
}

XExtentLock& XExtentLock::operator=(const XExtentLock& other) {
  if (this == &other) return *this;
  EntryMap copy;
  uint64_t seq;
  {
    GMAutoLock guard(other.lock_);
    try {
      copy = other.held_;
    } catch (const std::bad_alloc&) {
      write_error("XExtentLock::operator=->no memory to copy %zu held ranges", other.held_.size());
      return *this;
    }
    seq = other.seq_;
  }
  GMAutoLock guard(lock_);
  held_.swap(copy);
  seq_ = seq;
  return *this;
}

XExtentLock::EntryMap::iterator XExtentLock::find_conflict(uint64_t start, uint64_t end) {
  // Held ranges are sorted and disjoint: only the first one starting after
  // `start` and the one before it can overlap.
  auto after = held_.upper_bound(Key{start, UINT64_MAX});
  if (after != held_.end() && after->first.first <= end) return after;
  if (after != held_.begin()) {
    auto before = std::prev(after);
    if (before->second.item.end >= start) return before;
  }
  return held_.end();
}

bool XExtentLock::asyn_lock(uint64_t start, uint64_t end, ExtentLockNotifier* notifier) {
  end = checked_end(start, end);
  write_debug("XExtentLock::asyn_lock->start %llu end %llu ", ull(start), ull(end));
  // The request's node is made before anything changes; it is moved, never
  // copied, from here on.
  EntryMap::node_type node;
  try {
    EntryMap made;
    made.emplace(Key{start, 0}, Entry{WaitItem{start, end, notifier}, nullptr});
    node = made.extract(made.begin());
  } catch (const std::bad_alloc&) {
    write_error("XExtentLock::asyn_lock->start %llu end %llu no memory, refused", ull(start), ull(end));
    return false;
  }
  {
    GMAutoLock guard(lock_);
    auto conflict = find_conflict(start, end);
    if (conflict != held_.end()) {
      auto* grant = new (std::nothrow) WaitTask(node.mapped().item);
      if (!grant) {
        write_error("XExtentLock::asyn_lock->start %llu end %llu no memory, refused", ull(start), ull(end));
        return false;
      }
      write_debug("XExtentLock::asyn_lock->start %llu end %llu conflict, enqueue", ull(start), ull(end));
      node.mapped().grant = grant;
      node.key() = Key{conflict->first.first, ++seq_};
      waiting_.insert(std::move(node));
      return true;
    }
    held_.insert(std::move(node));
  }
  write_debug("XExtentLock::asyn_lock->start %llu end %llu SUCC! ", ull(start), ull(end));
  notifier->on_lock(start, end);
  return true;
}

bool XExtentLock::try_lock(uint64_t start, uint64_t end) {
  end = checked_end(start, end);
  GMAutoLock guard(lock_);
  if (find_conflict(start, end) != held_.end()) return false;
  try {
    held_.emplace(Key{start, 0}, Entry{WaitItem{start, end, nullptr}, nullptr});
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void XExtentLock::unlock(uint64_t start, uint64_t) {
  EntryMap::node_type released;  // freed once the lock is let go
  WaitTask* granted = nullptr;
  WaitTask** last = &granted;
  {
    GMAutoLock guard(lock_);
    auto found = held_.find(Key{start, 0});
    if (found == held_.end()) return;
    released = held_.extract(found);
    // The waiters of the released range, in arrival order; those queued
    // again in this pass get later numbers and are not looked at twice.
    const uint64_t pass_end = seq_;
    for (;;) {
      auto next = waiting_.lower_bound(Key{start, 0});
      if (next == waiting_.end() || next->first.first != start || next->first.second > pass_end) break;
      EntryMap::node_type waiter = waiting_.extract(next);
      const WaitItem& item = waiter.mapped().item;
      auto conflict = find_conflict(item.start, item.end);
      if (conflict != held_.end()) {
        waiter.key() = Key{conflict->first.first, ++seq_};
        waiting_.insert(std::move(waiter));
      } else {
        *last = waiter.mapped().grant;
        last = &(*last)->next;
        waiter.mapped().grant = nullptr;
        waiter.key() = Key{item.start, 0};
        held_.insert(std::move(waiter));
      }
    }
  }
  while (granted) {
    WaitTask* grant = granted;
    granted = grant->next;
    write_debug("on_get_lock start %llu end %llu ", ull(grant->item().start), ull(grant->item().end));
    corekit::detail::hand_grant(grant);
  }
}

bool XExtentLock::lock(uint64_t start, uint64_t end) {
  // Prefer a pooled event; without one (pool not made, or closed) wait on
  // an event of our own, so a blocking lock never lacks its event.
  GMSysEvent* pooled = corekit::detail::pop_pooled_event();
  GMSysEvent own;
  GMSysEvent* event = pooled;
  if (!event) {
    own.create(true);
    event = &own;
  }
  XExtentLockNT notifier(event);
  bool asked = asyn_lock(start, end, &notifier);
  if (asked) event->wait(-1);
  xlock_pool_push_event(pooled);
  return asked;
}
