// An accept that fails for its connection only leaves the listener
// listening and accepting; a failure of the listener closes it and is
// reported. Most failures cannot be had from the system at will, so the
// operator under test may turn the completion of its first real accept
// into the failure the system would have given (closing the connection it
// took); a shortage of descriptors is also made for real.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "evmodel/aio/completion_port.h"
#include "evmodel/aio/tcp_accept_operator.h"
#include "evmodel/aio/tests/event_log.h"
#include "evmodel/aio/tests/unanswering_listener.h"

namespace aio {
namespace {

using test::loopback;
using test::loopback_in;

struct Event {
  char kind;  // a accept reported, f accept failed (result: the error)
  int result;
};

class User : public TcpAcceptNotifier, public test::EventLog<Event> {
 public:
  void on_tcp_accept(int result, uint64_t, const ConnID&) override { add(Event{'a', result}); }
};

// Fails the first accept that completes with `inject` (0: none); records
// every failed accept.
class TestAccept : public TcpAcceptOperator {
 public:
  TestAccept(User& user, int inject) : TcpAcceptOperator(&user), user_(user), inject_(inject) {}

  void on_operator_complete(bool bSuc, BasePerHandle* key, PerIO* pio) override {
    if (bSuc && inject_ != 0 && !injected_.exchange(true)) {
      ::close(pio->accepted);
      pio->accepted = -1;
      pio->error = inject_;
      bSuc = false;
    }
    const int error = bSuc ? 0 : pio->error;
    TcpAcceptOperator::on_operator_complete(bSuc, key, pio);
    if (error != 0) user_.add(Event{'f', error});
  }

 private:
  User& user_;
  const int inject_;
  std::atomic<bool> injected_{false};
};

// A blocking client connected to 127.0.0.1:`port`; closed with the object.
class Client {
 public:
  explicit Client(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const sockaddr_in a = loopback_in(port);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

 private:
  int fd_;
};

TEST(TcpAcceptErrors, OnlyAFailureOfTheListenerEndsIt) {
  struct Case {
    int error;
    bool listener_stays;
  } cases[] = {
      // The connection went before it was taken: accept the next one.
      {ECONNABORTED, true}, {EPROTO, true}, {EPERM, true}, {ENETDOWN, true}, {EHOSTUNREACH, true},
      // Out of descriptors or buffers: the next one after a pause.
      {EMFILE, true}, {ENFILE, true}, {ENOBUFS, true}, {ENOMEM, true},
      // The listening socket itself.
      {EBADF, false}, {EINVAL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::strerror(c.error));
    User user;
    TestAccept op(user, c.error);
    CompletionPort port;  // stops before the operator goes
    ASSERT_TRUE(port.start(2, 0, 1));
    op.set_completion_port(&port);
    GMAddrEx listen = loopback(0);
    // One accept pending: a second connection is taken only if the failed
    // accept is posted again.
    ASSERT_TRUE(op.add_listen_socket(listen, 1));
    {
      Client first(listen.port);
      ASSERT_TRUE(user.arrived('f', 1));
      std::optional<Client> second;
      if (c.listener_stays) second.emplace(listen.port);
      ASSERT_TRUE(user.arrived('a', 1)) << "nothing reported: the failed accept was not posted again";
      EXPECT_EQ(user.wait_for('a', 1)[0].result, c.listener_stays ? kTcpSuccess : kTcpFailure);
      EXPECT_EQ(op.is_listening(listen), c.listener_stays);
    }
    EXPECT_EQ(user.count('a'), 1u);
    op.remove_all_listen_sockets();
    port.stop();
  }
}

// Every descriptor below a lowered limit taken; given back with the limit
// when the object goes.
class DescriptorShortage {
 public:
  DescriptorShortage() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::dup(0)) >= 0;) taken_.push_back(fd);
    EXPECT_EQ(errno, EMFILE);
  }
  ~DescriptorShortage() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

// With no descriptor free the connection stays in the backlog; once one is
// free again, the accept posted after the pause takes that connection.
TEST(TcpAcceptErrors, AConnectionWaitingForADescriptorIsTakenOnceOneIsFree) {
  User user;
  TestAccept op(user, 0);
  CompletionPort port;
  ASSERT_TRUE(port.start(2, 0, 1));
  op.set_completion_port(&port);
  GMAddrEx listen = loopback(0);
  ASSERT_TRUE(op.add_listen_socket(listen, 1));
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);  // before the table is full
  ASSERT_GE(client, 0);
  {
    DescriptorShortage shortage;
    const sockaddr_in a = loopback_in(listen.port);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ASSERT_TRUE(user.arrived('f', 1));
    EXPECT_EQ(user.wait_for('f', 1)[0].result, EMFILE);
    EXPECT_EQ(user.count('a'), 0u);
  }
  ASSERT_TRUE(user.arrived('a', 1)) << "the waiting connection was not taken";
  EXPECT_EQ(user.wait_for('a', 1)[0].result, kTcpSuccess);
  EXPECT_TRUE(op.is_listening(listen));
  ::close(client);
  op.remove_all_listen_sockets();
  port.stop();
}

}  // namespace
}  // namespace aio
