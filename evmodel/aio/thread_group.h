// Thread groups of the completion-port layer: how many threads to run and
// on which processors, and the helpers that start such threads.
#pragma once

#include <cstdint>
#include <thread>

namespace aio {

struct ThreadGroup {
  uint64_t affinity_mask = 0;  // bit n: processor n; 0 leaves the thread unpinned
  uint32_t count = 0;          // threads of this group
};

// Sum of the groups' counts.
uint32_t total_threads(const ThreadGroup* groups, uint32_t group_count);

// Number of processors online (at least 1).
uint32_t processor_count();

// Pins `thread` to `mask` (0: nothing to do). False when the system refuses
// the mask (no such processor, or none allowed to this process).
bool pin_thread(std::thread& thread, uint64_t mask);

}  // namespace aio
