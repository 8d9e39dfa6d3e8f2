/*
 * Links every block it hands out into a doubly linked list under a mutex, so that Destroy can free
 * all that is still held. The link lies in the 16 bytes before the caller's memory. After Destroy,
 * Allocate returns null.
 */
#include "corekit/mempool/private_heap_mem_alloc.h"

#include <cstdlib>

namespace {
constexpr size_t kLinkRoom = 16;  // keeps the caller's memory 16-byte aligned
}

PrivateHeapMemAlloc::PrivateHeapMemAlloc() = default;

PrivateHeapMemAlloc::~PrivateHeapMemAlloc() { Destroy(); }

void* PrivateHeapMemAlloc::Allocate(unsigned bytes) {
  if (bytes == 0) return nullptr;
  std::lock_guard<std::mutex> guard(lock_);
  if (destroyed_) return nullptr;
  auto* link = static_cast<Link*>(std::malloc(kLinkRoom + bytes));
  if (!link) return nullptr;
  link->prev = nullptr;
  link->next = allocations_;
  if (allocations_) allocations_->prev = link;
  allocations_ = link;
  return reinterpret_cast<char*>(link) + kLinkRoom;
}

void PrivateHeapMemAlloc::DeAllocate(void* memory, unsigned) {
  if (!memory) return;
  // The link is read from the block itself, so the memory must come from this object and must not
  // be released again after Destroy.
  auto* link = reinterpret_cast<Link*>(static_cast<char*>(memory) - kLinkRoom);
  std::lock_guard<std::mutex> guard(lock_);
  if (link->prev)
    link->prev->next = link->next;
  else
    allocations_ = link->next;
  if (link->next) link->next->prev = link->prev;
  std::free(link);
}

void PrivateHeapMemAlloc::Destroy() {
  std::lock_guard<std::mutex> guard(lock_);
  while (allocations_) {
    // Read before the free, because the link lives inside the block being freed.
    Link* next = allocations_->next;
    std::free(allocations_);
    allocations_ = next;
  }
  destroyed_ = true;
}
