// Another local user listening on the ZooKeeper port (while ZooKeeper is
// down, or before it started) receives nothing from a session: not at the
// session's start, and not when the client connects again by itself after
// the server went away. The stand-in answers the client's handshake as a
// server would, so a client that went on would send it the credential.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/stand_in.h"
#include "storage/common/zk_auth.h"
#include "storage/provider/tests/own_zookeeper.h"
#include "storage/provider/zookeeper.h"

namespace {

using base_test::kNobody;
// A client's connect request up to its password: length, version, last
// zxid, time-out, session id, password length and bytes.
constexpr size_t kPrimeBytes = 4 + 4 + 8 + 4 + 8 + 4 + 16;

// What the stand-in saw, sent to the test after each connection ended.
struct Seen {
  int connections = 0;
  long bytes = 0;
  int secret_seen = 0;
};

// A listener of `nobody` on `port` (0: any) in a child process. It answers
// each connection's first packet with a connect reply and reads until the
// other side closes, looking for `secret`.
class OutsiderListener {
 public:
  OutsiderListener(uint16_t port, const std::string& secret) {
    int control[2], report[2];
    if (::pipe(control) != 0 || ::pipe(report) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(control[1]);
      ::close(report[0]);
      _exit(serve(port, secret.c_str(), control[0], report[1]));
    }
    ::close(control[0]);
    ::close(report[1]);
    control_ = control[1];
    report_ = report[0];
    uint16_t bound = 0;
    if (!read_bounded(&bound, sizeof bound)) return;
    port_ = bound;
  }
  ~OutsiderListener() {
    ::close(control_);
    ::close(report_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  uint16_t port() const { return port_; }
  // What the stand-in had seen when its next connection ended.
  bool next(Seen& seen) { return read_bounded(&seen, sizeof seen); }
  // Ends the stand-in; what it had seen in all.
  Seen finish() {
    ::close(control_);
    control_ = -1;
    Seen last, seen;
    while (read_bounded(&seen, sizeof seen)) last = seen;
    return last;
  }

 private:
  // A safety net only: the test waits for the stand-in's reports.
  bool read_bounded(void* into, size_t size) {
    pollfd p{report_, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return false;
    return ::read(report_, into, size) == static_cast<ssize_t>(size);
  }

  // The child's work: system calls only.
  static int serve(uint16_t port, const char* secret, int control, int report) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 2;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(port);
    socklen_t n = sizeof at;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 8) != 0) return 3;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &n);
    const uint16_t bound = ntohs(at.sin_port);
    if (::write(report, &bound, sizeof bound) != sizeof bound) return 4;
    Seen seen;
    const size_t secret_length = std::strlen(secret);
    for (;;) {
      pollfd p[2] = {{listener, POLLIN, 0}, {control, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) return 5;
      if (p[1].revents != 0) return 0;
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) continue;
      ++seen.connections;
      char bytes[4096];
      size_t held = 0;
      bool answered = false;
      for (;;) {
        const ssize_t got = ::recv(c, bytes + held, sizeof bytes - held, 0);
        if (got <= 0) break;
        seen.bytes += got;
        held += static_cast<size_t>(got);
        for (size_t i = 0; i + secret_length <= held; ++i)
          if (std::memcmp(bytes + i, secret, secret_length) == 0) seen.secret_seen = 1;
        if (!answered && held >= kPrimeBytes) {
          // A connect reply: version, time-out, session id, password. A
          // client that comes back to its session gets it confirmed.
          unsigned char reply[4 + 37] = {};
          reply[3] = 37;
          reply[10] = 0x13;  // 5000 ms
          reply[11] = 0x88;
          std::memcpy(reply + 12, bytes + 20, 8);  // the session id asked for,
          static const unsigned char kNone[8] = {};
          if (std::memcmp(reply + 12, kNone, 8) == 0) reply[19] = 1;  // or 1 for a new one
          reply[23] = 16;                          // 16 password bytes
          std::memcpy(reply + 24, bytes + 32, 16);
          (void)!::send(c, reply, sizeof reply, MSG_NOSIGNAL);
          answered = true;
        }
        if (held == sizeof bytes) held = 0;
      }
      ::close(c);
      if (::write(report, &seen, sizeof seen) != sizeof seen) return 6;
    }
  }

  pid_t pid_ = -1;
  int control_ = -1;
  int report_ = -1;
  uint16_t port_ = 0;
};

zkauth::Credential test_credential() {
  zkauth::Credential credential;
  credential.secret = "outsider-must-not-see-this";
  return credential;
}

}  // namespace

TEST(ZkOutsiderPort, AListenerOfAnotherUserGetsNothingAtStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to nobody needs root";
  const zkauth::Credential credential = test_credential();
  OutsiderListener outsider(0, credential.secret);
  ASSERT_NE(outsider.port(), 0);
  std::shared_ptr<Zookeeper> zk = Zookeeper::create();
  Zookeeper::Settings settings;
  settings.host_list = "127.0.0.1:" + std::to_string(outsider.port());
  settings.credential = credential;
  settings.server_now_ms = [] { return int64_t{0}; };
  EXPECT_FALSE(zk->start(settings, 1000));
  const Seen seen = outsider.finish();
  EXPECT_GE(seen.connections, 1) << "the client never came";
  EXPECT_EQ(seen.bytes, 0);
  EXPECT_EQ(seen.secret_seen, 0);
}

TEST(ZkOutsiderPort, AListenerOfAnotherUserGetsNothingAtReconnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to nobody needs root";
  const provider_test::StartedZookeeper server = provider_test::start_own_zookeeper("provider-zk-outsider");
  ASSERT_FALSE(server.address.empty());
  const std::string& dir = server.dir;
  const std::string& address = server.address;
  const zkauth::Credential& credential = server.credential;

  std::shared_ptr<Zookeeper> zk = Zookeeper::create();
  Zookeeper::Settings settings;
  settings.host_list = address;
  settings.credential = credential;
  ASSERT_TRUE(zk->start(settings, 20000));
  ASSERT_TRUE(zk->is_ok());

  // The server goes away; another user takes its port; the client,
  // connecting again by itself, finds it.
  ASSERT_EQ(provider_test::zk_service("halt", dir), 0);
  const uint16_t port = static_cast<uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));
  {
    OutsiderListener outsider(port, credential.secret);
    ASSERT_EQ(outsider.port(), port);
    Seen seen;
    ASSERT_TRUE(outsider.next(seen)) << "the client never came back";
    EXPECT_EQ(seen.bytes, 0);
    EXPECT_EQ(seen.secret_seen, 0);
    EXPECT_FALSE(zk->is_ok());
    seen = outsider.finish();
    EXPECT_EQ(seen.bytes, 0);
    EXPECT_EQ(seen.secret_seen, 0);
  }
  zk->stop();
  EXPECT_EQ(provider_test::zk_service("stop", dir), 0);
  std::filesystem::remove_all(dir);
}

// The provider's start against every kind of local server that is not a
// ZooKeeper of ours, on every local road: no byte reaches a server of
// another user, and a start against a server of ours that never answers
// (a full queue: the kernel alone would wait about two minutes) ends
// within the time asked, its stop not waiting on the connect either.
TEST(ZkOutsiderPort, EveryLocalRoadIsGatedAndASilentServerIsToldInSeconds) {
  using namespace base_test;
  using Clock = std::chrono::steady_clock;
  auto ms_since = [](Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
  };
  struct Row {
    uid_t owner;
    StandIn kind;
  };
  std::vector<Row> rows = {{::geteuid(), StandIn::full_queue}};
  if (can_change_user()) {
    for (const StandIn kind :
         {StandIn::plain, StandIn::deferred, StandIn::never_accepting, StandIn::made_by_root})
      rows.push_back({kNobody, kind});
  }
  for (const Row& row : rows) {
    for (const Road road : {Road::v4, Road::v6, Road::dual_stack, Road::any_address, Road::name}) {
      const std::string name =
          std::string(name_of(row.kind)) + " of uid " + std::to_string(row.owner) + ", " + name_of(road);
      SCOPED_TRACE(name);
      StandInServer server(row.owner, row.kind, road);
      ASSERT_NE(server.port(), 0);
      std::shared_ptr<Zookeeper> zk = Zookeeper::create();
      Zookeeper::Settings settings;
      settings.host_list = host_of(road, server.port());
      settings.credential = test_credential();
      settings.server_now_ms = [] { return int64_t{0}; };
      const auto start = Clock::now();
      // A silent server gets the 5 s a player start asks; a refused one
      // needs less to show that nothing went out.
      const bool silent = row.kind == StandIn::full_queue;
      EXPECT_FALSE(zk->start(settings, silent ? 5000 : 1000));
      const long start_ms = ms_since(start);
      const auto stop = Clock::now();
      zk.reset();
      const long stop_ms = ms_since(stop);
      EXPECT_EQ(server.finish(), 0);
      // Generous bounds: 5 s were asked, the kernel's own wait is minutes.
      EXPECT_LT(start_ms, 30000);
      EXPECT_LT(stop_ms, 10000);
      std::printf("%-60s start %ld ms, stop %ld ms\n", name.c_str(), start_ms, stop_ms);
    }
  }
}
