// LinkBuff: one link of a chain of buffers from which a remote message is
// sent without copying: a host builds a message from pieces it already
// holds (a header it allocated, a payload it owns) and hands the chain to a
// session's remote post.
//
// Ownership. A link owns its data block when it has data and either a
// capacity (a block from AllocateBuff) or a free function (caller data
// handed over with the function that frees it). An owned block is freed
// exactly once, when the link is destroyed or at DeAllocateBuff, whichever
// comes first: with the free function when there is one, else to XMemPool.
// A copy of a link shares its data but never owns it, so no block is freed
// twice. Each link holds one reference to the next; the chain lives as
// long as its first link is referenced.
//
// Link objects come from a private heap of their own (their class
// operators new and delete); they are reference counted and destroyed by
// the last Release, so they are made with new and held through
// GMEmbedSmartPtr<LinkBuff>.
//
// Thread-safety: reference counts are atomic; a chain may be read (total
// length, serialisation, sending) by several threads while others release
// their references. The data and fields of a link are not guarded: a chain
// is not changed while anyone reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "base/gmhelper/gm_embed_smart_ptr.h"
#include "base/gmhelper/gm_ref_counter.h"
#include "evmodel/include/evmodel_api.h"

// A private heap per class T, made on first use and kept until Destroy.
// Destroy frees every block still taken from the heap and must not race
// with users of the heap; a later Allocate makes a new heap. Allocate and
// DeAllocate may be called from any thread.
template <typename T>
class GMPrivateHeapMemAllocMethod {
 public:
  // A block of `size` bytes, or null for 0 or when no heap can be made.
  static void* Allocate(size_t size);
  // Frees a block of this heap; null, or no heap, does nothing.
  static void DeAllocate(void* memory, size_t size);
  static void Destroy();
};

// Class operators new and delete that take T's objects from `Method`.
template <typename T, typename Method>
class GMMemAlloc {
 public:
  static void* operator new(size_t size) {
    void* memory = Method::Allocate(size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
  }
  static void* operator new(size_t size, const std::nothrow_t&) noexcept { return Method::Allocate(size); }
  static void operator delete(void* memory, size_t size) { Method::DeAllocate(memory, size); }
  static void operator delete(void* memory, const std::nothrow_t&) noexcept { Method::DeAllocate(memory, 0); }
  static void DestroyMemAllocMethod() { Method::Destroy(); }
};

class LinkBuff;
extern template class EVMODEL_API GMPrivateHeapMemAllocMethod<LinkBuff>;

class EVMODEL_API LinkBuff : public GMRefCounterBase<LinkBuff>,
                             public GMMemAlloc<LinkBuff, GMPrivateHeapMemAllocMethod<LinkBuff>> {
 public:
  using FreeFunction = void (*)(char* data);

  // No data, no next link.
  LinkBuff();
  // A block of `length` bytes that the link takes over: caller data freed
  // with `free_function`, or, when that is null, a block from
  // XMemPool::alloc, returned to the pool. (Data the caller keeps is
  // handed over with a free function that does nothing.)
  LinkBuff(char* data, uint32_t length, FreeFunction free_function);
  // Member-wise, except that the copy never owns the data block (capacity
  // 0, no free function). The next link gains a reference.
  LinkBuff(const LinkBuff& other);
  // Frees the block this link owned, then copies as above; the replaced
  // next link loses a reference.
  LinkBuff& operator=(const LinkBuff& other);
  // Frees the owned block and releases the next link.
  ~LinkBuff();

  // Takes a block of `size` bytes from XMemPool (freeing a block owned
  // before); capacity = size, or 0 and null when the pool gave nothing. The
  // length is not changed. Returns the data pointer.
  char* AllocateBuff(uint32_t size);
  // Frees the owned block now; data null, capacity 0.
  void DeAllocateBuff();

  // This link's length plus the length of every following link that has
  // data.
  uint32_t GetTotalLinkBuffLen() const;
  // Copies the chain from this link into one block of `size` bytes: the
  // number of bytes copied; -1 for a null destination; -2 when the
  // destination is too short (the links copied before stay written).
  int32_t SeralizeTotalLinkBuff(void* destination, uint32_t size) const;

  char* data() const { return data_; }
  uint32_t capacity() const { return capacity_; }
  uint32_t length() const { return length_; }
  void set_length(uint32_t length) { length_ = length; }
  const GMEmbedSmartPtr<LinkBuff>& next() const { return next_; }
  void set_next(const GMEmbedSmartPtr<LinkBuff>& next) { next_ = next; }

 private:
  bool owns_block() const { return data_ != nullptr && (capacity_ != 0 || free_function_ != nullptr); }
  void release_next_chain();

  char* data_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t length_ = 0;
  GMEmbedSmartPtr<LinkBuff> next_;
  FreeFunction free_function_ = nullptr;
};
