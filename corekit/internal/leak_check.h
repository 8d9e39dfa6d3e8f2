// Private to corekit: tells the leak checker of sanitizer builds that a
// block kept by a free list is not leaked. The lock-free lists keep their
// head as a packed word (address and change count), which the checker
// cannot follow, and blocks parked in the shared queues of the caches are
// held the same way. In other builds this is nothing.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace corekit::detail {

inline void kept_by_pool(const void* block) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_ignore_object(block);
#else
  (void)block;
#endif
}

}  // namespace corekit::detail
