/*
 * Runs LogSocket over real loopback datagrams and checks its return values and exceptions. The
 * socket tests build a BoundPair, whose two sockets learn each other's ports from bind, then send
 * from one to the other and read the result. The address conversions are checked on their own,
 * without a socket.
 */
#include "log/log_socket.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "base/gmhelper/gm_exception.h"

namespace {

using namespace log_sink;

struct BoundPair {
  LogSocket a, b;
  uint16_t port_a = 0, port_b = 0;
  BoundPair() {
    for (auto [socket, port] : {std::pair{&a, &port_a}, std::pair{&b, &port_b}}) {
      EXPECT_TRUE(socket->create(SOCK_DGRAM, true));
      // Port 0 lets the system pick a free port, so runs do not collide. The picked port is read
      // back from address after bind.
      GMAddrEx address = addrFromText("127.0.0.1", 0, true);
      socket->bind(address);
      *port = address.port;
    }
  }
  ~BoundPair() {
    a.close();
    b.close();
  }
};

TEST(LogSocket, SendAndReceiveWithSender) {
  BoundPair pair;
  ASSERT_EQ(pair.a.sendDgramTo("hello", 5, "127.0.0.1", pair.port_b), 5);
  char buffer[64];
  char from[64];
  uint16_t port = 0;
  ASSERT_EQ(pair.b.recvDgramFrom(buffer, sizeof buffer, from, sizeof from, &port), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_STREQ(from, "127.0.0.1");
  EXPECT_EQ(port, pair.port_a);
  // An empty datagram reads as 0 bytes.
  ASSERT_EQ(pair.a.sendDgramTo("", 0, "127.0.0.1", pair.port_b), 0);
  EXPECT_EQ(pair.b.recvDgramFrom(buffer, sizeof buffer, nullptr, 0, nullptr), 0);
}

TEST(LogSocket, OverLongDatagramThrowsAndIsConsumed) {
  BoundPair pair;
  std::vector<char> big(100, 'x');
  pair.a.sendDgramTo(big.data(), big.size(), "127.0.0.1", pair.port_b);
  // Queued behind the 100-byte datagram, so that the last read, which returns 2, shows the
  // rejected one was taken off the queue.
  pair.a.sendDgramTo("ok", 2, "127.0.0.1", pair.port_b);
  char buffer[10];
  try {
    pair.b.recvDgramFrom(buffer, sizeof buffer, nullptr, 0, nullptr);
    FAIL() << "no exception";
  } catch (const GMTimeOutException&) {
    // This handler comes first so that a time-out is reported as such and cannot pass as the size
    // error.
    FAIL() << "a time-out";
  } catch (const GMSocketException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Socket Exception: Error occured while receiving Data. ErrCode:" + std::to_string(EMSGSIZE));
  }
  EXPECT_EQ(pair.b.recvDgramFrom(buffer, sizeof buffer, nullptr, 0, nullptr), 2);
}

TEST(LogSocket, ReceiveTimeOutIsATimeOutException) {
  BoundPair pair;
  ASSERT_TRUE(pair.b.setRecvTimeoutMs(1));
  char buffer[8];
  EXPECT_THROW(pair.b.recvDgramFrom(buffer, sizeof buffer, nullptr, 0, nullptr), GMTimeOutException);
  // Caught by the base too.
  EXPECT_THROW(pair.b.recvDgramFrom(buffer, sizeof buffer, nullptr, 0, nullptr), GMGeneralException);
}

TEST(LogSocket, ShutDownEndsABlockedReceive) {
  BoundPair pair;
  std::thread closer([&] { pair.b.shutdown(); });
  char buffer[8];
  // Before or during the receive: either way it returns 0.
  EXPECT_EQ(pair.b.recvDgramFrom(buffer, sizeof buffer, nullptr, 0, nullptr), 0);
  // Joined before pair is destroyed, since closer uses its socket and a joinable std::thread must
  // not be destroyed.
  closer.join();
}

TEST(LogSocket, AddressConversions) {
  // The first octet lands in the top byte: 127 is 0x7F and the final 1 is the lowest byte.
  EXPECT_EQ(ipv4TextToNumber("127.0.0.1"), 0x7F000001u);
  EXPECT_EQ(ipv4TextToNumber("localhost"), 0u);
  EXPECT_EQ(ipv4TextToNumber(nullptr), 0u);
  GMAddrEx v6 = addrFromText("::1", 80, false);
  EXPECT_EQ(v6.is_ipv4, 0);
  EXPECT_EQ(v6.ipv4, 0u);
  EXPECT_EQ(v6.ipv6[15], 1);
  EXPECT_EQ(v6.port, 80);
  GMAddrEx none = addrFromText(nullptr, 7, true);
  EXPECT_EQ(none.ipv4, 0u);
  EXPECT_EQ(none.port, 7);
}

}  // namespace
