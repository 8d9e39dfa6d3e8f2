// Helpers of the benchmarks that speak the storage wire protocol over a
// plain blocking socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "storage/wire/cmd_head.h"

namespace bench_wire {

// Reads exactly `n` bytes; false when the connection ended first.
inline bool read_full(int fd, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t k = recv(fd, p + got, n - got, 0);
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

// The serialized message (at most 1 KiB).
template <class M>
std::vector<uint8_t> bytes_of(M& m) {
  std::vector<uint8_t> out(1024);
  XS_Buffer w(out.data(), 1024);
  m.serialize(w);
  out.resize(w.written());
  return out;
}

// A blocking TCP connection to 127.0.0.1:`port` with TCP_NODELAY; -1 when
// it cannot be made.
inline int connect_loopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return fd;
}

}  // namespace bench_wire
