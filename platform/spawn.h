// Starting a program: posix_spawn of an exact path with an argument vector,
// never a shell or a formatted command line. Thread-safe, no state.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/error.h"

namespace plat {

// Starts `path` with `args` (argv[1..]; argv[0] is the path) in the working
// directory `work_dir` (empty: ours), with our environment, in a new process
// group so that a terminal's signals meant for us do not reach it. The
// child's pid, or -1 with `error` set.
pid_t spawn_program(const std::string& path, const std::vector<std::string>& args, const std::string& work_dir,
                    Error& error);

}  // namespace plat
