// A process-wide named mutex for single-instance checks: an exclusive
// file lock on an object in the private runtime directory, so a crashed
// holder releases it. Not thread-safe; one owner.
#pragma once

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

 private:
  int fd_ = -1;
};

}  // namespace plat
