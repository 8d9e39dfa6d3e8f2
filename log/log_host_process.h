// Finding and starting the log host program. Thread-safe, no state.
#pragma once

#include <string>
#include <vector>

namespace log_sink {

// True when a process of this user runs the program at `program_path`
// (its /proc/<pid>/exe names that file).
bool isProcessRunning(const std::string& program_path);

// Starts `program_path` with `arguments` (no shell) in its own session,
// its standard streams on /dev/null, `directory` as working directory, no
// signal blocked and every signal's action the default,
// and waits for the started process to end. The program is expected to
// leave a detached process of its own behind (LogHost --detach does), so
// the caller is left with no child: nothing to reap later, no zombie, and
// the detached host is told running by isProcessRunning as long as it runs.
// Returns 0; the error number when it cannot be started; or 1000 plus the
// exit status (2000 plus the signal) when it ended unsuccessfully.
int startProcess(const std::string& program_path, const std::vector<std::string>& arguments,
                 const std::string& directory);

}  // namespace log_sink
