/*
 * Gives each thread its own XMemCache, created on that thread's first allocation and found again
 * through one key shared by the process. A block freed on a thread that has no cache goes to a
 * shared queue.
 */
#include "base/memcache/xtls_mem_pool.h"

#include <cstdio>
#include <new>

#include "base/memcache/shared_queues.h"
#include "base/memcache/xmem_cache.h"
#include "base/thread/xtls.h"

namespace {

void destroy_cache(void* cache) { delete static_cast<XMemCache*>(cache); }

// The static initialiser runs once even when several threads arrive together, so they agree on one
// key.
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
  uint64_t key = cache_key();
  auto* cache = static_cast<XMemCache*>(xtls_get_value(key));
  if (!cache) {
    cache = new (std::nothrow) XMemCache;
    std::printf("new xmemchae %p\n", static_cast<void*>(cache));
    if (!cache) return nullptr;
    // A cache that could not be stored would be lost to later calls, so it is deleted here.
    if (xtls_set_value(key, cache) != 0) {
      delete cache;
      return nullptr;
    }
  }
  return cache->alloc(size, tag);
}

void XTLSMemPool::dealloc(char* block) {
  if (!block) return;
  auto* cache = static_cast<XMemCache*>(xtls_get_value(cache_key()));
  if (cache)
    cache->dealloc(block);
  else
    corekit::detail::release_to_shared_queue(block);
}
