// ShareMemManager: maps the blocks that the local storage service lends for
// local reads and writes (layout and naming: storage/wire/share_mem_head.h).
//
// A lent block is named by (service identity, service pid, section handle,
// block offset). The section handle becomes the service's shared-memory
// object (opened by name and checked to be ours: the "handle"); a view maps
// one block (or, with big view, the whole section) read-write with the
// block's guard page made inaccessible. With the configuration's Save
// switches handles and views are cached (127 buckets each, one lock per
// bucket), with Recycle idle entries are dropped by a recycle thread, with
// Handle Prefetch every section is fetched at start and its data pages
// touched. A new service identity in an answer (a restarted service) drops
// every cached handle and view before the next mapping; mappings still held
// keep their own reference.
//
// Cached views are keyed by section and, without big view, by block offset
// too: a view of one block never serves another block of the section.
//
// Thread-safety: start and stop from the agent's init and uninit;
// everything else from any thread. The service lock is taken before any
// bucket lock; bucket locks one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "storage/agent/engine/loop_thread.h"
#include "storage/wire/wire_records.h"

struct MappedBlock {
  char* address = nullptr;
  void* view = nullptr;  // the view's cache item; null: nothing mapped
};

class ShareMemManager {
 public:
  // Sends one request for the section list from `resume` on (the agent's
  // local channel); used by prefetch.
  using FetchSections = std::function<void(uint64_t resume)>;

  ShareMemManager() = default;
  ~ShareMemManager() { stop(); }
  ShareMemManager(const ShareMemManager&) = delete;
  ShareMemManager& operator=(const ShareMemManager&) = delete;

  // Copies the configuration's switches, asks for the section list when
  // handle save and prefetch are on, starts the recycle thread when a
  // Recycle switch is on. True when running (also when it ran already).
  bool start(FetchSections fetch = {});
  // Stops the recycle thread and drops every cached handle and view.
  void stop();
  bool running() const { return running_.load(); }

  // Maps the lent block; true with `out` set and the mapped-block count
  // raised. `read`: the read view table, else the write table.
  bool map_block(MappedBlock& out, uint64_t identity, uint32_t service_pid, uint8_t node, uint64_t section_handle,
                 uint64_t block_offset, bool read);
  // Gives the view reference of `block` back (unmapped unless cached) and
  // lowers the count; `block` is emptied. Nothing for an empty block.
  void release_view(MappedBlock& block);
  // Stores the service's blocks per section, once (while it is 0).
  void set_slot_count(uint16_t count);
  uint16_t slot_count() const { return slot_count_.load(); }
  // Blocks mapped and not released, in the whole process.
  static uint32_t mapped_count();

  // One answer of the section list: maps and touches each section's data
  // pages (never a guard page, never beyond a view), then asks for the next
  // part unless `finished`.
  void prefetch_share_mem_handles(bool finished, uint64_t identity, uint32_t service_pid,
                                  const std::vector<MappingRecord>& sections, uint16_t slot_count);

  // The recycle thread's period for a recycle time: a tenth, at least 100.
  static uint32_t recycle_period(uint32_t recycle_time_ms);
  // Cached items now (tests and logs).
  size_t cached_views() const;
  size_t cached_handles() const;
  uint64_t identity() const;

  struct Item;

 private:
  using Key = std::pair<uint64_t, uint64_t>;  // section, block offset (0 for big views and handles)
  struct Bucket {
    mutable std::shared_mutex lock;
    std::map<Key, Item*> items;  // guarded by lock
  };
  struct Table {
    Bucket buckets[127];
  };

  bool check_sa_change(uint64_t identity, uint32_t pid);
  Item* get_handle(uint64_t section, uint64_t min_size);
  Item* get_view(uint64_t section, uint64_t block_offset, bool read, char*& block);
  Item* map_view(uint64_t section, uint64_t block_offset);
  static void release_item(Item* item);
  void close_all();
  void recycle(Table& table, uint32_t now);
  size_t count(const Table& table) const;

  std::atomic<bool> running_{false};
  mutable std::shared_mutex service_lock_;
  uint64_t identity_ = 0;  // guarded by service_lock_
  uint32_t service_pid_ = 0;  // guarded by service_lock_
  Table handles_, read_views_, write_views_;
  bool handle_save_ = false, handle_prefetch_ = false, handle_recycle_ = false;
  bool view_save_ = false, big_view_ = false, view_recycle_ = false;
  uint32_t recycle_time_ = 10000;
  std::atomic<uint16_t> slot_count_{0};
  FetchSections fetch_;
  LoopThread recycler_;
};
