// Private to corekit: objects that live in XMemPool blocks (tag
// "anonymous"), for the small records the locks and the call tracer make on
// their hot paths.
//
// pool_new constructs a T in a fresh block; like `new` it throws
// std::bad_alloc when no block can be had. pool_delete destroys the object
// and returns its block; null is ignored. Thread-safe.
#pragma once

#include <new>
#include <utility>

#include "corekit/mempool/xmem_pool.h"

namespace corekit::detail {

template <typename T, typename... Args>
T* pool_new(Args&&... args) {
  static_assert(alignof(T) <= 16, "pool blocks are 16-byte aligned");
  char* block = XMemPool::alloc(sizeof(T), "anonymous");
  if (!block) throw std::bad_alloc();
  try {
    return new (block) T(std::forward<Args>(args)...);
  } catch (...) {
    XMemPool::dealloc(block);
    throw;
  }
}

template <typename T>
void pool_delete(T* object) {
  if (!object) return;
  object->~T();
  XMemPool::dealloc(reinterpret_cast<char*>(object));
}

}  // namespace corekit::detail
