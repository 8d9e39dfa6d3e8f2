#include "evmodel/aio/tcp_completion_port.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/gmhelper/tests/test_support.h"
#include "evmodel/aio/addr_convert.h"
#include "evmodel/aio/tests/event_log.h"
#include "evmodel/aio/tests/unanswering_listener.h"
#include "platform/socket.h"
#include "platform/socket_connect.h"

namespace aio {
namespace {

using test::loopback;

// One notification of the port.
struct Event {
  char kind;  // a accept, c connect, w write, r read
  int result;
  uint64_t cpid;
  ConnID conn;
  uint32_t bytes;
  uint64_t ctx1;
  std::thread::id thread;
};

// Records every notification of the port, in arrival order.
class User : public TcpAcceptNotifier,
             public TcpConnectNotifier,
             public TcpWritevNotifier,
             public TcpReadvNotifier,
             public test::EventLog<Event> {
 public:
  void on_tcp_accept(int result, uint64_t cpid, const ConnID& conn) override { record(Event{'a', result, cpid, conn, 0, 0, {}}); }
  void on_tcp_connect(int result, uint64_t cpid, const ConnID& conn, uint64_t ctx1, uint64_t) override {
    record(Event{'c', result, cpid, conn, 0, ctx1, {}});
  }
  void on_tcp_writev(int result, uint64_t cpid, const ConnID& conn, const GMBUF*, uint32_t, uint32_t bytes,
                     uint64_t ctx1, uint64_t) override {
    record(Event{'w', result, cpid, conn, bytes, ctx1, {}});
  }
  void on_tcp_readv(int result, uint64_t cpid, const ConnID& conn, const GMBUF*, uint32_t, uint32_t bytes,
                    uint64_t ctx1, uint64_t) override {
    record(Event{'r', result, cpid, conn, bytes, ctx1, {}});
  }

 private:
  void record(Event e) {
    e.thread = std::this_thread::get_id();
    add(e);
  }
};

// A plain blocking client socket connected to `address`.
int connect_client(const GMAddrEx& address) {
  plat::Error error;
  int fd = plat::open_socket(AF_INET, SOCK_STREAM, error);
  EXPECT_FALSE(plat::connect_and_wait(fd, to_socket_address(address)));
  return fd;
}

// Reads exactly `size` bytes from a nonblocking socket, waiting as needed.
std::string read_exactly(int fd, size_t size) {
  std::string out;
  char chunk[65536];
  while (out.size() < size) {
    ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, size - out.size()));
    if (n > 0) {
      out.append(chunk, n);
    } else if (n == 0) {
      break;
    } else if (errno == EAGAIN) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, -1);
    } else {
      break;
    }
  }
  return out;
}

void write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += n;
    } else if (errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, -1);
    } else {
      return;
    }
  }
}

struct Lanes {
  uint32_t send;
  uint32_t receive;
};

// The deadline of the port's timed receives in these tests.
constexpr uint32_t kReadDeadlineMs = 300;

class TcpCompletionPortTest : public ::testing::TestWithParam<Lanes> {
 protected:
  void SetUp() override {
    ThreadGroup workers{0, 2}, sends{0, GetParam().send}, receives{0, GetParam().receive};
    port.set_read_deadline(kReadDeadlineMs);
    ASSERT_TRUE(port.start(&user, &workers, 1, &receives, 1, &sends, 1));
    listen = loopback(0);
    ASSERT_TRUE(port.add_listen_socket(listen, 2));
    ASSERT_NE(listen.port, 0) << "port 0 records the bound port";
  }
  void TearDown() override { port.stop(); }

  // A client socket and the CPID the port accepted it under.
  uint64_t accept_client(int& client) {
    size_t before = user.count('a');
    client = connect_client(listen);
    return user.wait_for('a', before + 1).back().cpid;
  }

  User user;
  TcpCompletionPort port;
  GMAddrEx listen;
};

TEST_P(TcpCompletionPortTest, ListenAddressesKeepTheirAcceptsAndRefuseDuplicates) {
  std::vector<GMAddrEx> listed;
  port.get_listen_addrs(listed);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], listen);
  EXPECT_EQ(port.completion_port()->pending(), 2) << "two accepts stay pending";

  GMAddrEx again = listen;
  EXPECT_FALSE(port.add_listen_socket(again, 3));
  GMAddrEx zero = listen;
  EXPECT_FALSE(port.add_listen_socket(zero, 0));
  int client;
  uint64_t cpid = accept_client(client);
  EXPECT_NE(cpid, 0u) << "the first still listens";
  // The accept is posted again after its notice has been delivered.
  EXPECT_TRUE(gm_test::wait_until([&] { return port.completion_port()->pending() == 2; })) << "the accept was posted again";

  GMAddrEx second = loopback(0);
  ASSERT_TRUE(port.add_listen_socket(second, 5));
  EXPECT_TRUE(gm_test::wait_until([&] { return port.completion_port()->pending() == 7; }));
  EXPECT_TRUE(port.remove_listen_socket(second));
  EXPECT_FALSE(port.remove_listen_socket(second));
  auto failures = user.wait_for('a', 1 + 5);
  // The count drops once each failed accept's notice has been handled.
  EXPECT_TRUE(gm_test::wait_until([&] { return port.completion_port()->pending() == 2; }))
      << "none posted again after removal";
  for (size_t i = 1; i < failures.size(); ++i) {
    EXPECT_EQ(failures[i].result, kTcpFailure);
    EXPECT_EQ(failures[i].cpid, 0u);
    EXPECT_EQ(failures[i].conn.first, second);
  }
  close(client);
}

TEST_P(TcpCompletionPortTest, ConnectAndAcceptNameBothEnds) {
  port.asyn_connect(listen, loopback(0), 42, 0, &user);
  auto connected = user.wait_for('c', 1)[0];
  auto accepted = user.wait_for('a', 1)[0];
  ASSERT_EQ(connected.result, kTcpSuccess);
  EXPECT_EQ(connected.ctx1, 42u);
  EXPECT_NE(connected.cpid, accepted.cpid);
  EXPECT_EQ(connected.conn.second, listen);
  EXPECT_NE(connected.conn.first.port, 0);
  EXPECT_EQ(accepted.conn.second, connected.conn.first);
  EXPECT_EQ(accepted.conn.first, listen);

  // Message from one end to the other through the port.
  char out[] = "ping!", in[5];
  GMBUF send_buf{5, out};
  port.asyn_readv(&user, accepted.cpid, GMBUF{sizeof in, in}, 7, 0);
  port.asyn_writev(&user, connected.cpid, &send_buf, 1, 8);
  // `out` must outlive the send: its answer can come after the receiver's.
  EXPECT_EQ(user.wait_for('w', 1)[0].result, kTcpSuccess);
  auto read = user.wait_for('r', 1)[0];
  EXPECT_EQ(read.result, kTcpSuccess);
  EXPECT_EQ(read.bytes, 5u);
  EXPECT_EQ(std::string(in, 5), "ping!");
}

TEST_P(TcpCompletionPortTest, ARefusedConnectReportsFailure) {
  GMAddrEx closed = loopback(0);
  int fd;
  ASSERT_TRUE(create_bind_tcp_socket(fd, closed));  // a port nobody listens on
  port.asyn_connect(closed, loopback(0), 1, 0, &user);
  auto connected = user.wait_for('c', 1)[0];
  EXPECT_EQ(connected.result, kTcpFailure);
  EXPECT_EQ(connected.cpid, 0u);
  plat::close_socket(fd);
}

TEST_P(TcpCompletionPortTest, BackToBackSendsReachTheSocketInOrder) {
  int client;
  uint64_t cpid = accept_client(client);
  // Big enough that each one waits for the reader.
  std::vector<std::string> bodies;
  for (char c : {'a', 'b', 'c'}) bodies.emplace_back(3 << 20, c);
  GMBUF bufs[3][2];
  for (int i = 0; i < 3; ++i) {
    bufs[i][0] = GMBUF{1 << 20, bodies[i].data()};
    bufs[i][1] = GMBUF{2 << 20, bodies[i].data() + (1 << 20)};
    port.asyn_writev(&user, cpid, bufs[i], 2, i);
  }
  std::string got = read_exactly(client, 9 << 20);
  EXPECT_TRUE(got == bodies[0] + bodies[1] + bodies[2]) << "interleaved or reordered";
  auto writes = user.wait_for('w', 3);
  ASSERT_EQ(writes.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(writes[i].result, kTcpSuccess);
    EXPECT_EQ(writes[i].ctx1, i);
    EXPECT_EQ(writes[i].bytes, 3u << 20);
  }
  close(client);
}

TEST_P(TcpCompletionPortTest, ClosingAConnectionAnswersItsQueuedSends) {
  int client;
  uint64_t cpid = accept_client(client);
  std::string big(64 << 20, 'x');  // more than the socket buffers: stays in flight
  GMBUF buf{static_cast<uint32_t>(big.size()), big.data()};
  for (uint64_t i = 0; i < 3; ++i) port.asyn_writev(&user, cpid, &buf, 1, i);
  port.close_connection(cpid);
  auto writes = user.wait_for('w', 3);
  std::thread::id first_thread;
  for (const auto& w : writes) {
    EXPECT_EQ(w.result, kTcpFailure);
    EXPECT_NE(w.thread, std::this_thread::get_id());
  }
  // The two queued ones, in order, with nothing sent; the one in flight by
  // its completion.
  std::vector<uint64_t> queued;
  for (const auto& w : writes)
    if (w.ctx1 != 0) {
      queued.push_back(w.ctx1);
      EXPECT_EQ(w.bytes, 0u);
      EXPECT_EQ(w.conn, ConnID());
    }
  EXPECT_EQ(queued, (std::vector<uint64_t>{1, 2}));
  port.close_connection(cpid);  // again: nothing
  close(client);
}

// The fault: a send of more buffers than one call takes, queued behind a
// send under way, kept its first 20 buffers, sent them and was answered as
// sent. It is refused whole, idle or busy, and the sends around it go out
// intact and in order.
TEST_P(TcpCompletionPortTest, ASendOfMoreBuffersThanACallTakesIsRefusedWhole) {
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "behind a send under way" : "on an idle connection");
    const size_t before = user.count('w');
    int client;
    uint64_t cpid = accept_client(client);
    std::string first(busy ? 8 << 20 : 1, 'a');  // large: still in flight when the next one comes
    GMBUF first_buf{static_cast<uint32_t>(first.size()), first.data()};
    port.asyn_writev(&user, cpid, &first_buf, 1, 0);
    std::vector<GMBUF> many(plat::kMaxIoBuffers + 1, GMBUF{1, const_cast<char*>("x")});
    port.asyn_writev(&user, cpid, many.data(), static_cast<uint32_t>(many.size()), 1);
    char last[] = "end";
    GMBUF last_buf{3, last};
    port.asyn_writev(&user, cpid, &last_buf, 1, 2);
    EXPECT_EQ(read_exactly(client, first.size() + 3), first + "end") << "nothing of the refused send on the wire";
    auto writes = user.wait_for('w', before + 3);
    ASSERT_EQ(writes.size(), before + 3);
    for (size_t i = before; i < writes.size(); ++i) {
      const auto& w = writes[i];
      EXPECT_EQ(w.result, w.ctx1 == 1 ? kTcpFailure : kTcpSuccess) << "send " << w.ctx1;
      if (w.ctx1 == 1) {
        EXPECT_EQ(w.bytes, 0u);
      }
    }
    close(client);
  }
}

TEST_P(TcpCompletionPortTest, ASendOnAnUnknownCpidFailsBeforeTheCallReturns) {
  char data[4] = {};
  GMBUF buf{4, data};
  port.asyn_writev(&user, 12345, &buf, 1, 9);
  ASSERT_EQ(user.count('w'), 1u);
  auto w = user.wait_for('w', 1)[0];
  EXPECT_EQ(w.result, kTcpFailure);
  EXPECT_EQ(w.bytes, 0u);
  EXPECT_EQ(w.thread, std::this_thread::get_id());
}

// The fault: a send that failed left the connection marked busy, so sends
// queued behind it waited for ever.
TEST_P(TcpCompletionPortTest, AFailedSendClosesTheConnectionSoLaterSendsFail) {
  int client;
  uint64_t cpid = accept_client(client);
  std::string big(64 << 20, 'x');
  GMBUF buf{static_cast<uint32_t>(big.size()), big.data()};
  port.asyn_writev(&user, cpid, &buf, 1, 0);
  port.asyn_writev(&user, cpid, &buf, 1, 1);
  linger reset{1, 0};
  ASSERT_EQ(setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  close(client);  // the peer resets the connection
  auto writes = user.wait_for('w', 2);
  EXPECT_EQ(writes[0].result, kTcpFailure);
  EXPECT_EQ(writes[1].result, kTcpFailure);
  port.asyn_writev(&user, cpid, &buf, 1, 2);
  EXPECT_EQ(user.count('w'), 3u) << "answered at once: the connection is gone";
}

TEST_P(TcpCompletionPortTest, AReceiveFillsItsBufferOrFailsWhenThePeerCloses) {
  int client;
  uint64_t cpid = accept_client(client);
  char in[10];
  port.asyn_readv(&user, cpid, GMBUF{sizeof in, in}, 1, 0);
  write_all(client, "01234");
  write_all(client, "56789");
  auto full = user.wait_for('r', 1)[0];
  EXPECT_EQ(full.result, kTcpSuccess);
  EXPECT_EQ(full.bytes, 10u);
  EXPECT_EQ(std::string(in, 10), "0123456789");

  port.asyn_readv(&user, cpid, GMBUF{sizeof in, in}, 2, 0);
  write_all(client, "abc");
  close(client);
  auto closed = user.wait_for('r', 2)[1];
  EXPECT_EQ(closed.result, kTcpFailure);
  EXPECT_EQ(closed.bytes, 3u);
}

TEST_P(TcpCompletionPortTest, ReadModesAndTheReadDeadline) {
  int quiet, client;
  const uint64_t quiet_cpid = accept_client(quiet);
  const uint64_t cpid = accept_client(client);
  // Untimed: waits however long its peer stays quiet.
  char waiting[4];
  port.asyn_readv(&user, quiet_cpid, GMBUF{sizeof waiting, waiting}, 1, 0, TcpReadMode::fill);

  // The first bytes, without waiting for the buffer to fill.
  char in[10];
  port.asyn_readv(&user, cpid, GMBUF{sizeof in, in}, 2, 0, TcpReadMode::first_bytes);
  write_all(client, "abc");
  auto first = user.wait_for('r', 1)[0];
  EXPECT_EQ(first.result, kTcpSuccess);
  EXPECT_EQ(first.ctx1, 2u);
  EXPECT_EQ(first.bytes, 3u);
  // Timed, and full in time (the bytes are there before it is issued).
  write_all(client, "defg");
  port.asyn_readv(&user, cpid, GMBUF{4, in + 3}, 3, 0, TcpReadMode::fill_in_time);
  auto timed = user.wait_for('r', 2)[1];
  EXPECT_EQ(timed.result, kTcpSuccess);
  EXPECT_EQ(timed.bytes, 4u);
  EXPECT_EQ(std::string(in, 7), "abcdefg");
  // Timed, and never full: answered with the time-out, its socket closed.
  write_all(client, "hi");
  port.asyn_readv(&user, cpid, GMBUF{4, in}, 4, 0, TcpReadMode::fill_in_time);
  auto late = user.wait_for('r', 3)[2];
  EXPECT_EQ(late.result, kTcpTimeout);
  EXPECT_EQ(late.ctx1, 4u);
  EXPECT_EQ(read_exactly(client, 1), "") << "the peer sees its connection end";
  port.close_connection(cpid);
  close(client);

  // The untimed receive, older than the deadline by now, still waits and
  // completes.
  EXPECT_EQ(user.count('r'), 3u);
  write_all(quiet, "wxyz");
  auto quiet_read = user.wait_for('r', 4)[3];
  EXPECT_EQ(quiet_read.ctx1, 1u);
  EXPECT_EQ(quiet_read.result, kTcpSuccess);
  EXPECT_EQ(std::string(waiting, 4), "wxyz");
  close(quiet);
}

TEST_P(TcpCompletionPortTest, BufferSizes) {
  EXPECT_TRUE(port.set_buffer_size(999, -1, -1)) << "nothing to do, nothing looked up";
  EXPECT_FALSE(port.set_buffer_size(999, 65536, -1));
  int client;
  uint64_t cpid = accept_client(client);
  EXPECT_TRUE(port.set_buffer_size(cpid, 65536, 65536));
  close(client);
}

INSTANTIATE_TEST_SUITE_P(PostThreads, TcpCompletionPortTest,
                         ::testing::Values(Lanes{0, 0}, Lanes{2, 1}),
                         [](const auto& info) { return info.param.send ? "with_post_threads" : "direct"; });

TEST(TcpCompletionPortLifeTest, StartAndStopAreIdempotent) {
  TcpCompletionPort port;
  port.stop();  // stopped: nothing
  User user;
  ThreadGroup workers{0, 1};
  ASSERT_TRUE(port.start(&user, &workers, 1, nullptr, 0, nullptr, 0));
  ASSERT_TRUE(port.start(&user, &workers, 1, nullptr, 0, nullptr, 0));
  port.stop();
  EXPECT_EQ(port.completion_port(), nullptr);
  ASSERT_TRUE(port.start(&user, &workers, 1, nullptr, 0, nullptr, 0));
  port.stop();
}

// A connect that nobody answers is in flight when the port stops: the stop
// closes its socket instead of waiting minutes for the system to give up,
// and the connect is answered once, with failure.
TEST(TcpCompletionPortStopTest, AConnectInFlightToAnUnansweringAddressEndsWithTheStop) {
  test::UnansweringListener nobody;
  TcpCompletionPort port;
  User user;
  ThreadGroup workers{0, 2};
  ASSERT_TRUE(port.start(&user, &workers, 1, nullptr, 0, nullptr, 0));
  for (uint64_t i = 1; i <= 3; ++i) port.asyn_connect(nobody.address(), loopback(0), i, 0, &user);
  EXPECT_EQ(user.count('c'), 0u) << "the address must not answer";
  port.stop();
  const std::vector<Event> connects = user.wait_for('c', 3);
  ASSERT_EQ(connects.size(), 3u);
  for (const Event& e : connects) EXPECT_EQ(e.result, kTcpFailure);
}

// Clients keep connecting while the port stops: every connection the port
// accepted (also one accepted while the stop ran) is closed by the time
// stop returns, so each client sees its end.
TEST(TcpCompletionPortStopTest, ConnectionsAcceptedWhileTheStopRunsAreClosed) {
  TcpCompletionPort port;
  User user;
  ThreadGroup workers{0, 2};
  ASSERT_TRUE(port.start(&user, &workers, 1, nullptr, 0, nullptr, 0));
  GMAddrEx listen = loopback(0);
  ASSERT_TRUE(port.add_listen_socket(listen, 4));
  std::atomic<bool> stopped{false};
  std::vector<int> clients;  // the connecting thread's until it is joined
  std::thread connecting([&] {
    while (!stopped.load()) {
      plat::Error error;
      int fd = plat::open_socket(AF_INET, SOCK_STREAM, error);
      if (plat::connect_and_wait(fd, to_socket_address(listen))) {
        // Refused: the listener is gone. Connecting on could make the
        // system connect a socket to itself on the freed port.
        plat::close_socket(fd);
        break;
      }
      sockaddr_in mine{};
      socklen_t n = sizeof mine;
      getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &n);
      if (ntohs(mine.sin_port) == listen.port) {  // connected to itself
        plat::close_socket(fd);
        break;
      }
      clients.push_back(fd);
    }
  });
  user.wait_for('a', 5);
  port.stop();
  stopped.store(true);
  connecting.join();
  ASSERT_FALSE(clients.empty());
  for (int fd : clients) {
    // A connection whose handshake was still in the listener's queue when
    // it closed is gone without a word to the client: a byte sent finds
    // that out (reset). Every other one the port accepted must be closed.
    (void)!::send(fd, "x", 1, MSG_NOSIGNAL);
    // A safety net only: a connection left open would wait here.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1) << "a client's connection stayed open after stop";
    char byte;
    EXPECT_LE(::read(fd, &byte, 1), 0);
    plat::close_socket(fd);
  }
}

}  // namespace
}  // namespace aio
