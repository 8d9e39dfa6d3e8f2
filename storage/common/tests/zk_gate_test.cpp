// The ZooKeeper gate against servers on this machine that are not ours:
// stand-ins of `nobody` (plain, deferred accept, never accepting, with a
// full queue, or a listener root made and handed over) on every local road
// (127.0.0.1, [::1], a dual-stack listener, 0.0.0.0, a name), for a program
// running as root and as an ordinary user. The client's first bytes reach
// only a server of the program's own user; every other row is refused,
// said by refusal(), and a silent server is told as unreachable within
// the gate's connect limit. Stopping the gate never waits on a connect.
#include "storage/common/zk_gate.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/testing/stand_in.h"

namespace {

using namespace base_test;
using Clock = std::chrono::steady_clock;

struct Outcome {
  int8_t opened = 0;    // the gate was made
  int8_t routed = 0;    // the server's address went through the gate
  int8_t answered = 0;  // the server answered the client's bytes
  int32_t elapsed_ms = 0;  // to the answer or the refusal
  int32_t stop_ms = 0;     // the gate's destructor
  char refusal[300]{};
};

int32_t ms_since(Clock::time_point start) {
  return static_cast<int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// How many connections wait to be taken on the IPv4 listener of `port`
// (network order); -1 when there is none.
int queued_on(uint16_t port) {
  FILE* table = std::fopen("/proc/net/tcp", "re");
  if (table == nullptr) return -1;
  char line[512];
  int queued = -1;
  while (std::fgets(line, sizeof line, table) != nullptr) {
    unsigned local_port = 0, state = 0, tx = 0, rx = 0;
    if (std::sscanf(line, " %*d: %*8X:%4X %*8X:%*4X %2X %8X:%8X", &local_port, &state, &tx, &rx) == 4 &&
        local_port == ntohs(port) && state == 0x0A) {
      queued = static_cast<int>(rx);
      break;
    }
  }
  std::fclose(table);
  return queued;
}

// As the client would: connects to the gate's address for the server,
// sends its first bytes and waits for an answer or the gate's refusal.
void use_gate(Road road, uint16_t port, Outcome& out) {
  const std::string host = host_of(road, port);
  std::string why;
  auto start = Clock::now();
  std::unique_ptr<zkauth::ZkGate> gate = zkauth::ZkGate::open(host, why);
  if (!gate) {
    std::snprintf(out.refusal, sizeof out.refusal, "%s", why.c_str());
    return;
  }
  out.opened = 1;
  const std::string& given = gate->hosts();
  out.routed = given != host;
  const size_t colon = given.rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(std::stoul(given.substr(colon + 1))));
  const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (out.routed && ::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    start = Clock::now();
    (void)!::send(c, "credential", 10, MSG_NOSIGNAL);
    // Waits for an event (an answer, a refusal); the bound is a safety net
    // far beyond the gate's own connect limit.
    while (ms_since(start) < 60000) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) == 1) {
        char b;
        if (::recv(c, &b, 1, MSG_DONTWAIT) == 1) {
          out.answered = 1;
          break;
        }
      }
      if (!gate->refusal().empty()) break;
    }
    out.elapsed_ms = ms_since(start);
    std::snprintf(out.refusal, sizeof out.refusal, "%s", gate->refusal().c_str());
  }
  ::close(c);
  start = Clock::now();
  gate.reset();
  out.stop_ms = ms_since(start);
}

TEST(ZkGate, OnlyAServerOfOurOwnUserGetsTheClientsBytes) {
  if (!can_change_user()) GTEST_SKIP() << "the stand-ins run as nobody, which needs root to change user";
  const Road roads[] = {Road::v4, Road::v6, Road::dual_stack, Road::any_address, Road::name};
  struct Row {
    bool ours;
    StandIn kind;
  };
  const Row kinds[] = {
      {true, StandIn::plain},           {true, StandIn::full_queue},     {false, StandIn::plain},
      {false, StandIn::deferred},       {false, StandIn::never_accepting}, {false, StandIn::full_queue},
      {false, StandIn::made_by_root},
  };
  for (const uid_t user : {uid_t{0}, kOrdinaryUser}) {
    for (const Row& kind : kinds) {
      for (const Road road : roads) {
        // A silent server of our own takes the connect limit per row: one
        // road shows it.
        if (kind.ours && kind.kind == StandIn::full_queue && road != Road::v4) continue;
        const uid_t owner = kind.ours ? user : kNobody;
        const std::string row = "program uid " + std::to_string(user) + ", owner uid " + std::to_string(owner) +
                                ", " + name_of(kind.kind) + ", " + name_of(road);
        SCOPED_TRACE(row);
        StandInServer server(owner, kind.kind, road);
        ASSERT_NE(server.port(), 0);
        Outcome out;
        ASSERT_TRUE(run_as(user, [&](Outcome& o) { use_gate(road, server.port(), o); }, out));
        const long received = server.finish();
        ASSERT_TRUE(out.opened) << out.refusal;
        EXPECT_TRUE(out.routed) << "a server of this machine was passed to the client directly";
        const bool admitted = kind.ours && kind.kind == StandIn::plain;
        EXPECT_EQ(out.answered == 1, admitted) << out.refusal;
        EXPECT_EQ(received, admitted ? 10 : 0);
        const std::string refusal = out.refusal;
        if (admitted) {
          EXPECT_EQ(refusal, "");
        } else if (kind.kind == StandIn::full_queue) {
          EXPECT_NE(refusal.find("did not take the connection"), std::string::npos) << refusal;
          EXPECT_LT(out.elapsed_ms, 15000);  // the kernel alone would wait about two minutes
        } else {
          EXPECT_NE(refusal.find("user id"), std::string::npos) << refusal;
          EXPECT_NE(refusal.find("not sent"), std::string::npos) << refusal;
        }
        EXPECT_LT(out.stop_ms, 5000);
        std::printf("%-72s %s in %d ms, stop %d ms%s%s\n", row.c_str(), admitted ? "carried" : "refused",
                    out.elapsed_ms, out.stop_ms, refusal.empty() ? "" : ": ", refusal.c_str());
      }
    }
  }
}

// A silent server is told while the client still waits on the gate, and
// a gate stopped in the middle of that connect returns at once.
TEST(ZkGate, StopDoesNotWaitOnAConnect) {
  StandInServer server(::geteuid(), StandIn::full_queue, Road::v4);
  ASSERT_NE(server.port(), 0);
  std::string why;
  std::unique_ptr<zkauth::ZkGate> gate = zkauth::ZkGate::open(host_of(Road::v4, server.port()), why);
  ASSERT_TRUE(gate) << why;
  const std::string& given = gate->hosts();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(std::stoul(given.substr(given.rfind(':') + 1))));
  const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  (void)!::send(c, "credential", 10, MSG_NOSIGNAL);
  // Once the gate took the connection it is connecting on: the server's
  // queue is full, so that connect has no answer when the gate is stopped.
  const auto waited = Clock::now();
  while (queued_on(to.sin_port) != 0 && ms_since(waited) < 60000) ::usleep(1000);
  ASSERT_EQ(queued_on(to.sin_port), 0) << "the gate never took the connection";
  const auto start = Clock::now();
  gate.reset();
  EXPECT_LT(ms_since(start), 2000) << "the stop waited on the connect";
  ::close(c);
  EXPECT_EQ(server.finish(), 0);
}

}  // namespace
