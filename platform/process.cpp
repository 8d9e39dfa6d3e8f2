#include "platform/process.h"

#include <unistd.h>

#include <climits>

namespace plat {

uint32_t process_id() { return uint32_t(getpid()); }

std::string executable_path() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  return std::string(path, size_t(n));
}

}  // namespace plat
