// A process of its own that opens log_sink with the configuration and log
// folder given on the command line, for what a test cannot do inside its
// own process: start the log host from a folder of its own (copies of
// liblog_sink.so and LogHost beside this program, so the host it starts is
// told apart from hosts that other tests started), or take away a system
// call for good.
//
//   log_host_spawn_probe MODE CONFIG LOGDIR
//   once       open and close
//   once-deaf  the same with SIGTERM, SIGINT and SIGHUP ignored and blocked
//              (as a program with its own signal handling may have them)
//   hold       open, close, open; print "opened"; wait for a line on
//              standard input; close
//   no-socket  socket() fails from the start; open, then print the names of
//              this process's threads
//   no-threads no thread can be made from the start; open, then print
//              "sockets=N open=B" (sockets this process holds, whether
//              records pass)
// The last two end with _exit: nothing else runs after the findings.
#include <dirent.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "log/log_sink.h"

namespace {

constexpr uint32_t kArch = AUDIT_ARCH_X86_64;

sock_filter statement(uint16_t code, uint32_t k) { return BPF_STMT(code, k); }
sock_filter jump(uint16_t code, uint32_t k, uint8_t yes, uint8_t no) { return BPF_JUMP(code, k, yes, no); }

constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
uint32_t fail_with(int error) { return SECCOMP_RET_ERRNO | (uint32_t(error) & SECCOMP_RET_DATA); }

bool install(std::vector<sock_filter> body) {
  std::vector<sock_filter> program = {
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      jump(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      statement(BPF_RET | BPF_K, kAllow),
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  program.insert(program.end(), body.begin(), body.end());
  sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

bool deny_sockets() {
  return install({
      jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 1),
      statement(BPF_RET | BPF_K, fail_with(EMFILE)),
      statement(BPF_RET | BPF_K, kAllow),
  });
}

// clone3 is refused as unknown (the C library then uses clone); clone
// fails for threads only, so the host can still be started.
bool deny_threads() {
  return install({
      jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      statement(BPF_RET | BPF_K, fail_with(ENOSYS)),
      jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      jump(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
      statement(BPF_RET | BPF_K, fail_with(EAGAIN)),
      statement(BPF_RET | BPF_K, kAllow),
  });
}

std::vector<std::string> entries(const char* folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder)) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    closedir(dir);
  }
  return names;
}

int socket_count() {
  int count = 0;
  for (const std::string& fd : entries("/proc/self/fd")) {
    char target[256] = {};
    ssize_t n = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
    if (n > 0 && std::strncmp(target, "socket:", 7) == 0) ++count;
  }
  return count;
}

void open_log(const char* config, const char* logs) {
  Log::open2(false, const_cast<char*>("-mXAezte"), false, const_cast<char*>(config), const_cast<char*>(logs));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::string mode = argv[1];
  const char* config = argv[2];
  const char* logs = argv[3];
  if (mode == "once" || mode == "once-deaf") {
    if (mode == "once-deaf") {
      sigset_t ending;
      sigemptyset(&ending);
      for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        signal(number, SIG_IGN);
        sigaddset(&ending, number);
      }
      sigprocmask(SIG_BLOCK, &ending, nullptr);
    }
    open_log(config, logs);
    Log::close();
    return 0;
  }
  if (mode == "hold") {
    open_log(config, logs);
    Log::close();
    open_log(config, logs);
    std::printf("opened\n");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    Log::close();
    return 0;
  }
  if (mode == "no-socket") {
    if (!deny_sockets()) return 3;
    open_log(config, logs);
    std::string names;
    for (const std::string& task : entries("/proc/self/task")) {
      std::string name;
      std::getline(std::ifstream("/proc/self/task/" + task + "/comm"), name);
      names += name + " ";
    }
    std::printf("threads: %s\n", names.c_str());
    std::fflush(stdout);
    _exit(0);
  }
  if (mode == "no-threads") {
    if (!deny_threads()) return 3;
    open_log(config, logs);
    std::printf("sockets=%d open=%d\n", socket_count(), Log::isThisSubTypeOpen(0x10, LOGTYPE_ERROR, 1) ? 1 : 0);
    std::fflush(stdout);
    _exit(0);
  }
  return 2;
}
