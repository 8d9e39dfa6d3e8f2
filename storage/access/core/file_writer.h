// FileWriter: the one writer of a cluster file open for writing, shared by
// every write handle of that file (the manager keeps it by name with an
// open count). An open learns the file's target nodes from the lookup
// (newest copies; a create accepts a missing file) and opens a storage
// handle on every target (creating the file there when it is new). Every
// write goes to all targets at once as one cluster write whose first
// target is the proxy that forwards the data to the others; a target that
// fails is given up (unless it is the last), an unreachable proxy hands
// over to the next target. Growth is asked of the space accounting first
// (122 when refused, and then the range is never recorded); writes and
// end-of-file changes that overlap one in flight wait for it. After a write that lost a target,
// and at the last close of a written file, the inline attributes (update
// time, copy count) are rewritten on every target.
//
// Node handles: open_on_nodes opens (or creates and opens) a file on a
// list of nodes and answers once with every node's handle;
// close_on_node closes one, sending a failed close again a bounded number
// of times after a growing wait on the library's retry timer (9 and 2 are
// final).
//
// Thread-safety: every call from any thread; answers come on storage-agent
// threads. A writer lives while the manager, an open or a write holds it;
// when it goes, its target handles are closed.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "storage/access/asyn_node_access_intf.h"
#include "storage/access/core/node_lookup.h"
#include "storage/access/core/retry_timer.h"

class Manager;

class IFWOpenFileCB {
 public:
  // 17: the file existed and a create was asked; the handle stays open.
  virtual void on_fw_open_file(int32_t error, const char* name, uint32_t block_size, uint64_t context) = 0;

 protected:
  ~IFWOpenFileCB() = default;
};

class IFWWriteFileCB2 {
 public:
  virtual void on_fw_write_file(int32_t error, const ClusterBufferRecord* buffers, uint32_t count, uint64_t offset,
                                uint32_t total, uint32_t written, uint64_t context) = 0;

 protected:
  ~IFWWriteFileCB2() = default;
};

// Block size of a slice kind: 0 8 KiB, 1 64 KiB, 2 256 KiB, else 1 MiB.
uint32_t block_size_of(int32_t slice_kind);

struct OpenedNode {
  NodeRecord node;
  uint64_t handle = 0;  // 0: that node failed
};
using OpenedNodes = std::vector<OpenedNode>;

// Opens `store_path` on every node (creating it with `inline_attr` when
// `create`); `done` gets 0 when a node opened (else -1, or 314 without an
// agent) and every node with its handle.
void open_on_nodes(AgentHolder& agents, const std::string& store_path, const NodeList& nodes, bool create,
                   uint64_t length, int32_t slice_kind, const InlineAttr& inline_attr,
                   std::function<void(int32_t, const OpenedNodes&)> done);
// Closes `handle` on the node at `address`: 0 sent, -1 without an agent
// (nothing sent, `done` not called). A close that fails is sent again, at
// most 4 sends in all, each after close_retry_delay_ms on `retries`; 9, 2,
// 22, 107 and 125 are final. `done` (may be empty) is called once with the
// result: 0, the final or last error, or sa_err::kCanceled when `retries`
// stops (or is stopped) while a send waits; on the agent's completion
// thread, the timer's thread or the thread that stops the timer.
int32_t close_on_node(AgentHolder& agents, const std::shared_ptr<RetryTimer>& retries, uint64_t handle,
                      const GMAddrEx& address, std::function<void(uint32_t)> done = {});
// The wait before send `attempt` + 1 (attempt 1 is the first failure):
// node_access.close_retry (100 ms), doubling each time, at most
// node_access.close_retry_cap (1600 ms).
uint32_t close_retry_delay_ms(int attempt);

// A request that holds a range of a writer's file while it is carried
// out: a write, or an end-of-file change (the manager's). The writer's
// range check books its growth and records its range, or queues it behind
// an overlapping range and later calls go() or refused() on the thread
// that ended that range.
class RangeRequest {
 public:
  enum class Kind { write, end_of_file };
  virtual Kind kind() const = 0;
  // A write: its first byte. An end-of-file change: 0.
  virtual uint64_t offset() const = 0;
  // A write: behind its last byte. An end-of-file change: the new length.
  virtual uint64_t end() const = 0;
  // The queued request's turn: its range is recorded now.
  virtual void go() = 0;
  // The queued request's growth was refused by the space accounting: it
  // ends with 122, its range never recorded.
  virtual void refused() = 0;

  // The growth booked by the range check (an end-of-file change may book
  // a negative one); the request reports it with its result.
  int64_t increment = 0;
  // Whose space the growth is: a user record's path, empty for the
  // default user. Set before the range check, then only read.
  std::string user;

 protected:
  ~RangeRequest() = default;
};

class WriteFileSession;

class FileWriter final : public IGetFileNodesNT, public std::enable_shared_from_this<FileWriter> {
 public:
  explicit FileWriter(Manager& manager);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  void asyn_open_file(uint64_t handle, const char* name, uint8_t copies, IFWOpenFileCB* cb, uint64_t context,
                      int32_t slice_kind, uint64_t file_length, bool create, int32_t timeout);
  // `user`: whose space the write's growth is (empty: the default user);
  // it is checked against that user's quota and booked to that user.
  void asyn_write_file(uint64_t offset, const ClusterBufferRecord* buffers, uint32_t count, IFWWriteFileCB2* cb,
                       uint64_t context, int32_t timeout, std::string user);
  // The last handle went (or the file was deleted): a written file gets
  // its inline attributes rewritten.
  void set_close_flag();
  // The manager's node check (every 2 s): the inline attributes of a
  // written file are rewritten; every 15th call of an open writer asks for
  // the file's nodes again. When no write is in flight or
  // younger than 30 s, the attributes are clean and the answer is not
  // older than the writer's own, a target whose node's service restarted
  // (its start stamp changed) is replaced by a fresh handle, nodes that
  // became the file's are opened and taken, the targets are put in ring
  // order from the file id and those beyond the copy count closed.
  void maintain_nodes_info();

  uint64_t file_length();
  size_t target_count();
  // For a change of the file beside the writes (its end): the least stamp
  // it may give the copies, and whether a node's copy was given up as a
  // target (it missed writes: it is not stamped again).
  uint64_t stamp_floor();
  bool given_up(const Id128& node_id);
  // The storage address of the first target, the proxy of every write
  // (diagnostics and tests); a default address without targets.
  GMAddrEx proxy_node_address();

  // The range and space check of a write or an end-of-file change: 0 go
  // (its range is recorded), 1 queued behind an overlapping range (go() or
  // refused() follows), 2 growth refused by the space accounting for the
  // request's user (nothing recorded). A write's range is [offset, end); an end-of-file change
  // holds the whole file, so it waits for every write in flight and every
  // later write waits for it. A request also waits behind an overlapping
  // one that waits, so overlapping requests run in their order. The file
  // length
  // becomes a write's end when it grows, an end-of-file change's new length
  // always.
  int check_write_range(RangeRequest* request);
  // Ends the range that starts at `offset` and checks every queued request
  // again.
  void finish_write_range(uint64_t offset);

  void on_get_file_nodes(int32_t error, uint32_t cluster_id, const char* store_path, uint8_t copies,
                         const FileAttrRecord& attr, uint64_t file_length, const NodeList& nodes,
                         uint64_t context) override;

  // Tests only: `hook` runs in every rewrite of the inline attributes once
  // it took its targets and stamp and before it sends them, on the thread
  // of the rewrite, with no lock held. Set it before the writer is used.
  void set_attr_pass_hook(std::function<void()> hook) { attr_pass_hook_ = std::move(hook); }

 private:
  friend class WriteFileSession;
  struct Target {
    NodeRecord node;
    uint64_t handle = 0;
  };
  struct Waiter {
    IFWOpenFileCB* cb;
    uint64_t handle;
    uint64_t context;
    bool create;
  };

  void on_nodes_opened(int32_t error, const OpenedNodes& opened);
  void update_nodes(int32_t error, const FileAttrRecord& attr, uint64_t file_length, const NodeList& nodes);
  void on_new_nodes_open(int32_t error, const OpenedNodes& opened);
  void end_refresh();
  bool quiet_locked() const;  // no write in flight or younger than 30 s
  void end_open(int32_t error);
  int check_range_locked(RangeRequest* request);  // lock_ held
  void remove_target(const Id128& node_id);
  // A write re-opened the file on `node` (it used handle `used`, got
  // `opened`): the handle the write goes on with — `opened`, or the one
  // another write installed meanwhile — or 0 when the node is no longer a
  // target. An `opened` not kept is closed.
  uint64_t update_target_handle(const NodeRecord& node, uint64_t used, uint64_t opened);
  std::vector<Target> targets();
  // Rewrites the inline attributes on every target; `done` gets 0 when one
  // target took them, 314 without an agent, 320 without a target.
  void update_inline_attr(std::function<void(uint32_t)> done);
  InlineAttr inline_attr();
  InlineAttr inline_attr_locked();  // lock_ held

  Manager& manager_;
  const uint32_t number_;
  std::function<void()> attr_pass_hook_;  // set before use, then only read
  std::mutex lock_;  // everything below, but the name, store path and file id
  std::vector<Target> targets_;
  FileAttrRecord attr_;
  // The least update time of the next stamp: a target given up carries at
  // most attr_.update_time, so the copies that go on are stamped more than
  // kSameCopyMs newer, and no reader takes the lost one for current.
  // The targets and the stamp of one attribute pass are taken together,
  // so a target given up after the pass began never gets a stamp raised
  // past its give-up.
  uint64_t stamp_floor_ = 0;
  std::vector<Id128> given_up_;  // the nodes of the targets given up
  uint64_t file_length_ = 0;
  bool new_file_ = false;
  bool closed_ = true;
  bool dirty_ = false;
  int open_state_ = -1;  // -1 never opened, 1 opening, 0 done
  int32_t open_result_ = 0;
  std::vector<Waiter> waiters_;
  bool create_ = false;
  int32_t slice_kind_ = -1;
  uint8_t copies_ = 0;
  std::string name_;  // these three: set by the first open, then only read
  std::string store_path_;
  Id128 file_id_;
  std::shared_ptr<FileWriter> opening_;  // the writer keeps itself while it opens
  std::shared_ptr<FileWriter> refreshing_;  // ... and while its nodes are checked
  uint32_t checks_ = 0;                  // node checks since the last refresh
  bool attr_updating_ = false;           // a check's inline-attribute rewrite runs
  uint64_t last_write_ms_ = 0;           // when the last write started
  FileAttrRecord fresh_attr_;            // the refresh's answer, taken with its new nodes
  uint64_t fresh_length_ = 0;
  std::map<uint64_t, uint64_t> ranges_;  // in flight: start -> end
  std::list<RangeRequest*> overlap_;     // waiting for an in-flight range
};
