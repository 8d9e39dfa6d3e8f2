#include "evmodel/include/link_buff.h"

#include <atomic>
#include <cstring>
#include <utility>

#include "base/gmhelper/gm_lock.h"
#include "corekit/mempool/private_heap_mem_alloc.h"
#include "corekit/mempool/xmem_pool.h"

namespace {

// The heap of one class; created on first use, replaced after Destroy.
struct HeapSlot {
  std::atomic<PrivateHeapMemAlloc*> heap{nullptr};
  GMLock init_lock;  // orders creation against Destroy
};

template <typename T>
HeapSlot& heap_slot() {
  static HeapSlot slot;
  return slot;
}

}  // namespace

template <typename T>
void* GMPrivateHeapMemAllocMethod<T>::Allocate(size_t size) {
  if (size == 0 || size > UINT32_MAX) return nullptr;
  HeapSlot& slot = heap_slot<T>();
  PrivateHeapMemAlloc* heap = slot.heap.load(std::memory_order_acquire);
  if (heap == nullptr) {
    GMAutoLock guard(slot.init_lock);
    heap = slot.heap.load(std::memory_order_relaxed);
    if (heap == nullptr) {
      heap = new (std::nothrow) PrivateHeapMemAlloc();
      if (heap == nullptr) return nullptr;
      slot.heap.store(heap, std::memory_order_release);
    }
  }
  return heap->Allocate(unsigned(size));
}

template <typename T>
void GMPrivateHeapMemAllocMethod<T>::DeAllocate(void* memory, size_t) {
  if (memory == nullptr) return;
  PrivateHeapMemAlloc* heap = heap_slot<T>().heap.load(std::memory_order_acquire);
  if (heap) heap->DeAllocate(memory);
}

template <typename T>
void GMPrivateHeapMemAllocMethod<T>::Destroy() {
  HeapSlot& slot = heap_slot<T>();
  GMAutoLock guard(slot.init_lock);
  delete slot.heap.exchange(nullptr, std::memory_order_acq_rel);
}

template class GMPrivateHeapMemAllocMethod<LinkBuff>;

LinkBuff::LinkBuff() = default;

LinkBuff::LinkBuff(char* data, uint32_t length, FreeFunction free_function)
    : data_(data), capacity_(length), length_(length), free_function_(free_function) {}

LinkBuff::LinkBuff(const LinkBuff& other)
    : GMRefCounterBase<LinkBuff>(other),
      GMMemAlloc<LinkBuff, GMPrivateHeapMemAllocMethod<LinkBuff>>(other),
      data_(other.data_),
      capacity_(0),
      length_(other.length_),
      next_(other.next_) {}

LinkBuff& LinkBuff::operator=(const LinkBuff& other) {
  if (this == &other) return *this;
  DeAllocateBuff();
  data_ = other.data_;
  capacity_ = 0;
  length_ = other.length_;
  free_function_ = nullptr;
  next_ = other.next_;
  return *this;
}

LinkBuff::~LinkBuff() {
  DeAllocateBuff();
  release_next_chain();
}

// Releases the following links one after the other instead of letting each
// destructor release the next from inside the previous one, so a long chain
// does not nest as deep as it is long. A link still referenced elsewhere
// stops the walk: its last holder frees the rest.
void LinkBuff::release_next_chain() {
  GMEmbedSmartPtr<LinkBuff> link = std::move(next_);
  while (link && link->refCount() == 1) {
    // Ours alone: whatever the holders that let go did to it happened
    // before their release, which this fence pairs with.
    std::atomic_thread_fence(std::memory_order_acquire);
    GMEmbedSmartPtr<LinkBuff> after = std::move(link->next_);
    link = std::move(after);
  }
}

char* LinkBuff::AllocateBuff(uint32_t size) {
  DeAllocateBuff();
  data_ = XMemPool::alloc(size, "anonymous");
  capacity_ = data_ ? size : 0;
  return data_;
}

void LinkBuff::DeAllocateBuff() {
  if (owns_block()) {
    // The function (or the pool) gets the block once: the link forgets it
    // before anything else can look at it again.
    char* block = std::exchange(data_, nullptr);
    FreeFunction release = std::exchange(free_function_, nullptr);
    if (release)
      release(block);
    else
      XMemPool::dealloc(block);
  }
  data_ = nullptr;
  capacity_ = 0;
  free_function_ = nullptr;
}

uint32_t LinkBuff::GetTotalLinkBuffLen() const {
  uint32_t total = length_;
  // Each link is held while it is read, so a chain released by another
  // thread during the walk stays valid.
  for (GMEmbedSmartPtr<LinkBuff> link = next_; link; link = link->next_)
    if (link->length_ != 0 && link->data_ != nullptr) total += link->length_;
  return total;
}

int32_t LinkBuff::SeralizeTotalLinkBuff(void* destination, uint32_t size) const {
  if (destination == nullptr) return -1;
  if (size < length_) return -2;
  auto* out = static_cast<char*>(destination);
  uint32_t copied = 0;
  if (length_ != 0 && data_ != nullptr) {
    std::memcpy(out, data_, length_);
    copied = length_;
  }
  for (GMEmbedSmartPtr<LinkBuff> link = next_; link; link = link->next_) {
    if (link->length_ == 0 || link->data_ == nullptr) continue;
    if (size - copied < link->length_) return -2;
    std::memcpy(out + copied, link->data_, link->length_);
    copied += link->length_;
  }
  return int32_t(copied);
}
