// The update service of this runtime directory, found through its
// single-instance lock (whose holder writes its pid): a player ends and
// waits for its own directory's service, never a service another user
// session or another test of the same program runs beside it.
//
// Thread-safe (no state); Linux.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/instance_lock.h"
#include "platform/process.h"
#include "update/updsvc/upd_messages.h"

namespace updmsg {

// The pid of this directory's running service, 0 when none runs.
inline pid_t running_service() { return plat::InstanceLock::holder(kServiceInstanceName); }

// True while a service of this directory holds its lock.
inline bool service_running() { return !plat::InstanceLock::wait_free(kServiceInstanceName, 0); }

// Ends this directory's service when it runs `program_path` (our user's
// process only) and waits at most `wait_ms` for its lock to be let go.
// True when no service of this directory runs afterwards.
inline bool end_running_service(const std::string& program_path, uint32_t wait_ms) {
  const pid_t pid = running_service();
  if (pid > 0) plat::end_own_process(pid, program_path);
  return plat::InstanceLock::wait_free(kServiceInstanceName, wait_ms);
}

}  // namespace updmsg
