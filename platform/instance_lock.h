// A process-wide named mutex for single-instance checks: an exclusive
// file lock on an object in the private runtime directory, so a crashed
// holder releases it. The holder writes its pid into the object, so that
// another process of the same runtime directory can find (and end) the
// instance of that directory, not every process of the same program.
// Not thread-safe; one owner.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace plat {

class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();  // releases
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // 0 the lock is ours (held until destruction), 1 another process holds
  // it, -1 failure (`error` set) or already held by this object.
  int acquire(const std::string& name, Error& error);

  // The pid the holder of `name` wrote; 0 when the lock is free, nobody
  // made it, or it holds no pid yet (the holder writes it right after
  // locking).
  static pid_t holder(const std::string& name);
  // True once nobody holds `name`, waiting at most `wait_ms` (a process
  // that was killed releases it when it is gone).
  static bool wait_free(const std::string& name, uint32_t wait_ms);

 private:
  int fd_ = -1;
};

}  // namespace plat
