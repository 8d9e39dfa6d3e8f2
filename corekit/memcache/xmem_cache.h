// XMemCache: a per-thread memory cache in 21 power-of-two size classes,
// 16 bytes to 16 MiB. The owning thread allocates and releases its own
// blocks through stacks of its own, without a lock or an interlocked
// operation. A block released by another thread (its header names another
// owner) goes to a process-wide lock-free queue of its size class; a thread
// whose stack is empty takes blocks from that queue before asking the heap.
//
// Blocks carry the memory pool's 16-byte header (bucket, holders, owner's
// thread index); a wrong header is reported with the pool's messages and
// the block is never reused. Caller pointers are 16-byte aligned.
//
// Thread-safety: only the thread that constructed a cache may call its
// alloc; dealloc may be called by any thread that owns its cache (a block
// of another cache is routed to the shared queue). XTLSMemPool gives each
// thread its own cache.
#pragma once

#include <cstdint>

#include "corekit/corekit_api.h"
#include "corekit/memcache/xstack.h"

class COREKIT_API XMemCache {
 public:
  static const unsigned m_first_bucket_size;  // 16
  static const unsigned m_last_bucket_size;   // 16777216
  static const unsigned m_max_pool_count;     // 21

  // Empty stacks; the owner is the calling thread's index.
  XMemCache();
  // Frees the blocks in its own stacks; blocks in the shared queues and
  // blocks handed out stay.
  ~XMemCache();
  XMemCache(const XMemCache&) = delete;
  XMemCache& operator=(const XMemCache&) = delete;

  // A block of at least `size` bytes; null for 0, above 16 MiB (with the
  // record "XMemPool:alloc->the mem requested by %s is too large,size=%u")
  // or when memory is exhausted.
  char* alloc(unsigned size, const char* tag);

  // Returns a block from any cache's alloc; null ignored.
  void dealloc(char* block);

  uint64_t owner() const { return owner_; }

 private:
  static int get_bucket_id(unsigned size);
  char* alloc_internal(int bucket);
  void dealloc_internal(char* raw, int bucket, uint64_t owner);

  XStack<char*> stacks_[21];
  uint64_t owner_;
};
