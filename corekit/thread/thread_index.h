// Per-thread indexes: a small number of its own for every thread that asks,
// by which callers address per-thread slots without a lock. Indexes start
// at 1, are handed out in increasing order and are never reused, so no two
// threads share one unless a caller sets it so.
//
// Thread-safety: all functions may be called from any thread.
#pragma once

#include <cstdint>

#include "corekit/corekit_api.h"

// The calling thread's index, assigned at its first call.
COREKIT_API uint64_t get_current_thread_index();

// Sets the calling thread's index (which the caller took from
// get_unused_thread_index_range or otherwise owns). False for 0, and the
// index stays as it was.
COREKIT_API bool change_current_thread_index(uint64_t index);

// Reserves `count` consecutive unused indexes and writes them into
// `indexes` in increasing order; nothing for 0.
COREKIT_API void get_unused_thread_index_range(uint64_t* indexes, uint32_t count);
