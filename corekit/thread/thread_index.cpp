/*
 * Numbers threads from one atomic counter and caches each result in a thread_local, where 0 means
 * not yet assigned.
 */
#include "corekit/thread/thread_index.h"

#include <atomic>

namespace {

std::atomic<uint64_t> g_next_index{1};
thread_local uint64_t t_index = 0;

}  // namespace

uint64_t get_current_thread_index() {
  if (t_index == 0) t_index = g_next_index.fetch_add(1, std::memory_order_relaxed);
  return t_index;
}

bool change_current_thread_index(uint64_t index) {
  if (index == 0) return false;
  t_index = index;
  return true;
}

void get_unused_thread_index_range(uint64_t* indexes, uint32_t count) {
  if (count == 0 || !indexes) return;
  // One fetch_add claims the whole range: from 5, a count of 3 yields 5, 6, 7 and leaves 8.
  uint64_t first = g_next_index.fetch_add(count, std::memory_order_relaxed);
  for (uint32_t i = 0; i < count; ++i) indexes[i] = first + i;
}
