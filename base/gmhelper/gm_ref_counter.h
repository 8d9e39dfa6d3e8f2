// GMRefCounterBase: an intrusive reference count, the base of T (T derives
// from GMRefCounterBase<T>). The count starts at 0; the object is destroyed
// and freed with `delete` by the Release that takes the count from 1 to 0,
// so T must be allocated with `new` (a T with subclasses needs a virtual
// destructor). AddRef and Release may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>

template <typename T>
class GMRefCounterBase {
 public:
  void AddRef() { refcount_.fetch_add(1, std::memory_order_relaxed); }

  void Release() {
    if (refcount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete static_cast<T*>(this);
  }

  int32_t refCount() const { return refcount_.load(std::memory_order_relaxed); }

 protected:
  GMRefCounterBase() = default;
  // A copy is a new object: it starts without references, and assigning
  // one object's contents to another leaves each object's own count alone.
  GMRefCounterBase(const GMRefCounterBase&) : refcount_(0) {}
  GMRefCounterBase& operator=(const GMRefCounterBase&) { return *this; }
  ~GMRefCounterBase() = default;

 private:
  std::atomic<int32_t> refcount_{0};
};
