// PrivateHeapMemAlloc: a private heap. Every allocation is remembered, so
// that Destroy (and the destructor) frees them all at once, whoever holds
// them.
//
// Thread-safety: any thread may call any member; the heap serialises its
// own calls. Destroy must not race with users of the memory it frees.
#pragma once

#include <mutex>

#include "corekit/corekit_api.h"

class COREKIT_API PrivateHeapMemAlloc {
 public:
  PrivateHeapMemAlloc();
  ~PrivateHeapMemAlloc();  // frees every allocation still in the heap
  // One heap has one owner: a copy would free the same memory twice.
  PrivateHeapMemAlloc(const PrivateHeapMemAlloc&) = delete;
  PrivateHeapMemAlloc& operator=(const PrivateHeapMemAlloc&) = delete;

  // `bytes` bytes, 16-byte aligned; null for 0, after Destroy, or when
  // memory is exhausted.
  void* Allocate(unsigned bytes);

  // Frees memory taken from this heap (null ignored; the size is unused).
  void DeAllocate(void* memory, unsigned bytes = 0);

  // Frees every allocation and forgets the heap: later Allocate calls
  // return null.
  void Destroy();

 private:
  struct Link {
    Link* prev;
    Link* next;
  };
  std::mutex lock_;
  Link* allocations_ = nullptr;  // guarded by lock_
  bool destroyed_ = false;       // guarded by lock_
};
