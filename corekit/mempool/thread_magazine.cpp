/*
 * Keeps small free blocks close to the thread that released them. A thread's first call builds a
 * magazine, hangs it on a thread-local key whose destructor is destroy_magazine, and links it into
 * one process-wide registry. The registry lock guards the links between magazines, while the owner
 * works on its own bins without it. When a thread ends, its counts move into the retired totals
 * and its blocks go to the shared lists, so the sums over the registry lose nothing.
 */
#include "corekit/mempool/thread_magazine.h"

#include <mutex>
#include <new>

#include "corekit/mempool/xmem_pool.h"
#include "corekit/mempool/pool_lists.h"
#include "corekit/mempool/size_class.h"
#include "corekit/thread/xtls.h"

namespace corekit::detail {
namespace {

constexpr unsigned kBinBytes = 256 * 1024;

struct Registry {
  std::mutex lock;
  ThreadMagazine* first = nullptr;  // guarded by lock
  // Counts of ended threads and of calls made without a magazine.
  std::atomic<uint32_t> retired_allocs{0};
  std::atomic<uint32_t> retired_deallocs{0};
};

Registry& registry() {
  static Registry* const instance = new Registry;  // never destroyed: threads end late
  return *instance;
}


// Both callers hold the registry lock. Slots at or above count are stale and are not read, so
// setting count to 0 is enough to empty a bin.
void flush(ThreadMagazine& magazine) {
  for (int bucket = 0; bucket < kMagazineBuckets; ++bucket) {
    auto& bin = magazine.bins[bucket];
    unsigned count = bin.count.load(std::memory_order_relaxed);
    for (unsigned i = 0; i < count; ++i) release_to_list(bin.items[i], bucket);
    bin.count.store(0, std::memory_order_relaxed);
  }
}

// Unlinking, adding to the retired counts and flushing happen under one lock hold, so sum_counts
// finds this magazine's calls either in the list or in the retired totals, not twice and not
// missing.
void destroy_magazine(void* value) {
  auto* magazine = static_cast<ThreadMagazine*>(value);
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> guard(r.lock);
    if (magazine->prev)
      magazine->prev->next = magazine->next;
    else
      r.first = magazine->next;
    if (magazine->next) magazine->next->prev = magazine->prev;
    r.retired_allocs.fetch_add(magazine->allocs.load(std::memory_order_relaxed), std::memory_order_relaxed);
    r.retired_deallocs.fetch_add(magazine->deallocs.load(std::memory_order_relaxed), std::memory_order_relaxed);
    flush(*magazine);
  }
  // A later pool call on this thread then makes a new magazine instead of touching deleted memory.
  if (t_magazine == magazine) t_magazine = nullptr;
  delete magazine;
}

uint64_t magazine_key() {
  static const uint64_t key = [] {
    uint64_t k = 0;
    xtls_create_key(k, destroy_magazine);
    return k;
  }();
  return key;
}

ThreadMagazine* make_magazine() {
  auto* magazine = new (std::nothrow) ThreadMagazine;
  if (!magazine) return nullptr;
  for (int bucket = 0; bucket < kMagazineBuckets; ++bucket) {
    // 4 KiB blocks fit 64 times, 8 KiB blocks 32 times and 256 KiB blocks once; above that fit is
    // 0 and the bin still takes one block.
    unsigned fit = kBinBytes / bucket_size(bucket);
    magazine->bins[bucket].capacity = fit == 0 ? 1 : (fit < kMagazineSlots ? fit : kMagazineSlots);
  }
  // Done before registration, so that a failure leaves nothing to unlink.
  if (xtls_set_value(magazine_key(), magazine) != 0) {
    delete magazine;
    return nullptr;
  }
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // The new head keeps a null prev, by which destroy_magazine recognises the head.
  magazine->next = r.first;
  if (r.first) r.first->prev = magazine;
  r.first = magazine;
  return magazine;
}

}  // namespace

// Initial-exec: one instruction to reach it; the few bytes fit the static
// TLS reserve even when the library is loaded late with dlopen.
constinit __attribute__((tls_model("initial-exec"))) thread_local ThreadMagazine* t_magazine = nullptr;

ThreadMagazine* make_my_magazine() {
  t_magazine = make_magazine();
  return t_magazine;
}

unsigned magazine_free_units(int bucket) {
  // Larger buckets have no bin, and the index would run past the array.
  if (bucket >= kMagazineBuckets) return 0;
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  unsigned units = 0;
  for (ThreadMagazine* m = r.first; m; m = m->next) units += m->bins[bucket].count.load(std::memory_order_relaxed);
  return units;
}

namespace {

uint32_t sum_counts(std::atomic<uint32_t> Registry::*retired, std::atomic<uint32_t> ThreadMagazine::*live) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  uint32_t sum = (r.*retired).load(std::memory_order_relaxed);
  for (ThreadMagazine* m = r.first; m; m = m->next) sum += (m->*live).load(std::memory_order_relaxed);
  return sum;
}

}  // namespace

uint32_t magazine_allocs() { return sum_counts(&Registry::retired_allocs, &ThreadMagazine::allocs); }
uint32_t magazine_deallocs() { return sum_counts(&Registry::retired_deallocs, &ThreadMagazine::deallocs); }

// Goes to the retired total because sum_counts already adds it in.
void count_unmagazined_alloc() { registry().retired_allocs.fetch_add(1, std::memory_order_relaxed); }
void count_unmagazined_dealloc() { registry().retired_deallocs.fetch_add(1, std::memory_order_relaxed); }

void flush_all_magazines() {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  for (ThreadMagazine* m = r.first; m; m = m->next) flush(*m);
}

}  // namespace corekit::detail
