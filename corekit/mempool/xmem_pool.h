// XMemPool: the process-wide pool of memory blocks in 24 power-of-two size
// classes ("buckets"), 16 bytes (bucket 0) to 128 MiB (bucket 23), for the
// hot-path buffers and objects of every deliverable.
//
// Each bucket is a ListMemAlloc: a released block of 2 MiB or less is kept
// in its bucket's lock-free list and handed out again without a heap call
// or a lock; blocks of 4 MiB and more go back to the heap at every release.
// In front of the lists every thread keeps a few free blocks of each bucket
// up to 2 MiB (at most 64 blocks and 256 KiB per bucket), so that threads
// allocating and releasing at once do not meet on a list head; a thread's
// blocks go back to the lists when it ends. The status report counts them
// with the lists.
// Every block carries a 16-byte header (its bucket and its number of
// holders) in front of the caller's pointer, so a release needs no size and
// a block released twice or with a damaged header is detected: it is
// reported (standard output and an error record) and never listed again, so
// no block is handed to two holders. Caller pointers are 16-byte aligned.
//
// Thread-safety: alloc, dealloc, warm_memory and get_status may be called
// from any thread at any time. dealloc_all_in_pool is meant for a time when
// no other thread uses the pool. The buckets live until the process ends
// and are never torn down, so blocks released during process exit are safe.
#pragma once

#include <cstdint>

#include "corekit/corekit_api.h"

class ListMemAlloc;

class COREKIT_API XMemPool {
 public:
  static const unsigned m_first_bucket_size;  // 16
  static const unsigned m_last_bucket_size;   // 134217728

  // A block of at least `size` bytes, or null: for 0 or more than 128 MiB
  // (with the error record "XMemPool:alloc->the mem requested by %s is too
  // large,size=%u" naming `tag`) and when memory is exhausted. The caller
  // owns the block until it hands it to dealloc.
  static char* alloc(unsigned size, const char* tag);

  // Returns a block from alloc to its bucket; null is ignored.
  static void dealloc(char* block);

  // Fills the bucket of `size` with `count` free blocks whose pages are
  // committed.
  static void warm_memory(unsigned size, unsigned count, const char* tag);

  // The same for every bucket from that of `min_size` to that of
  // `max_size` (a size without a bucket counts as bucket 23; nothing when
  // the first bucket is above the second), with the tag "warm up".
  static void warm_memory(unsigned min_size, unsigned max_size, unsigned count);

  // Writes the status report: one line per bucket with its block size,
  // its free blocks and the running total of free memory in MiB, then a
  // summary line with the alloc and dealloc counts. The lines go to the
  // memory-monitor files and to standard output. Counts idle memory only.
  static void get_status();

  // Frees every free block of every bucket to the heap. Always true.
  static bool dealloc_all_in_pool();

 private:
  XMemPool();
  ~XMemPool();

  static void warm_memory(unsigned min_size, unsigned max_size, unsigned count, const char* tag);
  static int get_bucket_id(unsigned size);
  static char* alloc_internal(unsigned bucket);
  static void dealloc_internal(char* payload, unsigned bucket);
  static ListMemAlloc* get_list();
  static void test_mem_bucket_size();
};
