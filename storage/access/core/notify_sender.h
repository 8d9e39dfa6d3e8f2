// Notify senders: notices that NodeAccess leaves on storage nodes for work
// it cannot finish itself. A deleted file's nodes get a delete notice; a
// node whose copy the attribute query found out of date gets a repair
// notice naming the nodes with the current copy. The manager owns one
// sender per kind ("DeleteFile", "RepairFile").
//
// A sender queues serialised notices per node ({cluster id, node id}) and,
// on each tick (200 ms, while notices wait; a sender with none sleeps until
// the next is queued), appends them to notice files
// "/ClusterNotify/<kind>/<sender id>-<n>" on that node through the
// synchronous storage agent: each record a u16 body length and the body,
// at most 1000 records per file, then the next number n names the next
// file; a name that exists (or a file in use) moves n on. A file that
// fails a write is closed, its records stay queued. A node without the
// notice folder gets it made.
//
// Bounds: a queue keeps its newest 1000 records (older ones are dropped
// when a record is added or at a tick); the queue of a node that left the
// cluster's node list is dropped after a grace period
// ("node_access.notify_grace", 60 s).
//
// Thread-safety: notify() and the notice builders from any thread; tick()
// runs on the sender's timer thread (or the test's) one at a time; stop()
// ends the timer first. The map lock is taken before a queue's lock; no
// lock is held while the agent is called, but the tick's own.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/gmhelper/gm_rw_lock.h"
#include "storage/access/core/access_clock.h"
#include "storage/access/core/file_item_tab.h"
#include "storage/access/core/placement.h"
#include "storage/access/core/ticker.h"
#include "storage/agent/storage_access_agent_intf.h"

inline constexpr size_t kNoticeRecordSize = 1024;   // u16 total, u16 body length, body
inline constexpr size_t kNoticeBodyMax = 1020;
inline constexpr size_t kNoticesPerFile = 1000;
inline constexpr size_t kNoticeQueueMax = 1000;

// The 16-byte attribute block of a notice: update time, copy count, flag
// byte, six zero bytes.
using NoticeAttr = std::array<uint8_t, 16>;
NoticeAttr notice_attr(uint64_t update_time, uint8_t copies, uint8_t flag);

// Name and directory of a notice from `path` and an optional `name` (see
// the .cpp); false when the path ends with "/" and `allow_dir_only` is
// off (repair notices).
bool split_notice_path(const std::string& name, const std::string& path, bool allow_dir_only, std::string& name_out,
                       std::string& dir_out);

// A queued record (u16 body length + 2, u16 body length, body) of a delete
// notice, or of a repair notice when `sources` is given; empty when the
// body does not fit 1020 bytes.
std::vector<uint8_t> delete_notice(const Id128& file_id, const std::string& name, const std::string& dir,
                                   const NoticeAttr& attr);
std::vector<uint8_t> repair_notice(const Id128& file_id, const std::string& name, const std::string& dir,
                                   const NoticeAttr& attr, const std::vector<Id128>& sources);

// What a sender needs of its surroundings; all must outlive the sender.
struct NotifyParts {
  // The cluster's node list (cached records).
  std::function<int32_t(uint32_t cluster_id, NodeList& nodes)> nodes;
  // Makes the synchronous agent (null: not now, a later tick tries again)
  // and gives it back.
  std::function<IStorageAccessAgent3_1*()> make_agent;
  std::function<void(IStorageAccessAgent3_1*)> drop_agent;
  const AccessClock* clock = nullptr;
};

class NotifySender {
 public:
  explicit NotifySender(NotifyParts parts);
  ~NotifySender();
  NotifySender(const NotifySender&) = delete;
  NotifySender& operator=(const NotifySender&) = delete;

  // Sets the kind ("DeleteFile", "RepairFile"), makes the sender id once,
  // and with kTimed starts the 200 ms ticks (kByHand: the test calls tick).
  void init(const char* kind, Passes passes);
  // Ends the ticks, closes the open notice files and gives the agent back.
  void stop();

  // Queues one record for a node (the sender keeps it).
  void notify(uint32_t cluster_id, const Id128& node_id, std::vector<uint8_t> record);
  // The timed ticks so far (tests and diagnostics).
  uint64_t timed_ticks() const { return ticker_.runs(); }
  // One pass: every queue with records is written to its node. True while
  // records still wait (the next tick is due), false when none do.
  bool tick();

  // A delete notice to each of the first `copies` (3 when 0) nodes of the
  // file's ring order.
  void send_delete_notices(uint32_t cluster_id, const Id128& file_id, const std::string& name,
                           const std::string& path, const NoticeAttr& attr);
  // One repair notice to each node of `repair`, naming `sources`; nothing
  // without a source or for a path that ends with "/".
  void send_repair_notices(uint32_t cluster_id, const Id128& file_id, const std::string& path,
                           const NoticeAttr& attr, const NodeList& repair, const NodeList& sources);

  const std::string& sender_id() const { return sender_id_; }
  const std::string& kind() const { return kind_; }
  // Records queued for a node (tests); 0 when it has no queue.
  size_t queued(uint32_t cluster_id, const Id128& node_id);
  size_t queue_count();

 private:
  struct Queue;
  using Key = std::pair<uint32_t, Id128>;  // cluster id first, then the node id
  void write_queue(Queue& q);
  // Writes `bytes` (`records` of them) at the open file's offset; false
  // (file closed, records kept) when it fails.
  bool write_file(Queue& q, const std::vector<uint8_t>& bytes, size_t records);
  void close_file(Queue& q, const char* why);
  std::string file_name(const Queue& q) const;

  const NotifyParts parts_;
  std::string sender_id_;
  std::string kind_;
  Ticker ticker_;
  std::mutex tick_lock_;                  // one tick at a time; stop waits for it
  IStorageAccessAgent3_1* agent_ = nullptr;  // guarded by tick_lock_
  GMRWLock map_lock_;
  std::map<Key, std::shared_ptr<Queue>> queues_;  // guarded by map_lock_
};
