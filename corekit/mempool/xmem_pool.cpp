/*
 * Hands out blocks from power-of-two buckets and takes them back. A request is rounded up to a
 * bucket, served from the calling thread's bin if it holds a block, and otherwise from the
 * bucket's shared list; a release takes the same path backwards. The header in front of each block
 * ties the two together: it names the bucket, and its ref is 0 while the block is free and 1 while
 * it is held. Both directions check the header before they act on it.
 */
#include "corekit/mempool/xmem_pool.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "corekit/mempool/block_header.h"
#include "corekit/mempool/list_mem_alloc.h"
#include "corekit/mempool/pool_lists.h"
#include "corekit/mempool/thread_magazine.h"
#include "corekit/mempool/size_class.h"

namespace {

using corekit::detail::AllocInfo;
using corekit::detail::kHeaderSize;
using corekit::detail::ThreadMagazine;

// Tied to kLastBucketSize: 16 << 23 is 134217728, so bucket 23 is the last. Change both together.
constexpr int kBucketCount = 24;
constexpr unsigned kLastBucketSize = 134217728;

// The buckets' lists; null while they cannot be made (no memory: tried
// again at the next call). Created once, even when the first calls race;
// never destroyed, so blocks that static destructors release at exit still
// find their bucket. A block exists only once its lists do.
ListMemAlloc* lists() {
  static std::atomic<ListMemAlloc*> made{nullptr};
  // The acquire pairs with the release in the exchange below, so the constructed lists are visible
  // along with the pointer.
  ListMemAlloc* current = made.load(std::memory_order_acquire);
  if (current) return current;
  auto* fresh = new (std::nothrow) ListMemAlloc[kBucketCount];
  if (!fresh) return nullptr;
  // On failure the exchange loads the winner's pointer into current. It has to be the strong form:
  // a spurious failure would leave current null and delete the only array.
  if (made.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) return fresh;
  delete[] fresh;  // another thread made them first
  return current;
}

// Allocate and DeAllocate must be given the same figure for a bucket; bucket 2 gives 64 bytes plus
// the header.
unsigned payload_size(int bucket) { return corekit::detail::bucket_size(bucket) + kHeaderSize; }

}  // namespace

namespace corekit::detail {

void release_to_list(char* payload, int bucket) { lists()[bucket].DeAllocate(payload, payload_size(bucket)); }

}  // namespace corekit::detail

const unsigned XMemPool::m_first_bucket_size = 16;
const unsigned XMemPool::m_last_bucket_size = kLastBucketSize;

ListMemAlloc* XMemPool::get_list() { return lists(); }

// For 100 bytes, bucket_of computes q = 115 / 16 - 1 = 6, whose bit width is 3, and bucket 3 holds
// 128 bytes.
int XMemPool::get_bucket_id(unsigned size) { return corekit::detail::bucket_of(size, kLastBucketSize); }

char* XMemPool::alloc_internal(unsigned bucket) {
  ListMemAlloc* all = lists();
  return all ? static_cast<char*>(all[bucket].Allocate(payload_size(int(bucket)))) : nullptr;
}

void XMemPool::dealloc_internal(char* payload, unsigned bucket) {
  if (!payload) return;
  lists()[bucket].DeAllocate(payload, payload_size(int(bucket)));
}

// The call is counted before the size is checked, so refused requests count too. A plain load and
// store is enough for the count, because only the owning thread writes it.
char* XMemPool::alloc(unsigned size, const char* tag) {
  ThreadMagazine* magazine = corekit::detail::my_magazine();
  if (magazine)
    magazine->allocs.store(magazine->allocs.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  else
    corekit::detail::count_unmagazined_alloc();
  int bucket = get_bucket_id(size);
  if (bucket < 0) {
    corekit::detail::report_too_large(tag, size);
    return nullptr;
  }
  // Without a magazine, or from bucket 18 up, bin stays null and the request goes straight to the
  // list.
  ThreadMagazine::Bin* bin =
      magazine && bucket < corekit::detail::kMagazineBuckets ? &magazine->bins[bucket] : nullptr;
  // Each turn that meets a damaged header drops that block and tries the next, so the request
  // fails only when no block can be had.
  for (;;) {
    char* payload = nullptr;
    unsigned held = bin ? bin->count.load(std::memory_order_relaxed) : 0;
    if (held > 0) {
      // Last in, first out: with 3 held, items[2] is taken and 2 remain.
      payload = bin->items[held - 1];
      bin->count.store(held - 1, std::memory_order_relaxed);
    } else {
      payload = alloc_internal(unsigned(bucket));
    }
    if (!payload) return nullptr;
    auto* info = reinterpret_cast<AllocInfo*>(payload);
    int16_t ref = corekit::detail::ref_of(info).load(std::memory_order_relaxed);
    // A bucket_id of 0 is accepted as well as the expected one; the stamp below then records the
    // real bucket, which dealloc relies on to find the way back.
    if (ref == 0 && (info->bucket_id == 0 || info->bucket_id == bucket)) {
      info->bucket_id = uint16_t(bucket);
      info->owner = 0;
      corekit::detail::ref_of(info).store(1, std::memory_order_relaxed);
      return payload + kHeaderSize;
    }
    // A damaged block may still have a holder: it is dropped for good
    // rather than handed out a second time.
    AllocInfo old{info->bucket_id, ref, 0, 0};
    corekit::detail::report_bad_header_at_alloc(size, bucket, old);
  }
}

// Null releases are counted too, since the count comes before the null check.
void XMemPool::dealloc(char* block) {
  ThreadMagazine* magazine = corekit::detail::my_magazine();
  if (magazine)
    magazine->deallocs.store(magazine->deallocs.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  else
    corekit::detail::count_unmagazined_dealloc();
  if (!block) return;
  AllocInfo* info = corekit::detail::header_of(block);
  auto ref = corekit::detail::ref_of(info);
  int bucket = info->bucket_id;
  int16_t entry_ref = ref.load(std::memory_order_relaxed);
  // Must come before the bucket is used as an index into the bins or lists.
  if (bucket >= kBucketCount) {
    corekit::detail::report_bad_bucket_at_dealloc("XMemPool::dealloc", bucket, entry_ref);
    return;
  }
  // Exactly one release of a held block wins; a second one (or a release
  // of a free or damaged block) is reported and changes nothing.
  int16_t expected = 1;
  // On failure expected receives the ref actually found, so the report shows it beside the value
  // read on entry. A second release finds 0 here.
  if (!ref.compare_exchange_strong(expected, 0, std::memory_order_relaxed)) {
    corekit::detail::report_bad_header_at_dealloc(bucket, entry_ref, expected);
    return;
  }
  // The ref is already 0, as alloc demands of any block it takes from a bin. A full bin sends the
  // block on to the shared list.
  if (magazine && bucket < corekit::detail::kMagazineBuckets) {
    ThreadMagazine::Bin& bin = magazine->bins[bucket];
    unsigned held = bin.count.load(std::memory_order_relaxed);
    if (held < bin.capacity) {
      bin.items[held] = reinterpret_cast<char*>(info);
      bin.count.store(held + 1, std::memory_order_relaxed);
      return;
    }
  }
  dealloc_internal(reinterpret_cast<char*>(info), unsigned(bucket));
}

void XMemPool::warm_memory(unsigned size, unsigned count, const char* tag) { warm_memory(size, size, count, tag); }

void XMemPool::warm_memory(unsigned min_size, unsigned max_size, unsigned count) {
  warm_memory(min_size, max_size, count, "warm up");
}

// Sizes 100 to 1000 warm buckets 3 to 6, that is blocks of 128 to 1024 bytes.
void XMemPool::warm_memory(unsigned min_size, unsigned max_size, unsigned count, const char* tag) {
  int first = get_bucket_id(min_size);
  int last = get_bucket_id(max_size);
  if (first < 0) first = kBucketCount - 1;
  if (last < 0) last = kBucketCount - 1;
  std::vector<char*> blocks;
  try {
    blocks.resize(count);
  } catch (const std::bad_alloc&) {
    return;
  }
  for (int bucket = first; bucket <= last; ++bucket) {
    unsigned size = corekit::detail::bucket_size(bucket);
    // All count blocks are held before the first is released; releasing each at once would hand
    // the same block out again. Writing to the block is what commits its pages.
    for (auto& block : blocks) {
      block = alloc(size, tag);
      if (block) std::memset(block, 0, size);
    }
    // With 100 blocks of 128 bytes and an empty bin, 64 stay with the calling thread and 36 go to
    // the shared list.
    for (auto& block : blocks) {
      if (block) dealloc(block);
      block = nullptr;
    }
  }
}

void XMemPool::get_status() {
  ListMemAlloc* lists = get_list();
  unsigned long long total = 0;
  char line[100];
  for (int bucket = 0; bucket < kBucketCount; ++bucket) {
    unsigned size = corekit::detail::bucket_size(bucket);
    unsigned units = (lists ? lists[bucket].get_counter() : 0) + corekit::detail::magazine_free_units(bucket);
    // Widened before multiplying, since a few 128 MiB blocks would overflow 32 bits.
    total += (unsigned long long)size * units;
    std::snprintf(line, sizeof line, "buf size %u,buf num %u total size %lld MB\r\n", size, units,
                  (long long)(total >> 20));
    std::fputs(line, stdout);
  }
  std::snprintf(line, sizeof line, "alloc %d dealloc %d total buf size %llu MB\r\n", int(corekit::detail::magazine_allocs()),
                int(corekit::detail::magazine_deallocs()), total >> 20);
  std::fputs(line, stdout);
  std::fflush(stdout);
}

bool XMemPool::dealloc_all_in_pool() {
  // The bins must be emptied into the lists first, or their blocks would survive the Destroy calls
  // below.
  corekit::detail::flush_all_magazines();
  ListMemAlloc* lists = get_list();
  if (!lists) return true;
  for (int bucket = 0; bucket < kBucketCount; ++bucket) lists[bucket].Destroy();
  return true;
}

void XMemPool::test_mem_bucket_size() {}

XMemPool::XMemPool() = default;
XMemPool::~XMemPool() = default;
