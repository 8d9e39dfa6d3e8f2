/*
 * Steps one shared 32-bit seed by compare-and-swap and returns 15 bits of its upper half.
 */
#include "base/gmhelper/gm_random.h"

#include <atomic>

#include "platform/clock.h"

namespace {

std::atomic<uint32_t>& seed() {
  static std::atomic<uint32_t> value{plat::tick_count()};
  return value;
}

}  // namespace

int GMSharedRandom() {
  std::atomic<uint32_t>& current = seed();
  uint32_t old_seed = current.load(std::memory_order_relaxed);
  uint32_t new_seed;
  do {
    // Unsigned overflow wraps modulo 2^32; a failed exchange reloads old_seed, so the step is
    // recomputed. Seed 1 gives 2745024, returned as 41.
    new_seed = old_seed * 214013u + 2531011u;
  } while (!current.compare_exchange_weak(old_seed, new_seed, std::memory_order_relaxed));
  return int((new_seed >> 16) & 0x7FFF);
}

namespace gm::testing {
void set_random_seed(uint32_t value) { seed().store(value, std::memory_order_relaxed); }
}  // namespace gm::testing
