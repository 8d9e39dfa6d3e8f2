// Manager: the process's IAsynNodeAccess. It holds the node pool (the
// cluster's nodes in ZooKeeper), the node cache and regions (refreshed
// every 3 s), the node lookup, the file item table, the open readers, the
// space book and the storage agent's holder; this file is their start,
// stop and the slots of the interface.
//
// Creation and deletion are file_sessions.h, writers file_writer.h, the
// end-of-file change end_of_file.h.
//
// Start and stop are serialised; slots may be called from any thread at
// any time (see asyn_node_access_intf.h for the completion contract). The
// destructor waits for reads and node queries still in flight.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/gmhelper/gm_rw_lock.h"
#include "corekit/task/task_dealer.h"
#include "storage/access/asyn_node_access_intf.h"
#include "storage/access/core/access_clock.h"
#include "storage/access/core/agent_holder.h"
#include "storage/access/core/file_item_tab.h"
#include "storage/access/core/file_reader.h"
#include "storage/access/core/file_writer.h"
#include "storage/access/core/in_flight.h"
#include "storage/access/core/node_lookup.h"
#include "storage/access/core/node_pool.h"
#include "storage/access/core/notify_sender.h"
#include "storage/access/core/placement.h"
#include "storage/access/core/retry_timer.h"
#include "storage/access/core/space_book.h"
#include "storage/access/core/ticker.h"
#include "storage/common/bootstrap_info.h"

inline constexpr uint64_t kReadHandleBase = 0x3000000000000000ull;
inline constexpr uint64_t kWriteHandleBase = 0x3400000000000000ull;
inline constexpr uint64_t kReadWriteHandleBase = 0x3800000000000000ull;

// Kind of a cluster handle: 12, 13 or 14 for ours, else another number.
inline uint32_t handle_kind(uint64_t handle) { return static_cast<uint32_t>(((handle >> 56) & 0xFC) >> 2); }

// What tests replace; the defaults are the production parts.
struct ManagerParts {
  AgentFactory agent_factory;                   // empty: create_asynblock_agent
  ICloudNodesPool* pool = nullptr;              // null: ZooKeeper through the bootstrap's hosts
  const AccessClock* clock = nullptr;           // null: the monotonic clock
  // The notify senders' synchronous agent; empty: create_storage_access_agent
  // (remote only, the start's configuration folder).
  std::function<IStorageAccessAgent3_1*()> sync_agent_factory;
  Passes passes = Passes::kTimed;
};

class Manager final : public IAsynNodeAccess {
 public:
  explicit Manager(ManagerParts parts = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  bool start(uint32_t cluster_id, const BootstrapInfo* info, uint32_t timeout_ms, const char* cfg_dir, bool mapped);
  void stop();
  bool started() const { return started_; }

  // IAsynNodeAccess.
  void asyn_create_file(const char* path, ICAACreateFileCB* cb, const void* create_options, int32_t slice_kind,
                        uint64_t file_length, uint8_t copies, uint64_t context, int32_t timeout) override;
  void asyn_create_open_file(const char* user_path, const char* path, int32_t mode, ICAAOpenFileCB* cb,
                             int32_t slice_kind, uint64_t file_length, uint8_t copies, uint64_t context,
                             int32_t timeout) override;
  void asyn_create_write_file(const char* path, uint64_t file_length, int32_t slice_kind, uint8_t copies,
                              void* creation_argument, const char* data, uint32_t data_length,
                              ICAACreateWriteFileCB* cb, uint64_t context, int32_t timeout) override;
  void asyn_open_file(const char* user_path, const char* path, int32_t mode, ICAAOpenFileCB* cb, uint8_t copies,
                      uint64_t context, int32_t timeout) override;
  void asyn_close_file(uint64_t handle, ICAACloseFileCB* cb, uint64_t context) override;
  void asyn_write_file(uint64_t handle, uint64_t offset, const char* data, uint32_t length, ICAAWriteFileCB* cb,
                       uint64_t context, int32_t timeout) override;
  void asyn_write_file_2(uint64_t handle, uint64_t offset, const ClusterBufferRecord* buffers, uint32_t count,
                         ICAAWriteFileCB2* cb, uint64_t context, int32_t timeout) override;
  void asyn_read_file(uint64_t handle, uint64_t offset, uint32_t length, ICAAReadFileCB* cb, bool cache,
                      uint32_t preread_size, uint32_t priority, bool force_check, uint64_t context,
                      int32_t timeout) override;
  void asyn_delete_file(const char* user_path, const char* path, ICAADeleteFileCB* cb, uint8_t mode,
                        uint64_t context, int32_t timeout) override;
  void asyn_file_exist(const char* path, ICAAFileExistCB* cb, uint64_t context, int32_t timeout) override;
  void asyn_get_file_len(const char* path, ICAAGetfilelenCB* cb, uint64_t context, int32_t timeout) override;
  void asyn_get_file_attr(const char* path, ICAAGetFileAttrCB* cb, uint64_t context, int32_t timeout) override;
  void asyn_query_block_valid_info(const char* path, uint32_t first_block, ICAAQueryBlockValidInfoCB* cb,
                                   uint64_t context, int32_t timeout) override;
  void asyn_set_end_of_file(const char* user_path, const char* path, uint64_t new_length, ICAASetEndOfFileCB* cb,
                            uint64_t context, int32_t timeout) override;
  void asyn_get_cluster_space_info(ICAAGetClusterSpaceInfoCB* cb, uint64_t context) override;

  // Registers a reader for `name` under `handle` (0: a new read-only
  // handle, else one of kind 14): 0, 22, or the reader's error.
  int32_t open_file_reader(const char* name, uint64_t& handle);
  int32_t close_file_reader(uint64_t handle);
  uint64_t next_handle_number();
  // Opens (or joins) the writer of `path` under a new handle of `base`;
  // `cb` gets the handle (a failed open closed it). The writes on the
  // handle are `user_path`'s space (null or empty: the default user).
  void open_writer(const char* user_path, const char* path, uint64_t base, uint8_t copies, int32_t slice_kind,
                   uint64_t file_length, bool create, int32_t timeout, ICAAOpenFileCB* cb, int32_t mode,
                   uint64_t context);
  // The writer of a write handle, or null.
  std::shared_ptr<FileWriter> get_file_writer(uint64_t handle);
  // The writer of a write handle (null when it is not open) and the user
  // its open named (empty: the default user).
  std::shared_ptr<FileWriter> get_file_writer(uint64_t handle, std::string& user);
  // Closes a write handle; the last handle of a file lets its writer go.
  // Always 0 (an unknown handle is logged).
  int32_t close_file_writer_sync(uint64_t handle);

  // The cluster's nodes: from the cache (without nodes overloaded for 1 to
  // 3 refreshes) or freshly from the pool, with the address mapping.
  int32_t get_neighbor_node_list(NodeList& nodes, bool from_cache);
  // The cached record of node `node_id` of this cluster: 0, -1 when no
  // candidate has that id (nodes left out for overload are not found).
  int32_t get_node_info(uint32_t cluster_id, const Id128& node_id, NodeRecord& record);
  // One node refresh (the timer's task; tests call it).
  void refresh_nodes();
  // The node check of every open writer (the 2 s timer's task; tests call
  // it).
  void maintain_writers();
  // The cluster clock: server time at start plus the local time since.
  uint64_t cluster_time() const;
  // IPv4 address (host order) through the bootstrap's mapping.
  uint32_t map_address(uint32_t ipv4) const;
  void lookup_file_nodes(const LookupRequest& request, IGetFileNodesNT* cb) { lookup_.asyn_get_file_nodes(request, cb); }
  // The lookup of a file's newest copies (3 asked for) within `timeout`;
  // none when the file id cannot be computed (logged here).
  std::optional<LookupRequest> newest_copies_of(const char* path, int32_t timeout) const;
  // A create's answer that must not run on the caller's thread: on a
  // worker, or here when the workers are stopped.
  void answer_later(std::function<void()> answer) {
    if (!defer(answer)) answer();
  }

  SpaceBook& space() { return space_; }
  NotifySender& delete_notices() { return delete_notices_; }
  NotifySender& repair_notices() { return repair_notices_; }
  FileItemTab& items() { return items_; }
  NodeTable& node_table() { return nodes_; }
  AgentHolder& agents() { return agents_; }
  // Where failed node closes wait before they go again: the manager's own
  // timer, run from start to stop (which ends the waits).
  std::shared_ptr<RetryTimer> retries() const { return retries_; }
  uint32_t cluster_id() const { return cluster_id_; }
  const AccessClock& clock() const { return *clock_; }
  // The manager's sessions count themselves here while they run.
  InFlight& work() { return work_; }

 private:
  bool defer(std::function<void()> work);
  NotifyParts notify_parts();

  ManagerParts parts_;
  MonotonicClock own_clock_;
  const AccessClock* clock_;
  std::mutex start_lock_;
  std::atomic<bool> started_{false};
  BootstrapInfo bootstrap_;       // guarded by start_lock_ (read after start)
  std::atomic<bool> mapped_{false};
  std::atomic<uint32_t> cluster_id_{0};
  std::atomic<int64_t> server_time_{0};
  std::atomic<uint64_t> local_start_{0};
  std::mutex handle_lock_;
  uint64_t handle_counter_ = 1;  // guarded by handle_lock_
  CloudNodesPool own_pool_;
  ICloudNodesPool* pool_;
  // Shared with the closes that wait on it, which may outlive the manager.
  const std::shared_ptr<TimedRetries> retries_ = std::make_shared<TimedRetries>();
  AgentHolder agents_;
  TaskDealer dealer_;
  NodeTable nodes_;
  NodeLookup lookup_;
  FileItemTab items_;
  SpaceBook space_;
  InFlight work_;  // reads and sessions of the manager still awaiting their answer
  std::string cfg_dir_;  // set by start, read by the senders' agent factory
  NotifySender delete_notices_;
  NotifySender repair_notices_;
  GMRWLock read_lock_;
  std::map<uint64_t, std::shared_ptr<FileReader>> readers_;  // guarded by read_lock_
  struct WriterEntry {
    std::shared_ptr<FileWriter> writer;
    uint64_t open_count = 0;
    std::set<uint64_t> handles;
  };
  // The open writer of `path` leaves the tables; its length, 0 when none.
  uint64_t drop_writer_of(const char* path);
  GMRWLock write_lock_;
  std::map<std::string, WriterEntry> writers_;                   // guarded by write_lock_
  struct WriteHandle {
    std::shared_ptr<FileWriter> writer;
    std::string user;  // whose space its writes are; empty: the default user
  };
  std::map<uint64_t, WriteHandle> write_handles_;  // guarded by write_lock_
  Ticker refresh_ticker_;
  Ticker space_ticker_;
  Ticker writer_ticker_;
};
