/*
 * Backs message-object memory with plain malloc and free.
 */
#include "storage/agent/wire_pool.h"

#include <cstdlib>

// A zero size asks for one byte because malloc(0) may return null, which would read as exhausted
// memory.
void* wire_alloc(std::size_t size, const char* /*tag*/) { return std::malloc(size == 0 ? 1 : size); }

void wire_free(void* block) { std::free(block); }
