// ServiceEnd: how UpdSvc ends while it may be starting the updater. The
// player cancels a confirmation by ending the service with SIGTERM: an
// updater that has not yet said it runs must then never run, and the exit
// code must tell the player whether one runs.
//
// Thread-safe: the session starts the updater on the model's thread, the
// entry thread ends the service on its signal.
#pragma once

#include <condition_variable>
#include <mutex>

class ServiceEnd {
 public:
  ServiceEnd();
  ~ServiceEnd();
  ServiceEnd(const ServiceEnd&) = delete;
  ServiceEnd& operator=(const ServiceEnd&) = delete;

  // Right before the updater is started: false once the end began
  // (nothing may start then). A true must be followed by EndStart.
  bool BeginStart();
  // Readable once the end began: a start under way gives up (for
  // plat::SpawnOptions::abort_fd). -1 when no descriptor could be made:
  // the end then waits for the start to finish.
  int abort_fd() const { return fd_; }
  // After the start BeginStart allowed: whether the updater runs.
  void EndStart(bool started);
  // Begins the end: no start begins after it, one under way gives up.
  // Waits for that start and returns the service's exit code:
  // updmsg::kExitUpdaterStarted when an updater runs, else
  // updmsg::kExitEndedBySignal.
  int End();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool ending_ = false;    // guarded by lock_
  bool starting_ = false;  // guarded by lock_
  bool started_ = false;   // guarded by lock_
  int fd_ = -1;
};
