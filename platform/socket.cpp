/*
 * Wraps socket calls: failures become Errors made by last_error, and an empty Error, which tests
 * false, means success. Integer options are set through set_int_option, and reading and setting a
 * buffer size share buffer_option, so both concern the same direction. The functions that fetch an
 * address fill the caller's SocketAddress in place.
 */
#include "platform/socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

namespace plat {

namespace {

Error set_int_option(int fd, int level, int name, int value, const char* what) {
  if (setsockopt(fd, level, name, &value, sizeof value) != 0) return last_error(what);
  return {};
}

int buffer_option(SocketBuffer which) {
  return which == SocketBuffer::receive ? SO_RCVBUF : SO_SNDBUF;
}

// 1500 ms gives 2499 / 1000 = 2 s, and 1000 ms stays 1 s. 0 becomes 1, as Linux refuses a
// keep-alive time of zero.
int whole_seconds(uint32_t ms) {
  uint32_t seconds = (ms + 999) / 1000;
  return seconds == 0 ? 1 : static_cast<int>(seconds);
}

}  // namespace

int open_socket(int family, int type, Error& error) {
  // Both flags go in with the type, so no other thread can fork and exec between the socket's
  // creation and its close-on-exec mark.
  int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) error = last_error("socket");
  return fd;
}

void close_socket(int fd) {
  // Linux releases the descriptor even when close reports EINTR: never retry.
  if (fd >= 0) ::close(fd);
}

void shutdown_socket(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

Error bind_socket(int fd, const SocketAddress& address) {
  if (::bind(fd, address.get(), address.length) != 0) return last_error("bind");
  return {};
}

Error listen_socket(int fd, int backlog) {
  if (::listen(fd, backlog) != 0) return last_error("listen");
  return {};
}

Error local_address(int fd, SocketAddress& address) {
  // The length goes in as the room available and comes back as the size used; zeroed on failure,
  // it makes family() read AF_UNSPEC.
  address.length = sizeof address.storage;
  if (getsockname(fd, address.get(), &address.length) != 0) {
    address.length = 0;
    return last_error("getsockname");
  }
  return {};
}

Error peer_address(int fd, SocketAddress& address) {
  address.length = sizeof address.storage;
  if (getpeername(fd, address.get(), &address.length) != 0) {
    address.length = 0;
    return last_error("getpeername");
  }
  return {};
}

Error peer_uid(int fd, uint32_t& uid) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
    return last_error("getsockopt SO_PEERCRED");
  // The kernel recorded this when the connection was made; a later change of user in the peer does
  // not show.
  uid = credentials.uid;
  return {};
}

namespace {

bool ipv4_ends(int fd, sockaddr_in& local, sockaddr_in& peer) {
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET)
    return false;
  length = sizeof peer;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET;
}

}  // namespace

bool is_loopback_peer(int fd) {
  sockaddr_in local{};
  sockaddr_in peer{};
  return ipv4_ends(fd, local, peer) && (ntohl(peer.sin_addr.s_addr) >> 24) == 127;
}

Error set_reuse_address(int fd, bool on) {
  return set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0, "setsockopt SO_REUSEADDR");
}

Error set_no_delay(int fd, bool on) {
  return set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, "setsockopt TCP_NODELAY");
}

// Stops at the first option refused; those set before it stay in force.
Error set_keepalive(int fd, uint32_t idle_ms, uint32_t interval_ms) {
  if (Error e = set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "setsockopt SO_KEEPALIVE")) return e;
  if (Error e = set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, whole_seconds(idle_ms),
                               "setsockopt TCP_KEEPIDLE"))
    return e;
  if (Error e = set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, whole_seconds(interval_ms),
                               "setsockopt TCP_KEEPINTVL"))
    return e;
  // With 60 s idle and 10 s between probes, a silent peer is given up after about 60 + 10 * 10 =
  // 160 s.
  return set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, 10, "setsockopt TCP_KEEPCNT");
}

Error get_buffer_size(int fd, SocketBuffer which, int& bytes) {
  socklen_t length = sizeof bytes;
  if (getsockopt(fd, SOL_SOCKET, buffer_option(which), &bytes, &length) != 0)
    return last_error("getsockopt buffer size");
  return {};
}

Error set_buffer_size(int fd, SocketBuffer which, int bytes, int* in_force) {
  // Returns before in_force is written, so the caller's variable keeps its old value.
  if (bytes < 0) return {};
  if (Error e = set_int_option(fd, SOL_SOCKET, buffer_option(which), bytes, "setsockopt buffer size"))
    return e;
  int kernel = 0;
  if (Error e = get_buffer_size(fd, which, kernel)) return e;
  // Asked for 100000, the kernel reports 200000 and half of it matches. With a cap of 212992,
  // asking for 1000000 reads back 425984, so 212992 is usable and the result is ERANGE.
  int usable = kernel / 2;
  // Written before the comparison, so a caller that gets ERANGE still learns the size.
  if (in_force) *in_force = usable;
  if (usable != bytes)
    return Error{ERANGE, "buffer size " + std::to_string(bytes) + " not in force, the kernel keeps " +
                             std::to_string(kernel) + " (" + std::to_string(usable) + " usable)"};
  return {};
}

}  // namespace plat
