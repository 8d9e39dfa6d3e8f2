/*
 * Passes a window handle from the answering thread to the one blocked on its request. Both share
 * one record, guarded by the gate's mutex. After begin(), wait() and answer() may come in either
 * order.
 */
#include "player/core/window_request_gate.h"

struct WindowRequestGate::Request {
  uint64_t epoch = 0;     // the gate's epoch when it began
  bool answered = false;  // guarded by the gate's mutex
  uint64_t handle = 0;    // guarded by the gate's mutex
};

std::shared_ptr<WindowRequestGate::Request> WindowRequestGate::begin() {
  std::lock_guard lock(mutex_);
  if (closed_) return nullptr;
  auto request = std::make_shared<Request>();
  request->epoch = epoch_;
  return request;
}

bool WindowRequestGate::answer(const std::shared_ptr<Request>& request, uint64_t handle) {
  std::lock_guard lock(mutex_);
  if (request == nullptr || request->epoch != epoch_ || closed_) return false;
  request->answered = true;
  request->handle = handle;
  changed_.notify_all();
  return true;
}

uint64_t WindowRequestGate::wait(const std::shared_ptr<Request>& request) {
  if (request == nullptr) return 0;
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return request->answered || request->epoch != epoch_ || closed_; });
  // An answer recorded before a close still counts, matching the true that answer() returned for
  // it.
  return request->answered ? request->handle : 0;
}

void WindowRequestGate::open() {
  std::lock_guard lock(mutex_);
  closed_ = false;
}

void WindowRequestGate::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // Without this, a waiter that wakes only after a later open() would see closed_ false and sleep
  // on; a request from epoch 0 now mismatches 1.
  ++epoch_;
  changed_.notify_all();
}

bool WindowRequestGate::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

WindowRequestGate& window_request_gate() {
  static WindowRequestGate gate;
  return gate;
}
