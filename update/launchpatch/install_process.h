// The processes the update bootstrap deals with: the old ones it ends and
// the installer it runs. Thread-safe (no state).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>

// Ends every process of our own user whose program is the file at
// `program_path` (this process excepted); processes of other users and
// programs of another path (whatever their name) are left alone. The
// number ended.
int EndProcessesByName(const std::string& program_path);

// Runs the installer at `installer` silently, as `installer /S` (an
// argument vector, no shell), and waits for it. 0 when it exits with 0;
// launch_result::kInstallerExit + n for an exit code n, or + 0 when it did
// not exit normally (a signal); launch_result::kInstallerNotStarted when it
// is not a regular file of our own user or cannot be started;
// launch_result::kWaitFailed when waiting fails or `stop` was raised
// before it ended (it then keeps running on its own).
int RunInstaller(const std::string& installer, const std::atomic<bool>& stop);
