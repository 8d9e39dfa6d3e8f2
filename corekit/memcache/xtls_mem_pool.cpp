/*
 * Gives each thread an XMemCache at its first alloc and routes its calls there. t_cache is the
 * quick way in, and the thread-local key holds the same pointer for destroy_cache.
 */
#include "corekit/memcache/xtls_mem_pool.h"

#include <cstdio>
#include <new>

#include "corekit/memcache/shared_queues.h"
#include "corekit/memcache/xmem_cache.h"
#include "corekit/thread/xtls.h"

namespace {

// The thread's cache, for the hot path; the thread-local key owns it and
// destroys it when the thread ends.
thread_local XMemCache* t_cache = nullptr;

void destroy_cache(void* cache) {
  // Cleared before the delete, so a later dealloc on this thread takes the shared queue and not a
  // destroyed cache.
  if (t_cache == cache) t_cache = nullptr;
  delete static_cast<XMemCache*>(cache);
}

uint64_t cache_key() {
  static const uint64_t key = [] {
    uint64_t k = 0;
    xtls_create_key(k, destroy_cache);
    return k;
  }();
  return key;
}

}  // namespace

char* XTLSMemPool::alloc(unsigned size, const char* tag) {
  if (!t_cache) {
    auto* cache = new (std::nothrow) XMemCache;
    std::printf("new xmemchae %p\n", static_cast<void*>(cache));
    if (!cache) return nullptr;
    // Without the key nothing would destroy the cache at thread end, so it is deleted and t_cache
    // stays null.
    if (xtls_set_value(cache_key(), cache) != 0) {
      delete cache;
      return nullptr;
    }
    t_cache = cache;
  }
  return t_cache->alloc(size, tag);
}

void XTLSMemPool::dealloc(char* block) {
  if (!block) return;
  if (t_cache)
    t_cache->dealloc(block);
  else
    corekit::detail::release_to_shared_queue(block);
}
