/*
 * Checks the socket helpers against the running kernel rather than a mock. Addresses are parsed
 * and printed without a socket; options are set through a helper and read back, mostly with a
 * plain getsockopt, so that a helper is not judged by its own word. Peer and connect tests use
 * real loopback connections. The helpers return an Error that tests as true on failure, so an
 * EXPECT_FALSE around such a call means that it succeeded.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>

#include "base/testing/stand_in.h"
#include "platform/socket_connect.h"

namespace plat {
namespace {

// A failed query is recorded without ending the test and gives -1, which none of the values
// expected here equals.
int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(getsockopt(fd, level, name, &value, &length), 0);
  return value;
}

TEST(SocketAddress, ParsesPrintsAndCompares) {
  auto v4 = SocketAddress::from_ip("10.1.2.3", 8080);
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->family(), AF_INET);
  EXPECT_EQ(v4->port(), 8080);
  EXPECT_EQ(v4->to_string(), "10.1.2.3:8080");
  auto v6 = SocketAddress::from_ip("::1", 9);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->to_string(), "[::1]:9");
  EXPECT_FALSE(SocketAddress::from_ip("1.1.1.", 1));
  EXPECT_EQ(*v4, *SocketAddress::from_ip("10.1.2.3", 8080));
  EXPECT_FALSE(*v4 == *SocketAddress::from_ip("10.1.2.3", 8081));
  EXPECT_EQ(SocketAddress::local("/run/x/pipe")->to_string(), "/run/x/pipe");
  // A local address has to fit the fixed path field of sockaddr_un, 108 bytes on Linux, so 200
  // characters are refused rather than cut.
  EXPECT_FALSE(SocketAddress::local(std::string(200, 'a')));
  EXPECT_EQ(SocketAddress{}.to_string(), "");
}

TEST(Socket, KeepAliveInWholeSecondsWithTenProbes) {
  Error error;
  int fd = open_socket(AF_INET, SOCK_STREAM, error);
  ASSERT_GE(fd, 0) << error.message;
  // The times are in milliseconds but the kernel takes whole seconds: 1000 becomes 1, and 1500
  // becomes 2 rather than losing its half second.
  ASSERT_FALSE(set_keepalive(fd, 1000, 1500));
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 1);
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 2);
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), 10);
  ASSERT_FALSE(set_keepalive(fd, 0, 0));  // below a second: one second
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 1);
  close_socket(fd);
}

// Linux reads back twice what was set; the helper undoes that, and says so
// when the kernel capped the request.
TEST(Socket, BufferSizeReadBackDoubledIsInForce) {
  Error error;
  int fd = open_socket(AF_INET, SOCK_DGRAM, error);
  ASSERT_GE(fd, 0) << error.message;
  for (SocketBuffer which : {SocketBuffer::receive, SocketBuffer::send}) {
    int in_force = 0;
    EXPECT_FALSE(set_buffer_size(fd, which, 65536, &in_force));
    EXPECT_EQ(in_force, 65536);
    // get_buffer_size passes on the kernel's own doubled figure, 131072 here, where in_force above
    // gave 65536.
    int kernel = 0;
    ASSERT_FALSE(get_buffer_size(fd, which, kernel));
    EXPECT_EQ(kernel, 2 * 65536);

    // Even with ERANGE in_force is filled in, so a caller learns the size it got instead of 1 GiB.
    Error capped = set_buffer_size(fd, which, 1 << 30, &in_force);
    EXPECT_EQ(capped.code, ERANGE) << capped.message;
    EXPECT_LT(in_force, 1 << 30);

    EXPECT_FALSE(set_buffer_size(fd, which, -1));  // nothing to do
  }
  close_socket(fd);
}

}  // namespace
}  // namespace plat

namespace plat {
namespace {

TEST(Socket, LoopbackPeersAreRecognised) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in name{};
  name.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one; getsockname below writes it into `name`,
  // which the connect then uses.
  name.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof name;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&name), length), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&name), &length), 0);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  // The kernel completes the connection from the listen queue, before accept is called, so one
  // thread can play both sides.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&name), sizeof name), 0);
  int server = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);

  EXPECT_TRUE(is_loopback_peer(client));
  EXPECT_TRUE(is_loopback_peer(server));

  int unconnected = ::socket(AF_INET, SOCK_STREAM, 0);
  // Without a connection there is no peer to ask about, and the answer is false.
  EXPECT_FALSE(is_loopback_peer(unconnected));
  for (int fd : {client, server, listener, unconnected}) ::close(fd);
}

}  // namespace
}  // namespace plat

// A connect to a server whose queue is full gets no answer at all: the
// limit ends it with ETIMEDOUT (the system alone would wait about two
// minutes), while one that is answered is made within it.
TEST(SocketConnect, ALimitEndsAConnectThatIsNeverAnswered) {
  using base_test::Road;
  using base_test::StandIn;
  // The plain server shows that the same limit does not fail a connect that is answered.
  for (const StandIn kind : {StandIn::plain, StandIn::full_queue}) {
    base_test::StandInServer server(::geteuid(), kind, Road::v4);
    ASSERT_NE(server.port(), 0);
    plat::Error error;
    const int fd = plat::open_socket(AF_INET, SOCK_STREAM, error);
    ASSERT_GE(fd, 0) << error.message;
    const plat::Error got = plat::connect_and_wait(fd, plat::SocketAddress::ipv4_loopback(server.port()), 300);
    if (kind == StandIn::plain) {
      EXPECT_EQ(got.code, 0) << got.message;
    } else {
      EXPECT_EQ(got.code, ETIMEDOUT) << got.message;
    }
    plat::close_socket(fd);
    EXPECT_EQ(server.finish(), 0);
  }
}
