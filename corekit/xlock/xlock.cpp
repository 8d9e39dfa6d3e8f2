/*
 * Passes one exclusive lock between callers through their notifiers. asyn_lock takes a free lock
 * and notifies on the asking thread, or queues the request; unlock hands the lock to the oldest
 * waiter through a WaitTask. lock_ guards the flag and the queue and is let go before a notifier
 * runs.
 */
#include "corekit/xlock/xlock.h"

#include <cassert>
#include <new>

#include "corekit/xlock/grant.h"

// The grant of a queued waiter, run on the lock thread pool.
class XLock::WaitTask : public ITask {
 public:
  WaitTask(uint64_t arg, XLockNotifier* notifier) : arg_(arg), notifier_(notifier) {}
  void execute() override {
    // Copied to locals because the task frees itself before the call, after which its members are
    // gone.
    XLockNotifier* notifier = notifier_;
    uint64_t arg = arg_;
    delete this;
    notifier->on_lock(arg);
  }

 private:
  uint64_t arg_;
  XLockNotifier* notifier_;
};

XLock::XLock() = default;

XLock::~XLock() { assert(waiters_.empty() && "XLock destroyed with waiters"); }

XLock::XLock(const XLock& other) {
  GMAutoLock guard(other.lock_);
  locked_ = other.locked_;
}

XLock& XLock::operator=(const XLock& other) {
  if (this == &other) return *this;
  bool locked;
  {
    // The two mutexes are held one after the other, never together, so crossed assignments cannot
    // deadlock.
    GMAutoLock guard(other.lock_);
    locked = other.locked_;
  }
  GMAutoLock guard(lock_);
  locked_ = locked;
  return *this;
}

void XLock::asyn_lock(XLockNotifier* notifier, uint64_t arg) {
  {
    GMAutoLock guard(lock_);
    if (locked_) {
      waiters_.push_back({arg, notifier});
      return;
    }
    locked_ = true;
  }
  notifier->on_lock(arg);
}

void XLock::unlock() {
  Waiter next;
  {
    GMAutoLock guard(lock_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = waiters_.front();  // the lock stays set: it passes directly
    waiters_.pop_front();
  }
  // Without memory for a task the notifier runs right here, so the dequeued waiter still gets its
  // grant.
  if (auto* task = new (std::nothrow) WaitTask(next.arg, next.notifier))
    corekit::detail::hand_grant(task);
  else
    next.notifier->on_lock(next.arg);
}
