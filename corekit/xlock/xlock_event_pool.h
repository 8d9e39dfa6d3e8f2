// The xlock event pool: a process-wide stack of idle auto-reset events for
// callers that block on an asynchronous lock (XExtentLock::lock), so that a
// blocking wait does not create and close an event each time.
//
// The pool is counted like the thread pool: each init_xlock_event_pool is
// matched by one uninit_xlock_event_pool, and the last uninit closes every
// pooled event and stops making new ones. XExtentLock::lock does not depend
// on it: without a pooled event it waits on one of its own.
//
// Ownership: an event from xlock_pool_pop_event belongs to the caller until
// it hands it to xlock_pool_push_event (which keeps it or frees it).
// Thread-safety: every function may be called from any thread.
#pragma once

#include "corekit/corekit_api.h"

class GMSysEvent;

// Makes the pool on the first call, keeping at most `capacity` idle events,
// and counts the init. True when the pool exists.
COREKIT_API bool init_xlock_event_pool(unsigned capacity);

// Uncounts one init and returns the count left; the last one (0) closes
// every pooled event, after which pops give null.
COREKIT_API int uninit_xlock_event_pool();

// An idle pooled event, or a new one when none is idle. Null, with
// "must init XLockEventPool before pop" on standard output, before the pool
// was ever made; null without a message after the last uninit.
COREKIT_API GMSysEvent* xlock_pool_pop_event();

// Keeps `event` for a later pop when the pool has room, else closes and
// frees it. Null is ignored. The event must not be waited on any more.
COREKIT_API void xlock_pool_push_event(GMSysEvent* event);
