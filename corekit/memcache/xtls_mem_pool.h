// XTLSMemPool: the per-thread memory caches. Each thread gets its own
// XMemCache at its first alloc (printing "new xmemchae %p"); the cache is
// destroyed when the thread ends. Blocks may be released on any thread.
//
// Thread-safety: any thread may call both operations at any time.
#pragma once

#include "corekit/corekit_api.h"

class COREKIT_API XTLSMemPool {
 public:
  // XMemCache::alloc on the calling thread's cache, made first if needed;
  // null when the cache cannot be made.
  static char* alloc(unsigned size, const char* tag);

  // Returns a block to the calling thread's cache; on a thread that has no
  // cache (so the block is another thread's) it goes to the shared queue
  // of its size class.
  static void dealloc(char* block);

 private:
  XTLSMemPool() = delete;
};
