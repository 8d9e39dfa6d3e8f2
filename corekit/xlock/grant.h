// Private to corekit: how the asynchronous locks hand a grant to a waiter
// that was queued. The grant task goes to the lock thread pool; when the
// pool does not take it (not running), it runs at once on the calling
// thread, so a grant is never lost. Call without holding the lock's own
// mutex: the notifier may run inside.
#pragma once

#include "corekit/task/itask.h"

namespace corekit::detail {

// Takes ownership of `task` (not null).
void hand_grant(ITask* task);

}  // namespace corekit::detail
