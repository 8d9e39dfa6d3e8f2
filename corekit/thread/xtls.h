// Thread-local keys with a destructor: each key holds one value per thread,
// and when a thread ends, the destructor of every key for which that thread
// holds a non-null value is called with the value, in ascending key order.
// The main thread's values are not destroyed at process exit.
//
// At most 1024 keys exist at a time. A deleted key's number is not taken
// for another key: a stale key reads null and cannot be set.
//
// Thread-safety: all functions may be called from any thread. Destructors
// run on the ending thread with the key registry locked: a destructor must
// not create or delete keys.
#pragma once

#include <cstdint>

#include "corekit/corekit_api.h"

using xtls_destructor = void (*)(void*);

// Creates a key with `destructor` (may be null) into `key`. 0, or -1 when
// every key is in use.
COREKIT_API int xtls_create_key(uint64_t& key, xtls_destructor destructor);

// Deletes a key: 0, or -1 for a key that does not exist. Values the
// threads still hold are not destroyed.
COREKIT_API int xtls_delete_key(uint64_t key);

// Sets the calling thread's value of `key`: 0, or -1 for a key that does
// not exist or when memory is exhausted.
COREKIT_API int xtls_set_value(uint64_t key, void* value);

// The calling thread's value of `key`; null when none was set or the key
// does not exist.
COREKIT_API void* xtls_get_value(uint64_t key);
