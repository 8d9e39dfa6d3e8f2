// ZKManager: the provider's door to ZooKeeper. It holds the current
// Zookeeper session object and wraps every node operation so that a request
// that meets a broken session (error 70) is repeated after a reconnection,
// as long as its retry budget (ms since the request; zk::kNoReconnect:
// never) has not run out. Reconnections run one at a time on the manager's
// own worker thread: a request that arrives after another one reconnected
// finds the session usable and is simply repeated.
//
// Completions follow zk_types.h; the context passed to them is always null
// except for create, which hands its caller's context back.
//
// Thread-safety: operations from any thread once start() returned true;
// start and stop by the owner, stop not from a completion.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/gmhelper/gm_rw_lock.h"
#include "corekit/task/task_dealer.h"
#include "storage/provider/zookeeper.h"

class ZKManager {
 public:
  ZKManager();
  ~ZKManager();
  ZKManager(const ZKManager&) = delete;
  ZKManager& operator=(const ZKManager&) = delete;

  // Connects (waiting at most 5000 ms for the session, as long as its
  // session time-out) and starts the reconnection worker. False leaves
  // nothing running.
  bool start(const Zookeeper::Settings& settings);
  // Stops the worker and the current session; requests in flight end with
  // 70. Nothing when not started.
  void stop();

  void asyn_get_node_data(const char* path, IGetNodeDataNT* done, zk::PathForm form, zk::NodeKind kind,
                          uint32_t budget_ms, const char* user);
  void asyn_set_node_data(const char* path, const char* data, int length, ISetNodeDataNT* done, zk::PathForm form,
                          zk::NodeKind kind, int32_t version, uint32_t budget_ms, const char* user = nullptr);
  void asyn_create_node(const char* path, const char* data, int length, ICreateNodeNT* done, zk::PathForm form,
                        zk::NodeKind kind, void* context, uint32_t budget_ms, const char* user);
  void asyn_delete_node(const char* path, IDeleteNodeNT* done, zk::PathForm form, zk::NodeKind kind,
                        uint32_t budget_ms, const char* user);
  // Budget fixed at 20000 ms.
  void asyn_rename_node(const char* source, const char* destination, bool replace, IRenameNodeNT* done);
  void asyn_get_children(const char* path, IGetChildrenNT* done, zk::PathForm form, uint32_t budget_ms,
                         const char* user);

  // The current session object (null before start and after stop).
  std::shared_ptr<Zookeeper> current();
  // Reconnections begun (the session was found broken) and those that made
  // a usable session again (diagnostics and tests).
  int reconnectAttempts() const { return reconnect_attempts_.load(std::memory_order_relaxed); }
  int reconnections() const { return reconnections_.load(std::memory_order_relaxed); }

  // Internal to the request wrappers (zk_manager.cpp).
  class Request;
  // Queues a reconnection for `request`; false when the worker does not
  // take it (the request then fails).
  bool queueReconnect(Request* request);
  // Makes the session usable again within `wait_ms`; true when it is.
  bool reconnect(uint32_t wait_ms);

 private:
  GMRWLock lock_;                         // shared to read current_, exclusive to replace it
  std::shared_ptr<Zookeeper> current_;    // guarded by lock_
  Zookeeper::Settings settings_;          // set by start
  TaskDealer worker_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> reconnect_attempts_{0};
  std::atomic<int> reconnections_{0};
};
