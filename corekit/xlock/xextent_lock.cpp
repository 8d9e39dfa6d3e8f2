#include "corekit/xlock/xextent_lock.h"

#include <cassert>
#include <iterator>
#include <new>
#include <vector>

#include "base/gmhelper/gm_sys_event.h"
#include "corekit/internal/log_records.h"
#include "corekit/internal/pool_object.h"
#include "corekit/xlock/event_pool_internal.h"
#include "corekit/xlock/grant.h"
#include "corekit/xlock/xlock_event_pool.h"

using corekit::detail::write_debug;

// The grant of a queued waiter, run on the lock thread pool.
class XExtentLock::WaitTask : public ITask {
 public:
  explicit WaitTask(const WaitItem& item) : item_(item) {}
  void execute() override {
    WaitItem item = item_;
    delete this;
    item.notifier->on_lock(item.start, item.end);
  }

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
  for (auto& [start, held] : held_) {
    assert(!held.waiters && "XExtentLock destroyed with waiters");
    corekit::detail::pool_delete(held.waiters);
  }
}

XExtentLock::XExtentLock(const XExtentLock& other) {
  GMAutoLock guard(other.lock_);
  for (const auto& [start, held] : other.held_) held_.emplace(start, Held{held.end, nullptr});
  seq_ = other.seq_;
}

XExtentLock& XExtentLock::operator=(const XExtentLock& other) {
  if (this == &other) return *this;
  XExtentLock copy(other);
  GMAutoLock guard(lock_);
  held_.swap(copy.held_);  // the copy frees our old waiter maps
  seq_ = copy.seq_;
  return *this;
}

XExtentLock::HeldMap::iterator XExtentLock::find_conflict(uint64_t start, uint64_t end) {
  // Held ranges are sorted and disjoint: only the first one starting after
  // `start` and the one before it can overlap.
  auto after = held_.upper_bound(start);
  if (after != held_.end() && after->first <= end) return after;
  if (after != held_.begin()) {
    auto before = std::prev(after);
    if (before->second.end >= start) return before;
  }
  return held_.end();
}

bool XExtentLock::is_conflict(uint64_t start, uint64_t end, WaitItemMap*& waiters) {
  auto found = find_conflict(start, end);
  if (found == held_.end()) return false;
  if (!found->second.waiters) found->second.waiters = corekit::detail::pool_new<WaitItemMap>();
  waiters = found->second.waiters;
  return true;
}

void XExtentLock::asyn_lock(uint64_t start, uint64_t end, ExtentLockNotifier* notifier) {
  end = checked_end(start, end);
  write_debug("XExtentLock::asyn_lock->start %llu end %llu ", ull(start), ull(end));
  {
    GMAutoLock guard(lock_);
    WaitItemMap* waiters = nullptr;
    if (is_conflict(start, end, waiters)) {
      write_debug("XExtentLock::asyn_lock->start %llu end %llu conflict, enqueue", ull(start), ull(end));
      waiters->emplace(++seq_, WaitItem{start, end, notifier});
      return;
    }
    held_.emplace(start, Held{end, nullptr});
  }
  write_debug("XExtentLock::asyn_lock->start %llu end %llu SUCC! ", ull(start), ull(end));
  notifier->on_lock(start, end);
}

bool XExtentLock::try_lock(uint64_t start, uint64_t end) {
  end = checked_end(start, end);
  GMAutoLock guard(lock_);
  if (find_conflict(start, end) != held_.end()) return false;
  held_.emplace(start, Held{end, nullptr});
  return true;
}

void XExtentLock::unlock(uint64_t start, uint64_t) {
  WaitItemMap* released = nullptr;
  std::vector<WaitItem> granted;
  {
    GMAutoLock guard(lock_);
    auto found = held_.find(start);
    if (found == held_.end()) return;
    released = found->second.waiters;
    held_.erase(found);
    if (released) {
      for (const auto& [seq, item] : *released) {
        WaitItemMap* behind = nullptr;
        if (is_conflict(item.start, item.end, behind)) {
          behind->emplace(++seq_, item);
        } else {
          held_.emplace(item.start, Held{item.end, nullptr});
          granted.push_back(item);
        }
      }
    }
  }
  for (const WaitItem& item : granted) {
    write_debug("on_get_lock start %llu end %llu ", ull(item.start), ull(item.end));
    if (auto* task = new (std::nothrow) WaitTask(item))
      corekit::detail::hand_grant(task);
    else
      item.notifier->on_lock(item.start, item.end);
  }
  corekit::detail::pool_delete(released);
}

void XExtentLock::lock(uint64_t start, uint64_t end) {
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
  asyn_lock(start, end, &notifier);
  event->wait(-1);
  xlock_pool_push_event(pooled);
}
