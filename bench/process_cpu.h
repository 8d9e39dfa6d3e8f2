// The process's CPU time (all threads, user and system), for benchmarks
// that count what a path costs rather than how long it waits.
#pragma once

#include <sys/resource.h>

namespace benchx {

inline double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

}  // namespace benchx
