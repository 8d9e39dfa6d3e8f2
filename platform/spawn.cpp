/*
 * Starts child processes and, on request, waits for them to report that they run. Both
 * spawn_program overloads end in one posix_spawn call, and spawn_and_confirm builds on it with a
 * pipe: the child inherits the write end, learns its number from the environment and answers
 * through report_started. The parent then reads one byte, or end of file if the child ends without
 * it. A failed confirmation kills by process group, which works because each child is made the
 * leader of its own.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <spawn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace plat {

namespace {

// Our environment with `extra` replacing entries of the same name; an
// entry of `extra` without '=' removes that name.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  // The '=' stays in the key, so "PATH=/bin" and a bare "PATH" both give "PATH=", while
  // "PATHEXT=x" does not match.
  const auto key = [](const std::string& entry) {
    const size_t equals = entry.find('=');
    return equals == std::string::npos ? entry + "=" : entry.substr(0, equals + 1);
  };
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = key(text);
    bool replaced = false;
    for (const std::string& e : extra) replaced = replaced || key(e) == name;
    if (!replaced) out.push_back(text);
  }
  for (const std::string& e : extra) {
    // A bare name has already dropped our entry above and adds nothing here.
    if (e.find('=') != std::string::npos) out.push_back(e);
  }
  return out;
}

}  // namespace

pid_t spawn_program(const std::string& path, const std::vector<std::string>& args, const std::string& work_dir,
                    Error& error) {
  SpawnOptions options;
  options.work_dir = work_dir;
  return spawn_program(path, args, options, error);
}

pid_t spawn_program(const std::string& path, const std::vector<std::string>& args, const SpawnOptions& options,
                    Error& error) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  // These pointers borrow from path and args, which outlive the call; posix_spawn does not write
  // through them.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  if (!options.env.empty()) {
    env_text = merged_environment(options.env);
    // Taken only once env_text is complete: growing the vector would move its strings and leave
    // earlier pointers dangling.
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // Each attribute set below takes effect only if its flag is given here.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // 0 makes the child's own pid its group id; spawn_and_confirm relies on that when it kills -pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t all;
  sigfillset(&all);
  // An ignored signal stays ignored across exec, so clearing the mask alone would not be enough.
  posix_spawnattr_setsigdefault(&attributes, &all);
  if (!options.work_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.work_dir.c_str());
  // dup2 onto the same number clears close-on-exec in the child (glibc).
  if (options.pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.pass_fd, options.child_fd);
  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, hence rc in the message.
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(),
                             envp.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    error = Error{rc, std::string("posix_spawn ") + path + ": " + std::strerror(rc)};
    return -1;
  }
  return pid;
}

namespace {

bool readable_now(int fd) {
  // Without a descriptor nothing can give the start up.
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

}  // namespace

pid_t spawn_and_confirm(const std::string& path, const std::vector<std::string>& args, SpawnOptions options,
                        uint32_t wait_ms, Error& error) {
  const std::string given_up = "the start of " + path + " was given up";
  if (readable_now(options.abort_fd)) {
    error = Error{ECANCELED, given_up};
    return -1;
  }
  int ends[2];
  // Close-on-exec keeps both ends out of programs other threads start meanwhile; a stray write end
  // there would hold back the end of file. Our child gets its copy through the dup2 action.
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    error = Error{errno, std::string("pipe: ") + std::strerror(errno)};
    return -1;
  }
  options.pass_fd = ends[1];
  options.env.push_back(std::string(kReadyFdVariable) + "=" + std::to_string(options.child_fd));
  // Our write end is closed right after the spawn, whether it worked or not: while it stayed open,
  // a child that ended without reporting would not show as end of file.
  const pid_t pid = spawn_program(path, args, options, error);
  ::close(ends[1]);
  if (pid < 0) {
    ::close(ends[0]);
    return -1;
  }
  // Without an abort descriptor only the first entry is polled, and the second keeps revents 0.
  pollfd p[2] = {{ends[0], POLLIN, 0}, {options.abort_fd, POLLIN, 0}};
  int ready = 0;
  do {
    ready = ::poll(p, options.abort_fd >= 0 ? 2 : 1, int(wait_ms));
  } while (ready < 0 && errno == EINTR);
  // A start given up wins over a report that came with it: the caller
  // has been told nothing runs.
  const bool aborted = ready > 0 && (p[1].revents & POLLIN) != 0;
  char byte = 0;
  // Stays 0 unless a byte is really read, so every other outcome falls through to the kill.
  ssize_t got = 0;
  if (ready > 0 && !aborted) {
    do {
      got = ::read(ends[0], &byte, 1);
    } while (got < 0 && errno == EINTR);
  }
  ::close(ends[0]);
  if (got == 1) return pid;
  // No byte: silent past the wait, given up, or the pipe closed without it
  // (ended, or closed it and ran on). Either way the start failed and
  // nothing of it may run on: the whole process group ends, the updater's
  // own children with it, so the reap below cannot wait on anything.
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The order matters: a start given up or timed out also ends by our SIGKILL. Only after those
  // are ruled out does that signal mean the child was still alive when its pipe closed.
  if (aborted) {
    error = Error{ECANCELED, given_up};
  } else if (ready <= 0) {
    error = Error{ETIMEDOUT, path + " did not report its start in time"};
  } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
    error = Error{ECHILD, path + " closed its start pipe without reporting"};
  } else {
    // A signal is reported the shell's way: exit code 3 gives 3, a death by SIGSEGV (11) gives 128
    // + 11 = 139.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    error = Error{ECHILD, path + " ended before it ran (status " + std::to_string(code) + ")"};
  }
  return -1;
}

void report_started() {
  const char* text = std::getenv(kReadyFdVariable);
  if (text == nullptr) return;
  char* end = nullptr;
  // Parsed before the variable is removed, as text points into the environment.
  const long fd = std::strtol(text, &end, 10);
  ::unsetenv(kReadyFdVariable);
  // Refuses an empty text, trailing characters as in "3x", and numbers outside 0 to 1023; the
  // variable is gone by then all the same.
  if (end == text || *end != '\0' || fd < 0 || fd > 1023) return;
  const char byte = 1;
  while (::write(int(fd), &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(int(fd));
}

}  // namespace plat
