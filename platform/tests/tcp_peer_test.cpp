// The owner of a loopback TCP peer or UDP sender, as the kernel's socket
// table tells it: our own uid for our own sockets, another user's for a
// child process that dropped to `nobody` before it connected or sent.
#include "platform/tcp_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/testing/stand_in.h"

namespace {

using base_test::kNobody;

struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  Listener() {
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &n);
  }
  ~Listener() { ::close(fd); }
};

// A child process that connects to an address (as `nobody` when asked)
// and holds the connection until the parent closes its end.
struct HeldConnection {
  pid_t pid = -1;
  int ready[2] = {-1, -1};
  // Forks the child; true once it has connected.
  bool open(int family, const sockaddr* to, socklen_t length, bool as_nobody) {
    if (::pipe(ready) != 0) return false;
    pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      if (as_nobody && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) _exit(2);
      const int c = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(c, to, length) != 0) _exit(3);
      char b = 0;
      (void)!::write(ready[1], &b, 1);
      (void)!::read(c, &b, 1);  // until the parent closes
      _exit(0);
    }
    char b;
    return ::read(ready[0], &b, 1) == 1;
  }
  // The child's exit status (0: it connected and held on).
  int finish() {
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
  }
  ~HeldConnection() {
    if (pid > 0) finish();
    for (int fd : ready)
      if (fd >= 0) ::close(fd);
  }
};

TEST(TcpPeer, OurOwnConnectionIsOurs) {
  Listener l;
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&l.address), sizeof l.address), 0);
  const int served = ::accept(l.fd, nullptr, nullptr);
  ASSERT_GE(served, 0);
  uint32_t uid = 12345;
  plat::Error error;
  ASSERT_TRUE(plat::tcp_peer_uid(served, uid, error)) << error.message;
  EXPECT_EQ(uid, ::geteuid());
  EXPECT_TRUE(plat::tcp_peer_is_same_user(served));
  // Both ends ask the same question of the same pair.
  EXPECT_TRUE(plat::tcp_peer_is_same_user(client));
  ::close(served);
  ::close(client);
}

TEST(TcpPeer, APeerOfAnotherUserIsSeenAsSuch) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to nobody needs root";
  Listener l;
  HeldConnection child;
  ASSERT_TRUE(child.open(AF_INET, reinterpret_cast<const sockaddr*>(&l.address), sizeof l.address, true));
  const int served = ::accept(l.fd, nullptr, nullptr);
  ASSERT_GE(served, 0);
  uint32_t uid = 0;
  plat::Error error;
  ASSERT_TRUE(plat::tcp_peer_uid(served, uid, error)) << error.message;
  EXPECT_EQ(uid, kNobody);
  EXPECT_FALSE(plat::tcp_peer_is_same_user(served));
  ::close(served);
  EXPECT_EQ(child.finish(), 0);
}

// The owner check over IPv6: a peer on ::1, and an IPv4 peer of a
// dual-stack IPv6 listener (seen as ::ffff:127.0.0.1), are looked up and
// checked as IPv4 ones are; a child that dropped to `nobody` is refused.
TEST(TcpPeer, IPv6AndMappedPeersAreChecked) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to nobody needs root";
  const struct {
    const char* what;
    int client_family;  // the family the client connects with
    bool as_nobody;
  } rows[] = {
      {"IPv6 loopback, ours", AF_INET6, false},
      {"IPv6 loopback, nobody's", AF_INET6, true},
      {"IPv4 to a dual-stack listener, ours", AF_INET, false},
      {"IPv4 to a dual-stack listener, nobody's", AF_INET, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    const int off = 0;
    ASSERT_EQ(::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << "no IPv6 here";
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t n = sizeof any;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&any), &n);
    sockaddr_storage to{};
    socklen_t to_length = 0;
    if (row.client_family == AF_INET6) {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(to);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      v6.sin6_port = any.sin6_port;
      to_length = sizeof v6;
    } else {
      auto& v4 = reinterpret_cast<sockaddr_in&>(to);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      v4.sin_port = any.sin6_port;
      to_length = sizeof v4;
    }
    HeldConnection child;
    ASSERT_TRUE(child.open(row.client_family, reinterpret_cast<const sockaddr*>(&to), to_length, row.as_nobody));
    const int served = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(served, 0);
    uint32_t uid = 12345;
    plat::Error error;
    EXPECT_TRUE(plat::tcp_peer_uid(served, uid, error)) << error.message;
    EXPECT_EQ(uid, row.as_nobody ? kNobody : ::geteuid());
    EXPECT_EQ(plat::admit_tcp_peer(served), !row.as_nobody);
    ::close(served);
    EXPECT_EQ(child.finish(), 0);
    ::close(listener);
  }
}

// A bound UDP socket on loopback (any-address when `any`), with its name.
struct Datagrams {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  explicit Datagrams(bool any = false) {
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
    socklen_t n = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &n);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // where senders reach it
  }
  ~Datagrams() { ::close(fd); }
  // Receives one datagram; its sender.
  sockaddr_in receive() const {
    sockaddr_in from{};
    socklen_t n = sizeof from;
    char b[8];
    EXPECT_GE(::recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &n), 0);
    return from;
  }
};

TEST(UdpSender, OurOwnSendersAreAdmittedOnBothBindings) {
  for (bool any : {false, true}) {
    Datagrams receiver(any), sender;
    ASSERT_EQ(::sendto(sender.fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&receiver.address),
                       sizeof receiver.address),
              1);
    const sockaddr_in from = receiver.receive();
    uint32_t uid = 0;
    plat::Error error;
    ASSERT_TRUE(plat::udp_sender_uid(receiver.fd, from, uid, error)) << error.message << " any=" << any;
    EXPECT_EQ(uid, ::geteuid());
    EXPECT_TRUE(plat::admit_udp_sender(receiver.fd, from));
  }
}

TEST(UdpSender, ASenderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to nobody needs root";
  Datagrams receiver;
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(done[1]);
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(2);
    const int c = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::sendto(c, "x", 1, 0, reinterpret_cast<const sockaddr*>(&receiver.address), sizeof receiver.address) != 1)
      _exit(3);
    char b;
    (void)!::read(done[0], &b, 1);  // keeps the socket until the parent looked
    _exit(0);
  }
  ::close(done[0]);
  const sockaddr_in from = receiver.receive();
  uint32_t uid = 0;
  plat::Error error;
  ASSERT_TRUE(plat::udp_sender_uid(receiver.fd, from, uid, error)) << error.message;
  EXPECT_EQ(uid, kNobody);
  EXPECT_FALSE(plat::admit_udp_sender(receiver.fd, from));
  ::close(done[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Servers on this machine as a program of one user meets them: listeners
// of its own user and stand-ins of `nobody`, on every local road. A
// connection is admitted only when the listener is the program's user's
// and the server side has taken it; the program sends its credential only
// then, and the stand-in counts what it received. The program runs as root
// and as an ordinary user (the kernel shows a connection not taken yet as
// root's, which once let a deferred accept of another user in for root).
// A listener root made and handed to another user is that user's.
struct Outcome {
  int8_t admitted = -1;  // -1: the program could not connect
  int32_t elapsed_ms = 0;
  char why[200]{};
};

TEST(AdmitTcpServer, OnlyAnEstablishedConnectionToAListenerOfOurUser) {
  using namespace base_test;
  if (!can_change_user()) GTEST_SKIP() << "the stand-ins run as nobody, which needs root to change user";
  for (const uid_t user : {uid_t{0}, kOrdinaryUser}) {
    for (const uid_t owner : {user, kNobody}) {
      for (const StandIn kind : {StandIn::plain, StandIn::deferred, StandIn::never_accepting, StandIn::made_by_root}) {
        for (const Road road : {Road::v4, Road::v6, Road::dual_stack, Road::any_address}) {
          const std::string row = std::string("program uid ") + std::to_string(user) + ", owner uid " +
                                  std::to_string(owner) + ", " + name_of(kind) + ", " + name_of(road);
          SCOPED_TRACE(row);
          StandInServer server(owner, kind, road);
          ASSERT_NE(server.port(), 0);
          Outcome out;
          ASSERT_TRUE(run_as(user, [&](Outcome& o) {
            sockaddr_storage to{};
            const socklen_t length = address_of(road, server.port(), to);
            const int c = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(c, reinterpret_cast<sockaddr*>(&to), length) == 0) {
              const auto start = std::chrono::steady_clock::now();
              std::string why;
              const bool admitted = plat::admit_tcp_server(c, why);
              o.elapsed_ms = static_cast<int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::steady_clock::now() - start)
                                                      .count());
              o.admitted = admitted ? 1 : 0;
              std::snprintf(o.why, sizeof o.why, "%s", why.c_str());
              if (admitted) (void)!::send(c, "credential", 10, MSG_NOSIGNAL);
            }
            ::close(c);
          }, out));
          const long received = server.finish();
          const bool ours = owner == user;
          // A listener root made counts for root alone, and only while a
          // process of root's holds it.
          const bool expected = ours && kind != StandIn::deferred && (kind != StandIn::made_by_root || user == 0);
          ASSERT_NE(out.admitted, -1) << "the program could not connect";
          EXPECT_EQ(out.admitted == 1, expected) << out.why;
          EXPECT_EQ(received, expected ? 10 : 0);
          if (!expected) {
            const std::string why = out.why;
            const bool named =
                why.find(ours && kind == StandIn::deferred ? "half-open" : "user id") != std::string::npos;
            EXPECT_TRUE(named) << why;
          }
          std::printf("%-70s %s in %d ms%s%s\n", row.c_str(), out.admitted == 1 ? "admitted" : "refused",
                      out.elapsed_ms, out.why[0] != 0 ? ": " : "", out.why);
        }
      }
    }
  }
}

}  // namespace

// Which peers count as this machine's (and so need the owner check): not
// only loopback ones, but any at one of the machine's own addresses.
TEST(SameHostPeer, LoopbackAndTheMachinesOwnAddresses) {
  auto address = [](const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
  };
  auto raw = [&](const char* text) { return address(text).sin_addr.s_addr; };
  const std::vector<in_addr_t> host = {raw("127.0.0.1"), raw("192.0.2.10"), raw("198.51.100.7")};
  const struct {
    const char* local;
    const char* peer;
    bool same;
  } rows[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.3.4.5", true},
      {"192.0.2.10", "192.0.2.10", true},     // to our own address
      {"192.0.2.10", "198.51.100.7", true},   // from another of our addresses
      {"0.0.0.0", "198.51.100.7", true},
      {"192.0.2.10", "192.0.2.11", false},    // a neighbour
      {"192.0.2.10", "203.0.113.1", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(plat::same_host_peer(address(row.local), address(row.peer), host), row.same) << row.local << " " << row.peer;
}

// Which server addresses are this machine's (and so go through the owner
// check): loopback ranges, the any-addresses (a connect to them stays
// here), IPv4 inside IPv6, and the machine's own interface addresses; not
// a neighbour's.
TEST(ThisMachine, EveryLocalFormAndNoOther) {
  auto parse = [](const std::string& text, sockaddr_storage& out) {
    out = {};
    auto& v4 = reinterpret_cast<sockaddr_in&>(out);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
    if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
      v4.sin_family = AF_INET;
      return true;
    }
    v6.sin6_family = AF_INET6;
    return inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1;
  };
  std::vector<std::pair<std::string, bool>> rows = {
      {"127.0.0.1", true},        {"127.44.3.2", true},       {"0.0.0.0", true},
      {"::1", true},              {"::", true},               {"::ffff:127.0.0.1", true},
      {"::ffff:0.0.0.0", true},   {"192.0.2.77", false},      {"2001:db8::77", false},
      {"::ffff:192.0.2.77", false},
  };
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      rows.emplace_back(text, true);
    }
    ::freeifaddrs(list);
  }
  for (const auto& [text, local] : rows) {
    sockaddr_storage address;
    ASSERT_TRUE(parse(text, address)) << text;
    EXPECT_EQ(plat::is_this_machine(reinterpret_cast<const sockaddr*>(&address)), local) << text;
  }
}
