// ListMemAlloc: one free list of equally sized memory units over the C heap,
// the building block of each size class of XMemPool.
//
// A unit is one heap allocation of (size + 16) bytes: the first 16 bytes
// link the unit into the list while it is free, the rest is the payload
// that Allocate returns (16-byte aligned). Released units are kept in a
// lock-free stack and handed out again without touching the heap, up to
// `max_alloc_unit_num` units; units of 4 MiB or more always go back to the
// heap.
//
// Thread-safety: Allocate, DeAllocate, SetMaxAllocUnitNum and get_counter
// may be called from any thread at any time. Destroy (emptying the list)
// and the destructor need a time when no other thread uses the object.
// Known weakness, shared with the lock-free list it stands for: with a
// small SetMaxAllocUnitNum, a unit freed to the heap by DeAllocate may be
// read once more by a pop racing on another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "corekit/corekit_api.h"

class COREKIT_API ListMemAlloc {
 public:
  ListMemAlloc();
  // Empties the list. Units that are handed out stay with their holders.
  ~ListMemAlloc();
  // Two objects may not share one list: copying would hand units twice.
  ListMemAlloc(const ListMemAlloc&) = delete;
  ListMemAlloc& operator=(const ListMemAlloc&) = delete;

  // A payload of at least `size` bytes, its first 16 bytes zero when the
  // unit is new from the heap; null for 0 or when the heap is exhausted
  // (then an error record "ListMemAlloc::Allocate->fail to alloc memory
  // size:%d lasterror:%d" is written). Every unit of one object must have
  // the same size.
  void* Allocate(unsigned size);

  // Returns a payload taken from Allocate with the same size (null ignored).
  void DeAllocate(void* payload, unsigned size);

  // Frees every unit lying in the list to the heap (the argument is unused).
  void Destroy(unsigned unused = 0);

  // A released unit is kept while get_counter() does not exceed `number`.
  void SetMaxAllocUnitNum(unsigned number);

  // Units lying in the list now.
  unsigned get_counter() const;

 private:
  void push(char* unit);
  char* pop();

  // The list head: the top unit's address >> 4 in the low 44 bits and a
  // change count in the high 20 bits, so that a pop never takes a head that
  // was removed and pushed again meanwhile.
  alignas(64) std::atomic<uint64_t> head_{0};
  std::atomic<int32_t> counter_{0};
  std::atomic<uint32_t> max_alloc_unit_num_{2147483647u};
  std::mutex lock_;  // serialises emptying
};
