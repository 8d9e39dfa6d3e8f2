/*
 * Keeps two caches for file reads: items with node lists, spread over buckets by file id, and
 * storage-agent handles in one map. A lookup is answered from a ready item or joins its waiting
 * list; a new item starts a node query whose answer returns through ItemQuery to
 * on_get_file_nodes. Handles work alike, with HandleValue as both cache entry and open callback.
 * Two passes expire entries and refresh items, and stop runs them with running_ false, which makes
 * their limits zero. The bucket or cache lock is taken before the entry's own lock, and waiting
 * callers are called with neither held.
 */
#include "storage/access/core/file_item_tab.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <tuple>

#include "base/gmhelper/gm_interval.h"
#include "storage/access/core/access_errors.h"
#include "storage/access/core/access_log.h"
#include "storage/common/sa_error.h"

namespace {

constexpr GMInterval kItemPassFirst{"node_access.item_pass_first", 2000};
// The item pass runs when its first item falls due (idle limit or refresh),
// never sooner than this after its last run, and sleeps while the table is
// empty; the handle sweep likewise until its oldest handle's 30 s.
constexpr GMInterval kItemPassPeriod{"node_access.item_pass", 100};
constexpr GMInterval kHandlePassPeriod{"node_access.handle_pass", 5000};
constexpr uint64_t kRefreshMs = 5000;
constexpr uint32_t kIdleMs = 30000;
constexpr uint32_t kSmallFileIdleMs = 4000;
constexpr uint64_t kSmallFile = 1048576;
constexpr uint64_t kHandleIdleMs = 30000;
constexpr uint32_t kAgentTimeoutMs = 20000;
// Tested with >, so a bucket can queue 101 refreshes before the pass leaves it.
constexpr size_t kRefreshesPerBucket = 100;
// Counts misses in a row: an answer that finds the file sets the count back to 0.
constexpr uint8_t kMissesToForget = 3;

// A lookup parked on an item without an answer yet. Only the pointer is kept, so cb must stay
// valid until it is called.
struct Waiter {
  IANTGetFileLenCB* cb;
  uint64_t context;
};

// The answer of a sweep's close: logged, nothing else; frees itself.
class CloseAnswer : public ISACloseFileCB {
 public:
  void on_close_file(uint32_t error, uint64_t handle, void*) override {
    if (error != 0) {
      const char* text = sa_error_text(static_cast<int>(error));
      access_log(3, "fail to close handle:%llu. %s", static_cast<unsigned long long>(handle), text ? text : "");
    }
    delete this;
  }
};

}  // namespace

// The time stamps are atomic so that lookups and the pass can use them without the item lock.
// store_path, file_id and number are set before the item enters its bucket and do not change
// afterwards, so they are read without a lock.
struct FileItemTab::FileItem {
  std::atomic<uint64_t> last_access{0};
  std::atomic<uint64_t> last_update{0};
  GMRWLock lock;
  uint64_t file_length = 0;    // guarded by lock
  uint32_t idle_limit = kIdleMs;  // guarded by lock
  // Stays 0 until a query finds the file; answer_from_item then reports kNoEntry, and start_query
  // asks for 3 copies instead.
  uint8_t copies = 0;          // guarded by lock
  FileAttrRecord attr;         // guarded by lock
  // Set by the first answer, hit or miss, and not cleared again. Until then lookups queue in
  // waiting.
  bool ready = false;          // guarded by lock
  std::vector<Waiter> waiting;  // guarded by lock
  NodeList nodes;              // guarded by lock
  uint8_t misses = 0;          // guarded by lock
  std::string store_path;
  Id128 file_id;  // of the item's key
  uint32_t number = 0;
};

class FileItemTab::HandleValue : public ISAOpenFileCB {
 public:
  HandleValue(FileItemTab& tab, const HandleKey& key, const GMAddrEx& address, uint64_t now)
      : tab_(tab), key_(key), address_(address), last_use_(now) {}

  void on_open_file(uint32_t error, const char* path, uint64_t handle, uint32_t, void*) override {
    std::vector<IANTGetFileHandleCB*> waiting;
    // Takes over the reference from self_, so that this object lives to the end of the function
    // even when the erase below drops the cache's reference.
    std::shared_ptr<HandleValue> self;
    {
      std::lock_guard hold(lock_);
      opening_ = false;
      handle_ = handle;
      access_log(0, "file %s handle %llu ec %d", path ? path : "", static_cast<unsigned long long>(handle),
                 static_cast<int>(error));
      waiting.swap(waiting_);
      self.swap(self_);
    }
    struct Done {
      InFlight& in_flight;
      // Runs at scope exit, after the callbacks and the erase: once the count drops, the table's
      // destructor may go on, and tab_ must not be used any more.
      ~Done() { in_flight.done(); }
    } done{tab_.in_flight_};
    if (error == 0 && address_.port != 0) tab_.lookup_.nodes_heard().heard(address_);
    for (IANTGetFileHandleCB* cb : waiting) cb->on_ant_get_file_handle(static_cast<int32_t>(error), handle, 0);
    if (error != 0) {
      // Forget a failed open so that the next request opens again.
      GMWriteGuard hold(tab_.cache_lock_);
      auto found = tab_.cache_.find(key_);
      // The key may meanwhile have been removed and opened anew, so the entry is erased only if it
      // is still this value.
      if (found != tab_.cache_.end() && found->second.get() == this) tab_.cache_.erase(found);
    }
  }

  FileItemTab& tab_;
  const HandleKey key_;
  // A copy, because the agent gets a pointer to it for the open and the sweep needs it again for
  // the close.
  const GMAddrEx address_;
  std::mutex lock_;
  bool opening_ = true;                      // guarded by lock_
  uint64_t handle_ = 0;                      // guarded by lock_
  std::vector<IANTGetFileHandleCB*> waiting_;  // guarded by lock_
  // Set when the open is requested and moved on when a finished handle is handed out; joining a
  // running open does not change it.
  uint64_t last_use_;                        // guarded by lock_
  std::shared_ptr<HandleValue> self_;        // keeps the value alive while its open runs
};

FileItemTab::FileItemTab(NodeLookup& lookup, NodeTable& nodes, AgentHolder& agents, const AccessClock& clock)
    : lookup_(lookup), nodes_(nodes), agents_(agents), clock_(clock) {}

// The order matters: the passes end first, then running queries and opens are waited for because
// their answers use this table, and only then is the cache emptied.
FileItemTab::~FileItemTab() {
  stop();
  in_flight_.wait_idle();
  GMWriteGuard hold(cache_lock_);
  cache_.clear();
}

// Reads bytes 8 to 15 as one host-order integer; a value of 250 lands in bucket 50. The cluster id
// takes no part, so one file in two clusters shares a bucket.
size_t FileItemTab::bucket_of(const Id128& file_id) {
  uint64_t value;
  std::memcpy(&value, file_id.bytes + 8, 8);
  return value % kBuckets;
}

bool FileItemTab::start(Passes passes) {
  std::lock_guard hold(control_);
  if (running_) return true;
  resume_key_ = FileKey{};
  // Set before the tickers start, because a pass that finds it false works with limits of 0 and
  // would drop items.
  running_ = true;
  if (passes == Passes::kTimed) {
    item_ticker_.start(kItemPassFirst.ms(), [this] { return maintain_file_item(); });
    handle_ticker_.start(kHandlePassPeriod.ms(), [this] { return maintain_sa_fhandle(); });
  }
  return true;
}

// running_ must turn false before the passes are called, since that is what makes them take
// entries regardless of age. The tickers stop first because resume_key_ has no lock of its own. A
// second stop does nothing.
void FileItemTab::stop() {
  std::lock_guard hold(control_);
  if (!running_) return;
  running_ = false;
  item_ticker_.stop();
  handle_ticker_.stop();
  maintain_file_item();
  maintain_sa_fhandle();
  // Removes what the pass above did not take, such as items added since. An item with a query
  // under way lives on in its ItemQuery and still gets the answer.
  for (Bucket& bucket : buckets_) {
    GMWriteGuard guard(bucket.lock);
    bucket.items.clear();
  }
}

// The shared_ptr is copied under the bucket lock, so the item stays valid for the caller even if
// it is removed right afterwards.
std::shared_ptr<FileItemTab::FileItem> FileItemTab::find_item(const FileKey& key) {
  Bucket& bucket = buckets_[bucket_of(key.file_id)];
  GMReadGuard hold(bucket.lock);
  auto found = bucket.items.find(key);
  return found == bucket.items.end() ? nullptr : found->second;
}

// Looks the item up under the shared lock first, which is enough for a known file, and takes the
// exclusive lock only to create one.
void FileItemTab::asyn_get_access_nodes(uint32_t cluster_id, const std::string& store_path, const Id128& file_id,
                                        IANTGetFileLenCB* cb) {
  const FileKey key{file_id, cluster_id};
  Bucket& bucket = buckets_[bucket_of(file_id)];
  std::shared_ptr<FileItem> item = find_item(key);
  if (item) {
    answer_from_item(item, cluster_id, cb);
    return;
  }
  bucket.lock.lockExclusive();
  // Another thread may have added the item between the two locks; without this second look, both
  // would create one and query for it.
  auto found = bucket.items.find(key);
  if (found != bucket.items.end()) {
    item = found->second;
    bucket.lock.unlockExclusive();
    answer_from_item(item, cluster_id, cb);
    return;
  }
  item = std::make_shared<FileItem>();
  const uint64_t now = clock_.now_ms();
  item->last_access = now;
  // Counts the first query as a refresh, so the pass does not ask again for the next 5 s.
  item->last_update = now;
  item->store_path = store_path;
  item->file_id = file_id;
  item->number = ++item_numbers_;
  // Queued before the item is published, so no other thread can see it yet and the item lock is
  // not needed.
  item->waiting.push_back({cb, 0});
  bucket.items[key] = item;
  bucket.lock.unlockExclusive();
  access_log(1, "FileItem[%u]:Create file:%s ", item->number, store_path.c_str());
  item_ticker_.wake(kItemPassPeriod.ms());  // a sleeping pass reckons with the new item
  // Started with the bucket lock released, because on_get_file_nodes takes that lock again to look
  // for the item.
  start_query(item, cluster_id, file_id, 3);
}

// One node query of one item: the answer goes to the item it was asked for.
class FileItemTab::ItemQuery final : public IGetFileNodesNT {
 public:
  ItemQuery(FileItemTab& tab, std::shared_ptr<FileItem> item) : tab_(tab), item_(std::move(item)) {}
  void on_get_file_nodes(int32_t error, uint32_t cluster_id, const char* store_path, uint8_t,
                         const FileAttrRecord& attr, uint64_t file_length, const NodeList& nodes,
                         uint64_t) override {
    tab_.on_get_file_nodes(item_, error, cluster_id, store_path, attr, file_length, nodes);
    // Fetched before the delete, since tab_ goes away with this object. done() comes last because
    // the table may be destroyed as soon as the count drops.
    InFlight& in_flight = tab_.in_flight_;
    delete this;
    in_flight.done();
  }

 private:
  FileItemTab& tab_;
  const std::shared_ptr<FileItem> item_;
};

void FileItemTab::start_query(const std::shared_ptr<FileItem>& item, uint32_t cluster_id, const Id128& file_id,
                              uint8_t copies) {
  LookupRequest request;
  request.cluster_id = cluster_id;
  request.store_path = item->store_path;
  request.file_id = file_id;
  request.copies = copies == 0 ? 3 : copies;
  request.timeout_ms = kAgentTimeoutMs;
  // Counted before the call, as the answer, which calls done(), could arrive before the call
  // returns.
  in_flight_.add();
  lookup_.asyn_get_file_nodes(request, new ItemQuery(*this, item));
}

void FileItemTab::answer_from_item(const std::shared_ptr<FileItem>& item, uint32_t cluster_id,
                                   IANTGetFileLenCB* cb) {
  // Touched even when the lookup only joins the queue, so waiting counts as use.
  item->last_access = clock_.now_ms();
  NodeList nodes;
  uint64_t length;
  uint8_t copies;
  FileAttrRecord attr;
  {
    // The ready test and the push share one lock hold. Otherwise the answer could empty the queue
    // in between, and this lookup would wait for a call that does not come.
    GMWriteGuard hold(item->lock);
    if (!item->ready) {
      item->waiting.push_back({cb, 0});
      return;
    }
    nodes = item->nodes;
    length = item->file_length;
    copies = item->copies;
    attr = item->attr;
  }
  // copies decides the result: once a query has found the file, later misses leave copies as it
  // is, and lookups still get 0 with the nodes kept so far.
  cb->on_ant_get_filelen(copies == 0 ? static_cast<int32_t>(sa_err::kNoEntry) : 0, cluster_id,
                         item->store_path.c_str(), length, attr, nodes, 0);
}

void FileItemTab::update_item_nodes(FileItem& item, const Id128& file_id, NodeList answered) {
  const uint8_t region = nodes_.region_index(file_id);
  // Also true after repeated misses emptied the list; the next nodes are then ordered from scratch
  // instead of merged.
  const bool first = item.nodes.empty();
  bool changed = false;
  std::string detail;
  if (first) {
    order_nodes(file_id, region, answered, item.copies);
    if (!answered.empty() && answered.front().overloaded()) {
      access_log(1, "首节点过载调整顺序");
      changed = adjust_overloaded_first(file_id, answered);
    }
  } else {
    changed = merge_nodes(file_id, region, item.copies, item.nodes, answered, detail);
  }
  // On a merge, this appends what merge_nodes left in answered.
  item.nodes.insert(item.nodes.end(), answered.begin(), answered.end());
  access_log(changed ? 2 : 1, "FileItem[%u](First:%s):Update file:%s %s detail:%s", item.number, first ? "Y" : "N",
             item.store_path.c_str(), "accessodr:", detail.c_str());
}

void FileItemTab::on_get_file_nodes(const std::shared_ptr<FileItem>& item, int32_t error, uint32_t cluster_id,
                                    const char* store_path, const FileAttrRecord& attr, uint64_t file_length,
                                    const NodeList& nodes) {
  access_log(1, "ret:%d file:%s filelen = %llu num_of_copy %d,last_modify_time %llu", error, store_path,
             static_cast<unsigned long long>(file_length), attr.copies,
             static_cast<unsigned long long>(attr.update_time));
  const Id128& file_id = item->file_id;
  // An item that left the table (deleted, idle, stopped) still answers the
  // lookups that waited on it; nobody asks it again.
  if (find_item(FileKey{file_id, cluster_id}) != item) {
    access_log(2, "%s FileItem by delete from cluster %u.", store_path, cluster_id);
  }
  std::vector<Waiter> waiting;
  NodeList answer;
  int32_t result = 0;
  {
    GMWriteGuard hold(item->lock);
    // A nonzero update time is what counts as a found file here; error is only logged.
    if (attr.update_time != 0) {
      item->misses = 0;
      item->copies = attr.copies;
      item->attr = attr;
      item->file_length = file_length;
      update_item_nodes(*item, file_id, nodes);
      answer = item->nodes;
    } else {
      // The first two misses in a row keep the known nodes, and the third clears them.
      if (++item->misses >= kMissesToForget) item->nodes.clear();
      result = static_cast<int32_t>(sa_err::kNoEntry);
    }
    // Only the first answer finds waiting lookups; answers to later refreshes just update the
    // item.
    if (!item->ready) {
      item->ready = true;
      waiting.swap(item->waiting);
    }
    // A length of 1048576 gets the 4 s limit, 1048577 keeps 30 s. The switch goes one way, and the
    // inequality test keeps the ticker from being woken on each refresh.
    if (file_length <= kSmallFile && item->idle_limit != kSmallFileIdleMs) {
      item->idle_limit = kSmallFileIdleMs;
      item_ticker_.wake(kItemPassPeriod.ms());  // due sooner than the pass may have reckoned
    }
  }
  for (const Waiter& w : waiting) {
    w.cb->on_ant_get_filelen(result, cluster_id, store_path, file_length, attr, answer, w.context);
  }
}

void FileItemTab::remove_file_item(const char* name, uint32_t cluster_id) {
  // A name without a file id has no item: items are kept under their id.
  const std::optional<Id128> file_id = file_id_of(name);
  if (!file_id) return;
  Bucket& bucket = buckets_[bucket_of(*file_id)];
  GMWriteGuard hold(bucket.lock);
  // Drops only the table's reference; erasing a key that is not there does nothing.
  bucket.items.erase(FileKey{*file_id, cluster_id});
}

// Works in two steps: the walk holds shared locks and only collects keys, then items are erased
// under the exclusive lock and queries started with no lock held. resume_key_ is unguarded, so two
// runs must not overlap.
uint32_t FileItemTab::maintain_file_item() {
  const bool running = running_;
  const uint64_t refresh = running ? kRefreshMs : 0;
  struct Refresh {
    FileKey key;
    uint8_t copies;
    std::shared_ptr<FileItem> item;
  };
  std::vector<FileKey> removals;
  std::vector<Refresh> refreshes;
  // When the first item kept falls due (on clock_), or when the pass must
  // go on with a bucket it left.
  uint64_t next_due = std::numeric_limits<uint64_t>::max();
  bool items_left = false;
  for (Bucket& bucket : buckets_) {
    GMReadGuard hold(bucket.lock);
    size_t refreshed = 0;
    auto it = bucket.items.lower_bound(resume_key_);
    for (; it != bucket.items.end(); ++it) {
      FileItem& item = *it->second;
      const uint64_t now = clock_.now_ms();
      uint32_t limit = 0;
      uint8_t copies = 0;
      {
        GMReadGuard item_hold(item.lock);
        limit = running ? item.idle_limit : 0;
        copies = item.copies;
      }
      // With >=, a limit of 0 matches every item walked, which is how a stopped table drops them.
      // For a small file last read at 10000, removal is due at 14000.
      if (now - item.last_access >= limit) {
        access_log(1, "文件%s超过30秒未被访问，删除记录", item.store_path.c_str());
        removals.push_back(it->first);
      } else if (now - item.last_update > refresh) {
        ++refreshed;
        if (now - item.last_update > 2 * refresh) {
          access_log(0, "文件%s超过距离上次更新时间超过5秒,达到%llu，重新获取:%d", item.store_path.c_str(),
                     static_cast<unsigned long long>(now - item.last_update), copies);
        }
        // Stamped when asking, not when answered, so that passes running before the answer do not
        // ask again.
        item.last_update = now;
        refreshes.push_back({it->first, copies, it->second});
      }
      if (now - item.last_access < limit) {
        // The extra 1 matches the strict > of the refresh test: an item refreshed at 10000 is due
        // at 15001. If it was last read at 10000 with a 4000 limit, the earlier 14000 wins.
        next_due = std::min({next_due, item.last_access + limit, item.last_update + refresh + 1});
      }
      if (refreshed > kRefreshesPerBucket) {
        resume_key_ = it->first;
        items_left = true;
        break;
      }
    }
    if (it == bucket.items.end()) resume_key_ = FileKey{};
  }
  const uint64_t now = clock_.now_ms();
  for (const FileKey& key : removals) {
    Bucket& bucket = buckets_[bucket_of(key.file_id)];
    // Holds the item past the erase, so that it is logged, and perhaps freed, after the bucket
    // lock is released.
    std::shared_ptr<FileItem> removed;
    {
      // The walk has let go of this lock, so the key is looked up anew and may be gone.
      GMWriteGuard hold(bucket.lock);
      auto found = bucket.items.find(key);
      if (found == bucket.items.end()) continue;
      uint32_t limit;
      {
        GMReadGuard item_hold(found->second->lock);
        limit = found->second->idle_limit;
      }
      // An item read again since the walk stays.
      if (running_ && now - found->second->last_access < limit) {
        next_due = std::min(next_due, found->second->last_access + limit);
        continue;
      }
      removed = found->second;
      bucket.items.erase(found);
    }
    access_log(1, "FileItem[%u]:Remove file:%s Timeout", removed->number, removed->store_path.c_str());
  }
  for (const Refresh& r : refreshes) start_query(r.item, r.key.cluster_id, r.key.file_id, r.copies);
  if (items_left) return kItemPassPeriod.ms();
  if (next_due == std::numeric_limits<uint64_t>::max()) return Ticker::kUntilWoken;  // a new item wakes it
  const uint64_t after = clock_.now_ms();
  // Guards the unsigned subtraction when the due time has passed. A wait of 0 or 50 is then raised
  // to 100 ms, and one above 30000 is cut to that.
  const uint64_t wait = next_due > after ? next_due - after : 0;
  return static_cast<uint32_t>(std::clamp<uint64_t>(wait, kItemPassPeriod.ms(), kIdleMs));
}

// Tries at most two rounds, first with the shared lock, then with the exclusive one. A miss in the
// second inserts an entry marked as opening before the lock is released, so later requests for the
// key join it instead of sending their own open.
void FileItemTab::asyn_get_file_handle(const std::string& store_path, uint64_t start_stamp, const Id128& file_id,
                                       const Id128& node_id, const GMAddrEx* address, IANTGetFileHandleCB* cb) {
  const HandleKey key{start_stamp, file_id, node_id};
  // Serves an entry found in the cache; false when it must still be opened.
  auto serve = [&](const std::shared_ptr<HandleValue>& value, bool& served) {
    // The same lock under which on_open_file clears opening_ and takes the queue, so a callback
    // cannot be added after the queue was emptied.
    std::lock_guard hold(value->lock_);
    if (value->opening_) {
      value->waiting_.push_back(cb);
      served = false;
      // Typed so that both returns of the lambda deduce uint64_t.
      return uint64_t{0};
    }
    value->last_use_ = clock_.now_ms();
    served = true;
    return value->handle_;
  };
  for (int exclusive = 0; exclusive < 2; ++exclusive) {
    std::shared_ptr<HandleValue> value;
    {
      if (exclusive) cache_lock_.lockExclusive(); else cache_lock_.lockShared();
      auto found = cache_.find(key);
      if (found != cache_.end()) value = found->second;
      if (!value) {
        if (!exclusive) {
          cache_lock_.unlockShared();
          continue;
        }
      } else {
        bool served = false;
        const uint64_t handle = serve(value, served);
        if (exclusive) cache_lock_.unlockExclusive(); else cache_lock_.unlockShared();
        // Called after the unlock, so the callback may use the table again. If not served, cb sits
        // in waiting_ and on_open_file calls it.
        if (served) cb->on_ant_get_file_handle(0, handle, 0);
        return;
      }
    }
    // Exclusive and still missing: open it (cache lock held).
    AgentRef agent = agents_.get();
    // This refusal and the next come before the entry is inserted, so they leave nothing in the
    // cache and a later request starts afresh.
    if (!agent) {
      cache_lock_.unlockExclusive();
      cb->on_ant_get_file_handle(314, 0, 0);
      return;
    }
    // A null address is allowed; one that is given must have both ip and port.
    if (address != nullptr && (address->ipv4 == 0 || address->port == 0)) {
      cache_lock_.unlockExclusive();
      cb->on_ant_get_file_handle(static_cast<int32_t>(sa_err::kInvalid), 0, 0);
      return;
    }
    GMAddrEx stored = address != nullptr ? *address : GMAddrEx();
    auto fresh = std::make_shared<HandleValue>(*this, key, stored, clock_.now_ms());
    fresh->waiting_.push_back(cb);
    // A reference cycle that on_open_file breaks by taking self_ out, so the value is not freed
    // until the open has been answered.
    fresh->self_ = fresh;
    cache_[key] = fresh;
    cache_lock_.unlockExclusive();
    const std::string path = cluster_path(store_path);
    in_flight_.add();
    const uint32_t timeout_ms = address != nullptr ? lookup_.nodes_heard().answer_ms(stored, kAgentTimeoutMs)
                                                   : std::min(kAgentTimeoutMs, kNodeAnswerMs);
    // Points at the value's own copy of the address, which lasts as long as the open, and not at
    // the caller's or the local one.
    agent->get()->asyn_open_file(path.c_str(), fresh.get(), nullptr, timeout_ms,
                                 address != nullptr ? &fresh->address_ : nullptr);
    return;
  }
}

int32_t FileItemTab::remove_file_handle(uint64_t start_stamp, const Id128& file_id, const Id128& node_id,
                                        uint64_t& handle) {
  GMWriteGuard hold(cache_lock_);
  auto found = cache_.find(HandleKey{start_stamp, file_id, node_id});
  if (found == cache_.end()) return -1;
  const std::shared_ptr<HandleValue> value = found->second;  // outlives the erase below
  std::lock_guard value_hold(value->lock_);
  if (value->opening_) return -1;
  // With handle 7 cached, passing 0 or 7 removes the entry and hands back 7; passing 5 returns 0
  // too but changes nothing.
  if (handle == 0 || handle == value->handle_) {
    handle = value->handle_;
    cache_.erase(found);
  }
  return 0;
}

// Collects idle keys under the shared lock, then closes and erases them one by one under the
// exclusive lock. Entries still opening are left alone, also when stopped, and without an agent
// nothing is swept.
uint32_t FileItemTab::maintain_sa_fhandle() {
  const uint64_t limit = running_ ? kHandleIdleMs : 0;
  AgentRef agent = agents_.get();
  if (agent) {
    const uint64_t now = clock_.now_ms();
    std::vector<HandleKey> idle;
    {
      GMReadGuard hold(cache_lock_);
      for (auto& [key, value] : cache_) {
        std::lock_guard value_hold(value->lock_);
        // A limit of 0 takes each open handle. Otherwise a handle must be idle for more than the
        // limit: at 30000 ms it stays, at 30001 it goes.
        if (!value->opening_ && now - value->last_use_ >= limit && (limit == 0 || now - value->last_use_ > limit)) {
          idle.push_back(key);
        }
      }
    }
    for (const HandleKey& key : idle) {
      GMWriteGuard hold(cache_lock_);
      auto found = cache_.find(key);
      if (found == cache_.end()) continue;
      HandleValue& value = *found->second;
      uint64_t handle;
      {
        std::lock_guard value_hold(value.lock_);
        if (value.opening_ || (limit != 0 && now - value.last_use_ <= limit)) continue;
        handle = value.handle_;
      }
      access_log(1, "handle %llu not accessed over 30s, so close", static_cast<unsigned long long>(handle));
      // Points into the cached value, so the close is sent before the erase. An ip of 0 becomes
      // null, as for an open made without an address.
      const GMAddrEx* address = value.address_.ipv4 != 0 ? &value.address_ : nullptr;
      agent->get()->asyn_close_file(handle, new CloseAnswer, nullptr, kAgentTimeoutMs, address);
      cache_.erase(found);
    }
  }
  return kHandlePassPeriod.ms();
}


// Locks one bucket at a time, so the sum is no exact snapshot while other threads add or remove
// items.
size_t FileItemTab::item_count() {
  size_t n = 0;
  for (Bucket& bucket : buckets_) {
    GMReadGuard hold(bucket.lock);
    n += bucket.items.size();
  }
  return n;
}

// Includes entries whose open has not been answered yet.
size_t FileItemTab::handle_count() {
  GMReadGuard hold(cache_lock_);
  return cache_.size();
}
