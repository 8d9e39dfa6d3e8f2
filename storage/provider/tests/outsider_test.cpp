// The provider's start against outsiders: ZooKeeper's root is open, so
// before a cluster's first start anybody on the machine can create the
// namespace's fixed nodes; a meta server may name ZooKeeper hosts that are
// not the deployment's, or send its reply a byte at a time. Each case gets a
// ZooKeeper server of its own (the namespace starts empty), the meta
// server's bootstrap and our storage service.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>


#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "corekit/tests/log_capture.h"
#include "storage/common/sa_error.h"
#include "storage/common/zk_auth.h"
#include "storage/provider/ns_records.h"
#include "storage/provider/tests/provider_rig.h"

namespace {

using namespace provider_test;
using namespace access_test;

constexpr char kOutsiderPassword[] = "evil";

NodeProvider::StartArgs root_args(Cluster& cluster, const std::string& password) {
  NodeProvider::StartArgs a;
  a.host = "127.0.0.1";
  a.port = cluster.meta_port();
  a.user = "root";
  a.password = password;
  a.config_dir = cluster.cfg();
  a.mapped = false;
  a.root_initial_password = kRootPassword;
  return a;
}

int start_root(Cluster& cluster, const std::string& password) {
  NodeProvider provider;
  const int r = provider.start(root_args(cluster, password));
  provider.stop();
  return r;
}

// What the outsider does before the cluster's first start.
enum class Plant {
  kRootRecord,       // "/sys", "/sys/users" and root's record with its own clear password
  kHomes,            // "/homed" and root's home, so it owns every home
  kRootRecordThenAcl,  // root's record as above, then the cluster's ACL set on each node
  kClosedSys,        // "/sys" alone, with an ACL nobody can use
};

void plant(Plant what) {
  OutsiderSession outsider(zk_address());
  ASSERT_TRUE(outsider.ok());
  const NamespaceRecord dir = ns::directory_record("root");
  if (what == Plant::kClosedSys) {
    char scheme[] = "digest", id[] = "nobody:AAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    ACL only{ZOO_PERM_ALL, {scheme, id}};
    ACL_vector closed{1, &only};
    ASSERT_EQ(zoo_create(outsider.handle(), "/sys", reinterpret_cast<const char*>(&dir), sizeof dir, &closed, 0,
                         nullptr, 0),
              ZOK);
    return;
  }
  if (what == Plant::kHomes) {
    ASSERT_EQ(outsider.create("/homed", &dir, sizeof dir), ZOK);
    ASSERT_EQ(outsider.create("/homed/rootd", &dir, sizeof dir), ZOK);
    return;
  }
  UserRecord root;
  ns::put_text(root.password, sizeof root.password, kOutsiderPassword);
  root.quota = ~uint64_t{0};
  ASSERT_EQ(outsider.create("/sys", &dir, sizeof dir), ZOK);
  ASSERT_EQ(outsider.create("/sys/users", &dir, sizeof dir), ZOK);
  ASSERT_EQ(outsider.create("/sys/users/root", &root, sizeof root), ZOK);
  if (what != Plant::kRootRecordThenAcl) return;
  // The cluster's digest identity is public (the storage node list shows
  // it); the ACL set last looks like the cluster's own.
  zkauth::Credential credential;
  std::string why;
  ASSERT_TRUE(zkauth::load_credential(credential, why)) << why;
  const zkauth::RestrictedAcl acl(credential);
  ACL_vector copy = *acl.get();
  for (const char* node : {"/sys/users/root", "/sys/users", "/sys"})
    ASSERT_EQ(zoo_set_acl(outsider.handle(), node, -1, &copy), ZOK) << node;
}

// The cluster's one storage node, as its service publishes it.
void publish_node(Cluster& cluster) {
  const NodeRecord record = cluster.node().record(0x40000000, 1);
  ASSERT_TRUE(cluster.zk().put("/nodes_1/node-a", &record, sizeof record));
}

// Refused, and the refusal names the node the outsider made, so that the
// person who set the cluster up knows what to remove.
TEST(RootTakeover, FixedNodesAnOutsiderMadeAreRefused) {
  struct Case {
    const char* what;
    Plant plant;
    const char* named;
  } cases[] = {
      {"root's record with the outsider's password", Plant::kRootRecord, "/sys"},
      {"the homes", Plant::kHomes, "/homed"},
      {"root's record, the cluster's ACL set afterwards", Plant::kRootRecordThenAcl, "/sys"},
      {"a /sys nobody can use", Plant::kClosedSys, "/sys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    Cluster cluster;
    ASSERT_TRUE(cluster.ok()) << "cluster services did not start";
    publish_node(cluster);
    plant(c.plant);
    EXPECT_EQ(start_root(cluster, kOutsiderPassword), static_cast<int>(sa_err::kAccess));
    EXPECT_EQ(start_root(cluster, kRootPassword), static_cast<int>(sa_err::kAccess));
    log.close();
    const LoggedRecord refusal = log.find(std::string(c.named) + " was not made by the cluster's own account");
    EXPECT_EQ(refusal.level, 'E') << "no error line names " << c.named;
  }
}

TEST(RootTakeover, ConfiguredPasswordMakesRootAndAnOutsiderCannotChangeIt) {
  Cluster cluster;
  ASSERT_TRUE(cluster.ok()) << "cluster services did not start";
  publish_node(cluster);
  ASSERT_EQ(start_root(cluster, kRootPassword), 0);
  EXPECT_EQ(start_root(cluster, kOutsiderPassword), static_cast<int>(sa_err::kWrongPassword));

  // What the set-up made is closed to an outsider: no reading, no writing,
  // no new user next to root.
  OutsiderSession outsider(zk_address());
  ASSERT_TRUE(outsider.ok());
  UserRecord evil;
  ns::put_text(evil.password, sizeof evil.password, kOutsiderPassword);
  for (const char* node : {"/sys", "/sys/users", "/sys/users/root", "/homed", "/homed/rootd"}) {
    char buffer[512];
    int length = sizeof buffer;
    EXPECT_EQ(zoo_get(outsider.handle(), node, 0, buffer, &length, nullptr), ZNOAUTH) << node;
    EXPECT_EQ(zoo_set(outsider.handle(), node, reinterpret_cast<const char*>(&evil), sizeof evil, -1), ZNOAUTH)
        << node;
  }
  EXPECT_EQ(outsider.create("/sys/users/mallory", &evil, sizeof evil), ZNOAUTH);
  // Nor can it make a node the cluster may look for later.
  for (const char* node : {"/nodes_2", "/other"}) EXPECT_EQ(outsider.create(node, nullptr, 0), ZNOAUTH) << node;
  EXPECT_EQ(start_root(cluster, kRootPassword), 0);
}

// A clear password (an older tool's record) is taken only from a record
// the cluster's own account made.
TEST(RootTakeover, ClearPasswordOnlyFromTheClustersOwnRecord) {
  Cluster cluster;
  ASSERT_TRUE(cluster.ok()) << "cluster services did not start";
  publish_node(cluster);
  ASSERT_EQ(start_root(cluster, kRootPassword), 0);
  UserRecord clear;
  ns::put_text(clear.password, sizeof clear.password, "carol-pw");
  clear.quota = ~uint64_t{0};
  ASSERT_TRUE(cluster.zk().put("/sys/users/carol", &clear, sizeof clear));
  const NamespaceRecord home = ns::directory_record("carol");
  ASSERT_TRUE(cluster.zk().put("/homed/carold", &home, sizeof home));
  ASSERT_TRUE(cluster.zk().put("/sys/users/dave", &clear, sizeof clear));
  // Dave's record was opened to everybody after it was made.
  ASSERT_EQ(zoo_set_acl(cluster.zk().handle(), "/sys/users/dave", -1, &ZOO_OPEN_ACL_UNSAFE), ZOK);

  NodeProvider carol;
  NodeProvider::StartArgs a = root_args(cluster, "carol-pw");
  a.user = "carol";
  EXPECT_EQ(carol.start(a), 0);
  carol.stop();
  NodeProvider dave;
  a.user = "dave";
  EXPECT_EQ(dave.start(a), static_cast<int>(sa_err::kAccess));
}

// A listener on another loopback address that counts who connected.
class CountingListener {
 public:
  explicit CountingListener(const char* address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in name{};
    name.sin_family = AF_INET;
    inet_pton(AF_INET, address, &name.sin_addr);
    socklen_t length = sizeof name;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&name), length) != 0 || ::listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&name), &length) != 0)
      return;
    port_ = ntohs(name.sin_port);
  }
  ~CountingListener() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // Connections made so far (taken from the queue without waiting).
  int connections() {
    int n = 0;
    for (int fd; (fd = ::accept(fd_, nullptr, nullptr)) >= 0; ++n) ::close(fd);
    return n;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The cluster's credential file again, with the ZooKeeper hosts it may go
// to; the process uses it from then on.
void allow_only(const std::string& dir, const std::string& hosts) {
  zkauth::Credential credential;
  std::string why;
  ASSERT_TRUE(zkauth::load_credential(credential, why)) << why;
  const std::string path = dir + "/zk_auth_allowed.cfg";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::string text = "user=" + credential.user + "\nsecret=" + credential.secret + "\nzk_hosts=" + hosts + "\n";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  setenv(zkauth::kFileVariable, path.c_str(), 1);
}

// A meta server that names a ZooKeeper host the deployment does not allow
// never gets the credential sent there: the start ends before any
// connection to it.
TEST(MetaServer, CredentialGoesOnlyToAllowedHosts) {
  Cluster cluster;
  ASSERT_TRUE(cluster.ok()) << "cluster services did not start";
  publish_node(cluster);
  CountingListener elsewhere("127.0.0.2");
  ASSERT_NE(elsewhere.port(), 0) << "no listener on 127.0.0.2";
  const long long now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  StubServer meta({"--body", R"({"meta_node_list":["127.0.0.2:)" + std::to_string(elsewhere.port()) +
                                 R"("],"ip_mapping_list":[],"server_time":")" + std::to_string(now_ms) + R"("})"});
  const std::string saved = std::getenv(zkauth::kFileVariable);
  std::string made = base_test::temp_dir_pattern("provider-outsider");
  ASSERT_NE(mkdtemp(made.data()), nullptr);
  const char* dir = made.c_str();
  allow_only(dir, "127.0.0.3");

  NodeProvider provider;
  NodeProvider::StartArgs a = root_args(cluster, kRootPassword);
  a.port = meta.port();
  EXPECT_EQ(provider.start(a), static_cast<int>(sa_err::kProtocol));
  EXPECT_EQ(elsewhere.connections(), 0);

  setenv(zkauth::kFileVariable, saved.c_str(), 1);
  std::filesystem::remove_all(dir);
}

// A meta server that sends its reply a byte at a time ends the start at the
// reply's deadline (no single wait ever runs out).
TEST(MetaServer, DrippingReplyEndsTheStartAtItsDeadline) {
  StubServer meta({"--mode", "dripping"});
  NodeProvider provider;
  NodeProvider::StartArgs a;
  a.host = "127.0.0.1";
  a.port = meta.port();
  a.user = "root";
  a.password = kRootPassword;
  a.http_limits.reply_timeout_ms = 1000;
  EXPECT_EQ(provider.start(a), static_cast<int>(sa_err::kTimedOut));
  EXPECT_FALSE(provider.running());
}

}  // namespace
