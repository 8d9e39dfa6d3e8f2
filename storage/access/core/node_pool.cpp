/*
 * Builds a cluster's node list from the children of its ZooKeeper list node. The session half
 * loads the credential, connects through the gate, authenticates, and stores its members only once
 * all of that has succeeded. The pool half lists the children, checks the ACL of the list node and
 * then of each child, and parses the child's bytes into a record that is appended to the caller's
 * vector. One pool lock covers the session, the host string and the memory of nodes already
 * checked, so a slow server holds up the pool's other callers.
 */
#include "storage/access/core/node_pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "storage/access/core/access_log.h"
#include "storage/access/core/file_id.h"
#include "storage/common/zk_auth.h"
#include "storage/common/zk_client_log.h"

namespace {
// Kept short because a reconnect runs inside a listing, with the pool's lock held.
constexpr uint32_t kReconnectTimeoutMs = 5000;
// The longest wait for a session to be given, whatever its time-out: a
// server that answers gives one within a fraction of this, and a cluster
// whose ZooKeeper is down or silent is told as unreachable after it
// instead of after a start's whole 20 s.
constexpr uint32_t kSessionWaitMs = 5000;
constexpr size_t kOldRecordSize = 80;
constexpr uint16_t kOldProxyPort = 4186;
}  // namespace

// The length selects the layout, then magic and version decide within the current one. A record of
// current size without the magic falls through to kBadSize. The older layout has no such mark, so
// 80 bytes of any content are converted.
RecordForm parse_node_record(const char* data, size_t length, NodeRecord& record) {
  uint32_t magic = 0;
  // Shorter data leaves magic at 0 instead of reading past its end.
  if (length >= 4) std::memcpy(&magic, data, 4);
  if (length == sizeof(NodeRecord) && magic == kNodeRecordMagic) {
    NodeRecord read;
    std::memcpy(&read, data, sizeof read);
    record = read;
    if (read.version > kNodeRecordVersion) return RecordForm::kNewer;
    if (read.version < kNodeRecordVersion) return RecordForm::kOlder;
    return RecordForm::kCurrent;
  }
  if (length != kOldRecordSize) return RecordForm::kBadSize;
  const auto* old = reinterpret_cast<const uint8_t*>(data);
  // The new layout puts 8 bytes of magic and version in front, so old offset 0 moves to 8. The
  // older one has a single 24-byte address, which is copied into both address slots; from there on
  // fields move by 32, as in 48 to 80 and 72 to 104. Old byte 74 is not carried over, and new byte
  // 106 is set to zero.
  uint8_t out[sizeof(NodeRecord)] = {};
  std::memcpy(out + 0, &kNodeRecordMagic, 4);
  std::memcpy(out + 4, &kNodeRecordVersion, 4);
  std::memcpy(out + 8, old + 0, 16);
  std::memcpy(out + 24, old + 16, 8);
  std::memcpy(out + 32, old + 24, 24);
  std::memcpy(out + 56, old + 24, 24);
  std::memcpy(out + 80, old + 48, 8);
  std::memcpy(out + 88, old + 56, 8);
  std::memcpy(out + 96, old + 64, 8);
  out[104] = old[72];
  out[105] = old[73];
  out[106] = 0;
  out[107] = old[75];
  std::memcpy(out + 108, old + 76, 4);
  std::memcpy(&record, out, sizeof record);
  // The copied address brought its own port along, so the proxy's is set afterwards.
  record.proxy_address.port = kOldProxyPort;
  return RecordForm::kConverted;
}

// Reverses the conversion in parse_node_record(), with the same offsets. Magic, version, the
// address at bytes 56 to 79 and byte 106 have no place in the older layout and are lost; old byte
// 74 stays zero.
void encode_old_node_record(const NodeRecord& record, uint8_t out[80]) {
  const auto* in = reinterpret_cast<const uint8_t*>(&record);
  std::memset(out, 0, kOldRecordSize);
  std::memcpy(out + 0, in + 8, 16);
  std::memcpy(out + 16, in + 24, 8);
  std::memcpy(out + 24, in + 32, 24);
  std::memcpy(out + 48, in + 80, 8);
  std::memcpy(out + 56, in + 88, 8);
  std::memcpy(out + 64, in + 96, 8);
  out[72] = in[104];
  out[73] = in[105];
  out[75] = in[107];
  std::memcpy(out + 76, in + 108, 4);
}

// Shared between open(), which waits on it, and the ZooKeeper client's thread, which signals it.
// It lives on the heap because the client keeps its address as the watcher context for as long as
// the handle exists.
struct ZkSession::Signal {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t events = 0;  // guarded by mutex
  const char* who = "";

  static void watcher(zhandle_t* zh, int type, int state, const char* path, void* context) {
    auto* self = static_cast<Signal*>(context);
    access_log(1, "%s zh %p type %d state %d path %s ", self->who, static_cast<void*>(zh), type, state,
               path ? path : "");
    if (type != ZOO_SESSION_EVENT) return;
    // Taking the mutex keeps the notification from falling between the waiter's check of the state
    // and its going to sleep, where it would be lost.
    std::lock_guard hold(self->mutex);
    ++self->events;
    self->changed.notify_all();
  }
};

ZkSession::ZkSession() : signal_(std::make_unique<Signal>()) {}

ZkSession::~ZkSession() { close(); }

// Works on local variables until the end, so a failure at any step leaves the object closed, with
// the reason in failure_. Any earlier session is closed first, even if the new one then fails.
bool ZkSession::open(const std::string& hosts, uint32_t timeout_ms, const char* who) {
  close();
  signal_->who = who;
  failure_.clear();
  zkauth::Credential credential;
  std::string why;
  if (!zkauth::load_credential(credential, why)) {
    access_log(3, "%s no ZooKeeper credential: %s", who, why.c_str());
    failure_ = "no ZooKeeper credential: " + why;
    return false;
  }
  std::unique_ptr<zkauth::ZkGate> gate = zkauth::ZkGate::open(hosts, why);
  if (!gate) {
    access_log(3, "%s %s", who, why.c_str());
    failure_ = why;
    return false;
  }
  zkauth::route_client_log();
  zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
  // Returns before a connection exists; success here only means that the client has started. It
  // connects to the host string supplied by the gate, so the gate has to outlive the handle.
  zhandle_t* zh = zookeeper_init(gate->hosts().c_str(), &Signal::watcher, static_cast<int>(timeout_ms), nullptr,
                                 signal_.get(), 0);
  if (zh == nullptr) {
    access_log(3, "%s fail to zookeeper_init", who);
    failure_ = "the ZooKeeper client did not start";
    return false;
  }
  // Any session event wakes the wait; the state decides.
  {
    std::unique_lock hold(signal_->mutex);
    // The predicate is tested before the first sleep, so a connection made earlier is not missed,
    // and a wake-up without a connection goes back to waiting. A time-out of 20000 waits 5000 at
    // most, one of 3000 waits 3000.
    signal_->changed.wait_for(hold, std::chrono::milliseconds(std::min(timeout_ms, kSessionWaitMs)),
                              [&] { return zoo_state(zh) == ZOO_CONNECTED_STATE; });
  }
  const int state = zoo_state(zh);
  if (state != ZOO_CONNECTED_STATE) {
    access_log(3, "%s failed to init. zk state %d", who, state);
    zookeeper_close(zh);
    // The gate's refusal is the more precise reason; the general message is used only when the
    // gate has none.
    failure_ = gate->refusal();
    if (!failure_.empty()) access_log(3, "%s %s", who, failure_.c_str());
    if (failure_.empty()) failure_ = "no ZooKeeper server answered at " + hosts;
    return false;
  }
  if (const int auth = zkauth::add_auth(zh, credential, timeout_ms); auth != ZOK) {
    access_log(3, "%s ZooKeeper refused the cluster credential: %s", who, zerror(auth));
    failure_ = std::string("ZooKeeper refused the cluster credential: ") + zerror(auth);
    zookeeper_close(zh);
    return false;
  }
  // Both ACLs are built from the credential before it is moved into the member below; in the other
  // order they would be built from a moved-from object.
  acl_ = std::make_unique<zkauth::RestrictedAcl>(credential);
  published_acl_ = std::make_unique<zkauth::RestrictedAcl>(credential, zkauth::AclForm::kPublished);
  credential_ = std::move(credential);
  zh_ = zh;
  gate_ = std::move(gate);
  return true;
}

// Does nothing without a handle, so repeated calls are harmless. It leaves failure_ as it is,
// which keeps the reason readable after a failed open.
void ZkSession::close() {
  if (zh_ == nullptr) return;
  access_log(1, "zh %p ", static_cast<void*>(zh_));
  zookeeper_close(zh_);
  zh_ = nullptr;
  gate_.reset();  // after the handle it served
  acl_.reset();
  published_acl_.reset();
  credential_ = zkauth::Credential{};
}

bool CloudNodesPool::init(const std::string& hosts, uint32_t timeout_ms) {
  std::lock_guard hold(lock_);
  // Stored even when the open fails, so that a later listing can try again with the same hosts.
  hosts_ = hosts;
  return session_.open(hosts_, timeout_ms, "CloudNodesPool");
}

clientid_t CloudNodesPool::session_id() {
  std::lock_guard hold(lock_);
  clientid_t id{};
  if (session_.handle() != nullptr) id = *zoo_client_id(session_.handle());
  return id;
}

void CloudNodesPool::uninit() {
  std::lock_guard hold(lock_);
  session_.close();
}

bool CloudNodesPool::reconnect() {
  if (session_.open(hosts_, kReconnectTimeoutMs, "CloudNodesPool")) return true;
  access_log(3, "get_zk_handle fail");
  return false;
}

// Sets no watch. On success the client allocates the child strings, and the caller has to free
// them.
int32_t CloudNodesPool::list(const std::string& path, String_vector& children, Stat& stat) {
  return zoo_wget_children2(session_.handle(), path.c_str(), nullptr, nullptr, &children, &stat);
}

// A cached result holds for one creation of the node with its ACL never changed. If a path checked
// at czxid 70 is deleted and created again at 90, the stored value no longer matches and ZooKeeper
// is asked again. A node whose aversion is above 0 is asked about each time and does not enter the
// cache.
int CloudNodesPool::check_published(const std::string& path, const Stat& stat) {
  if (stat.aversion == 0) {
    auto known = published_.find(path);
    if (known != published_.end() && known->second == stat.czxid) return ZOK;
  }
  const int own =
      zkauth::check_acl(session_.handle(), path.c_str(), session_.credential(), zkauth::AclForm::kPublished);
  if (own == ZOK && stat.aversion == 0) {
    published_[path] = stat.czxid;
  } else {
    published_.erase(path);
  }
  return own;
}

// Appends to the vector without clearing it, so a caller that wants a fresh list passes an empty
// one.
int32_t CloudNodesPool::get_neighbor_node_list(uint32_t cluster_id, std::vector<NodeRecord>& nodes) {
  const std::string path = "/nodes_" + std::to_string(cluster_id);
  std::lock_guard hold(lock_);
  if (session_.handle() == nullptr) {
    access_log(2, "m_zh == NULL ,get_zk_handle ");
    if (!reconnect()) return -1;
  }
  String_vector children{};
  Stat list_stat{};
  int rc = list(path, children, list_stat);
  if (rc != ZOK || children.count == 0) {
    access_log(3, "fail to zoo_wget_children2 ret:%s ,node_vector size %d CloudName %s", zerror(rc),
               rc == ZOK ? children.count : 0, path.c_str());
  }
  if (rc == ZOK && children.count == 0) {
    deallocate_String_vector(&children);
    return 0;
  }
  // Any listing error leads here, not just a lost session. The second listing may succeed with no
  // children; the loop below then runs zero times and the result is 0.
  if (rc != ZOK) {
    // A session that fails a listing is replaced once, within this call.
    session_.close();
    if (!reconnect()) return -1;
    rc = list(path, children, list_stat);
    if (rc != ZOK) {
      access_log(3, "try again zoo_wget_children2 fail,ret %d cloud_name %s", rc, path.c_str());
      return rc;
    }
  }
  if (const int own = check_published(path, list_stat); own != ZOK) {
    access_log(3, "%s was not published by the cluster's own account (%s): no storage node taken from it", path.c_str(),
               zerror(own));
    deallocate_String_vector(&children);
    return own;
  }
  int32_t result = 0;
  for (int32_t i = 0; i < children.count; ++i) {
    const std::string child = path + "/" + children.data[i];
    char buffer[sizeof(NodeRecord) + 1];  // one more: a longer child is seen as such
    // Both input and output: capacity going in, bytes read coming out, hence set anew for each
    // child. A child of 200 bytes comes back as 113 and fails the size test, where a 112-byte
    // buffer would have made it look complete.
    int length = sizeof buffer;
    Stat stat{};
    const int read = zoo_wget(session_.handle(), child.c_str(), nullptr, nullptr, buffer, &length, &stat);
    if (read != ZOK) {
      access_log(3, "zoo_wget name %s ret %d", child.c_str(), read);
      result = read;
      break;
    }
    if (const int own = check_published(child, stat); own != ZOK) {
      access_log(3, "node record %s was not published by the cluster's own account (%s), skipped", child.c_str(),
                 zerror(own));
      // These two codes concern this child alone, so the loop goes on. Another code, such as a
      // lost connection, would probably meet the next child too and ends the listing.
      if (own == ZNOAUTH || own == ZNONODE) continue;
      result = own;
      break;
    }
    NodeRecord record;
    record.version = 0;
    // ZooKeeper reports length -1 for a node without data; converted directly it would become a
    // huge size.
    const size_t size = length < 0 ? 0 : static_cast<size_t>(length);
    // Inside the switch, continue moves on to the next child, while break leaves only the switch
    // and lets the record be added.
    switch (parse_node_record(buffer, size, record)) {
      case RecordForm::kNewer:
        access_log(3, "节点版本%x高于本地版本%x.忽略此节点", record.version, kNodeRecordVersion);
        continue;
      case RecordForm::kOlder:
        access_log(3, "节点版本%x小于本地版本%x.应该进行转换，却没有转换，先忽略此节点", record.version,
                   kNodeRecordVersion);
        continue;
      case RecordForm::kBadSize:
        access_log(3, "node record %s has %d bytes: neither a current nor an older record, skipped",
                   child.c_str(), length);
        continue;
      case RecordForm::kCurrent:
      case RecordForm::kConverted:
        break;
    }
    nodes.push_back(record);
    access_log(0, "邻居节点:%d信息:ID:%d 节点地址:%s, 存储地址:%s.磁盘空间空闲率:%d, 磁盘是否满:%d,磁盘使用率 %d CPU使用率 %d",
               i, record.node_number, Id128::from_bytes(record.node_id).hex().c_str(), record.storage_address.toText().c_str(),
               record.free_space_rate, record.disk_full, record.disk_io_used_rate, record.cpu_used_rate);
  }
  // Reached by the completed loop and by its early exits alike, so the child names are freed
  // either way.
  deallocate_String_vector(&children);
  return result;
}
