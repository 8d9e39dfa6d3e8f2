// Starting the local storage service when block_agent.cfg asks for it
// (AutoStartSA): when its start event "Global\StorageAccessStartSucEvent"
// followed by the connection name does not exist, the configured program is
// started (posix_spawn of the exact path, no arguments, its folder as
// working directory) and its readiness awaited: the plain start event is
// polled 50 times 20 ms apart, then waited for up to 1000 ms.
//
// Thread-safe; called under the agent creation lock and by the agent's
// service watch.
#pragma once

#include <sys/types.h>

#include "base/gmhelper/gm_interval.h"

inline constexpr GMInterval kStartPollSpacing{"block_agent.start_poll", 20};
inline constexpr GMInterval kStartWait{"block_agent.start_wait", 1000};

// Parses the configuration (`cfg_dir` may be null) and starts the service
// when it should run and does not. True when it runs or need not run.
bool start_svr(const char* cfg_dir);

// The pid of the last program this process started, or -1. Reaps it when
// it has ended.
pid_t started_service_pid();
