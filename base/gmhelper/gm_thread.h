// GMThread: a thread that starts suspended and runs one callback.
//
// start() makes the thread, which then waits; run() hands it the callback
// and releases it. When the callback returns the thread ends and the object
// may be started again.
//
// Lifetime: a GMThread may be destroyed on its own thread (inside its
// callback); the thread then ends without touching the object again.
// Destroyed on any other thread, the destructor waits for the thread to end:
// a thread still waiting for run() is released with nothing to call, a
// running callback is waited for.
//
// Thread-safety: start, run and the destructor are called by the owner, one
// at a time; threadId and isStarted may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "platform/event.h"

class GMThread {
 public:
  using Callback = void (*)(void* object, void* argument);

  GMThread() = default;
  ~GMThread();
  GMThread(const GMThread&) = delete;
  GMThread& operator=(const GMThread&) = delete;

  // Makes the thread, which waits for run(). True when it runs (also when it
  // was started already); false when the thread could not be made.
  bool start();

  // Hands (object, callback, argument) to the started thread and releases
  // it; callback(object, argument) is called on that thread when both are
  // set. False, calling nothing, when the thread is not started or was
  // already released since its start.
  bool run(void* object, Callback callback, void* argument);

  bool isStarted() const { return started_.load(std::memory_order_acquire); }
  // The kernel id of the thread while it runs, 0 otherwise.
  uint32_t threadId() const { return thread_id_.load(std::memory_order_acquire); }

 private:
  void procedure(std::shared_ptr<plat::Event> ready, std::shared_ptr<plat::Event> start);
  void joinEnded();

  std::thread thread_;
  std::atomic<uint32_t> thread_id_{0};
  // Written by run() before the start event is set; read by the thread after.
  void* object_ = nullptr;
  void* argument_ = nullptr;
  Callback callback_ = nullptr;
  // Shared with the thread so that a set() never outlives the event.
  std::shared_ptr<plat::Event> start_event_;
  std::shared_ptr<plat::Event> ready_event_;
  std::atomic<bool> started_{false};
  bool released_ = false;  // run() handed over the callback since start()
};
