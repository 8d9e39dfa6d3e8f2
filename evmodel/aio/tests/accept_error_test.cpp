// An accept that fails for its connection only leaves the listener
// listening and accepting; a failure of the listener closes it and is
// reported. The system's accept cannot be made to fail at will, so the
// operator under test turns the completion of its first real accept into
// the failure the system would have given (closing the connection it
// took), and hands it on to the operator's own handling.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "evmodel/aio/completion_port.h"
#include "evmodel/aio/tcp_accept_operator.h"
#include "evmodel/aio/tests/event_log.h"

namespace aio {
namespace {

using test::loopback;

struct Event {
  char kind;  // a accept reported, f accept failed by the test
  int result;
};

class User : public TcpAcceptNotifier, public test::EventLog<Event> {
 public:
  void on_tcp_accept(int result, uint64_t, const ConnID&) override { add(Event{'a', result}); }
};

// Fails the first accept that completes with `error`.
class FailingFirstAccept : public TcpAcceptOperator {
 public:
  FailingFirstAccept(User& user, int error) : TcpAcceptOperator(&user), user_(user), error_(error) {}

  void on_operator_complete(bool bSuc, BasePerHandle* key, PerIO* pio) override {
    if (bSuc && !failed_.exchange(true)) {
      ::close(pio->accepted);
      pio->accepted = -1;
      pio->error = error_;
      TcpAcceptOperator::on_operator_complete(false, key, pio);
      user_.add(Event{'f', error_});
      return;
    }
    TcpAcceptOperator::on_operator_complete(bSuc, key, pio);
  }

 private:
  User& user_;
  const int error_;
  std::atomic<bool> failed_{false};
};

// A blocking client connected to 127.0.0.1:`port`; closed with the object.
class Client {
 public:
  explicit Client(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
    FailingFirstAccept op(user, c.error);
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

}  // namespace
}  // namespace aio
