// Loopback listeners of the tests: a plain one, and an address that never
// answers a connect, as a black-holed
// address would not: a listener of backlog 0 whose one queue place is
// taken by a connection nobody accepts. Linux drops the SYN of every
// further connect while the queue is full, so such a connect waits for
// the system's connect time-out (minutes) unless its socket is shut or
// closed. Tests of stop paths use it; only 127.0.0.1 is involved.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/gmhelper/gm_addr_ex.h"

namespace aio::test {

// 127.0.0.1:`port` as the socket calls take it.
inline sockaddr_in loopback_in(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A TCP socket listening on 127.0.0.1 at a free port (written to `port`),
// with `backlog` and, when not 0, SO_RCVBUF `receive_buffer` (connections
// it accepts inherit it). -1 on failure (checked with EXPECT).
inline int listen_on_loopback(int backlog, uint16_t& port, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer != 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a = loopback_in(0);
  socklen_t n = sizeof a;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, backlog) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0;
  EXPECT_TRUE(ok);
  if (!ok) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

class UnansweringListener {
 public:
  UnansweringListener() {
    listener_ = listen_on_loopback(0, port_);
    // The one place of the accept queue, taken for good (a blocking
    // connect: it is in the queue when this returns).
    const sockaddr_in a = loopback_in(port_);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(filler_, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  }
  ~UnansweringListener() {
    ::close(filler_);
    ::close(listener_);
  }
  UnansweringListener(const UnansweringListener&) = delete;
  UnansweringListener& operator=(const UnansweringListener&) = delete;

  GMAddrEx address() const {
    GMAddrEx address(port_);
    address.ipv4 = 0x7F000001;
    return address;
  }

 private:
  int listener_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
};

}  // namespace aio::test
