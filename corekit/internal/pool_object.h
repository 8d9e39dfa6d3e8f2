// Private to corekit: objects that live in XMemPool blocks (tag
// "anonymous"), for the small records the locks and the call tracer make on
// their hot paths.
//
// pool_new constructs a T in a fresh block; null when no block can be had
// (nothing is thrown: callers turn that into their error result). T's
// constructor must not throw. pool_delete destroys the object and returns
// its block; null is ignored. Thread-safe.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

#include "corekit/mempool/xmem_pool.h"

namespace corekit::detail {

template <typename T, typename... Args>
T* pool_new(Args&&... args) {
  static_assert(alignof(T) <= 16, "pool blocks are 16-byte aligned");
  static_assert(std::is_nothrow_constructible_v<T, Args...>);
  char* block = XMemPool::alloc(sizeof(T), "anonymous");
  if (!block) return nullptr;
  return new (block) T(std::forward<Args>(args)...);
}

template <typename T>
void pool_delete(T* object) {
  if (!object) return;
  object->~T();
  XMemPool::dealloc(reinterpret_cast<char*>(object));
}

}  // namespace corekit::detail
