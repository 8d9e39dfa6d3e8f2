// An ordered list of callback function pointers without duplicates that
// the send streams call while frames flow: the list is copy-on-write, so a
// frame thread calls a snapshot while registrations change the list.
// Thread-safe; its mutex is a leaf (never held while a callback runs).
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace avcore {

template <class Fn>
class CallbackList {
 public:
  bool Contains(Fn fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(list_->begin(), list_->end(), fn) != list_->end();
  }
  // Appends; false (nothing changed) for null or a listed function.
  bool Add(Fn fn) {
    if (fn == nullptr) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(list_->begin(), list_->end(), fn) != list_->end()) return false;
    auto next = std::make_shared<std::vector<Fn>>(*list_);
    next->push_back(fn);
    list_ = std::move(next);
    return true;
  }
  // False when absent.
  bool Remove(Fn fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(list_->begin(), list_->end(), fn);
    if (fn == nullptr || it == list_->end()) return false;
    auto next = std::make_shared<std::vector<Fn>>(*list_);
    next->erase(next->begin() + (it - list_->begin()));
    list_ = std::move(next);
    return true;
  }
  // The list as it is now, to call outside the lock.
  std::shared_ptr<const std::vector<Fn>> Snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<const std::vector<Fn>> list_ = std::make_shared<std::vector<Fn>>();  // guarded by mutex_
};

}  // namespace avcore
