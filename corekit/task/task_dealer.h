// TaskDealer: a fixed set of worker threads that take ITask objects from
// one unbounded queue and run them in arrival order, each on whichever
// worker is free.
//
// Every task that add accepted is executed exactly once: by a worker, or,
// for tasks still queued when the dealer stops, by the thread that calls
// stop. A task may stop its own dealer; a task that adds to its dealer
// while the dealer stops gets false at once (and keeps its task).
//
// Thread-safety: add may be called from any thread while the dealer runs,
// also from its own tasks. start and stop exclude add and each other. The
// caller must not let an add from an unrelated thread overlap the end of
// stop (the state is freed there); an add that begins after stop has
// returned gets false. A dealer that is never stopped keeps its threads
// for the life of the process (there is no destructor).
#pragma once

#include <atomic>

#include "corekit/corekit_api.h"
#include "corekit/task/itask.h"

class COREKIT_API TaskDealer {
 public:
  TaskDealer();
  TaskDealer(const TaskDealer& other);
  // Copies the state pointer: both objects then drive the same workers.
  TaskDealer& operator=(const TaskDealer& other);

  // Starts `thread_num` workers (10 for 0). True whenever the state could
  // be made, also when some threads could not start (then fewer workers
  // run; with none, accepted tasks wait and run at stop). On a running
  // dealer: true at once, the old workers stay.
  bool start(unsigned thread_num);

  // Queues `task`; the dealer then owns it. False when the dealer is not
  // running or its queue cannot grow: the task stays the caller's.
  bool add(ITask* task);

  // Stops the workers (without waiting for the calling thread when it is
  // one of them), runs every task still queued on the calling thread and
  // frees the state. Nothing happens on a dealer that is not started. The
  // dealer may be started again afterwards.
  void stop();

  struct State;

 private:
  std::atomic<State*> state_{nullptr};
};
