/*
 * Keeps each user's used and total space in memory and carries the changes to the user's ZooKeeper
 * record. update_space_info books a change in the user's entry, the quota check and the space
 * query answer from memory, and pass() adds the collected increments to the stored values with a
 * version-checked write. Locks are taken in the order lock_ (the user map and settings), an
 * entry's lock, zk_lock_ (session and hosts); a new order could deadlock against a running pass.
 */
#include "storage/access/core/space_book.h"

#include <cstring>

#include "storage/access/core/access_log.h"
#include "storage/common/sa_error.h"

namespace {
constexpr uint32_t kPassSessionTimeoutMs = 5000;
}

// `used` is the local view, changes not yet written included, and `increment` is the part that the
// next pass still has to add to the stored value.
struct SpaceBook::Entry {
  GMRWLock lock;
  int64_t total = -1;     // guarded by lock; -1 until the record was read
  int64_t used = 0;       // guarded by lock
  int64_t increment = 0;  // guarded by lock: not yet in ZooKeeper
  // A pass's write whose answer was lost (guarded by lock): the version it
  // was written over (-1: none), the used value it wrote and the increment
  // it carried. The next pass finds out whether it landed.
  int32_t unsure_version = -1;
  uint64_t unsure_used = 0;
  int64_t unsure_increment = 0;
};

SpaceBook::SpaceBook() = default;
SpaceBook::~SpaceBook() = default;

void SpaceBook::set_user_path(const char* path) {
  if (path == nullptr) return;
  GMWriteGuard hold(lock_);
  default_user_ = path;
}

std::string SpaceBook::user_path() {
  GMReadGuard hold(lock_);
  return default_user_;
}

// Switching off keeps the entries and their increments; pass() leaves them alone until it is
// switched on again.
void SpaceBook::set_enabled(bool on) {
  GMWriteGuard hold(lock_);
  enabled_ = on;
}

// Takes effect when a session is next opened; one already open stays with its old hosts.
void SpaceBook::set_hosts(const std::string& hosts) {
  std::lock_guard hold(zk_lock_);
  hosts_ = hosts;
}

// An existing handle counts as connected without a check of the session, which is why pass()
// disconnects after a failed read or write.
bool SpaceBook::connect(uint32_t timeout_ms) {
  std::lock_guard hold(zk_lock_);
  if (zk_.handle() != nullptr) return true;
  return zk_.open(hosts_, timeout_ms, "SpaceBook");
}

void SpaceBook::disconnect() {
  std::lock_guard hold(zk_lock_);
  zk_.close();
}

// Answers from memory only, so a user is unknown until a first change has been booked. Both
// results are zeroed before any check, so a caller that gets false does not see old values.
bool SpaceBook::get_user_space_info(const char* user, uint64_t* used, uint64_t* total) {
  if (used) *used = 0;
  if (total) *total = 0;
  if (user == nullptr || used == nullptr || total == nullptr) return false;
  GMReadGuard hold(lock_);
  if (!enabled_) {
    access_log(0, "m_enable_user_space_stat==false");
    return false;
  }
  access_log(0, "m_enable_user_space_stat==true");
  auto found = users_.find(user);
  if (found == users_.end()) {
    access_log(1, "user %s not exist!", user);
    return false;
  }
  GMReadGuard entry(found->second->lock);
  *used = static_cast<uint64_t>(found->second->used);
  *total = static_cast<uint64_t>(found->second->total);
  return true;
}

// Only `used` stops at 0; the increment keeps the full change. With 5 used, a change of -8 leaves
// used 0 and increment -8, and the pass applies the -8 to the stored value, which may be higher.
void SpaceBook::add(Entry& entry, int64_t change) {
  GMWriteGuard hold(entry.lock);
  entry.increment += change;
  entry.used += change;
  if (entry.used < 0) entry.used = 0;
}

// Does not connect by itself: without an open session it fails. `record` must have room for
// kUserRecordSize bytes and is written only on success; `version` is what a later conditional
// write has to name.
bool SpaceBook::read_record(const std::string& user, uint8_t* record, int32_t& version) {
  std::lock_guard hold(zk_lock_);
  if (zk_.handle() == nullptr) {
    access_log(2, "user %s m_zh is NULL,not get user info form zk!", user.c_str());
    return false;
  }
  int length = static_cast<int>(kUserRecordSize) + 1;  // one more: a longer record is seen as such
  uint8_t buffer[kUserRecordSize + 1];
  Stat stat{};
  const int rc = zoo_wget(zk_.handle(), user.c_str(), nullptr, nullptr, reinterpret_cast<char*>(buffer), &length,
                          &stat);
  if (rc != ZOK) {
    access_log(rc == ZBADVERSION ? 0 : 3, "errno %d fail to zoo_wget %s ", rc, user.c_str());
    return false;
  }
  if (length != static_cast<int>(kUserRecordSize)) {
    access_log(3, "user record %s has %d bytes, not %zu: left alone", user.c_str(), length, kUserRecordSize);
    return false;
  }
  std::memcpy(record, buffer, kUserRecordSize);
  version = stat.version;
  return true;
}

// Books a change after an operation that ended with success or a timeout; other errors change
// nothing. A null user means the default path.
void SpaceBook::update_space_info(uint32_t error, int64_t change, const char* user) {
  std::string name;
  {
    GMReadGuard hold(lock_);
    if (!enabled_ || (error != 0 && error != sa_err::kTimedOut) || change == 0) return;
    name = user != nullptr ? std::string(user) : default_user_;
    auto found = users_.find(name);
    if (found != users_.end()) {
      add(*found->second, change);
      return;
    }
  }
  // The first change of a user reads the record with lock_ released, so other users' bookings do
  // not wait for ZooKeeper. If the read fails, the entry starts with total -1 and used 0, and a
  // later pass fills in the stored values.
  auto entry = std::make_shared<Entry>();
  uint8_t record[kUserRecordSize];
  int32_t version = 0;
  if (!name.empty() && read_record(name, record, version)) {
    uint64_t total, used;
    std::memcpy(&total, record + kUserTotalOffset, 8);
    std::memcpy(&used, record + kUserUsedOffset, 8);
    entry->total = static_cast<int64_t>(total);
    entry->used = static_cast<int64_t>(used);
    access_log(1, "zoo_wget SUC! user %s  used space %llu total space %llu", name.c_str(),
               static_cast<unsigned long long>(used), static_cast<unsigned long long>(total));
  }
  add(*entry, change);
  // The map may have changed during the read, so it is searched again. The thread that comes
  // second drops its own entry and adds just its change to the one in place, so that each change
  // counts once.
  GMWriteGuard hold(lock_);
  auto found = users_.find(name);
  if (found == users_.end()) {
    users_[name] = entry;
  } else {
    add(*found->second, change);  // another thread was faster
  }
}

// Reaching the total exactly is allowed: with total 1000 and used 900, a growth of 100 passes and
// 101 is over. Unknown users and changes that free space are not held back.
bool SpaceBook::is_over_quota(const char* user, int64_t growth) {
  GMReadGuard hold(lock_);
  if (!enabled_ || growth <= 0) return false;
  auto found = users_.find(user != nullptr ? std::string(user) : default_user_);
  if (found == users_.end()) return false;
  GMReadGuard entry(found->second->lock);
  const uint64_t after = static_cast<uint64_t>(growth + found->second->used);
  // A total of -1 (record not read yet) becomes the largest unsigned value here, so such a user is
  // not over quota.
  return after > 0 && after > static_cast<uint64_t>(found->second->total);
}

// lock_ is held for reading throughout, so changes of known users go on, while a new user's entry,
// clear() and the setters that write under lock_ wait for the pass to end.
void SpaceBook::pass() {
  GMReadGuard hold(lock_);
  if (!enabled_) return;
  for (auto& [user, entry] : users_) {
    int64_t increment;
    {
      // A first look under the read lock, released before the network calls so that add() is not
      // held up by them. The increment may grow meanwhile and is taken afresh under the write lock
      // below.
      GMReadGuard entry_hold(entry->lock);
      increment = entry->increment;
      if (user.empty() || increment == 0) {
        access_log(1, "user_path %s || m_space_increment %lld && m_used_space %llu", user.c_str(),
                   static_cast<long long>(increment), static_cast<unsigned long long>(entry->used));
        continue;
      }
    }
    if (!connect(kPassSessionTimeoutMs)) continue;
    uint8_t record[kUserRecordSize];
    int32_t version = 0;
    if (!read_record(user, record, version)) {
      disconnect();  // the next entry or pass reconnects
      continue;
    }
    uint64_t total, used;
    std::memcpy(&total, record + kUserTotalOffset, 8);
    std::memcpy(&used, record + kUserUsedOffset, 8);
    access_log(1, "get user info user %s used %llu total %llu ", user.c_str(), static_cast<unsigned long long>(used),
               static_cast<unsigned long long>(total));
    // Held until the write is answered: a change booked between computing the new value and
    // setting the increment to 0 would be lost.
    GMWriteGuard entry_hold(entry->lock);
    // Example: a pass wrote used 520 over version 7 with increment 20 and lost the answer, then 5
    // more were booked. Reading 520 at version 8 leaves an increment of 5; reading version 7 shows
    // that nothing landed, and all 25 are written again.
    if (entry->unsure_version >= 0) {
      // The used value that write carried, in a record written since: it
      // landed, and its increment is booked already (others' writes, such
      // as the access time, copy the used value along).
      if (version > entry->unsure_version && used == entry->unsure_used) {
        access_log(1, "user %s: the last pass's write landed though its answer was lost", user.c_str());
        entry->increment -= entry->unsure_increment;
      }
      entry->unsure_version = -1;
    }
    // Nothing is left to write when the earlier write carried everything or the changes cancelled
    // out, so the stored values are taken over as they are.
    if (entry->increment == 0) {
      entry->total = static_cast<int64_t>(total);
      entry->used = static_cast<int64_t>(used);
      continue;
    }
    int64_t next = static_cast<int64_t>(used) + entry->increment;
    // A negative value would turn into a huge unsigned one in the record. With 10 stored and an
    // increment of -30, 0 is written.
    if (next < 0) next = 0;
    entry->total = static_cast<int64_t>(total);
    entry->used = next;
    const uint64_t next_used = static_cast<uint64_t>(next);
    // Only the used value is replaced; the other bytes go back as read. The version in the write
    // below keeps them from overwriting a newer record.
    std::memcpy(record + kUserUsedOffset, &next_used, 8);
    access_log(1, "set %s info used %llu total %llu increment %lld", user.c_str(),
               static_cast<unsigned long long>(next_used), static_cast<unsigned long long>(total),
               static_cast<long long>(entry->increment));
    int rc;
    {
      // This lock ends with the block because disconnect() below takes zk_lock_ itself. If the
      // session was closed since the read, that counts as a lost connection.
      std::lock_guard zk_hold(zk_lock_);
      rc = zk_.handle() == nullptr ? ZCONNECTIONLOSS
                                   : zoo_set2(zk_.handle(), user.c_str(), reinterpret_cast<const char*>(record),
                                              static_cast<int>(kUserRecordSize), version, nullptr);
    }
    if (rc == ZOK) {
      access_log(1, "set user %s info Succ!", user.c_str());
      entry->increment = 0;
    } else {
      // These two codes leave open whether the server applied the write, so it is noted for the
      // next pass. After ZBADVERSION it is certain that nothing was written. In both cases the
      // increment stays and is tried again over a fresh read.
      if (rc == ZCONNECTIONLOSS || rc == ZOPERATIONTIMEOUT) {
        entry->unsure_version = version;
        entry->unsure_used = next_used;
        entry->unsure_increment = entry->increment;
      }
      access_log(rc == ZBADVERSION ? 0 : 3, "errno %d fail to set %s info used %llu total %llu increment %lld", rc,
                 user.c_str(), static_cast<unsigned long long>(next_used), static_cast<unsigned long long>(total),
                 static_cast<long long>(entry->increment));
      disconnect();
    }
  }
}

// Increments not yet written to ZooKeeper are dropped with the entries.
void SpaceBook::clear() {
  GMWriteGuard hold(lock_);
  users_.clear();
}
