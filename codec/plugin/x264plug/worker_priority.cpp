#include "worker_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace x264plug {

int raise_worker_priority() {
  // A nice value applies per thread on Linux. Real-time classes are not
  // used: a busy decoder must not starve the rest of the machine.
  pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -10) != 0) return errno;
  return 0;
}

}  // namespace x264plug
