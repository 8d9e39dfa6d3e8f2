/*
 * Keeps pending operations in a hundred locked buckets and runs a sweep thread that reports those
 * past the deadline. The switch for everything is started_: entering and removing test it first,
 * and the sweep leaves its loop when it falls. An entry owns one reference on each of its records,
 * given back by whichever of removal, sweep or stop takes it out of the map.
 */
#include "evmodel/aio/operation_timeout_checker.h"

#include <system_error>

#include "platform/clock.h"

namespace aio {

OperationTimeoutChecker::OperationTimeoutChecker() = default;

OperationTimeoutChecker::~OperationTimeoutChecker() { stop_check(); }

bool OperationTimeoutChecker::start_check(uint32_t deadline_ms) {
  if (started_.load(std::memory_order_acquire) || deadline_ms == 0 || deadline_ms == kNoDeadline) return false;
  // The order matters: a sweep thread that saw kNoDeadline or a false started_ would end at once,
  // and wake_ may still be set from an earlier stop_check.
  deadline_ms_.store(deadline_ms, std::memory_order_release);
  wake_.reset();
  started_.store(true, std::memory_order_release);
  try {
    sweeper_ = std::thread([this] { sweep_loop(); });
  } catch (const std::system_error&) {
    started_.store(false, std::memory_order_release);
    deadline_ms_.store(kNoDeadline, std::memory_order_release);
    return false;
  }
  return true;
}

void OperationTimeoutChecker::stop_check() {
  if (!started_.exchange(false, std::memory_order_acq_rel)) return;
  deadline_ms_.store(kNoDeadline, std::memory_order_release);
  wake_.set();
  if (sweeper_.get_id() == std::this_thread::get_id())
    sweeper_.detach();
  else if (sweeper_.joinable())
    sweeper_.join();
  // Runs after the join, and gives references back without calling on_timeout.
  drop_all();
}

void OperationTimeoutChecker::add_operation(PerIO* pio, BasePerHandle* per_handle) {
  if (!started_.load(std::memory_order_acquire) || !pio) return;
  OperaterMap::Bucket& bucket = operations_.bucket_of(pio->op_id);
  GMAutoLock guard(bucket.lock);
  // A duplicate id leaves before the AddRef calls, so the first entry and its time stand.
  if (bucket.map.count(pio->op_id)) return;
  pio->AddRef();
  if (per_handle) per_handle->AddRef();
  bucket.map.emplace(pio->op_id, TimeoutItem{per_handle, pio, plat::monotonic_ms()});
}

bool OperationTimeoutChecker::remove_operation(PerIO* pio) {
  if (!started_.load(std::memory_order_acquire) || !pio) return true;
  TimeoutItem item;
  {
    OperaterMap::Bucket& bucket = operations_.bucket_of(pio->op_id);
    GMAutoLock guard(bucket.lock);
    auto found = bucket.map.find(pio->op_id);
    if (found == bucket.map.end()) return false;
    item = found->second;
    bucket.map.erase(found);
  }
  // Released outside the bucket's lock, so a record's destruction does not run under it.
  if (item.per_handle) item.per_handle->Release();
  item.pio->Release();
  return true;
}

void OperationTimeoutChecker::sweep_loop() {
  while (started_.load(std::memory_order_acquire)) {
    uint32_t deadline = deadline_ms_.load(std::memory_order_acquire);
    if (deadline == kNoDeadline) break;
    // A deadline of 1000 checks every 500 ms, so an operation is reported roughly 1000 to 1500 ms
    // after entry; a deadline of 1 gives 0, raised to 1.
    wake_.wait(static_cast<int>(std::max<uint32_t>(deadline / 2, 1)));
    // Reset before started_ is tested: a stop whose signal is erased here has already cleared
    // started_, and a later one sets wake_ again.
    wake_.reset();
    if (!started_.load(std::memory_order_acquire)) break;
    sweep_round();
  }
}

void OperationTimeoutChecker::sweep_round() {
  uint64_t deadline = deadline_ms_.load(std::memory_order_acquire);
  for (size_t i = 0; i < OperaterMap::bucket_count(); ++i) {
    OperaterMap::Bucket& bucket = operations_.bucket(i);
    GMAutoLock guard(bucket.lock);
    // Read under the lock, so no entry is newer than now and the unsigned difference cannot wrap.
    uint64_t now = plat::monotonic_ms();
    for (auto it = bucket.map.begin(); it != bucket.map.end();) {
      TimeoutItem& item = it->second;
      if (now - item.entered_ms <= deadline) {
        ++it;
        continue;
      }
      on_timeout(item.per_handle, item.pio);
      if (item.per_handle) item.per_handle->Release();
      item.pio->Release();
      it = bucket.map.erase(it);
    }
  }
}

void OperationTimeoutChecker::drop_all() {
  for (size_t i = 0; i < OperaterMap::bucket_count(); ++i) {
    OperaterMap::Bucket& bucket = operations_.bucket(i);
    GMAutoLock guard(bucket.lock);
    for (auto& [id, item] : bucket.map) {
      if (item.per_handle) item.per_handle->Release();
      item.pio->Release();
    }
    bucket.map.clear();
  }
}

}  // namespace aio
