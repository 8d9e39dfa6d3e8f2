// Private to corekit: the 16-byte header in front of every block of the
// memory pool and the per-thread memory caches, and the reports both give
// when a header is not what it should be.
//
// A caller's pointer is the header's address + 16, so it keeps the 16-byte
// alignment of the allocation below it.
#pragma once

#include <atomic>
#include <cstdint>

namespace corekit::detail {

struct AllocInfo {
  uint16_t bucket_id;  // the size class the block belongs to
  int16_t ref;         // holders: 1 while handed out, 0 while free
  uint32_t reserved;   // zero
  uint64_t owner;      // caches: thread index of the cache that handed it out
};
static_assert(sizeof(AllocInfo) == 16);

inline constexpr unsigned kHeaderSize = sizeof(AllocInfo);

inline AllocInfo* header_of(char* block) {
  return reinterpret_cast<AllocInfo*>(block - kHeaderSize);
}

inline std::atomic_ref<int16_t> ref_of(AllocInfo* info) {
  return std::atomic_ref<int16_t>(info->ref);
}

// "XMemPool::alloc->AllocInfo is wrong..." on standard output and as an
// error record.
void report_bad_header_at_alloc(unsigned size, int bucket, const AllocInfo& old);

// "XMemPool::dealloc->AllocInfo is wrong..." with the `ref` read at entry
// and the one found now.
void report_bad_header_at_dealloc(int bucket_id, int entry_ref, int ref);

// A header whose bucket id names no bucket: reported, the block is left
// alone (never used as an index, never listed).
void report_bad_bucket_at_dealloc(const char* who, int bucket_id, int ref);

// "XMemPool:alloc->the mem requested by %s is too large,size=%u".
void report_too_large(const char* tag, unsigned size);

}  // namespace corekit::detail
