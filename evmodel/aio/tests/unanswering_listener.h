// A loopback address that never answers a connect, as a black-holed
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

class UnansweringListener {
 public:
  UnansweringListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 0), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    // The one place of the accept queue, taken for good (a blocking
    // connect: it is in the queue when this returns).
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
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
