/*
 * Delivers delete and repair notices by writing them into files on the storage nodes concerned.
 * The senders build one record and put a copy into the queue of each target node; a tick then
 * looks up the nodes' addresses and appends each queue's front records to that node's open file.
 * Records leave their queue only after a complete write or when the queue is over its limit, so an
 * unreachable node delays its notices. Locks are taken in the order tick_lock_, map_lock_, queue
 * lock, and the remote calls run without the last two, so that queueing does not wait for the
 * network. Queues are shared pointers, so one removed from the map stays valid for whoever is
 * still using it.
 */
#include "storage/access/core/notify_sender.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/gmhelper/gm_interval.h"
#include "platform/clock.h"
#include "storage/access/core/access_log.h"
#include "storage/common/sa_error.h"

namespace {

constexpr GMInterval kTickPeriod{"node_access.notify_tick", 200};
constexpr GMInterval kGoneGrace{"node_access.notify_grace", 60000};
constexpr uint32_t kAgentMs = 20000;
constexpr uint32_t kInUse = 312;
// Bounds a single write; what does not fit waits for a later tick.
constexpr size_t kScratchMax = 1048576;
const char* const kRoot = "/ClusterNotify/";

// Low byte first: 0x1234 is stored as 34 12. Higher bits are cut off, so callers must keep lengths
// within 16 bits.
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// Body layout: file id, name with length, directory with length, attributes, and for a repair a
// source count with the source ids. A null sources pointer leaves the last part out altogether,
// which differs from an empty list, where a count of 0 is written.
std::vector<uint8_t> make_record(const Id128& file_id, const std::string& name, const std::string& dir,
                                 const NoticeAttr& attr, const std::vector<Id128>* sources) {
  // The 36 bytes are a 16-byte id, two 2-byte lengths and 16 bytes of attributes; a repair adds 2
  // for the count and 16 per source. A 5-byte name, a 4-byte directory and two sources give a body
  // of 79.
  const size_t fixed = sources == nullptr ? 36 : 38 + 16 * sources->size();
  // An oversized notice yields an empty record, which the senders log as a failure and notify()
  // refuses.
  if (name.size() + dir.size() + fixed > kNoticeBodyMax) return {};
  std::vector<uint8_t> body;
  body.insert(body.end(), file_id.bytes, file_id.bytes + 16);
  put_u16(body, static_cast<uint16_t>(name.size()));
  body.insert(body.end(), name.begin(), name.end());
  put_u16(body, static_cast<uint16_t>(dir.size()));
  body.insert(body.end(), dir.begin(), dir.end());
  body.insert(body.end(), attr.begin(), attr.end());
  if (sources != nullptr) {
    put_u16(body, static_cast<uint16_t>(sources->size()));
    for (const Id128& id : *sources) body.insert(body.end(), id.bytes, id.bytes + 16);
  }
  std::vector<uint8_t> record;
  record.reserve(4 + body.size());
  // Two lengths come first: for a body of 79 they are 81, which includes the second length word,
  // and 79. write_queue() strips the first one and counts on these 4 leading bytes.
  put_u16(record, static_cast<uint16_t>(body.size() + 2));
  put_u16(record, static_cast<uint16_t>(body.size()));
  record.insert(record.end(), body.begin(), body.end());
  return record;
}

// Makes the part of the file names that keeps senders apart. It formats 16 random bytes as a
// 36-character id, which fits the buffer with its terminator.
std::string make_sender_id() {
  uint8_t g[16] = {};
  if (RAND_bytes(g, sizeof g) != 1) {
    const uint64_t t = plat::wall_clock_ms();  // still one per sender and run
    std::memcpy(g, &t, sizeof t);
  }
  uint32_t d1;
  uint16_t d2, d3;
  std::memcpy(&d1, g, 4);
  std::memcpy(&d2, g + 4, 2);
  std::memcpy(&d3, g + 6, 2);
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", d1, d2, d3, g[8], g[9], g[10],
                g[11], g[12], g[13], g[14], g[15]);
  return text;
}

}  // namespace

// Two locks divide this: the queue's own lock guards the records, which notifying threads touch,
// and tick_lock_ guards the address and file state, which belong to the pass. The remote calls can
// therefore use the file state without blocking notify().
struct NotifySender::Queue {
  uint32_t cluster_id = 0;
  Id128 node_id;
  std::mutex lock;
  std::deque<std::vector<uint8_t>> records;  // guarded by lock
  size_t dropped = 0;                        // guarded by lock: trimmed since the last log line
  // The tick's own (tick_lock_):
  bool usable = false;
  GMAddrEx address;
  uint64_t gone_since = 0;  // when the node was last missing from the list; 0: present
  // The last part of the file name. It grows when a file is full or its name is already taken.
  uint32_t counter = 1;
  uint64_t handle = 0;
  uint32_t file_records = 0;
  uint32_t offset = 0;
};

// The time fills bytes 0 to 7, the copy count byte 8 and the flag byte 9; the rest stays zero.
// send_delete_notices() reads the count back from byte 8.
NoticeAttr notice_attr(uint64_t update_time, uint8_t copies, uint8_t flag) {
  NoticeAttr a{};
  std::memcpy(a.data(), &update_time, 8);
  a[8] = copies;
  a[9] = flag;
  return a;
}

// Without a name, "/a/b/c.dat" splits into "/a/b/" and "c.dat", and a path ending in a slash has
// no name and fails unless allow_dir_only is set. With the name "c.dat" given, the directory is
// what precedes its last occurrence in the path, or the whole path if it does not occur there.
bool split_notice_path(const std::string& name, const std::string& path, bool allow_dir_only, std::string& name_out,
                       std::string& dir_out) {
  name_out = name;
  dir_out.clear();
  if (name_out.empty()) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
      name_out = path;
    } else {
      dir_out = path.substr(0, slash + 1);
      name_out = path.substr(slash + 1);
    }
    if (name_out.empty() && !allow_dir_only) return false;
  }
  if (dir_out.empty()) {
    const size_t at = name_out.empty() ? std::string::npos : path.rfind(name_out);
    dir_out = at == std::string::npos ? path : path.substr(0, at);
  }
  return true;
}

std::vector<uint8_t> delete_notice(const Id128& file_id, const std::string& name, const std::string& dir,
                                   const NoticeAttr& attr) {
  return make_record(file_id, name, dir, attr, nullptr);
}

std::vector<uint8_t> repair_notice(const Id128& file_id, const std::string& name, const std::string& dir,
                                   const NoticeAttr& attr, const std::vector<Id128>& sources) {
  return make_record(file_id, name, dir, attr, &sources);
}

NotifySender::NotifySender(NotifyParts parts) : parts_(std::move(parts)) {}

NotifySender::~NotifySender() { stop(); }

void NotifySender::init(const char* kind, Passes passes) {
  // Made once, so a second init keeps the names unique to this sender and its counters meaningful.
  if (sender_id_.empty()) sender_id_ = make_sender_id();
  kind_ = kind;
  if (passes == Passes::kTimed) {
    // The tick's result chooses the next wait: one period while notices remain, otherwise a sleep
    // that notify() ends.
    ticker_.start(kTickPeriod.ms(), [this] { return tick() ? kTickPeriod.ms() : Ticker::kUntilWoken; });
  }
}

void NotifySender::stop() {
  // Comes before tick_lock_ is taken, because a pass needs that lock: a stop that waits for a
  // running pass would otherwise never return.
  ticker_.stop();
  std::lock_guard tick(tick_lock_);
  std::vector<std::shared_ptr<Queue>> all;
  {
    // The pointers are copied out so that the remote closes below run without the map lock.
    // Notices still queued are not written here.
    GMReadGuard hold(map_lock_);
    for (auto& [key, q] : queues_) all.push_back(q);
  }
  for (auto& q : all) {
    if (q->handle != 0) close_file(*q, "stop");
  }
  // Dropped after the files are closed, since closing needs the agent. The null that follows makes
  // a second stop harmless.
  if (agent_ != nullptr && parts_.drop_agent) parts_.drop_agent(agent_);
  agent_ = nullptr;
}

void NotifySender::notify(uint32_t cluster_id, const Id128& node_id, std::vector<uint8_t> record) {
  if (record.empty()) {
    access_log(3, "NotifySender::asyn_send_notify notify == NULL ");
    return;
  }
  const Key key{cluster_id, node_id};
  std::shared_ptr<Queue> q;
  {
    // The usual case, an existing queue, needs just the shared lock.
    GMReadGuard hold(map_lock_);
    auto it = queues_.find(key);
    if (it != queues_.end()) q = it->second;
  }
  if (!q) {
    GMWriteGuard hold(map_lock_);
    // Looked up again, since another thread may have created the queue between the two locks;
    // replacing it would lose that thread's notices.
    auto& slot = queues_[key];
    if (!slot) {
      slot = std::make_shared<Queue>();
      slot->cluster_id = cluster_id;
      slot->node_id = node_id;
    }
    q = slot;
  }
  {
    std::lock_guard hold(q->lock);
    q->records.push_back(std::move(record));
    // A node that cannot be reached would otherwise make its queue grow without end. The oldest
    // notice gives way to the new one.
    if (q->records.size() > kNoticeQueueMax) {
      q->records.pop_front();
      if (q->dropped++ == 0)
        access_log(3, "NotifySender %s: a node's queue is full; oldest notices dropped", kind_.c_str());
    }
  }
  ticker_.wake(kTickPeriod.ms());  // a sleeping sender ticks again; a ticking one keeps its beat
}

size_t NotifySender::queued(uint32_t cluster_id, const Id128& node_id) {
  std::shared_ptr<Queue> q;
  {
    GMReadGuard hold(map_lock_);
    auto it = queues_.find(Key{cluster_id, node_id});
    if (it == queues_.end()) return 0;
    q = it->second;
  }
  std::lock_guard hold(q->lock);
  return q->records.size();
}

size_t NotifySender::queue_count() {
  GMReadGuard hold(map_lock_);
  return queues_.size();
}

std::string NotifySender::file_name(const Queue& q) const {
  return std::string(kRoot) + kind_ + "/" + sender_id_ + "-" + std::to_string(q.counter);
}

// One pass: find the queues with work, resolve their nodes, write, remove the queues of nodes gone
// too long, and report whether notices are left. tick_lock_ is held throughout, so passes do not
// overlap, nor does stop() close a file during a write.
bool NotifySender::tick() {
  std::lock_guard tick(tick_lock_);
  // Tried again on each pass until an agent exists; until then the notices wait in their queues.
  if (agent_ == nullptr && parts_.make_agent) agent_ = parts_.make_agent();
  std::vector<std::shared_ptr<Queue>> busy;
  {
    GMReadGuard hold(map_lock_);
    for (auto& [key, q] : queues_) {
      std::lock_guard qh(q->lock);
      // A queue with an open file but no records is included too, so that its node's address and
      // absence are still followed.
      if (!q->records.empty() || q->handle != 0) busy.push_back(q);
    }
  }
  // Addresses of the nodes now.
  const uint64_t now = parts_.clock != nullptr ? parts_.clock->now_ms() : 0;
  // Filled once per cluster and pass, so many nodes of one cluster cost a single list lookup.
  std::map<uint32_t, NodeList> lists;
  std::vector<Key> vanished;
  for (auto& q : busy) {
    auto found = lists.find(q->cluster_id);
    if (found == lists.end()) {
      NodeList nodes;
      // A failed lookup counts as an empty list, which makes the cluster's nodes look absent for
      // this pass. The grace period below keeps a short outage from discarding their queues.
      if (!parts_.nodes || parts_.nodes(q->cluster_id, nodes) != 0) nodes.clear();
      found = lists.emplace(q->cluster_id, std::move(nodes)).first;
    }
    q->usable = false;
    auto node = std::find_if(found->second.begin(), found->second.end(),
                             [&](const NodeRecord& n) { return node_id_of(n) == q->node_id; });
    if (node == found->second.end()) {
      if (q->gone_since == 0) q->gone_since = now == 0 ? 1 : now;
      // With a grace of 60000 ms, a node first missed at 1000 loses its queue on a pass at 61000
      // or later. Being seen once in between resets the count.
      if (now - q->gone_since >= kGoneGrace.ms()) vanished.push_back(Key{q->cluster_id, q->node_id});
      continue;
    }
    q->gone_since = 0;
    // A nonzero node_flag lets the address through as it is; otherwise both the IPv4 address and
    // the port must be set.
    if (node->node_flag != 0 || (node->storage_address.ipv4 != 0 && node->storage_address.port != 0)) {
      q->usable = true;
      q->address = node->storage_address;
    } else {
      access_log(3, "node:%d, storage address%s is invalid", node->node_number,
                 node->storage_address.toText().c_str());
    }
  }
  if (agent_ == nullptr) {
    access_log(3, "NotifySender::on_write_notify_timer Agent申请创建失败");  // the queues stay bounded by notify()
  } else {
    for (auto& q : busy) {
      if (q->usable) write_queue(*q);
    }
  }
  for (const Key& key : vanished) {
    std::shared_ptr<Queue> q;
    {
      // The entry is removed under the write lock, while the local pointer keeps the queue alive
      // for the log line after the lock is released.
      GMWriteGuard hold(map_lock_);
      auto it = queues_.find(key);
      if (it == queues_.end()) continue;
      q = it->second;
      queues_.erase(it);
    }
    std::lock_guard qh(q->lock);
    access_log(2, "NotifySender %s: node left the cluster; %zu notices for it dropped", kind_.c_str(),
               q->records.size());
  }
  GMReadGuard hold(map_lock_);
  // Looks at the whole map and not just the queues picked earlier, because notify() may have added
  // to others during the writes.
  for (auto& [key, q] : queues_) {
    std::lock_guard qh(q->lock);
    if (!q->records.empty()) return true;
  }
  return false;
}

// Makes at most one write per pass. It needs tick_lock_ held, an agent and an address that this
// pass has resolved.
void NotifySender::write_queue(Queue& q) {
  const std::string name = file_name(q);
  if (q.handle == 0) {
    const StorageStrategy none{};
    uint32_t e = agent_->create_open_file(name.c_str(), &q.handle, 0, &none, nullptr, 3, kAgentMs, &q.address);
    if (e == sa_err::kPathNotFound || e == sa_err::kNoEntry) {
      // The node has no notice folder yet: made now, used next tick.
      const std::string root(kRoot);
      // The parent is created before the folder inside it. The results are not examined; if a
      // folder is still missing, the next open fails the same way and leads here again.
      agent_->create_dir(root.substr(0, root.size() - 1).c_str(), kAgentMs, &q.address);
      agent_->create_dir((root + kind_).c_str(), kAgentMs, &q.address);
      q.handle = 0;
      return;
    }
    access_log(0, "NotifySender::do_with_each->create_open_file ec:%d ,fn:%s, fval->m_handle:%llu ,srvip:%s",
               static_cast<int>(e), name.c_str(), static_cast<unsigned long long>(q.handle),
               q.address.toText().c_str());
    // The name is taken, so the next counter value gets a fresh file from offset 0, tried on the
    // next tick. This is also the way out after a failed write, whose file already exists under
    // the current name.
    if (e == sa_err::kExists || e == kInUse) {
      access_log(2, "create_open_file failed:%s fn:%s, address:%s 文件名计数器加1再试 cntr->%u",
                 sa_str_error(static_cast<int>(e)), name.c_str(), q.address.toText().c_str(), q.counter);
      if (q.handle != 0) close_file(q, "exists");
      q.handle = 0;
      q.counter += 1;
      q.file_records = 0;
      q.offset = 0;
      return;
    }
    if (e != 0) {
      access_log(2, "fail to create_open_file :%s ,fn:%s, addr:%s", sa_str_error(static_cast<int>(e)), name.c_str(),
                 q.address.toText().c_str());
      q.handle = 0;
      return;
    }
  }
  std::vector<uint8_t> bytes;
  size_t records = 0;
  {
    // The records are copied under the lock and written after it is released, so notify() does not
    // wait for the network. They stay queued meanwhile, and a failed write loses none of them.
    std::lock_guard hold(q.lock);
    for (const auto& r : q.records) {
      // Counts the notices already in the file as well as those gathered here, so one write cannot
      // take the file past its limit.
      if (q.file_records + records + 1 > kNoticesPerFile) break;
      const size_t body = r.size() - 4;
      if (bytes.size() + 2 + body >= kScratchMax) break;
      bytes.insert(bytes.end(), r.begin() + 2, r.end());  // u16 body length, body
      ++records;
    }
  }
  if (records == 0) return;
  if (!write_file(q, bytes, records)) {
    access_log(3, "NotifySender::do_with_each->write_file failed ,fn:%s,rIP:%s ,buflen:%zu ,recNum:%zu", name.c_str(),
               q.address.toText().c_str(), bytes.size(), records);
    return;
  }
  std::lock_guard hold(q.lock);
  // Only the records written leave; notify() may have trimmed the front
  // meanwhile, which cannot happen to records younger than these.
  for (size_t i = 0; i < records && !q.records.empty(); ++i) q.records.pop_front();
  while (q.records.size() > kNoticeQueueMax) q.records.pop_front();
}

bool NotifySender::write_file(Queue& q, const std::vector<uint8_t>& bytes, size_t records) {
  uint32_t written = 0;
  const uint32_t e = agent_->write_file(q.handle, q.offset, reinterpret_cast<const char*>(bytes.data()),
                                        static_cast<uint32_t>(bytes.size()), &written, kAgentMs, &q.address);
  access_log(0, "NotifySender::write_file ret:%d ,fn:%s, hdl:%llu rIP:%s ,offset:%u ,buflen:%zu ,resplen:%u",
             static_cast<int>(e), file_name(q).c_str(), static_cast<unsigned long long>(q.handle),
             q.address.toText().c_str(), q.offset, bytes.size(), written);
  if (e != 0) {
    // The next tick opens the same name, finds it and moves on.
    close_file(q, "write failed");
    return false;
  }
  // After a short write the file stays open and the offset does not move, so the next attempt
  // starts at the same place and overwrites the partial data.
  if (written != bytes.size()) return false;
  q.offset += static_cast<uint32_t>(bytes.size());
  q.file_records += static_cast<uint32_t>(records);
  // A full file is closed at once, and the next write opens the following name at offset 0.
  if (q.file_records >= kNoticesPerFile) {
    close_file(q, "full");
    q.counter += 1;
    q.file_records = 0;
    q.offset = 0;
  }
  return true;
}

void NotifySender::close_file(Queue& q, const char* why) {
  const uint32_t e = agent_ != nullptr ? agent_->close_file(q.handle, kAgentMs, &q.address) : 0;
  if (e != 0) access_log(3, "NotifySender: close of %s (%s) failed: %d", file_name(q).c_str(), why, static_cast<int>(e));
  // Cleared whatever the close returned, so the next write opens a file instead of using a handle
  // in doubt.
  q.handle = 0;
}

// Queues the notice for the nodes that come first on the ring for this file, as many as it has
// copies, or fewer if the cluster is smaller.
void NotifySender::send_delete_notices(uint32_t cluster_id, const Id128& file_id, const std::string& name,
                                       const std::string& path, const NoticeAttr& attr) {
  NodeList nodes;
  if (!parts_.nodes || parts_.nodes(cluster_id, nodes) != 0) return;
  sort_ring(file_id, nodes);
  // A copy count of 0 means that it is unknown, and 3 is assumed.
  const size_t copies = attr[8] != 0 ? attr[8] : 3;
  std::string n, dir;
  // The result can be ignored: with a bare directory allowed, the split cannot fail.
  split_notice_path(name, path, true, n, dir);
  const std::vector<uint8_t> record = delete_notice(file_id, n, dir, attr);
  if (record.empty()) {
    access_log(3, "DeleteFileNotifySender::send_notify 序列化失败");
    return;
  }
  for (size_t i = 0; i < std::min(copies, nodes.size()); ++i) notify(cluster_id, node_id_of(nodes[i]), record);
}

// Sends each stale node the same record, which names the nodes to copy from. Without a source
// there is nothing to copy, and a path without a file name is refused, so in both cases nothing is
// queued.
void NotifySender::send_repair_notices(uint32_t cluster_id, const Id128& file_id, const std::string& path,
                                       const NoticeAttr& attr, const NodeList& repair, const NodeList& sources) {
  if (sources.empty() || repair.empty()) return;
  std::string n, dir;
  if (!split_notice_path({}, path, false, n, dir)) return;
  std::vector<Id128> ids;
  for (const NodeRecord& s : sources) ids.push_back(node_id_of(s));
  const std::vector<uint8_t> record = repair_notice(file_id, n, dir, attr, ids);
  if (record.empty()) {
    access_log(3, "RepairFileNotifySender::send_notify 序列化失败");
    return;
  }
  for (const NodeRecord& node : repair) notify(cluster_id, node_id_of(node), record);
}
