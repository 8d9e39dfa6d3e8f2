// CTcpClient against a loopback listener of the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/gmhelper/gm_clock.h"
#include "base/gmhelper/gm_exception.h"
#include "base/gmhelper/tcp_client.h"

namespace {

// A listening loopback socket on a port the system picks.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in name{};
    name.sin_family = AF_INET;
    // The port stays 0 from the initialisation, which asks bind for a free one; getsockname then
    // overwrites name with the port chosen, so it has to follow bind.
    name.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof name;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&name), length), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&name), &length), 0);
    port_ = ntohs(name.sin_port);
  }
  ~Listener() { ::close(fd_); }
  uint16_t port() const { return port_; }
  int accept() { return ::accept(fd_, nullptr, nullptr); }
  // Closes the listening socket, so its port refuses connections.
  void shut() {
    ::close(fd_);
    // The destructor then closes -1, which merely fails, instead of a number that another socket
    // may have been given since.
    fd_ = -1;
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// Both ends of one connection, made in a single thread: the kernel completes the handshake from
// the listen queue, so connect can return before accept is called.
struct Connected {
  Listener listener;
  CTcpClient client;
  // -1 means nothing to close. A test that closes the peer itself must put -1 back, or the
  // destructor closes that number a second time.
  int peer = -1;
  explicit Connected(uint32_t io_timeout_ms = 0) {
    client.io_timeout_ms = io_timeout_ms;
    EXPECT_TRUE(client.create());
    EXPECT_TRUE(client.connect("127.0.0.1", listener.port()));
    peer = listener.accept();
  }
  ~Connected() {
    if (peer >= 0) ::close(peer);
  }
};

}  // namespace

TEST(CTcpClient, SendAndReceiveExactCounts) {
  Connected c;
  ASSERT_GE(c.peer, 0);
  EXPECT_TRUE(c.client.set_no_delay());
  std::string data(10000, 'x');
  // A repeating alphabet, so that lost or swapped bytes show up in the comparison, which equal
  // letters would hide.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(c.client.send_data(data.data(), static_cast<int>(data.size())), 10000);
  std::string arrived(10000, '\0');
  size_t have = 0;
  while (have < arrived.size()) {
    // TCP keeps no message boundaries: one recv may return any part of the 10000 bytes, so the
    // loop appends at have until all are in.
    ssize_t got = ::recv(c.peer, &arrived[have], arrived.size() - have, 0);
    ASSERT_GT(got, 0);
    have += static_cast<size_t>(got);
  }
  EXPECT_EQ(arrived, data);

  // The peer's bytes arrive in two writes; one receive of 7 takes both.
  std::thread writer([&] {
    ASSERT_EQ(::send(c.peer, "abc", 3, 0), 3);
    ASSERT_EQ(::send(c.peer, "defg", 4, 0), 4);
  });
  // Seven bytes are received into eight zeroed ones, which leaves the terminator the string
  // comparison needs.
  char buffer[8] = {};
  EXPECT_EQ(c.client.recv_data(buffer, 7), 7);
  writer.join();
  EXPECT_STREQ(buffer, "abcdefg");
  // The peer sends nothing more, so a zero-length receive has to return without waiting for data.
  EXPECT_EQ(c.client.recv_data(buffer, 0), 0);
}

TEST(CTcpClient, ReceiveFailuresAreThrownByKind) {
  {
    Connected c;
    ::close(c.peer);
    c.peer = -1;
    char buffer[4];
    try {
      c.client.recv_data(buffer, 4);
      FAIL() << "no exception";
    } catch (const GMTimeOutException&) {
      FAIL() << "a closed stream is no time-out";
    } catch (const GMSocketException& e) {
      EXPECT_STREQ(e.what(), "Tcp Socket has closed by Remote");
    }
  }
  {
    Connected c(20);  // the peer never writes
    char buffer[4];
    EXPECT_THROW(c.client.recv_data(buffer, 4), GMTimeOutException);
  }
}

TEST(CTcpClient, DeadlineBoundsAReceiveThatTrickles) {
  Connected c(1000);  // no single wait comes near this
  ASSERT_GE(c.peer, 0);
  std::atomic<bool> done{false};
  // One byte every 10 ms until the client gives up: 1000 bytes would take
  // 10 s.
  std::thread dripper([&] {
    // MSG_NOSIGNAL turns a send on a broken connection into an error that ends the loop, instead
    // of a SIGPIPE that would end the test program.
    while (!done.load() && ::send(c.peer, "d", 1, MSG_NOSIGNAL) == 1)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  // An absolute time on the GMMonotonicMs clock, not a duration. In 200 ms about 20 of the 1000
  // bytes arrive, and since each wait lasts about 10 ms, the 1000 ms limit cannot be what ends the
  // receive.
  c.client.deadline_ms = GMMonotonicMs() + 200;
  std::vector<char> buffer(1000);
  EXPECT_THROW(c.client.recv_data(buffer.data(), static_cast<int>(buffer.size())), GMTimeOutException);
  done.store(true);
  // The thread uses c.peer, so it must be finished before c closes it.
  dripper.join();
}

TEST(CTcpClient, ConnectRefusals) {
  Listener gone;
  uint16_t port = gone.port();
  gone.shut();
  // 3 is the value set_default_timeout gives; a refusal has to come back as false with it and with
  // 0 alike.
  for (int32_t timeout : {0, 3}) {
    CTcpClient client;
    client.connect_timeout = timeout;
    ASSERT_TRUE(client.create());
    EXPECT_FALSE(client.connect("127.0.0.1", port)) << timeout;
    EXPECT_TRUE(client.isValid()) << "the socket stays open for the caller";
  }
  CTcpClient client;
  EXPECT_FALSE(client.connect("127.0.0.1", port)) << "no socket";
  ASSERT_TRUE(client.create());
  // Three parts, nothing, a name and five parts: the socket exists by now, so it is the text that
  // is refused.
  for (const char* text : {"1.2.3", "", "localhost", "0.0.0.0.1"}) EXPECT_FALSE(client.connect(text, 80)) << text;
}

TEST(CTcpClient, TimedConnectSucceedsInBlockingMode) {
  Listener listener;
  CTcpClient client;
  client.set_default_timeout();
  EXPECT_EQ(client.connect_timeout, 3);
  ASSERT_TRUE(client.create());
  ASSERT_TRUE(client.connect("127.0.0.1", listener.port()));
  int peer = listener.accept();
  ASSERT_GE(peer, 0);
  ASSERT_EQ(::send(peer, "z", 1, 0), 1);
  char c = 0;
  EXPECT_EQ(client.recv_data(&c, 1), 1);
  EXPECT_EQ(c, 'z');
  ::close(peer);
}

TEST(GMSocketBase, BindByTextKeepsTheAddressGiven) {
  struct Case {
    const char* text;
    const char* bound;  // null: refused
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},  // loopback stays loopback
      {"", "0.0.0.0"},
      {nullptr, "0.0.0.0"},
      {"1.2.3", nullptr},
  };
  for (const Case& c : cases) {
    // A fresh socket for each case, because a bound socket cannot be bound again.
    GMSocketBase socket;
    ASSERT_TRUE(socket.create(SOCK_STREAM));
    if (c.bound == nullptr) {
      EXPECT_THROW(socket.bind(0, c.text), GMSocketException) << c.text;
    } else {
      EXPECT_TRUE(socket.bind(0, c.text));
      // Room for the longest dotted IPv4 text, 15 characters, and its terminator.
      char text[16];
      uint16_t port = 0;
      ASSERT_TRUE(socket.getLocalAddr(text, sizeof text, port));
      EXPECT_STREQ(text, c.bound) << (c.text ? c.text : "null");
      // Port 0 was asked for, so a non-zero port shows that the answer comes from the bound
      // socket.
      EXPECT_NE(port, 0);
    }
    socket.close();
  }
}
