// The exports of libNodeAccess.so over the process's one Manager. Built into
// the core with the export switch on, so the library linked whole exports
// them and tests reach them too.
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "storage/access/core/access_log.h"
#include "storage/access/core/file_id.h"
#include "storage/access/core/manager.h"
#include "storage/access/node_access_api.h"

namespace {

std::mutex g_lock;
Manager* g_manager = nullptr;  // guarded by g_lock

// Made on first use, by whichever export comes first. The lock covers only the pointer, not the
// use of the returned reference, so no call may still be running when the manager is destroyed.
Manager& manager() {
  std::lock_guard hold(g_lock);
  if (g_manager == nullptr) g_manager = new Manager;
  return *g_manager;
}

}  // namespace

IAsynNodeAccess* create_asyn_nodeaccess_agent() { return &manager(); }

// Without a manager the delete does nothing; a later export call makes a fresh one.
void destroy_asyn_nodeaccess_agent() {
  std::lock_guard hold(g_lock);
  delete g_manager;
  g_manager = nullptr;
}

bool start_node_access(uint32_t cluster_id, const BootstrapInfo* info, uint32_t timeout_ms, const char* cfg_dir,
                       bool mapped) {
  return manager().start(cluster_id, info, timeout_ms, cfg_dir, mapped);
}

void stop_node_access() { manager().stop(); }

void set_user_path(const char* path) { manager().space().set_user_path(path); }

void set_user_space_stat(bool on) { manager().space().set_enabled(on); }

bool get_user_space_info(const char* user_path, uint64_t* used, uint64_t* total) {
  return manager().space().get_user_space_info(user_path, used, total);
}

bool get_storage_nodes(std::vector<NodeRecord>* nodes, bool cached) {
  if (nodes == nullptr) return false;
  return manager().get_neighbor_node_list(*nodes, cached) == 0;
}

// Answers -1 for a null argument or a failed digest. The id is written out before the sort, and
// the caller's own list is handed to sort_ring, whose result is returned.
int32_t compute_store_nodes(const char* path, uint8_t file_id[16], std::vector<NodeRecord>* nodes) {
  if (path == nullptr || file_id == nullptr || nodes == nullptr) return -1;
  const std::optional<Id128> id = file_id_of(path);
  if (!id) {
    access_log(3, "file %s: no file id (digest failed)", path);
    return -1;
  }
  std::memcpy(file_id, id->bytes, 16);
  return sort_ring(*id, *nodes);
}

void get_store_dir(const char* path, char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return;
  // Emptied first, so a null path or a failed digest leaves an empty string.
  out[0] = '\0';
  if (path == nullptr) return;
  const std::optional<std::string> dir = store_dir(path);
  if (!dir) {
    access_log(3, "file %s: no storage directory (digest failed)", path);
    return;
  }
  // A directory that does not fit is not cut short: 10 characters need a capacity of 11, and with
  // 10 the result stays empty.
  if (dir->size() + 1 > capacity) return;
  std::memcpy(out, dir->c_str(), dir->size() + 1);
}
