// The running process. Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

uint32_t process_id();

// Full path of the running program (/proc/self/exe); empty when unreadable.
std::string executable_path();

// Processes of this user (real uid) whose /proc/<pid>/exe is the file at
// `program_path` (compared as resolved paths; a replaced program file
// still matches by its old path), this process included when it runs that
// program. Processes of other users are never listed.
std::vector<pid_t> own_processes_running(const std::string& program_path);

// Ends `pid` with SIGKILL when it is a process of this user whose
// executable is `program_path`, and reaps it when it is our child. False
// when the process is not ours, runs another program or is gone.
bool end_own_process(pid_t pid, const std::string& program_path);

}  // namespace plat
