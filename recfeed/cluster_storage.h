// ClusterStorage: the feed's storage access to the cluster file system: a
// login through the namespace provider (create_velfs_asyn_provider with
// the login text), then open (read rights only), read, close and list
// forwarded to it. Without a provider (no login, or a failed one) every
// operation fails at once with 9 without reaching one. The contract is
// IStorageAccess's (storage_access.h).
#pragma once

#include <memory>

#include "recfeed/storage_access.h"

namespace recfeed {

std::unique_ptr<IStorageAccess> make_cluster_storage();

}  // namespace recfeed
