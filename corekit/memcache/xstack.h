// XStack: a growable stack of values in sub-arrays of 65536 entries that are
// allocated (zeroed) when first needed, at most 1024 of them. Pushing and
// popping never move entries, so a long stack costs no copying.
//
// Thread-safety: none; one thread owns a stack. Ownership: the stack frees
// its sub-arrays, never what the entries point to.
#pragma once

#include <cstdio>
#include <cstdlib>

template <typename T>
class XStack {
 public:
  static constexpr int m_max_sub_array_count = 1024;
  static constexpr int SUB_ARRAY_CAPICITY = 65536;

  XStack() = default;
  ~XStack() { clear(); }
  // Two stacks may not share sub-arrays: each frees its own.
  XStack(const XStack&) = delete;
  XStack& operator=(const XStack&) = delete;

  // False when all 1024 sub-arrays are full ("exceed XStack max capacity"
  // is printed) or memory is exhausted; the stack is then unchanged.
  bool push(const T& value) {
    if (top_ == -1) {
      if (!ensure(0)) return false;
      top_ = 0;
      index_ = 0;
    } else if (index_ == kLastIndex) {
      if (top_ == m_max_sub_array_count - 1) {
        std::printf("exceed XStack max capacity\n");
        return false;
      }
      if (!ensure(top_ + 1)) return false;
      top_ += 1;
      index_ = 0;
    } else {
      index_ += 1;
    }
    items_[top_][index_] = value;
    return true;
  }

  // False when empty.
  bool pop(T& out) {
    if (top_ == -1) return false;
    out = items_[top_][index_];
    if (index_ > 0) {
      index_ -= 1;
    } else {
      top_ -= 1;
      index_ = kLastIndex;  // the sub-array below is full
    }
    return true;
  }

  bool empty() const { return top_ == -1; }

  // Frees the sub-arrays (not what the entries point to); the stack is
  // empty afterwards.
  void clear() {
    for (auto& sub : items_) {
      std::free(sub);
      sub = nullptr;
    }
    top_ = -1;
    index_ = kLastIndex;
  }

 private:
  static constexpr int kLastIndex = SUB_ARRAY_CAPICITY - 1;

  bool ensure(int sub) {
    if (!items_[sub]) items_[sub] = static_cast<T*>(std::calloc(SUB_ARRAY_CAPICITY, sizeof(T)));
    return items_[sub] != nullptr;
  }

  T* items_[m_max_sub_array_count] = {};
  int top_ = -1;
  int index_ = kLastIndex;
};
