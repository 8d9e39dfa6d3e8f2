/*
 * Hands out blocks with a 16-byte header in front, looking first in the cache's own stack, then in
 * the process-wide queue of the size class, then in malloc. The owner in the header decides the
 * way back: a block released through the cache that handed it out returns to that cache's stack,
 * another goes through release_to_shared_queue. alloc stamps the header anew, so a block taken
 * from the queue belongs to its new cache from then on.
 */
#include "corekit/memcache/xmem_cache.h"

#include <tbb/cache_aligned_allocator.h>
#include <tbb/concurrent_queue.h>

#include <cstdlib>
#include <cstring>

#include "corekit/internal/leak_check.h"
#include "corekit/memcache/shared_queues.h"
#include "corekit/mempool/block_header.h"
#include "corekit/mempool/size_class.h"
#include "corekit/thread/thread_index.h"

namespace {

using corekit::detail::AllocInfo;
using corekit::detail::kHeaderSize;

// Doubling from 16 bytes, class 20 is 16 << 20 = 16777216, so classes 0 to 20 make 21.
constexpr int kBucketCount = 21;
constexpr unsigned kLastBucketSize = 16777216;

using SharedQueue = tbb::concurrent_queue<char*, tbb::cache_aligned_allocator<char*>>;

SharedQueue* m_global_pool() {
  // Never destroyed: blocks may cross threads during process exit.
  static SharedQueue* const queues = new SharedQueue[kBucketCount];
  return queues;
}

}  // namespace

namespace corekit::detail {

void release_to_shared_queue(char* block) {
  AllocInfo* info = header_of(block);
  int bucket = info->bucket_id;
  // bucket_id is unsigned in the header, so this upper bound is the one test needed before it
  // indexes the queues.
  if (bucket >= kBucketCount) {
    report_bad_bucket_at_dealloc("XMemCache::dealloc", bucket, info->ref);
    return;
  }
  // As the pool's release: the report shows the holders read at entry and
  // the holders the exchange found (they differ when two releases race).
  auto ref = ref_of(info);
  int16_t entry_ref = ref.load(std::memory_order_relaxed);
  int16_t expected = 1;
  if (!ref.compare_exchange_strong(expected, 0, std::memory_order_relaxed)) {
    report_bad_header_at_dealloc(bucket, entry_ref, expected);
    return;
  }
  // The queues and stacks hold the header's address, which is what malloc returned and what free
  // must get.
  m_global_pool()[bucket].push(reinterpret_cast<char*>(info));
}

}  // namespace corekit::detail

const unsigned XMemCache::m_first_bucket_size = 16;
const unsigned XMemCache::m_last_bucket_size = kLastBucketSize;
const unsigned XMemCache::m_max_pool_count = kBucketCount;

XMemCache::XMemCache() : owner_(get_current_thread_index()) {}

XMemCache::~XMemCache() {
  for (auto& stack : stacks_) {
    char* raw = nullptr;
    while (stack.pop(raw)) std::free(raw);
  }
}

int XMemCache::get_bucket_id(unsigned size) { return corekit::detail::bucket_of(size, kLastBucketSize); }

char* XMemCache::alloc_internal(int bucket) {
  char* raw = nullptr;
  if (stacks_[bucket].pop(raw)) return raw;
  if (m_global_pool()[bucket].try_pop(raw)) return raw;
  raw = static_cast<char*>(std::malloc(size_t(corekit::detail::bucket_size(bucket)) + kHeaderSize));
  if (raw) {
    corekit::detail::kept_by_pool(raw);
    // Zeroing the header gives ref 0 and bucket 0, which alloc accepts as a new block. The payload
    // stays uninitialised.
    std::memset(raw, 0, kHeaderSize);
  }
  return raw;
}

void XMemCache::dealloc_internal(char* raw, int bucket, uint64_t owner) {
  if (owner != owner_) {
    m_global_pool()[bucket].push(raw);
    return;
  }
  // A push fails when the stack is full or cannot get a sub-array; the block then goes back to the
  // heap instead of being lost.
  if (!stacks_[bucket].push(raw)) std::free(raw);
}

char* XMemCache::alloc(unsigned size, const char* tag) {
  int bucket = get_bucket_id(size);
  if (bucket < 0) {
    corekit::detail::report_too_large(tag, size);
    return nullptr;
  }
  for (;;) {
    char* raw = alloc_internal(bucket);
    if (!raw) return nullptr;
    auto* info = reinterpret_cast<AllocInfo*>(raw);
    // A free block must have no holder and must carry its own class, or class 0 as a newly zeroed
    // header does. After a mismatch the loop tries the next block, and it ends with null only when
    // malloc fails.
    if (info->ref == 0 && (info->bucket_id == 0 || info->bucket_id == bucket)) {
      info->ref = 1;
      info->bucket_id = uint16_t(bucket);
      info->owner = owner_;
      return raw + kHeaderSize;
    }
    corekit::detail::report_bad_header_at_alloc(size, bucket, *info);  // dropped, never reused
  }
}

void XMemCache::dealloc(char* block) {
  if (!block) return;
  AllocInfo* info = corekit::detail::header_of(block);
  int bucket = info->bucket_id;
  if (bucket >= kBucketCount) {
    corekit::detail::report_bad_bucket_at_dealloc("XMemCache::dealloc", bucket, info->ref);
    return;
  }
  if (info->owner != owner_) {
    // Another thread's block: the shared queue, with a release that a
    // racing second release cannot repeat.
    corekit::detail::release_to_shared_queue(block);
    return;
  }
  if (info->ref != 1) {
    corekit::detail::report_bad_header_at_dealloc(bucket, info->ref, info->ref);
    return;
  }
  info->ref = 0;
  dealloc_internal(reinterpret_cast<char*>(info), bucket, info->owner);
}
