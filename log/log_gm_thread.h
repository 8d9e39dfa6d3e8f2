// log_sink's own GMThread: a thread that starts suspended and runs one
// callback, made with a chosen stack size and joined with a time limit.
//
// start(stack) makes the thread, which waits; run() hands it the callback
// and releases it; the thread ends when the callback returns. join(ms)
// waits for that end and collects the thread; after it the object may be
// started again.
//
// Lifetime: destroyed on its own thread (inside the callback) the object
// lets the thread end on its own without touching the object again.
// Destroyed on another thread, the destructor releases a thread still
// waiting for run() with nothing to call and waits for the thread to end.
//
// Thread-safety: start, run, join and the destructor are called by the
// owner, one at a time (join may also be called on the thread itself).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace log_sink {

class GMThread {
 public:
  using Callback = void (*)(void* object, void* argument);

  GMThread() = default;
  ~GMThread();
  GMThread(const GMThread&) = delete;
  GMThread& operator=(const GMThread&) = delete;

  // Makes the thread with a stack of `stack_size` bytes (0: the system's
  // default; a size below the system's minimum is raised to it), waiting
  // for run(); `name` (a literal, or null for none) names it before run()
  // returns. True when it runs (also when it was started already and has
  // not ended); false when the thread could not be made, nothing started.
  bool start(std::size_t stack_size, const char* name = nullptr);

  // Hands (object, callback, argument) to the started thread and releases
  // it; the callback is called on that thread. False, calling nothing,
  // when the thread is not started or was already released.
  bool run(void* object, Callback callback, void* argument);

  // True when no thread runs, when called on the thread itself, or when
  // the thread ends within `ms` (UINT32_MAX: without limit), in which case
  // it is collected; false when it still runs after `ms`. A thread started
  // and never run is released with nothing to call, so it ends: run() is
  // refused after such a join until the next start().
  bool join(uint32_t ms);

 private:
  struct State;  // shared with the thread, which may outlive the object
  static void* procedure(void* state);

  std::shared_ptr<State> state_;
  pthread_t thread_{};
  bool joinable_ = false;  // a thread was made and not yet collected
  bool released_ = false;  // run() handed over the callback since start()
};

}  // namespace log_sink
