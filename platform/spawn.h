// Starting a program: posix_spawn of an exact path with an argument vector,
// never a shell or a formatted command line. Thread-safe, no state.
//
// Every child starts with an empty signal mask and every signal at its
// default disposition, whatever the thread that starts it blocks or
// ignores (a service that waits for SIGTERM with sigwait blocks it in all
// its threads; its children must still end on it).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"

namespace plat {

struct SpawnOptions {
  std::string work_dir;             // empty: ours
  // "NAME=value" set in the child (replacing ours of that name); a bare
  // "NAME" keeps ours of that name from the child.
  std::vector<std::string> env;
  int pass_fd = -1;                 // a descriptor of ours the child gets as `child_fd` (not close-on-exec there)
  int child_fd = 3;
  // spawn_and_confirm only: a descriptor that, once readable, gives the
  // start up (-1: none). Looked at before the child is made and while its
  // report is awaited: a start given up runs nothing.
  int abort_fd = -1;
};

// Starts `path` with `args` (argv[1..]; argv[0] is the path) in the working
// directory `work_dir` (empty: ours), with our environment, in a new process
// group so that a terminal's signals meant for us do not reach it. The
// child's pid, or -1 with `error` set.
pid_t spawn_program(const std::string& path, const std::vector<std::string>& args, const std::string& work_dir,
                    Error& error);

// The same with `options`: environment entries added, one descriptor
// handed over.
pid_t spawn_program(const std::string& path, const std::vector<std::string>& args, const SpawnOptions& options,
                    Error& error);

// A start that is confirmed by the child itself. The child gets the write
// end of a pipe as `options.child_fd` and its number in the environment
// variable kReadyFdVariable; it calls report_started() once it runs (its
// libraries loaded, its set-up done). The child's pid when that byte
// arrived within `wait_ms`; -1 with `error` set when the child could not
// be started, ended first, closed the pipe without the byte, or stayed
// silent, or when `options.abort_fd` became readable first (ECANCELED;
// no child is made when it already was). On every failure its whole
// process group is killed and the child reaped, so the call never waits
// longer than `wait_ms` plus the reap of a killed process.
inline constexpr char kReadyFdVariable[] = "REPLAYER_READY_FD";
pid_t spawn_and_confirm(const std::string& path, const std::vector<std::string>& args, SpawnOptions options,
                        uint32_t wait_ms, Error& error);

// The child side: writes the byte to the descriptor the variable names,
// closes it and removes the variable (so nothing this process starts
// inherits either). Nothing when the variable is not set.
void report_started();

}  // namespace plat
