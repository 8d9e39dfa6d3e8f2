// Where message objects get their memory. The storage agent takes them from
// the base library's process memory pool; until that pool exists this seam
// uses plain malloc, and only these two functions change when it arrives.
// Thread-safe.
#pragma once

#include <cstddef>

// A block of at least `size` bytes, or null when memory is exhausted. `tag`
// names the user in the pool's statistics.
void* wire_alloc(std::size_t size, const char* tag);

// Gives back a block of wire_alloc; never called with null.
void wire_free(void* block);
