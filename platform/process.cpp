/*
 * Identifies processes through /proc: a directory's owner gives the user, and its exe link gives
 * the program. Listing and killing share one test, runs_own_program, which compares the link's
 * text with a caller's path that has first gone through realpath, so both sides are canonical. No
 * result is kept between calls.
 */
#include "platform/process.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace plat {

namespace {

constexpr const char kDeletedSuffix[] = " (deleted)";

std::string link_target(const std::string& link) {
  char path[PATH_MAX];
  ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
  // An unreadable link gives an empty string, which equals no program path because both callers
  // reject an empty one.
  if (n <= 0) return {};
  std::string target(path, size_t(n));
  const size_t suffix = sizeof kDeletedSuffix - 1;
  // "/opt/app (deleted)", the kernel's text for an unlinked program file, becomes "/opt/app".
  if (target.size() > suffix && target.compare(target.size() - suffix, suffix, kDeletedSuffix) == 0) {
    target.resize(target.size() - suffix);
  }
  return target;
}

// A path that realpath cannot resolve, such as a deleted program's, is compared as given.
std::string resolved(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string out(real);
  free(real);
  return out;
}

// The process runs `program` (resolved) and belongs to our real uid.
bool runs_own_program(pid_t pid, const std::string& program) {
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 || st.st_uid != getuid()) return false;
  return link_target(dir + "/exe") == program;
}

}  // namespace

uint32_t process_id() { return uint32_t(getpid()); }

std::string executable_path() { return link_target("/proc/self/exe"); }

std::vector<pid_t> own_processes_running(const std::string& program_path) {
  std::vector<pid_t> pids;
  if (program_path.empty()) return pids;
  const std::string program = resolved(program_path);
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = strtol(entry->d_name, &end, 10);
    // Only names that are wholly a positive number pass: "1234" does, "self" and "12x" do not.
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    if (runs_own_program(pid_t(pid), program)) pids.push_back(pid_t(pid));
  }
  closedir(proc);
  return pids;
}

bool end_own_process(pid_t pid, const std::string& program_path) {
  if (pid <= 0 || program_path.empty() || !runs_own_program(pid, resolved(program_path))) return false;
  if (kill(pid, SIGKILL) != 0) return false;
  // Our own child would stay a zombie; anyone else's is reaped by its parent.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace plat
