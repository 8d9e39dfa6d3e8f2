// FileItemTab: what the library remembers about files being read.
//
// File items: per file (file id, cluster id) its nodes in access order, its
// length and attributes. The first lookup of a file starts one node query
// (NodeLookup); lookups arriving meanwhile wait on the item and are all
// answered by that query. Later lookups are answered from memory. The
// maintenance pass re-queries an item 5 s after its last refresh while it
// is read, and drops it after its idle limit (30 s, or 4 s for files of at
// most 1 MiB) without lookups; timed, it runs when its first item falls due
// and sleeps while the table is empty. A query's answer goes to the item it was
// asked for: lookups waiting on an item that left the table meanwhile
// (deleted, idle, stopped) are still answered.
//
// Handle cache: per (start stamp, file id, node id) one storage-agent
// handle. The first request opens it; requests arriving while it opens wait
// for that open. A failed open is forgotten at once; a handle not handed
// out for 30 s is closed by the handle sweep.
//
// Completions run exactly once, with no lock of the table held: before the
// call returns (answers from memory, refusals) or on the thread that
// delivers the answer from below. Times come from the injected clock; the
// two passes run on the table's own tickers, or are called by tests.
// Thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/gmhelper/gm_rw_lock.h"
#include "storage/access/core/access_clock.h"
#include "storage/access/core/agent_holder.h"
#include "storage/access/core/in_flight.h"
#include "storage/access/core/node_lookup.h"
#include "storage/access/core/placement.h"
#include "storage/access/core/ticker.h"

// Who runs the periodic passes: the component's own timers, or the test.
enum class Passes { kTimed, kByHand };

class IANTGetFileLenCB {
 public:
  virtual void on_ant_get_filelen(int32_t error, uint32_t cluster_id, const char* store_path, uint64_t file_length,
                                  const FileAttrRecord& attr, const NodeList& nodes, uint64_t context) = 0;

 protected:
  ~IANTGetFileLenCB() = default;
};

class IANTGetFileHandleCB {
 public:
  virtual void on_ant_get_file_handle(int32_t error, uint64_t handle, uint64_t context) = 0;

 protected:
  ~IANTGetFileHandleCB() = default;
};

class FileItemTab {
 public:
  static constexpr size_t kBuckets = 100;

  // All references must outlive the table. The destructor waits for the
  // node queries and opens still awaiting their answer.
  FileItemTab(NodeLookup& lookup, NodeTable& nodes, AgentHolder& agents, const AccessClock& clock);
  ~FileItemTab();
  FileItemTab(const FileItemTab&) = delete;
  FileItemTab& operator=(const FileItemTab&) = delete;

  // Starts the two maintenance passes on tickers (Passes::kTimed), or only
  // marks the table running (tests call the passes).
  bool start(Passes passes = Passes::kTimed);
  // Runs both passes once as a stopped table (dropping every item, closing
  // every handle when an agent is still held) and empties the buckets.
  void stop();

  void asyn_get_access_nodes(uint32_t cluster_id, const std::string& store_path, const Id128& file_id,
                             IANTGetFileLenCB* cb);
  void remove_file_item(const char* name, uint32_t cluster_id);

  // `address` may be null (the agent then uses no address).
  void asyn_get_file_handle(const std::string& store_path, uint64_t start_stamp, const Id128& file_id,
                            const Id128& node_id, const GMAddrEx* address, IANTGetFileHandleCB* cb);
  // Takes a handle out of the cache without closing it: 0 when the entry
  // was there and open (removed when `handle` is 0 or its handle; `handle`
  // gets the entry's handle), -1 when missing or still opening.
  int32_t remove_file_handle(uint64_t start_stamp, const Id128& file_id, const Id128& node_id, uint64_t& handle);

  // The passes; each returns the delay before its next run.
  uint32_t maintain_file_item();
  uint32_t maintain_sa_fhandle();

  // Tests and diagnostics.
  size_t item_count();
  size_t handle_count();
  uint64_t item_passes() const { return item_ticker_.runs(); }  // timed ones

  struct FileKey {
    Id128 file_id;
    uint32_t cluster_id = 0;
    bool operator<(const FileKey& o) const {
      if (cluster_id != o.cluster_id) return cluster_id < o.cluster_id;
      return file_id < o.file_id;
    }
  };
  struct FileItem;
  struct HandleKey {
    uint64_t start_stamp = 0;
    Id128 file_id;
    Id128 node_id;
    bool operator<(const HandleKey& o) const {
      if (start_stamp != o.start_stamp) return start_stamp < o.start_stamp;
      if (int c = file_id.compare(o.file_id); c != 0) return c < 0;
      return node_id < o.node_id;
    }
  };
  class HandleValue;

 private:
  struct Bucket {
    GMRWLock lock;
    std::map<FileKey, std::shared_ptr<FileItem>> items;  // guarded by lock
  };
  static size_t bucket_of(const Id128& file_id);
  std::shared_ptr<FileItem> find_item(const FileKey& key);  // a reference, or null
  void answer_from_item(const std::shared_ptr<FileItem>& item, uint32_t cluster_id, IANTGetFileLenCB* cb);
  void update_item_nodes(FileItem& item, const Id128& file_id, NodeList answered);  // item lock held
  // Queries the nodes of `item`'s file; the answer goes to that item (also
  // when it has left the table meanwhile: its waiting lookups are answered).
  void start_query(const std::shared_ptr<FileItem>& item, uint32_t cluster_id, const Id128& file_id, uint8_t copies);
  void on_get_file_nodes(const std::shared_ptr<FileItem>& item, int32_t error, uint32_t cluster_id,
                         const char* store_path, const FileAttrRecord& attr, uint64_t file_length,
                         const NodeList& nodes);
  class ItemQuery;

  NodeLookup& lookup_;
  NodeTable& nodes_;
  AgentHolder& agents_;
  const AccessClock& clock_;
  std::atomic<bool> running_{false};
  std::mutex control_;  // serialises start and stop
  Ticker item_ticker_;
  Ticker handle_ticker_;
  FileKey resume_key_;  // touched only by the item pass
  std::array<Bucket, kBuckets> buckets_;
  GMRWLock cache_lock_;
  std::map<HandleKey, std::shared_ptr<HandleValue>> cache_;  // guarded by cache_lock_
  std::atomic<uint32_t> item_numbers_{0};
  InFlight in_flight_;  // node queries and opens awaiting their answer
};
