// SpaceBook: per-user space accounting. Every successful write, truncation
// or deletion books its change in bytes against a user's ZooKeeper record
// ("UserNodeData", 440 bytes: total at 424, used at 432); changes are
// summed in memory and a pass adds them to the records with a conditional
// write (the record's version), so that other processes writing the same
// record never lose each other's changes: a failed write keeps the sum for
// the next pass, which reads the newer record.
//
// The first booking for a user reads its record to learn total and used.
// is_over_quota answers for one user whether a growth would pass its total
// (never before the record has been read). Every user of the process is
// booked and checked on its own; the default user (set_user_path) stands
// in where a request names none.
//
// Thread-safety: all calls from any thread. The space lock (shared for
// look-ups and the pass, exclusive to insert or switch) is taken before an
// entry's own lock. The pass talks to ZooKeeper synchronously.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/gmhelper/gm_rw_lock.h"
#include "storage/access/core/node_pool.h"

inline constexpr size_t kUserRecordSize = 440;
inline constexpr size_t kUserTotalOffset = 424;
inline constexpr size_t kUserUsedOffset = 432;

class SpaceBook {
 public:
  SpaceBook();
  ~SpaceBook();

  void set_user_path(const char* path);
  std::string user_path();
  void set_enabled(bool on);

  // The ZooKeeper servers of the records; `connect` opens the book's own
  // session now (false when it does not connect: later passes retry).
  void set_hosts(const std::string& hosts);
  bool connect(uint32_t timeout_ms);
  void disconnect();

  bool get_user_space_info(const char* user, uint64_t* used, uint64_t* total);
  // Books `change` for `user` (null: the default user) when the accounting
  // is on, the error is 0 or 110 (the data may have been written) and the
  // change is not 0.
  void update_space_info(uint32_t error, int64_t change, const char* user);
  // Whether `growth` would take `user` (null: the default user) past its
  // total; false when the accounting is off or the user's record was
  // never read.
  bool is_over_quota(const char* user, int64_t growth);
  // Writes the pending changes to ZooKeeper.
  void pass();
  // Forgets every user (the stop, after its last pass).
  void clear();

  struct Entry;

 private:
  // Reads `user`'s record; false when unreadable or not 440 bytes.
  bool read_record(const std::string& user, uint8_t* record, int32_t& version);
  void add(Entry& entry, int64_t change);

  GMRWLock lock_;  // the space lock
  bool enabled_ = false;                                  // guarded by lock_
  std::string default_user_;                              // guarded by lock_
  std::map<std::string, std::shared_ptr<Entry>> users_;  // guarded by lock_
  std::mutex zk_lock_;
  std::string hosts_;  // guarded by zk_lock_
  ZkSession zk_;       // guarded by zk_lock_
};
