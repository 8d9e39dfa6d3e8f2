// The end-of-file change of a cluster file (the manager's
// asyn_set_end_of_file): the file is opened for writing under an internal
// handle (joining its writer when one is open), the change takes the whole
// file in the writer's range check (it waits for the writes in flight and
// later writes wait for it; a growth refused by the space accounting ends
// it with 122), then the new length is set with fresh inline attributes
// (update time, copy count) on every node that holds the newest copy. It
// succeeds when one node took it; else it ends with the last node's error
// (320 when no node holds the file). The internal handle is closed and the
// length change booked to the space accounting at the end, for the user
// the change names (its growth checked against that user's quota).
//
// Thread-safety: started on the caller's thread; it goes on on the
// threads that answer it (writer, lookup, storage agent).
#pragma once

#include <cstdint>

#include "storage/access/asyn_node_access_intf.h"

class Manager;

// Starts the change; `cb` is called exactly once, never inside this call
// unless the storage agent is missing (314). The arguments are checked by
// the caller.
// `user_path`: whose space the change is (null or empty: the default user).
void start_set_end_session(Manager& manager, const char* user_path, const char* path, uint64_t new_length,
                           ICAASetEndOfFileCB* cb, uint64_t context, int32_t timeout);
