// A socket address of any family the system speaks (IPv4, IPv6, local
// stream sockets), held by value the way the kernel takes it: storage plus
// the length in use. A plain value; no thread-safety concerns.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

namespace plat {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;  // 0: no address

  // "127.0.0.1" or "::1" style text and a port in host order; nullopt when
  // the text is neither.
  static std::optional<SocketAddress> from_ip(const char* ip, uint16_t port);
  static SocketAddress ipv4_loopback(uint16_t port);
  static SocketAddress ipv4_any(uint16_t port);
  // A local stream socket path; nullopt when it does not fit (107 bytes).
  static std::optional<SocketAddress> local(const std::string& path);

  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return length == 0 ? AF_UNSPEC : storage.ss_family; }
  // Port in host order for IPv4/IPv6, 0 otherwise.
  uint16_t port() const;
  // "1.2.3.4:80", "[::1]:80", the path of a local address, "" for none.
  std::string to_string() const;

  friend bool operator==(const SocketAddress& a, const SocketAddress& b);
};

}  // namespace plat
