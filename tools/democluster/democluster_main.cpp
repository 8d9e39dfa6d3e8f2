// democluster: prepares a freshly started embedded cluster for the demo.
//
//   democluster --node HOST:PORT --meta HOST:PORT [--agent-config DIR]
//
// First closes ZooKeeper's root to writers other than the cluster's
// account and checks every node it finds at the top and in the storage
// node list: a node another account made first is named and the set-up
// refused. Then writes the record of the one storage node (our storage service at
// --node) under "/nodes_1" in the ZooKeeper of $REPLAYER_ZK_ADDRESS (with
// the cluster's credential, $REPLAYER_ZK_AUTH_FILE or the data directory's
// zk_auth.cfg, which every session of the cluster needs), logs in
// as root through the meta server at --meta (the first login sets root's
// password from $REPLAYER_ROOT_INITIAL_PASSWORD and makes the namespace's
// fixed nodes) and adds the recording service's account read from the
// protected account file of the data directory (rec_feed_account.cfg).
// Passwords are never taken from the command line nor printed. Exit status
// 0, 1 on failure, 2 on bad usage.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/tcp_peer.h"
#include "recfeed/service_account.h"
#include "storage/access/core/node_pool.h"
#include "storage/access/node_record.h"
#include "storage/common/sa_error.h"
#include "storage/common/zk_auth.h"
#include "storage/provider/node_provider_c.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: democluster --node HOST:PORT --meta HOST:PORT [--agent-config DIR]\n");
  return 2;
}

bool split_address(const std::string& text, uint32_t& ipv4, uint16_t& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  in_addr a{};
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &a) != 1) return false;
  char* end = nullptr;
  const unsigned long p = std::strtoul(text.c_str() + colon + 1, &end, 10);
  if (end == text.c_str() + colon + 1 || *end != '\0' || p == 0 || p > 65535) return false;
  ipv4 = ntohl(a.s_addr);
  port = static_cast<uint16_t>(p);
  return true;
}

// Creates or replaces `path` (parents made) with `length` bytes, readable
// by all and written only under the cluster's credential.
bool put_node(ZkSession& session, const std::string& path, const void* bytes, int length) {
  zhandle_t* zh = session.handle();
  const ACL_vector* acl = session.published_acl();
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const int rc = zoo_create(zh, path.substr(0, slash).c_str(), nullptr, -1, acl, 0, nullptr, 0);
    if (rc != ZOK && rc != ZNODEEXISTS) return false;
  }
  const char* data = static_cast<const char*>(bytes);
  int rc = zoo_create(zh, path.c_str(), data, length, acl, 0, nullptr, 0);
  if (rc == ZNODEEXISTS) rc = zoo_set(zh, path.c_str(), data, length, -1);
  return rc == ZOK;
}

// Whether every node under `parent` (ZooKeeper's own "/zookeeper" aside)
// was made by the cluster's account, restricted or published; false with
// `foreign` naming the first that was not, or `foreign` empty when the
// nodes could not be listed or read.
bool all_ours(ZkSession& session, const std::string& parent, std::string& foreign) {
  foreign.clear();
  String_vector children{};
  const int listed = zoo_get_children(session.handle(), parent.c_str(), 0, &children);
  if (listed == ZNONODE) return true;
  if (listed != ZOK) return false;
  bool ours = true;
  for (int32_t i = 0; ours && i < children.count; ++i) {
    const std::string path = (parent == "/" ? "/" : parent + "/") + children.data[i];
    if (path == "/zookeeper") continue;
    int rc = zkauth::check_acl(session.handle(), path.c_str(), session.credential(), zkauth::AclForm::kRestricted);
    if (rc == ZNOAUTH)
      rc = zkauth::check_acl(session.handle(), path.c_str(), session.credential(), zkauth::AclForm::kPublished);
    if (rc == ZNONODE) continue;  // gone meanwhile
    if (rc == ZNOAUTH) foreign = path;
    ours = rc == ZOK;
  }
  deallocate_String_vector(&children);
  return ours;
}

// Closes the namespace to outsiders before anything is written: false
// with the reason printed when it cannot be, or a node is not ours.
bool close_namespace(ZkSession& session) {
  const int closed = zkauth::close_root(session.handle(), session.credential());
  if (closed == ZNOAUTH) {
    std::fprintf(stderr, "democluster: ZooKeeper's root is held by another account, not the cluster's\n");
    return false;
  }
  if (closed != ZOK) {
    std::fprintf(stderr, "democluster: cannot close ZooKeeper's root to outsiders: %s\n", zerror(closed));
    return false;
  }
  for (const char* parent : {"/", "/nodes_1"}) {
    std::string foreign;
    if (all_ours(session, parent, foreign)) continue;
    if (foreign.empty()) {
      std::fprintf(stderr, "democluster: cannot read the nodes under %s\n", parent);
    } else {
      std::fprintf(stderr,
                   "democluster: the ZooKeeper node %s was not made by the cluster's account: remove it with "
                   "ZooKeeper's own tools and start again\n",
                   foreign.c_str());
    }
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string node, meta, agent_config;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--node") {
      node = argv[i + 1];
    } else if (option == "--meta") {
      meta = argv[i + 1];
    } else if (option == "--agent-config") {
      agent_config = argv[i + 1];
    } else {
      return usage();
    }
  }
  if (argc % 2 == 0) return usage();
  uint32_t node_ip = 0, meta_ip = 0;
  uint16_t node_port = 0, meta_port = 0;
  if (!split_address(node, node_ip, node_port) || !split_address(meta, meta_ip, meta_port)) return usage();
  const char* zk_address = std::getenv("REPLAYER_ZK_ADDRESS");
  if (zk_address == nullptr || *zk_address == '\0') {
    std::fprintf(stderr, "democluster: REPLAYER_ZK_ADDRESS is not set\n");
    return 1;
  }
  const char* root_password = std::getenv("REPLAYER_ROOT_INITIAL_PASSWORD");
  if (root_password == nullptr || *root_password == '\0') {
    std::fprintf(stderr, "democluster: REPLAYER_ROOT_INITIAL_PASSWORD is not set\n");
    return 1;
  }
  recfeed::ServiceAccount account = recfeed::service_account();
  if (account.password.empty()) {
    std::fprintf(stderr, "democluster: no usable %s in the data directory\n", recfeed::ServiceAccount::kFileName);
    return 1;
  }

  // The storage node's record, as a node's own service would publish it.
  {
    ZkSession session;
    if (!session.open(zk_address, 30000, "democluster")) {
      std::fprintf(stderr, "democluster: no ZooKeeper session with %s: %s\n", zk_address, session.failure().c_str());
      return 1;
    }
    if (!close_namespace(session)) return 1;
    NodeRecord record;
    const uint32_t id_word0 = 0x40000000;
    std::memcpy(record.node_id, &id_word0, 4);
    record.node_number = 1;
    record.start_stamp = 1;
    record.storage_address.ipv4 = node_ip;
    record.storage_address.port = node_port;
    record.proxy_address = record.storage_address;
    record.free_bytes = 16ull << 30;
    record.total_bytes = 32ull << 30;
    if (!put_node(session, "/nodes_1/node-a", &record, sizeof record)) {
      std::fprintf(stderr, "democluster: cannot write the storage node's record\n");
      return 1;
    }
  }

  // Root's login makes the namespace; root then adds the service account.
  int error = 0;
  const std::string meta_host = meta.substr(0, meta.rfind(':'));
  if (start(meta_host.c_str(), meta_port, "root", root_password, 1, 0, &error,
            agent_config.empty() ? nullptr : agent_config.c_str()) == nullptr) {
    const char* text = sa_error_text(error);
    const std::string holder = plat::foreign_server_at(meta_host, meta_port, 2000);
    std::fprintf(stderr, "democluster: root cannot log in at %s: %d %s%s%s\n", meta.c_str(), error,
                 text != nullptr ? text : "", holder.empty() ? "" : "; refused, ", holder.c_str());
    return 1;
  }
  error = add_user(nullptr, account.user.c_str(), account.password.c_str(), "recording service", 64.0);
  stop();
  if (error != 0 && error != 332) {
    const char* text = sa_error_text(error);
    std::fprintf(stderr, "democluster: cannot add the recording service's account: %d %s\n", error,
                 text != nullptr ? text : "");
    return 1;
  }
  std::printf("democluster: node %s, account %s ready\n", node.c_str(), account.user.c_str());
  return 0;
}
