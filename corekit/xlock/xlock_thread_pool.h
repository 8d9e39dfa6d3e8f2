// The shared lock thread pool: one process-wide TaskDealer on which the
// asynchronous locks (XLock, XRWLock, XExtentLock) run the grants of
// waiters that were queued, and on which other code may queue tasks of its
// own. It is started and stopped by count: every successful start must be
// matched by one stop, and the last stop stops the dealer.
//
// While the pool is not running (never started, or stopped) no task is
// accepted; the locks then call a waiter's notifier on the thread that
// releases the lock, so no grant is lost.
//
// Thread-safety: every function may be called from any thread. A task
// running on the pool (or a notifier) may call add_xlock_task, but must not
// call start_xlock_thread_pool or stop_xlock_thread_pool.
#pragma once

#include "corekit/corekit_api.h"
#include "corekit/task/itask.h"

// Starts the pool's dealer with `thread_num` workers (0 or less: 10) and
// counts the start. A pool already running keeps its workers. True when the
// dealer runs.
COREKIT_API bool start_xlock_thread_pool(int thread_num);

// Uncounts one start. The last one stops the dealer: the tasks still queued
// then run on the calling thread before it returns. Extra stops are
// ignored.
COREKIT_API void stop_xlock_thread_pool();

// Queues `task` on the pool; the pool then owns it and runs it exactly once.
// False when the pool is not running (also while it stops): the task stays
// the caller's.
COREKIT_API bool add_xlock_task(ITask* task);
