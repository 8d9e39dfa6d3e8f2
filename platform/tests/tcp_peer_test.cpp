// The owner of a loopback TCP peer, as the kernel's socket table tells it:
// our own uid for our own connection, another user's for a child process
// that dropped to `nobody` before it connected.
#include "platform/tcp_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uid_t kNobody = 65534;

struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  Listener() {
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &n);
  }
  ~Listener() { ::close(fd); }
};

TEST(TcpPeer, OurOwnConnectionIsOurs) {
  Listener l;
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&l.address), sizeof l.address), 0);
  const int served = ::accept(l.fd, nullptr, nullptr);
  ASSERT_GE(served, 0);
  uint32_t uid = 12345;
  plat::Error error;
  ASSERT_TRUE(plat::tcp_peer_uid(served, uid, error)) << error.message;
  EXPECT_EQ(uid, ::geteuid());
  EXPECT_TRUE(plat::tcp_peer_is_same_user(served));
  // Both ends ask the same question of the same pair.
  EXPECT_TRUE(plat::tcp_peer_is_same_user(client));
  ::close(served);
  ::close(client);
}

TEST(TcpPeer, APeerOfAnotherUserIsSeenAsSuch) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to nobody needs root";
  Listener l;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(2);
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&l.address), sizeof l.address) != 0) _exit(3);
    char b = 0;
    (void)!::write(ready[1], &b, 1);
    (void)!::read(c, &b, 1);  // until the parent closes
    _exit(0);
  }
  char b;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  const int served = ::accept(l.fd, nullptr, nullptr);
  ASSERT_GE(served, 0);
  uint32_t uid = 0;
  plat::Error error;
  ASSERT_TRUE(plat::tcp_peer_uid(served, uid, error)) << error.message;
  EXPECT_EQ(uid, kNobody);
  EXPECT_FALSE(plat::tcp_peer_is_same_user(served));
  ::close(served);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
