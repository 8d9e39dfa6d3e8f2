/*
 * Looks for a running program through /proc, and launches a program in a session of its own with
 * its standard streams on /dev/null. The two functions share no state. Launching blocks until the
 * started program ends, then folds spawn error, exit code or signal into one number.
 */
#include "log/log_host_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace log_sink {

// Compares the exe link target of the user's own processes, so program_path must be absolute with
// symbolic links resolved. A process that ends during the scan makes stat or readlink fail and is
// passed over.
bool isProcessRunning(const std::string& program_path) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  uid_t me = getuid();
  while (!found) {
    dirent* entry = readdir(proc);
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    if (*name < '0' || *name > '9') continue;
    std::string dir = std::string("/proc/") + name;
    struct stat status {};
    if (stat(dir.c_str(), &status) != 0 || status.st_uid != me) continue;
    char target[4096];
    ssize_t n = readlink((dir + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    found = std::string(target, static_cast<std::size_t>(n)) == program_path;
  }
  closedir(proc);
  return found;
}

int startProcess(const std::string& program_path, const std::vector<std::string>& arguments,
                 const std::string& directory) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program_path.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The child changes directory before it executes the program, so a relative program_path is
  // looked up from there.
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  // The host must not inherit the caller's blocked or ignored signals: a
  // host that cannot be ended by SIGTERM outlives every session.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // Without the two signal flags the mask and default set above would be ignored; the new session
  // has no controlling terminal.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int result = posix_spawn(&pid, program_path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) return result;
  int status = 0;
  pid_t ended;
  do {
    ended = waitpid(pid, &status, 0);
  } while (ended < 0 && errno == EINTR);
  if (ended != pid) return 0;  // SIGCHLD ignored by the program: reaped by the system
  // Exit code 3 gives 1003 and death by signal 9 gives 2009, which keeps both apart from the errno
  // values of a failed spawn.
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? 0 : 1000 + WEXITSTATUS(status);
  return 2000 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace log_sink
