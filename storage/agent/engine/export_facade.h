// The one synchronous facade that the administration exports share: made
// on first use (remote_only false, no configuration directory) and kept for
// the process's life. Null when no agent could be made (logged); the next
// call tries again. Any thread.
#pragma once

#include "storage/agent/storage_access_agent_intf.h"

IStorageAccessAgent3_1* create_agent();
