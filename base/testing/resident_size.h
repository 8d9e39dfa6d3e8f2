// Test support: the process's resident memory, for tests that show that
// outside input cannot grow memory without bound (they compare the size
// before and after a flood against a generous cap). Header-only, Linux.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdio>

namespace resident_test {

// Resident bytes of this process (/proc/self/statm, second field); 0 when
// it cannot be read.
inline size_t ResidentBytes() {
  unsigned long total = 0, resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  const int read = std::fscanf(statm, "%lu %lu", &total, &resident);
  std::fclose(statm);
  if (read != 2) return 0;
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace resident_test
