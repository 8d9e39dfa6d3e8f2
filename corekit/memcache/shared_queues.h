// Private to corekit: the process-wide queues of the memory caches.
#pragma once

namespace corekit::detail {

// Releases a block of any cache into the shared queue of its size class
// (for a thread that has no cache of its own, or a block another cache
// handed out). A wrong header is reported and the block is not queued.
void release_to_shared_queue(char* block);

}  // namespace corekit::detail
