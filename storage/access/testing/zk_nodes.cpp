/*
 * Gives tests synchronous access to ZooKeeper through two kinds of session: one opened by
 * ZkSession, whose ACLs the writes carry, and one opened directly with no credential added. Record
 * writes go through put(), which builds the parents and then creates or overwrites the node; the
 * child and user-record helpers only form the path or bytes for it. A session that did not come up
 * leaves a null handle, and reads and writes then fail without reaching the server.
 */
#include "storage/access/testing/zk_nodes.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "storage/access/core/space_book.h"

namespace access_test {

std::string zk_address() {
  const char* a = std::getenv("REPLAYER_ZK_ADDRESS");
  return a ? a : "";
}

BootstrapInfo test_bootstrap() {
  BootstrapInfo info;
  const std::string address = zk_address();
  const size_t colon = address.rfind(':');
  if (colon != std::string::npos) info.meta_nodes[address.substr(0, colon)] = std::atoi(address.c_str() + colon + 1);
  info.server_time = 1700000000000;
  return info;
}

NodeRecord make_node(uint32_t id_word0, uint32_t number, uint16_t port) {
  NodeRecord n;
  std::memcpy(n.node_id, &id_word0, 4);
  n.node_number = number;
  n.start_stamp = 77;
  n.storage_address.ipv4 = 0x7F000001;
  n.storage_address.port = port;
  n.proxy_address = n.storage_address;
  n.free_bytes = 1000;
  n.total_bytes = 2000;
  return n;
}

// Process 1234 gets cluster 101234 and the path /nodes_101234.
ZkNodes::ZkNodes() : cluster_id_(100000 + static_cast<uint32_t>(getpid())) {
  const std::string address = zk_address();
  if (address.empty()) return;
  if (!session_.open(address, 30000, "ZkNodes")) return;
  zh_ = session_.handle();
  zoo_create(zh_, nodes_path().c_str(), nullptr, -1, session_.published_acl(), 0, nullptr, 0);
}

ZkNodes::~ZkNodes() = default;

bool ZkNodes::put(const std::string& path, const void* bytes, size_t length) {
  if (zh_ == nullptr) return false;
  // Storage nodes publish their records for everyone to read; users and
  // the namespace are the cluster peers' alone.
  const ACL_vector* acl = path.rfind("/nodes_", 0) == 0 ? session_.published_acl() : session_.protected_acl();
  // Parents first.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    // For "/a/b/c" this creates "/a" and "/a/b". The results are ignored: an existing parent is
    // normal, and a missing one makes the create below fail.
    zoo_create(zh_, path.substr(0, slash).c_str(), nullptr, -1, acl, 0, nullptr, 0);
  }
  const int rc =
      zoo_create(zh_, path.c_str(), static_cast<const char*>(bytes), static_cast<int>(length), acl, 0, nullptr, 0);
  if (rc == ZOK) return true;
  if (rc != ZNODEEXISTS) return false;
  // Version -1 matches any version. An existing node keeps the ACL it was created with.
  return zoo_set(zh_, path.c_str(), static_cast<const char*>(bytes), static_cast<int>(length), -1) == ZOK;
}

bool ZkNodes::get(const std::string& path, std::string& bytes) {
  if (zh_ == nullptr) return false;
  char buffer[4096];
  int length = sizeof buffer;
  if (zoo_get(zh_, path.c_str(), 0, buffer, &length, nullptr) != ZOK) return false;
  // ZooKeeper reports length -1 for a node without data, such as the parents put() creates.
  bytes.assign(buffer, length < 0 ? 0 : static_cast<size_t>(length));
  return true;
}

bool ZkNodes::put_child(const std::string& name, const void* bytes, size_t length) {
  return put(nodes_path() + "/" + name, bytes, length);
}

bool ZkNodes::remove_child(const std::string& name) {
  return zh_ != nullptr && zoo_delete(zh_, (nodes_path() + "/" + name).c_str(), -1) == ZOK;
}

bool ZkNodes::put_user(const std::string& path, uint64_t used, uint64_t total) {
  uint8_t record[kUserRecordSize];
  for (size_t i = 0; i < sizeof record; ++i) record[i] = static_cast<uint8_t>(i);  // other bytes must survive
  std::memcpy(record + kUserTotalOffset, &total, 8);
  std::memcpy(record + kUserUsedOffset, &used, 8);
  return put(path, record, sizeof record);
}

bool ZkNodes::user_values(const std::string& path, uint64_t& used, uint64_t& total) {
  std::string bytes;
  if (!get(path, bytes) || bytes.size() != kUserRecordSize) return false;
  std::memcpy(&total, bytes.data() + kUserTotalOffset, 8);
  std::memcpy(&used, bytes.data() + kUserUsedOffset, 8);
  // Checks the pattern put_user() laid down ahead of the total, so a writer that rebuilt those
  // bytes instead of keeping them is noticed.
  for (size_t i = 0; i < kUserTotalOffset; ++i) {
    if (static_cast<uint8_t>(bytes[i]) != static_cast<uint8_t>(i)) return false;
  }
  return true;
}

struct OutsiderSession::Connected {
  std::mutex mutex;
  std::condition_variable changed;
  static void watcher(zhandle_t*, int type, int, const char*, void* context) {
    if (type != ZOO_SESSION_EVENT) return;
    auto* self = static_cast<Connected*>(context);
    std::lock_guard hold(self->mutex);
    self->changed.notify_all();
  }
};

OutsiderSession::OutsiderSession(const std::string& address) : connected_(std::make_unique<Connected>()) {
  zhandle_t* zh = zookeeper_init(address.c_str(), &Connected::watcher, 10000, nullptr, connected_.get(), 0);
  if (zh == nullptr) return;
  std::unique_lock hold(connected_->mutex);
  // The predicate reads the state itself, so a connection made before the wait began is not
  // missed.
  connected_->changed.wait_for(hold, std::chrono::seconds(30), [&] { return zoo_state(zh) == ZOO_CONNECTED_STATE; });
  if (zoo_state(zh) != ZOO_CONNECTED_STATE) {
    // zookeeper_close waits for the library's threads, and one of them may be in the watcher
    // waiting for this mutex.
    hold.unlock();
    zookeeper_close(zh);
    return;
  }
  zh_ = zh;
}

OutsiderSession::~OutsiderSession() {
  // Closed before connected_ is destroyed, since the watcher may use it until then.
  if (zh_ != nullptr) zookeeper_close(zh_);
}

int OutsiderSession::create(const std::string& path, const void* bytes, size_t length) {
  if (zh_ == nullptr) return ZINVALIDSTATE;
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const int rc = zoo_create(zh_, path.substr(0, slash).c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
    if (rc != ZOK && rc != ZNODEEXISTS) return rc;
  }
  return zoo_create(zh_, path.c_str(), static_cast<const char*>(bytes), static_cast<int>(length),
                    &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
}

}  // namespace access_test
