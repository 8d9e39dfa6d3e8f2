// Private to corekit: the event pool as the blocking extent lock uses it.
#pragma once

class GMSysEvent;

namespace corekit::detail {

// An idle pooled event, or a new one while the pool is enabled; null
// (without the complaint of xlock_pool_pop_event) when the pool was never
// made or is closed. Return it with xlock_pool_push_event.
GMSysEvent* pop_pooled_event();

}  // namespace corekit::detail
