// The gate that keeps a stop from waiting on a window request.
//
// A stream start on the feed's push thread asks the GUI thread for a window
// and waits; a stop on the GUI thread waits for the push thread. The gate
// breaks that circle: close() (the coordinator calls it before it stops the
// feed) answers every pending request with 0 at once, and every later one
// until open(). The GUI side answers through answer(); when the request was
// cancelled meanwhile, answer() returns false and the window it obtained
// must be given back by the GUI side itself, since nobody will record it.
//
// Thread-safe; one private mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

class WindowRequestGate {
 public:
  struct Request;

  // A new request, or null while the gate is closed.
  std::shared_ptr<Request> begin();
  // The GUI thread's answer. False when the request was cancelled: the
  // caller keeps (and must release) the window.
  bool answer(const std::shared_ptr<Request>& request, uint64_t handle);
  // Waits for the answer; 0 when the gate closes first.
  uint64_t wait(const std::shared_ptr<Request>& request);

  void open();
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;   // guarded by mutex_
  uint64_t epoch_ = 0;    // guarded by mutex_; counts close() calls
};

// The gate shared by the coordinator and the main window.
WindowRequestGate& window_request_gate();
