// Finding and starting the log host program. Thread-safe, no state.
#pragma once

#include <string>
#include <vector>

namespace log_sink {

// True when a process of this user runs the program at `program_path`
// (its /proc/<pid>/exe names that file).
bool isProcessRunning(const std::string& program_path);

// Starts `program_path` with `arguments` (no shell), detached in its own
// session, its standard streams on /dev/null and `directory` as working
// directory. Returns 0, or the error number when it cannot be started.
int startProcess(const std::string& program_path, const std::vector<std::string>& arguments,
                 const std::string& directory);

}  // namespace log_sink
