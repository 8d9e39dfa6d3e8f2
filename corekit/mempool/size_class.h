// Private to corekit: the power-of-two size classes shared by the memory
// pool and the per-thread memory caches. Class i holds blocks of 16 << i
// bytes; a size maps to the smallest class that holds it.
#pragma once

#include <bit>
#include <cstdint>

namespace corekit::detail {

inline constexpr unsigned kFirstBucketSize = 16;

// The class of `size` among the classes up to `last_size` (a power of two
// times 16); -1 for 0 or a size above `last_size`.
constexpr int bucket_of(unsigned size, unsigned last_size) {
  if (size == 0 || size > last_size) return -1;
  if (size <= kFirstBucketSize) return 0;
  unsigned q = (size + kFirstBucketSize - 1) / kFirstBucketSize - 1;
  return int(std::bit_width(q));
}

constexpr unsigned bucket_size(int bucket) { return kFirstBucketSize << bucket; }

static_assert(bucket_of(16, 1u << 27) == 0);
static_assert(bucket_of(17, 1u << 27) == 1);
static_assert(bucket_of(32, 1u << 27) == 1);
static_assert(bucket_of(33, 1u << 27) == 2);
static_assert(bucket_of(1u << 27, 1u << 27) == 23);

}  // namespace corekit::detail
