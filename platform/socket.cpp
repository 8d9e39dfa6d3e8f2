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

int whole_seconds(uint32_t ms) {
  uint32_t seconds = (ms + 999) / 1000;
  return seconds == 0 ? 1 : static_cast<int>(seconds);
}

}  // namespace

int open_socket(int family, int type, Error& error) {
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

Error loopback_peer_uid(int fd, uint32_t& uid) {
  sockaddr_in local{};
  sockaddr_in peer{};
  if (!ipv4_ends(fd, local, peer) || (ntohl(peer.sin_addr.s_addr) >> 24) != 127)
    return Error{EINVAL, "loopback_peer_uid: not a loopback IPv4 peer"};
  // The other end's row: its local address is our peer, its remote one us.
  // Addresses appear as the raw 32-bit value, ports in host order.
  char wanted_local[32];
  char wanted_remote[32];
  std::snprintf(wanted_local, sizeof wanted_local, "%08X:%04X", peer.sin_addr.s_addr, ntohs(peer.sin_port));
  std::snprintf(wanted_remote, sizeof wanted_remote, "%08X:%04X", local.sin_addr.s_addr, ntohs(local.sin_port));
  std::ifstream table("/proc/net/tcp");
  if (!table) return last_error("open /proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    char slot[16];
    char row_local[32];
    char row_remote[32];
    char state[8];
    char queues[40];
    char timer[40];
    char retransmits[16];
    unsigned long row_uid = 0;
    if (std::sscanf(line.c_str(), "%15s %31s %31s %7s %39s %39s %15s %lu", slot, row_local, row_remote, state, queues,
                    timer, retransmits, &row_uid) != 8)
      continue;
    if (std::string(row_local) == wanted_local && std::string(row_remote) == wanted_remote) {
      uid = static_cast<uint32_t>(row_uid);
      return {};
    }
  }
  return Error{ENOENT, "loopback_peer_uid: the other end is not in /proc/net/tcp"};
}

Error set_reuse_address(int fd, bool on) {
  return set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0, "setsockopt SO_REUSEADDR");
}

Error set_no_delay(int fd, bool on) {
  return set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, "setsockopt TCP_NODELAY");
}

Error set_keepalive(int fd, uint32_t idle_ms, uint32_t interval_ms) {
  if (Error e = set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "setsockopt SO_KEEPALIVE")) return e;
  if (Error e = set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, whole_seconds(idle_ms),
                               "setsockopt TCP_KEEPIDLE"))
    return e;
  if (Error e = set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, whole_seconds(interval_ms),
                               "setsockopt TCP_KEEPINTVL"))
    return e;
  return set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, 10, "setsockopt TCP_KEEPCNT");
}

Error get_buffer_size(int fd, SocketBuffer which, int& bytes) {
  socklen_t length = sizeof bytes;
  if (getsockopt(fd, SOL_SOCKET, buffer_option(which), &bytes, &length) != 0)
    return last_error("getsockopt buffer size");
  return {};
}

Error set_buffer_size(int fd, SocketBuffer which, int bytes, int* in_force) {
  if (bytes < 0) return {};
  if (Error e = set_int_option(fd, SOL_SOCKET, buffer_option(which), bytes, "setsockopt buffer size"))
    return e;
  int kernel = 0;
  if (Error e = get_buffer_size(fd, which, kernel)) return e;
  int usable = kernel / 2;
  if (in_force) *in_force = usable;
  if (usable != bytes)
    return Error{ERANGE, "buffer size " + std::to_string(bytes) + " not in force, the kernel keeps " +
                             std::to_string(kernel) + " (" + std::to_string(usable) + " usable)"};
  return {};
}

}  // namespace plat
