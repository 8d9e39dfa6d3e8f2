// The exports of libNodeAccess.so: the process-wide cluster access manager
// (IAsynNodeAccess) and a few synchronous questions.
//
// Order of use: create_asyn_nodeaccess_agent, optionally set_user_path and
// set_user_space_stat, start_node_access; any slot of the interface; then
// stop_node_access before destroy_asyn_nodeaccess_agent. Every export may be
// called from any thread; start and stop are serialised inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "storage/access/asyn_node_access_intf.h"
#include "storage/access/node_record.h"
#include "storage/common/bootstrap_info.h"

#if defined(NODEACCESS_BUILDING)
#define NODEACCESS_API __attribute__((visibility("default")))
#else
#define NODEACCESS_API
#endif

// The process's manager, made on first use.
NODEACCESS_API IAsynNodeAccess* create_asyn_nodeaccess_agent();
// Destroys the manager (it must be stopped first) and forgets it.
NODEACCESS_API void destroy_asyn_nodeaccess_agent();
// Connects to the cluster's ZooKeeper (the bootstrap's host list, or its
// mapped list with `mapped`), makes the storage agent from `cfg_dir`, starts
// the node refresh and the file tables. False when the bootstrap has no
// server time or ZooKeeper cannot be reached; true when already started.
NODEACCESS_API bool start_node_access(uint32_t cluster_id, const BootstrapInfo* info, uint32_t timeout_ms,
                                      const char* cfg_dir, bool mapped);
// Writes pending space changes, closes handles and sessions. Requests in
// flight complete with the errors of the layers below.
NODEACCESS_API void stop_node_access();
// The ZooKeeper record of the default user (space accounting): the user
// of opens and end-of-file changes that name none. Null is refused.
NODEACCESS_API void set_user_path(const char* path);
NODEACCESS_API void set_user_space_stat(bool on);
// Used and total bytes of a user whose changes are booked; false (both 0)
// when the accounting is off or the user has none.
NODEACCESS_API bool get_user_space_info(const char* user_path, uint64_t* used, uint64_t* total);
// The cluster's storage nodes: from the node cache (without nodes that just
// became overloaded) with `cached`, else freshly from ZooKeeper.
NODEACCESS_API bool get_storage_nodes(std::vector<NodeRecord>* nodes, bool cached);
// The file id of `path` into file_id, and `nodes` put in ring order for it;
// returns the position in id order of the node that now comes first. -1
// when an argument is null or the file id cannot be computed (the digest
// failed): file_id and nodes are then left as they were.
NODEACCESS_API int32_t compute_store_nodes(const char* path, uint8_t file_id[16], std::vector<NodeRecord>* nodes);
// The storage directory of `path` into `out` (`capacity` bytes, always
// terminated); an empty text when it does not fit, an argument is null or
// the file id cannot be computed (the digest failed).
NODEACCESS_API void get_store_dir(const char* path, char* out, size_t capacity);
