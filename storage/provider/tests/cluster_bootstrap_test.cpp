// The cluster bootstrap against our loopback meta-server stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "storage/common/sa_error.h"
#include "storage/provider/cluster_bootstrap.h"
#include "storage/provider/tests/stub_server.h"

namespace {

HttpClientLimits fast_limits() {
  HttpClientLimits limits;
  limits.reply_timeout_ms = 1500;
  return limits;
}

// Whether any user may run `program`: every folder on its path searchable
// by others and the file executable by them (a checkout under root's 0700
// home is not).
bool others_may_run(const std::string& program) {
  struct stat st {};
  for (size_t slash = program.find('/', 1); slash != std::string::npos; slash = program.find('/', slash + 1)) {
    if (stat(program.substr(0, slash).c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  }
  return stat(program.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) != 0;
}

// The local clock of the tests' fixed bodies; 0: the system clock (the
// stub's default body carries the current time).
constexpr int64_t kTestNow = 1700000000000;

int bootstrap(const StubServer& server, BootstrapInfo& info, int64_t now_ms = 0,
              const std::vector<std::string>& allowed_hosts = {}) {
  GMAddrEx address;
  EXPECT_TRUE(meta_server_address("127.0.0.1", server.port(), address));
  BootstrapChecks checks;
  checks.now_ms = now_ms;
  checks.credential.allowed_hosts = allowed_hosts;
  return get_cluster_bootstrap_info(address, info, fast_limits(), checks);
}

int bootstrap_body(const std::string& body, BootstrapInfo& info, const std::vector<std::string>& allowed_hosts = {}) {
  StubServer server({"--mode", "ok", "--body", body});
  return bootstrap(server, info, kTestNow, allowed_hosts);
}

}  // namespace

TEST(ClusterBootstrap, ReplyFieldsAndHostLists) {
  BootstrapInfo info;
  ASSERT_EQ(bootstrap_body(R"({"meta_node_list":["127.0.0.2:2181","127.0.0.10:2181","127.0.0.2:2182"],
      "ip_mapping_list":[{"private_ip":"127.0.0.2","public_ip":"127.0.0.5"},
                         {"private_ip":"127.0.0.2","public_ip":"127.0.0.6"},
                         {"private_ip":"127.0.0.3","public_ip":"127.0.0.5"}],
      "server_time":"1700000000123"})",
                           info),
            sa_err::kOk);
  EXPECT_EQ(info.server_time, 1700000000123);
  // Byte order of the host text; a repeated host keeps its first port.
  EXPECT_EQ(info.host_list(), "127.0.0.10:2181,127.0.0.2:2181");
  EXPECT_EQ(info.mapped_host_list(), "127.0.0.10:2181,127.0.0.5:2181");
  ASSERT_EQ(info.private_to_public.size(), 2u);
  EXPECT_EQ(info.private_to_public.at("127.0.0.2"), "127.0.0.5") << "first public address stays";
  ASSERT_EQ(info.public_to_private.size(), 2u);
  EXPECT_EQ(info.public_to_private.at("127.0.0.5"), "127.0.0.2") << "first private address stays";
  EXPECT_NE(info.to_string().find("metanode_addr_list:127.0.0.10:2181,127.0.0.2:2181"), std::string::npos);
  EXPECT_NE(info.to_string().find("\n127.0.0.3->127.0.0.5"), std::string::npos);

  BootstrapInfo empty;
  ASSERT_EQ(bootstrap_body(R"({"meta_node_list":[],"ip_mapping_list":[],"server_time":"1700000000000"})", empty),
            sa_err::kOk);
  EXPECT_EQ(empty.host_list(), "");
}

// The cluster clock starts from server_time: anything but a decimal number
// near this machine's clock is refused.
TEST(ClusterBootstrap, ServerTimeIsChecked) {
  struct Case {
    const char* time;
    int expected;
  } cases[] = {
      {"1700000000000", sa_err::kOk},
      {"1700086400000", sa_err::kOk},       // a day ahead, the largest distance
      {"1699913600000", sa_err::kOk},       // a day behind
      {"1700086400001", sa_err::kProtocol},  // further
      {"1699913599999", sa_err::kProtocol},
      {"", sa_err::kProtocol},               // no clock at all
      {"-1700000000000", sa_err::kProtocol},
      {"1700000000000x", sa_err::kProtocol},
      {" 1700000000000", sa_err::kProtocol},
      {"99999999999999999999999", sa_err::kProtocol},
      {"5", sa_err::kProtocol},
  };
  for (const Case& c : cases) {
    BootstrapInfo info;
    const std::string body =
        std::string(R"({"meta_node_list":["127.0.0.1:2181"],"ip_mapping_list":[],"server_time":")") + c.time + "\"}";
    EXPECT_EQ(bootstrap_body(body, info), c.expected) << '"' << c.time << '"';
  }
}

// The cluster's credential goes to every meta node the reply names: only
// hosts the deployment allows pass (the meta server's own, then the
// configured ones or, without configuration, loopback).
TEST(ClusterBootstrap, MetaNodesOutsideTheAllowedHostsAreRefused) {
  struct Case {
    const char* what;
    std::string nodes;
    std::string mappings;
    std::vector<std::string> allowed;
    int expected;
  } cases[] = {
      {"loopback, nothing configured", R"("127.0.0.9:2181")", "", {}, sa_err::kOk},
      {"another host, nothing configured", R"("127.0.0.1:2181","10.1.2.3:2181")", "", {}, sa_err::kProtocol},
      {"a name, nothing configured", R"("zk.example:2181")", "", {}, sa_err::kProtocol},
      {"configured host", R"("10.1.2.3:2181")", "", {"10.1.2.4", "10.1.2.3"}, sa_err::kOk},
      {"configured list leaves out loopback", R"("127.0.0.9:2181")", "", {"10.1.2.3"}, sa_err::kProtocol},
      {"the meta server's own host", R"("127.0.0.1:2181")", "", {"10.1.2.3"}, sa_err::kOk},
      {"mapped to a host outside", R"("127.0.0.9:2181")",
       R"({"private_ip":"127.0.0.9","public_ip":"192.0.2.1"})", {}, sa_err::kProtocol},
      {"mapped to a configured host", R"("10.1.2.3:2181")",
       R"({"private_ip":"10.1.2.3","public_ip":"10.9.9.9"})", {"10.1.2.3", "10.9.9.9"}, sa_err::kOk},
  };
  for (const Case& c : cases) {
    BootstrapInfo info;
    const std::string body = R"({"meta_node_list":[)" + c.nodes + R"(],"ip_mapping_list":[)" + c.mappings +
                             R"(],"server_time":"1700000000000"})";
    EXPECT_EQ(bootstrap_body(body, info, c.allowed), c.expected) << c.what << ": " << c.nodes;
  }
}

TEST(ClusterBootstrap, MalformedRepliesGiveProtocolError) {
  const char* bodies[] = {
      // missing fields
      R"({"meta_node_list":[],"server_time":"1"})",
      R"({"ip_mapping_list":[],"server_time":"1"})",
      R"({"meta_node_list":[],"ip_mapping_list":[]})",
      R"({"meta_node_list":[],"ip_mapping_list":[{"public_ip":"127.0.0.1"}],"server_time":"1"})",
      R"({"meta_node_list":[],"ip_mapping_list":[{"private_ip":"127.0.0.1"}],"server_time":"1"})",
      R"({"meta_node_list":[],"ip_mapping_list":null,"server_time":"1"})",
      // unusable meta nodes
      R"({"meta_node_list":["127.0.0.1"],"ip_mapping_list":[],"server_time":"1"})",
      R"({"meta_node_list":[":2181"],"ip_mapping_list":[],"server_time":"1"})",
      R"({"meta_node_list":["127.0.0.1:"],"ip_mapping_list":[],"server_time":"1"})",
      R"({"meta_node_list":["127.0.0.1:99999"],"ip_mapping_list":[],"server_time":"1"})",
      // mistyped values
      R"([1,2,3])",
      R"("text")",
      R"({"meta_node_list":"127.0.0.1:1","ip_mapping_list":[],"server_time":"1"})",
      R"({"meta_node_list":[2181],"ip_mapping_list":[],"server_time":"1"})",
      R"({"meta_node_list":[],"ip_mapping_list":{},"server_time":"1"})",
      R"({"meta_node_list":[],"ip_mapping_list":[7],"server_time":"1"})",
      R"({"meta_node_list":[],"ip_mapping_list":[{"private_ip":1,"public_ip":"a"}],"server_time":"1"})",
      R"({"meta_node_list":[],"ip_mapping_list":[],"server_time":1700000000000})",
      // not JSON
      R"({"meta_node_list":)",
  };
  for (const char* body : bodies) {
    BootstrapInfo info;
    EXPECT_EQ(bootstrap_body(body, info), sa_err::kProtocol) << body;
  }
}

TEST(ClusterBootstrap, ServerBehaviours) {
  struct Case {
    std::vector<std::string> args;
    int expected;
  } cases[] = {
      {{"--mode", "chunked"}, sa_err::kProtocol},    // no Content-Length
      {{"--mode", "oversized"}, sa_err::kProtocol},  // 10241 bytes
      {{"--mode", "redirect"}, sa_err::kProtocol},   // a redirect loop
      {{"--mode", "404"}, sa_err::kProtocol},
      {{"--mode", "malformed"}, sa_err::kProtocol},
      {{"--mode", "stalled"}, sa_err::kTimedOut},
      // A byte every 100 ms never lets one wait run out; the reply's
      // deadline still ends it (the default body takes about 9 s).
      {{"--mode", "dripping"}, sa_err::kTimedOut},
      {{"--mode", "ok", "--body", std::string(10240, ' ')}, sa_err::kProtocol},  // longest length, but no JSON
  };
  for (Case& c : cases) {
    StubServer server(c.args);
    BootstrapInfo info;
    EXPECT_EQ(bootstrap(server, info, kTestNow), c.expected) << c.args[1];
  }
  // Header names are matched whole and without case.
  {
    StubServer server({"--mode", "lowercase"});
    BootstrapInfo lower;
    EXPECT_EQ(bootstrap(server, lower), sa_err::kOk);
    EXPECT_EQ(lower.host_list(), "127.0.0.1:2181");
  }
  // A meta server that redirects once still answers: the length is the
  // final reply's.
  {
    StubServer server({"--mode", "moved"});
    BootstrapInfo moved;
    EXPECT_EQ(bootstrap(server, moved), sa_err::kOk);
    EXPECT_EQ(moved.host_list(), "127.0.0.1:2181");
  }
  // A reply of exactly the largest length is read whole.
  std::string body = R"({"meta_node_list":["127.0.0.1:2181"],"ip_mapping_list":[],"server_time":"1700000000005"})";
  body.resize(10240, ' ');
  BootstrapInfo info;
  EXPECT_EQ(bootstrap_body(body, info), sa_err::kOk);
  EXPECT_EQ(info.server_time, 1700000000005);
}

TEST(ClusterBootstrap, UnusableAddresses) {
  GMAddrEx address;
  EXPECT_FALSE(meta_server_address("1.2.3", 80, address));
  EXPECT_FALSE(meta_server_address("meta.example", 80, address));
  EXPECT_FALSE(meta_server_address("0.0.0.0", 80, address)) << "never the any-address";
  EXPECT_FALSE(meta_server_address("127.0.0.1", 0, address));
  ASSERT_TRUE(meta_server_address("127.0.0.1", 8080, address));
  EXPECT_EQ(address.ipv4, 0x7F000001u);
  EXPECT_EQ(address.port, 8080);

  BootstrapInfo info;
  EXPECT_EQ(get_cluster_bootstrap_info(GMAddrEx(8080), info), sa_err::kTimedOut) << "0.0.0.0 is refused, not dialled";
  // Nobody listens on the port of a server that has gone.
  uint16_t port;
  {
    StubServer gone({"--mode", "ok"});
    port = gone.port();
  }
  ASSERT_TRUE(meta_server_address("127.0.0.1", port, address));
  EXPECT_EQ(get_cluster_bootstrap_info(address, info, fast_limits()), sa_err::kTimedOut);
}

TEST(ClusterBootstrap, LoopbackServerOfAnotherUserIsRefused) {
  if (getuid() != 0) GTEST_SKIP() << "only root can run the stub as another user";
  if (!others_may_run(HTTPSTUB_PATH)) GTEST_SKIP() << "another user cannot reach " << HTTPSTUB_PATH;
  StubServer foreign({"--mode", "ok"}, 65534);
  BootstrapInfo info;
  EXPECT_EQ(bootstrap(foreign, info), sa_err::kTimedOut) << "treated as no connection";
  EXPECT_TRUE(info.meta_nodes.empty());
}
