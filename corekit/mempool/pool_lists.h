// Private to corekit: the shared lists behind XMemPool's per-thread fronts.
#pragma once

namespace corekit::detail {

// Puts a free raw payload (header first, `ref` already 0) into the shared
// list of `bucket`.
void release_to_list(char* payload, int bucket);

}  // namespace corekit::detail
