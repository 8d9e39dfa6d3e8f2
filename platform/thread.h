// Thread identity and names. Thread-safe.
#pragma once

#include <cstdint>

namespace plat {

// The kernel's id of the calling thread (never 0).
uint32_t current_thread_id();

// Names the calling thread for debuggers and /proc; longer names are cut to
// the kernel's 15 characters.
void set_current_thread_name(const char* name);

}  // namespace plat
