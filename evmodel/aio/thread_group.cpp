/*
 * Counts the threads that groups ask for, reports the processors online and pins threads to
 * processors.
 */
#include "evmodel/aio/thread_group.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace aio {

uint32_t total_threads(const ThreadGroup* groups, uint32_t group_count) {
  uint32_t total = 0;
  for (uint32_t i = 0; groups && i < group_count; ++i) total += groups[i].count;
  return total;
}

uint32_t processor_count() {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<uint32_t>(count) : 1;
}

bool pin_thread(std::thread& thread, uint64_t mask) {
  if (mask == 0) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  // Mask 5 has bits 0 and 2 set, so the thread may run on processors 0 and 2.
  for (unsigned cpu = 0; cpu < 64; ++cpu)
    if (mask & (uint64_t{1} << cpu)) CPU_SET(cpu, &set);
  return pthread_setaffinity_np(thread.native_handle(), sizeof(set), &set) == 0;
}

}  // namespace aio
