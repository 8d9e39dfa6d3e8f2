// Private to corekit: the per-thread front of XMemPool. Each thread keeps a
// few free blocks of each small bucket (at most 64 blocks and 256 KiB per
// bucket) so that its alloc/free pairs touch no shared cache line; a full
// or empty bin falls through to the bucket's shared list. When the thread
// ends its blocks go back to the shared lists.
//
// Thread-safety: a magazine is used by its own thread only, except that
// count readers (the status report) read the counts of every magazine, and
// flush_all_magazines (for the pool's emptying) empties them all, which
// needs a time when no other thread uses the pool.
#pragma once

#include <atomic>
#include <cstdint>

namespace corekit::detail {

inline constexpr int kMagazineBuckets = 18;  // 16 B .. 2 MiB: the buckets a list keeps
inline constexpr unsigned kMagazineSlots = 64;

struct ThreadMagazine {
  struct Bin {
    std::atomic<unsigned> count{0};  // written by the owner only
    unsigned capacity = 0;
    char* items[kMagazineSlots];     // raw payloads (header first)
  };
  Bin bins[kMagazineBuckets];
  std::atomic<uint32_t> allocs{0};    // written by the owner only
  std::atomic<uint32_t> deallocs{0};  // written by the owner only
  ThreadMagazine* prev = nullptr;     // in the registry, guarded by its lock
  ThreadMagazine* next = nullptr;
};

// The calling thread's magazine, made and registered at its first use; null
// when memory is exhausted.
ThreadMagazine* make_my_magazine();
extern constinit __attribute__((tls_model("initial-exec"))) thread_local ThreadMagazine* t_magazine;
inline ThreadMagazine* my_magazine() { return t_magazine ? t_magazine : make_my_magazine(); }

// Sums over every living magazine plus the counts of ended threads.
unsigned magazine_free_units(int bucket);
uint32_t magazine_allocs();
uint32_t magazine_deallocs();

// Counts calls made where no magazine could be had.
void count_unmagazined_alloc();
void count_unmagazined_dealloc();

// Returns every magazine's blocks to the shared lists.
void flush_all_magazines();

}  // namespace corekit::detail
