/*
 * Keeps released units in a lock-free stack whose head is a single 64-bit word, and serves
 * Allocate from it before turning to malloc. DeAllocate either counts and pushes a unit or frees
 * it. A popped unit is returned without a look at its size, which is why one object must be used
 * with one size.
 */
#include "corekit/mempool/list_mem_alloc.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "corekit/internal/leak_check.h"
#include "corekit/internal/log_records.h"

namespace {

constexpr unsigned kLinkSize = 16;
constexpr unsigned kAlwaysFreeSize = 4194304;  // units this large are never kept
// A 16-byte aligned address below 2^48 has four zero low bits, so it fits in 44 bits and leaves 20
// for the change count: 0x7f0000001230 is stored as 0x7f000000123.
constexpr int kAddressBits = 48;
constexpr uint64_t kPointerMask = (uint64_t(1) << (kAddressBits - 4)) - 1;
constexpr uint64_t kTagOne = uint64_t(1) << (kAddressBits - 4);

char* unpack(uint64_t head) { return reinterpret_cast<char*>((head & kPointerMask) << 4); }

uint64_t pack(char* unit, uint64_t old_head) {
  // Each change adds one to the count and replaces the address: count 5 with a unit at 0x1000
  // becomes count 6 with 0x100.
  return (reinterpret_cast<uintptr_t>(unit) >> 4) | ((old_head & ~kPointerMask) + kTagOne);
}

// An address failing either test would lose bits in pack, so DeAllocate frees such a unit instead
// of listing it.
bool packable(const char* unit) {
  auto address = reinterpret_cast<uintptr_t>(unit);
  return (address & 15) == 0 && (address >> kAddressBits) == 0;
}

std::atomic_ref<uintptr_t> next_of(char* unit) {
  return std::atomic_ref<uintptr_t>(*reinterpret_cast<uintptr_t*>(unit));
}

}  // namespace

ListMemAlloc::ListMemAlloc() = default;

ListMemAlloc::~ListMemAlloc() { Destroy(); }

void ListMemAlloc::push(char* unit) {
  uint64_t old = head_.load(std::memory_order_relaxed);
  for (;;) {
    // The link must be in place before the exchange publishes the unit. A failed exchange reloads
    // old, so the link is written again for the new head.
    next_of(unit).store(reinterpret_cast<uintptr_t>(unpack(old)), std::memory_order_relaxed);
    if (head_.compare_exchange_weak(old, pack(unit, old), std::memory_order_release, std::memory_order_relaxed))
      return;
  }
}

char* ListMemAlloc::pop() {
  uint64_t old = head_.load(std::memory_order_acquire);
  for (;;) {
    char* unit = unpack(old);
    if (!unit) return nullptr;
    // Another thread may have taken the unit by now, making next stale; the count in head_ has
    // then moved on, the exchange fails and the loop retries with the new head.
    auto next = reinterpret_cast<char*>(next_of(unit).load(std::memory_order_relaxed));
    if (head_.compare_exchange_weak(old, pack(next, old), std::memory_order_acquire, std::memory_order_acquire))
      return unit;
  }
}

void* ListMemAlloc::Allocate(unsigned size) {
  if (size == 0) return nullptr;
  if (char* unit = pop()) {
    counter_.fetch_sub(1, std::memory_order_relaxed);
    return unit + kLinkSize;
  }
  auto* unit = static_cast<char*>(std::malloc(size_t(size) + kLinkSize));
  if (!unit) {
    corekit::detail::write_error("ListMemAlloc::Allocate->fail to alloc memory size:%d lasterror:%d", int(size),
                                 errno);
    return nullptr;
  }
  // A misaligned unit is reported but still handed out.
  if (reinterpret_cast<uintptr_t>(unit) % 16 != 0) {
    char now[32];
    std::printf("ListMemAlloc::Allocate->All list items must be aligned on a MEMORY_ALLOCATION_ALIGNMENT boundary - %s",
                corekit::detail::ctime_text(now));
    corekit::detail::write_error(
        "ListMemAlloc::Allocate->All list items must be aligned on a MEMORY_ALLOCATION_ALIGNMENT boundary");
  }
  corekit::detail::kept_by_pool(unit);
  // At most 16 bytes are cleared, and fewer for a smaller payload so as not to run past its end. A
  // reused unit keeps its old content.
  std::memset(unit + kLinkSize, 0, size < 16 ? size : 16);
  return unit + kLinkSize;
}

void ListMemAlloc::DeAllocate(void* payload, unsigned size) {
  if (!payload) return;
  char* unit = static_cast<char*>(payload) - kLinkSize;
  // The comparison is strict, so a limit of 0 still keeps one unit: a count of 0 passes, a count
  // of 1 frees.
  if (uint32_t(counter_.load(std::memory_order_relaxed)) > max_alloc_unit_num_.load(std::memory_order_relaxed) ||
      size >= kAlwaysFreeSize || !packable(unit)) {
    std::free(unit);
    return;
  }
  // Counted before it is listed, so the count never drops below the units
  // a racing pop can take.
  counter_.fetch_add(1, std::memory_order_relaxed);
  push(unit);
}

void ListMemAlloc::Destroy(unsigned) {
  std::lock_guard<std::mutex> guard(lock_);
  while (char* unit = pop()) std::free(unit);
  counter_.store(0, std::memory_order_relaxed);
}

void ListMemAlloc::SetMaxAllocUnitNum(unsigned number) {
  max_alloc_unit_num_.store(number, std::memory_order_relaxed);
}

unsigned ListMemAlloc::get_counter() const { return unsigned(counter_.load(std::memory_order_relaxed)); }
