// GMEmbedSmartPtr: a smart pointer over an intrusively counted T (anything
// with AddRef and Release, such as a GMRefCounterBase<T>). Holding a
// non-null pointee holds one reference to it. One GMEmbedSmartPtr is not
// synchronised; distinct pointers to one pointee may live on any threads.
#pragma once

#include <utility>

template <typename T>
class GMEmbedSmartPtr {
 public:
  GMEmbedSmartPtr() = default;
  GMEmbedSmartPtr(T* pointee) : pointee_(pointee) {  // NOLINT: implicit by design
    if (pointee_) pointee_->AddRef();
  }
  GMEmbedSmartPtr(const GMEmbedSmartPtr& other) : GMEmbedSmartPtr(other.pointee_) {}
  GMEmbedSmartPtr(GMEmbedSmartPtr&& other) noexcept : pointee_(std::exchange(other.pointee_, nullptr)) {}
  ~GMEmbedSmartPtr() {
    if (pointee_) pointee_->Release();
  }

  // The new pointee gains its reference before the old one loses its, so
  // assigning a pointer to itself keeps the pointee alive.
  GMEmbedSmartPtr& operator=(T* pointee) {
    if (pointee) pointee->AddRef();
    T* old = std::exchange(pointee_, pointee);
    if (old) old->Release();
    return *this;
  }
  GMEmbedSmartPtr& operator=(const GMEmbedSmartPtr& other) { return *this = other.pointee_; }
  GMEmbedSmartPtr& operator=(GMEmbedSmartPtr&& other) noexcept {
    if (this != &other) {
      T* old = std::exchange(pointee_, std::exchange(other.pointee_, nullptr));
      if (old) old->Release();
    }
    return *this;
  }

  T* get() const { return pointee_; }
  T* operator->() const { return pointee_; }
  T& operator*() const { return *pointee_; }
  explicit operator bool() const { return pointee_ != nullptr; }

 private:
  T* pointee_ = nullptr;
};
