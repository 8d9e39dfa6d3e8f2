/*
 * Grants each string key to one holder at a time and reports the grant through a notifier instead
 * of blocking. A key is held exactly while entries_ contains it: lock() queues later callers
 * there, and unlock() passes the key to the first. Notifiers run with mutex_ released, so they may
 * call back into the lock.
 */
#include "storage/provider/xkey_rw_lock.h"

#include <cassert>
#include <new>

#include "corekit/task/itask.h"
#include "corekit/xlock/xlock_thread_pool.h"

// The grant of a queued waiter, run on the xlock thread pool.
class XKeyRWLock::WaitTask : public ITask {
 public:
  WaitTask(std::string key, Waiter waiter) : key_(std::move(key)), waiter_(waiter) {}
  void execute() override {
    std::string key = std::move(key_);
    Waiter waiter = waiter_;
    delete this;
    waiter.notifier->on_get_xkeylock(key, 1, waiter.tag);
  }

 private:
  std::string key_;
  Waiter waiter_;
};

XKeyRWLock::~XKeyRWLock() { assert(entries_.empty() && "XKeyRWLock destroyed with keys held"); }

void XKeyRWLock::lock(IXKeyRWLockNotifier* notifier, const std::string& key, uint64_t tag) {
  {
    GMAutoLock guard(mutex_);
    auto [entry, made] = entries_.try_emplace(key);
    if (!made) {
      entry->second.waiters.push_back(Waiter{tag, notifier});
      return;
    }
  }
  notifier->on_get_xkeylock(key, 1, tag);
}

void XKeyRWLock::unlock(const std::string& key) {
  Waiter next;
  {
    GMAutoLock guard(mutex_);
    auto entry = entries_.find(key);
    if (entry == entries_.end()) return;
    // With two waiters queued, two unlocks pass the key on and the third erases it.
    if (entry->second.waiters.empty()) {
      entries_.erase(entry);
      return;
    }
    // The key passes straight to the first waiter: it stays held.
    next = entry->second.waiters.front();
    entry->second.waiters.pop_front();
  }
  auto* task = new (std::nothrow) WaitTask(key, next);
  // An accepted task deletes itself; otherwise the grant runs on this thread, because the key
  // already belongs to the waiter, who must be told.
  if (task != nullptr && add_xlock_task(task)) return;
  delete task;
  next.notifier->on_get_xkeylock(key, 1, next.tag);
}

size_t XKeyRWLock::heldKeys() const {
  GMAutoLock guard(mutex_);
  return entries_.size();
}
