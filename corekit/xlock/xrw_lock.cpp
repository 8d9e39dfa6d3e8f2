/*
 * Decides who holds the lock while lock_ is held, and tells the notifiers after it is dropped. A
 * request either updates state_ and calls its notifier, or is appended to waiters_. A release that
 * leaves no holder passes the lock on through take_head, which records the new holders before they
 * are told. grant then delivers the news in a WaitTask.
 */
#include "corekit/xlock/xrw_lock.h"

#include <cassert>
#include <new>

#include "base/gmhelper/gm_clock.h"
#include "base/gmhelper/gm_interval.h"
#include "corekit/internal/log_records.h"
#include "corekit/xlock/grant.h"

namespace {

// A grant that waited longer than this is logged.
constexpr GMInterval kLongWait{"xrwlock.long_wait", 500};

}  // namespace

// The grant of a queued waiter, run on the lock thread pool.
class XRWLock::WaitTask : public ITask {
 public:
  WaitTask(uint64_t arg, XRWLockNotifier* notifier, bool is_reader)
      : arg_(arg), notifier_(notifier), is_reader_(is_reader) {}
  // The members are copied first because delete this ends their life. The callback comes last, so
  // the task's memory is already freed however long on_lock runs.
  void execute() override {
    XRWLockNotifier* notifier = notifier_;
    uint64_t arg = arg_;
    bool exclusive = !is_reader_;
    delete this;
    notifier->on_lock(arg, exclusive);
  }

 private:
  uint64_t arg_;
  XRWLockNotifier* notifier_;
  bool is_reader_;
};

namespace {

// By now take_head has made the waiter a holder, so the grant must not be dropped. Without memory
// for a task, on_lock runs on the releasing thread.
void grant(uint64_t arg, XRWLock::XRWLockNotifier* notifier, bool is_reader) {
  if (auto* task = new (std::nothrow) XRWLock::WaitTask(arg, notifier, is_reader))
    corekit::detail::hand_grant(task);
  else
    notifier->on_lock(arg, !is_reader);
}

}  // namespace

XRWLock::XRWLock() = default;

XRWLock::~XRWLock() { assert(waiters_.empty() && "XRWLock destroyed with waiters"); }

XRWLock::XRWLock(const XRWLock& other) {
  GMAutoLock guard(other.lock_);
  state_ = other.state_;
  readers_ = other.readers_;
  // Without the waiters there is no overdue writer to wait for.
  if (state_ == kReadersWriterOverdue) state_ = kReaders;
}

// Copying into a temporary first means the two mutexes are not held together, so a = b and b = a
// on two threads cannot deadlock.
XRWLock& XRWLock::operator=(const XRWLock& other) {
  if (this == &other) return *this;
  XRWLock copy(other);
  GMAutoLock guard(lock_);
  state_ = copy.state_;
  readers_ = copy.readers_;
  return *this;
}

void XRWLock::asyn_wlock(XRWLockNotifier* notifier, uint64_t arg, uint64_t limit_ms) {
  {
    GMAutoLock guard(lock_);
    if (state_ != kFree) {
      waiters_.push_back({arg, limit_ms, notifier, false, GMMonotonicMs()});
      return;
    }
    state_ = kWriter;
  }
  notifier->on_lock(arg, true);
}

void XRWLock::asyn_rlock(XRWLockNotifier* notifier, uint64_t arg) {
  {
    GMAutoLock guard(lock_);
    if (state_ == kWriter || state_ == kReadersWriterOverdue) {
      waiters_.push_back({arg, 0, notifier, true, GMMonotonicMs()});
      return;
    }
    ++readers_;
    state_ = kReaders;
  }
  notifier->on_lock(arg, false);
}

// Needs lock_ held and a writer at the front. With a limit of 200 queued at 1000, a release at
// 1150 changes nothing and one at 1200 makes the writer overdue.
void XRWLock::overtime(uint64_t now) {
  const Waiter& first = waiters_.front();
  if (now - first.queued_at >= first.limit) state_ = kReadersWriterOverdue;
}

// Needs lock_ held, a non-empty queue and readers_ at 0. From R1 R2 W R3 it takes R1 and R2, sets
// readers_ to 2 and leaves W R3. Splicing moves the list nodes without allocating.
std::list<XRWLock::Waiter> XRWLock::take_head() {
  std::list<Waiter> granted;
  if (!waiters_.front().is_reader) {
    granted.splice(granted.end(), waiters_, waiters_.begin());
    state_ = kWriter;
    return granted;
  }
  while (!waiters_.empty() && waiters_.front().is_reader) {
    granted.splice(granted.end(), waiters_, waiters_.begin());
    ++readers_;
  }
  state_ = kReaders;
  return granted;
}

void XRWLock::unrlock() {
  std::list<Waiter> granted;
  {
    GMAutoLock guard(lock_);
    if (readers_ <= 0) return;
    --readers_;
    if (waiters_.empty()) {
      if (readers_ == 0) state_ = kFree;
      return;
    }
    if (readers_ == 0)
      granted = take_head();
    else if (state_ != kReadersWriterOverdue)
      overtime(GMMonotonicMs());
  }
  for (const Waiter& waiter : granted) grant(waiter.arg, waiter.notifier, waiter.is_reader);
}

void XRWLock::unwlock() {
  const uint64_t now = GMMonotonicMs();
  std::list<Waiter> granted;
  size_t still_queued;
  {
    GMAutoLock guard(lock_);
    if (state_ != kWriter) return;
    // With waiters present, take_head replaces this value before lock_ is released, so a new
    // request cannot slip in ahead of them.
    state_ = kFree;
    if (waiters_.empty()) return;
    granted = take_head();
    still_queued = waiters_.size();
  }
  for (const Waiter& waiter : granted) {
    // now was read before lock_ was taken, so a waiter may have queued later than it. Unsigned
    // subtraction would then give a huge wait.
    uint64_t waited = now >= waiter.queued_at ? now - waiter.queued_at : 0;
    if (waited > kLongWait.ms())
      corekit::detail::write_message("XRWLock::unwlock wait task %d queue_time %lld", int(still_queued),
                                     static_cast<long long>(waited));
    grant(waiter.arg, waiter.notifier, waiter.is_reader);
  }
}
