// Loopback peers of another user are neither accepted nor spoken to, and
// their datagrams are dropped: a child process that drops to `nobody`
// connects to our listener, listens for our connect, sends us a datagram.
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "evmodel/aio/addr_convert.h"
#include "evmodel/aio/tcp_completion_port.h"
#include "evmodel/aio/udp_completion_port.h"
#include "evmodel/aio/tests/event_log.h"
#include "evmodel/aio/tests/unanswering_listener.h"
#include "base/gmhelper/tests/test_support.h"

namespace aio {
namespace {

using test::loopback;
using test::loopback_in;

constexpr uid_t kNobody = 65534;

struct Event {
  char kind;  // a accept, c connect
  int result;
};

class User : public TcpAcceptNotifier, public TcpConnectNotifier, public test::EventLog<Event> {
 public:
  void on_tcp_accept(int result, uint64_t, const ConnID&) override { add(Event{'a', result}); }
  void on_tcp_connect(int result, uint64_t, const ConnID&, uint64_t, uint64_t) override { add(Event{'c', result}); }
};

// Runs `body` in a child that has dropped to `nobody` (exit status 2 when
// it could not drop).
pid_t start_as_nobody(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(2);
    _exit(body());
  }
  return pid;
}

int exit_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(TcpPeerAdmission, LoopbackPeersOfAnotherUserAreRefusedBothWays) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to nobody needs root";
  User user;
  TcpCompletionPort port;
  ThreadGroup workers{0, 2};
  ASSERT_TRUE(port.start(&user, &workers, 1, nullptr, 0, nullptr, 0));
  GMAddrEx listen = loopback(0);
  ASSERT_TRUE(port.add_listen_socket(listen, 2));

  // Their connect to us: closed before it is announced. 10 = closed
  // unanswered, 11 = the connection stayed open long enough to time out.
  const pid_t client = start_as_nobody([port = listen.port] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = loopback_in(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return 3;
    timeval limit{30, 0};  // a safety net only
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    return ::recv(fd, &byte, 1, 0) == 0 ? 10 : 11;
  });
  EXPECT_EQ(exit_status(client), 10);

  // Our connect to them: reported as failed. The child listens until the
  // parent closes the pipe.
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  const pid_t server = start_as_nobody([&] {
    ::close(to_child[1]);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback_in(0);
    socklen_t length = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      return 3;
    const uint16_t bound = ntohs(a.sin_port);
    if (::write(from_child[1], &bound, sizeof bound) != sizeof bound) return 4;
    char end;
    (void)::read(to_child[0], &end, 1);
    return 0;
  });
  ::close(from_child[1]);
  ::close(to_child[0]);
  uint16_t their_port = 0;
  ASSERT_EQ(::read(from_child[0], &their_port, sizeof their_port), static_cast<ssize_t>(sizeof their_port));
  port.asyn_connect(loopback(their_port), loopback(0), 1, 0, &user);
  EXPECT_EQ(user.wait_for('c', 1)[0].result, kTcpFailure);
  ::close(to_child[1]);
  EXPECT_EQ(exit_status(server), 0);
  ::close(from_child[0]);

  // Our own user is still accepted, and it is the only accept announced.
  port.asyn_connect(listen, loopback(0), 2, 0, &user);
  EXPECT_EQ(user.wait_for('c', 2)[1].result, kTcpSuccess);
  const auto accepts = user.wait_for('a', 1);
  EXPECT_EQ(accepts.size(), 1u);
  EXPECT_EQ(accepts[0].result, kTcpSuccess);
  port.stop();
}

class Receiver : public UdpReadvNotifier, public test::EventLog<Event> {
 public:
  void on_udp_readv(int result, uint64_t, const GMAddrEx&, const GMBUF*, uint32_t, uint32_t, uint64_t,
                    uint64_t) override {
    add(Event{'r', result});
  }
};

TEST(UdpPeerAdmission, DatagramsFromAnotherUsersLoopbackSocketAreDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to nobody needs root";
  Receiver receiver;
  UdpCompletionPort port;
  ThreadGroup workers{0, 2}, lanes{0, 0};
  ASSERT_TRUE(port.start(&workers, 1, &lanes, 1, &lanes, 1));
  uint64_t cpid = 0;
  GMAddrEx address = loopback(0);
  ASSERT_EQ(port.add_socket(cpid, address, -1, -1), kUdpSuccess);
  char in[16] = {};
  port.asyn_readv(&receiver, cpid, GMBUF{sizeof in, in}, 1);

  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  const pid_t sender = start_as_nobody([&] {
    ::close(done[1]);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in a = loopback_in(address.port);
    if (::sendto(fd, "theirs", 6, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 6) return 3;
    char end;
    (void)::read(done[0], &end, 1);  // the socket lives until the datagram was judged
    return 0;
  });
  ::close(done[0]);
  EXPECT_EQ(receiver.wait_for('r', 1)[0].result, kUdpFailure);
  ::close(done[1]);
  EXPECT_EQ(exit_status(sender), 0);

  // Our own datagram on the next receive arrives.
  port.asyn_readv(&receiver, cpid, GMBUF{sizeof in, in}, 2);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in a = loopback_in(address.port);
  ASSERT_EQ(::sendto(fd, "ours", 4, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a), 4);
  EXPECT_EQ(receiver.wait_for('r', 2)[1].result, kUdpSuccess);
  EXPECT_EQ(std::string(in, 4), "ours");
  ::close(fd);
  port.stop();
}

}  // namespace
}  // namespace aio
