/*
 * Ends running copies of a program and runs an installer until it exits. RunInstaller starts the
 * child, then alternates a non-blocking waitpid with a pause of at most 200 ms, so that it notices
 * both the child's end and a raised stop flag. The pid descriptor only shortens that pause; the
 * exit status comes from waitpid.
 */
#include "update/launchpatch/install_process.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process.h"
#include "platform/spawn.h"
#include "update/launchpatch/launch_config.h"
#include "update/updsvc/upd_files.h"

namespace {

// How often a waiting installer thread looks at its stop flag.
constexpr int kStopCheckMs = 200;

// A descriptor that polls readable when `pid` ends; -1 when the kernel has
// none (the wait then falls back to polling the child's state).
int pid_descriptor(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

int EndProcessesByName(const std::string& program_path) {
  int ended = 0;
  for (pid_t pid : plat::own_processes_running(program_path)) {
    if (uint32_t(pid) == plat::process_id()) continue;
    if (plat::end_own_process(pid, program_path)) ++ended;
  }
  return ended;
}

int RunInstaller(const std::string& installer, const std::atomic<bool>& stop) {
  if (!IsOwnRegularFile(installer)) return launch_result::kInstallerNotStarted;
  plat::Error error;
  const pid_t pid = plat::spawn_program(installer, {"/S"}, "", error);
  if (pid < 0) return launch_result::kInstallerNotStarted;
  const int pidfd = pid_descriptor(pid);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // An interrupted call is tried again on the next round; other errors end the wait.
    if (done < 0 && errno != EINTR) {
      if (pidfd >= 0) ::close(pidfd);
      return launch_result::kWaitFailed;
    }
    if (stop.load()) {
      if (pidfd >= 0) ::close(pidfd);
      return launch_result::kWaitFailed;
    }
    if (pidfd >= 0) {
      // The poll result is not needed, since the next waitpid decides.
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, kStopCheckMs);
    } else {
      ::usleep(kStopCheckMs * 1000);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    // An exit code of 3 is returned as 8003.
    return code == 0 ? launch_result::kInstalled : launch_result::kInstallerExit + code;
  }
  return launch_result::kInstallerExit;
}
