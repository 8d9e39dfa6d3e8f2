// Test support: the process's resident memory, for tests that show that
// outside input cannot grow memory without bound (they compare the size
// before and after a flood against a generous cap). Header-only, Linux.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdio>

namespace resident_test {

// Sanitizer builds keep shadow memory and hold freed blocks in quarantine:
// resident sizes there say nothing about the code's own use, so memory
// bounds are checked in the normal build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentSizeIsMeaningful = false;
#else
inline constexpr bool kResidentSizeIsMeaningful = true;
#endif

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
