// A fuzz helper for targets whose input is a byte stream into a server of
// the process (a listening address on loopback): the bytes go out on a
// connection of their own, which is then half-closed, and the call returns
// once the server has closed its side (it has taken the stream, or refused
// it), so each input is done before the next. A hang guard of 10 s ends
// the wait otherwise.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace fuzz_support {

inline sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A loopback port of `type` (SOCK_STREAM, SOCK_DGRAM) that was free a
// moment ago; aborts when none can be had.
inline uint16_t free_loopback_port(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in address = loopback_address(0);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    abort();
  close(fd);
  return ntohs(address.sin_port);
}

// Writes `data` to the server at 127.0.0.1:`port` and waits for its close;
// aborts when the server does not accept the connection.
inline void stream_to_loopback(uint16_t port, const uint8_t* data, size_t size) {
  int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback_address(port);
  if (peer < 0 || connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) abort();
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(peer, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed on bad bytes
    sent += static_cast<size_t>(n);
  }
  shutdown(peer, SHUT_WR);
  char sink[4096];
  for (;;) {
    pollfd fd{peer, POLLIN, 0};
    if (poll(&fd, 1, 10000) <= 0) break;
    if (recv(peer, sink, sizeof sink, 0) <= 0) break;
  }
  close(peer);
}

}  // namespace fuzz_support
