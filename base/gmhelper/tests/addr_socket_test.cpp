/*
 * Checks address values, the conversions between text and numbers, and the basic life of a socket.
 * The address tests work on plain values built by v4 and v6. The socket tests open real UDP
 * sockets on loopback with port 0, so the system picks a free port and the tests don't depend on a
 * fixed one. They close their sockets by hand, since GMSocketBase doesn't do it on destruction.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/gmhelper/gm_addr_ex.h"
#include "base/gmhelper/gm_exception.h"
#include "base/gmhelper/gm_socket_base.h"

namespace {

// Takes the address as a number with its first part in the highest byte: 0x7F000001 is 127.0.0.1.
// The marker is_ipv4 needs no setting, as it starts as 1.
GMAddrEx v4(uint32_t number, uint16_t port) {
  GMAddrEx address(port);
  address.ipv4 = number;
  return address;
}

// Clears the IPv4 marker and copies the 16 address bytes. A text that can't be parsed would give
// the all-zero address, not an error.
GMAddrEx v6(const char* text, uint16_t port) {
  GMAddrEx address(port);
  address.is_ipv4 = 0;
  GMIPv6Bytes bytes = GMIPv6FromText(text);
  std::copy(std::begin(bytes.bytes), std::end(bytes.bytes), address.ipv6);
  return address;
}

constexpr uint32_t kLoopback = 0x7F000001;

}  // namespace

TEST(GMAddrEx, EmptyAndPortOnlyForms) {
  GMAddrEx empty;
  EXPECT_EQ(empty.is_ipv4, 1);
  EXPECT_EQ(empty.ipv4, 0u);
  EXPECT_EQ(empty.port, 0);
  EXPECT_STREQ(GMAddrEx(5000).toText().c_str(), "0.0.0.0:5000");
}

// The marker decides first, so IPv6 (0) sorts before IPv4 (1), then the port, then the address.
// Comparing each entry with each, itself included, also shows that no address is less than itself
// and that no pair is less in both directions.
TEST(GMAddrEx, OrdersByMarkerThenPortThenAddress) {
  // Each address sorts before the next.
  std::vector<GMAddrEx> ascending = {
      v6("::1", 9000),          v6("::2", 9000),       v6("::1", 9001),
      v4(0x0A000001, 80),       // 10.0.0.1:80 before 9.0.0.1:81: port first
      v4(0x09000001, 81),       v4(0x0A000001, 81),
  };
  for (size_t i = 0; i < ascending.size(); ++i)
    for (size_t j = 0; j < ascending.size(); ++j) {
      EXPECT_EQ(ascending[i] < ascending[j], i < j) << i << " " << j;
      EXPECT_EQ(ascending[i] == ascending[j], i == j) << i << " " << j;
    }
  GMAddrEx stray = v4(kLoopback, 80);
  stray.ipv6[3] = 9;  // IPv6 bytes do not count for IPv4 addresses
  EXPECT_EQ(stray, v4(kLoopback, 80));
}

// IPv6 addresses are printed without brackets, so the port is what follows the last colon.
TEST(GMAddrEx, PrintsAddressColonPort) {
  EXPECT_STREQ(v4(kLoopback, 5000).toText().c_str(), "127.0.0.1:5000");
  EXPECT_STREQ(v6("::1", 80).toText().c_str(), "::1:80");
  EXPECT_STREQ(v6("fe80::1:2", 65535).toText().c_str(), "fe80::1:2:65535");
}

TEST(AddressText, ConversionsBothWays) {
  EXPECT_EQ(GMIPv4TextToNumber("127.0.0.1"), kLoopback);
  // All ones stands for "not an address"; host names are not looked up.
  EXPECT_EQ(GMIPv4TextToNumber("localhost"), 0xFFFFFFFFu);
  EXPECT_EQ(GMIPv4TextToNumber(nullptr), 0xFFFFFFFFu);
  // Room for the longest IPv4 text, 15 characters, and the terminating zero.
  char text[16];
  EXPECT_STREQ(GMIPv4NumberToText(0xC0A80A01, text), "192.168.10.1");

  uint8_t bytes[16] = {};
  EXPECT_EQ(GMIPv6TextToBytes("2001:db8::7", bytes), 1);
  EXPECT_EQ(bytes[0], 0x20);
  EXPECT_EQ(bytes[15], 7);
  // 0 means that the text is no address, -1 that it is null or far too long to be one. Neither
  // failure touches `bytes`: the conversion back to text below still finds 2001:db8::7 there.
  EXPECT_EQ(GMIPv6TextToBytes("not an address", bytes), 0);
  EXPECT_EQ(GMIPv6TextToBytes(std::string(70, '1').c_str(), bytes), -1);
  EXPECT_EQ(GMIPv6TextToBytes(nullptr, bytes), -1);

  char v6text[kGMIPv6TextSize];
  EXPECT_STREQ(GMIPv6BytesToText(bytes, v6text, sizeof v6text), "2001:db8::7");
  char small[4];
  EXPECT_EQ(GMIPv6BytesToText(bytes, small, sizeof small), nullptr);
  // This form has no way to report failure and gives zero bytes instead.
  GMIPv6Bytes zero = GMIPv6FromText("garbage");
  EXPECT_TRUE(std::all_of(std::begin(zero.bytes), std::end(zero.bytes), [](uint8_t b) { return b == 0; }));
}

TEST(GMSocketBase, CountsLibraryUsers) {
  // Compared with the count at the start, because other objects in the process may be counted too.
  int32_t before = GMSocketBase::libraryUsers();
  {
    GMSocketBase one, two;
    EXPECT_EQ(GMSocketBase::libraryUsers(), before + 2);
  }
  EXPECT_EQ(GMSocketBase::libraryUsers(), before);
  EXPECT_TRUE(GMSocketBase::disableConnReset(-1));
}

TEST(GMSocketBase, UdpBoundToLoopbackPortZeroReportsItsPort) {
  GMSocketBase socket;
  ASSERT_TRUE(socket.createUdp(true));
  EXPECT_TRUE(socket.isValid());
  GMAddrEx address = v4(kLoopback, 0);
  // bind writes the port that the system chose back into `address`, so the argument must be a
  // variable; the later checks compare against it.
  socket.bind(address);
  EXPECT_NE(address.port, 0);
  EXPECT_EQ(address.ipv4, kLoopback);

  GMAddrEx local;
  ASSERT_TRUE(socket.getLocalAddrEx(local));
  EXPECT_EQ(local, address);
  char text[16];
  uint16_t port = 0;
  ASSERT_TRUE(socket.getLocalAddr(text, sizeof text, port));
  EXPECT_STREQ(text, "127.0.0.1");
  EXPECT_EQ(port, address.port);
  EXPECT_TRUE(socket.close());
}

TEST(GMSocketBase, BindingAddressInUseThrowsWithAddressAndError) {
  GMSocketBase first, second;
  ASSERT_TRUE(first.createUdp(true));
  ASSERT_TRUE(second.createUdp(true));
  GMAddrEx address = v4(kLoopback, 0);
  first.bind(address);
  // A separate copy goes to the second bind, which may write to its argument, so `address` stays
  // intact for the expected message.
  GMAddrEx same = address;
  try {
    second.bind(same);
    FAIL() << "bind to an address in use succeeded";
  } catch (const GMSocketException& e) {
    std::string expected = "Socket Exception: bind addr " + std::string(address.toText().c_str()) +
                           " error, ErrCode: " + std::to_string(EADDRINUSE) + ". please check.";
    EXPECT_EQ(e.what(), expected);
  }
  first.close();
  second.close();
}

TEST(GMSocketBase, BindWithoutSocketThrows) {
  GMSocketBase socket;
  GMAddrEx address(5000);
  try {
    socket.bind(address);
    FAIL() << "bind without a socket succeeded";
  } catch (const GMSocketException& e) {
    // rfind with position 0 tests for a prefix. The error number after it is left open.
    EXPECT_EQ(std::string(e.what()).rfind("Socket Exception: bind addr 0.0.0.0:5000 error, ErrCode: ", 0), 0u);
  }
}

TEST(GMSocketBase, CloseWithoutSocketFailsAndCloseForgetsSocket) {
  GMSocketBase never;
  EXPECT_FALSE(never.isValid());
  EXPECT_FALSE(never.close());

  GMSocketBase socket;
  ASSERT_TRUE(socket.createUdp(true));
  EXPECT_TRUE(socket.close());
  EXPECT_EQ(socket.socket(), GMSocketBase::kNoSocket);
  EXPECT_FALSE(socket.isValid());
  EXPECT_FALSE(socket.close());
}

namespace {
// Gives a test access to the protected descriptor, to plant one that the class didn't create. A
// descriptor already held would be overwritten without being closed.
class AdoptingSocket : public GMSocketBase {
 public:
  void adopt(int fd) { socket_ = fd; }
};
}  // namespace

// Descriptor 0 is a socket like any other.
TEST(GMSocketBase, DescriptorZeroIsValid) {
  // Standard input is set aside, then descriptor 0 is made a second name for maker's socket.
  // Closing maker drops just its own descriptor; the socket lives on through 0.
  int saved_stdin = dup(0);
  ASSERT_GE(saved_stdin, 0);
  GMSocketBase maker;
  ASSERT_TRUE(maker.createUdp(true));
  ASSERT_EQ(dup2(maker.socket(), 0), 0);
  maker.close();

  AdoptingSocket zero;
  zero.adopt(0);
  EXPECT_TRUE(zero.isValid());
  GMAddrEx address = v4(kLoopback, 0);
  EXPECT_NO_THROW(zero.bind(address));
  EXPECT_NE(address.port, 0);
  EXPECT_TRUE(zero.close());
  EXPECT_EQ(zero.socket(), GMSocketBase::kNoSocket);

  // Puts standard input back for the tests that follow in this process.
  dup2(saved_stdin, 0);
  close(saved_stdin);
}

// A machine without IPv6 skips this test rather than failing it, either when the socket is made or
// when it is bound.
TEST(GMSocketBase, Ipv6LoopbackBind) {
  GMSocketBase socket;
  if (!socket.createUdp(false)) GTEST_SKIP() << "no IPv6 sockets here";
  GMAddrEx address = v6("::1", 0);
  try {
    socket.bind(address);
  } catch (const GMSocketException& e) {
    // GTEST_SKIP returns from the test, so the socket must be closed before it.
    socket.close();
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  EXPECT_NE(address.port, 0);
  GMAddrEx local;
  ASSERT_TRUE(socket.getLocalAddrEx(local));
  EXPECT_EQ(local.is_ipv4, 0);
  EXPECT_EQ(local, address);
  char text[kGMIPv6TextSize];
  uint16_t port = 0;
  ASSERT_TRUE(socket.getLocalAddr(text, sizeof text, port));
  EXPECT_STREQ(text, "::1");
  socket.close();
}
