// ITask: a unit of work for a TaskDealer. Once queued, a task owns itself:
// execute does the work and ends by deleting the task object. The dealer
// never deletes a task itself.
#pragma once

#include "corekit/corekit_api.h"

class COREKIT_API ITask {
 public:
  virtual ~ITask();
  // Does the work, then deletes this object. Called exactly once.
  virtual void execute() = 0;
};

// The task a dealer queues once per worker at stop to wake the workers: it
// only deletes itself.
class COREKIT_API ExitTask : public ITask {
 public:
  void execute() override;
};
