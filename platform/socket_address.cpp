/*
 * Builds IPv4, IPv6 and local addresses in zeroed storage and reads them back by family. The
 * length decides whether there is an address at all: while it is 0, family() ignores the storage,
 * so port() gives 0 and to_string() an empty text. The zeroing also matters to equality, which
 * compares raw bytes.
 */
#include "platform/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>

namespace plat {

std::optional<SocketAddress> SocketAddress::from_ip(const char* ip, uint16_t port) {
  SocketAddress address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  if (inet_pton(AF_INET, ip, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    address.length = sizeof(sockaddr_in);
    return address;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  if (inet_pton(AF_INET6, ip, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    address.length = sizeof(sockaddr_in6);
    return address;
  }
  return std::nullopt;
}

SocketAddress SocketAddress::ipv4_loopback(uint16_t port) {
  // The literal parses as IPv4, so the optional is never empty here.
  return *from_ip("127.0.0.1", port);
}

SocketAddress SocketAddress::ipv4_any(uint16_t port) {
  return *from_ip("0.0.0.0", port);
}

std::optional<SocketAddress> SocketAddress::local(const std::string& path) {
  SocketAddress address;
  auto* un = reinterpret_cast<sockaddr_un*>(&address.storage);
  // The copy below writes no NUL; the zeroed storage supplies it, and >= keeps a byte free for it.
  if (path.empty() || path.size() >= sizeof un->sun_path) return std::nullopt;
  un->sun_family = AF_UNIX;
  std::memcpy(un->sun_path, path.data(), path.size());
  // For "/tmp/a" this is 2 + 6 + 1 = 9: family, path and NUL.
  address.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return address;
}

uint16_t SocketAddress::port() const {
  switch (family()) {
    case AF_INET: return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    case AF_INET6: return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    default: return 0;
  }
}

std::string SocketAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  switch (family()) {
    case AF_INET:
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text, sizeof text);
      return std::string(text) + ":" + std::to_string(port());
    case AF_INET6:
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, text, sizeof text);
      return "[" + std::string(text) + "]:" + std::to_string(port());
    case AF_UNIX: {
      const auto* un = reinterpret_cast<const sockaddr_un*>(&storage);
      // An unnamed local socket has only its family, length 2, so room is 0 and the text is empty.
      // Otherwise strnlen stops at the NUL or at the length in use.
      size_t room = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
      return std::string(un->sun_path, strnlen(un->sun_path, room));
    }
    default: return "";
  }
}

bool operator==(const SocketAddress& a, const SocketAddress& b) {
  // Covers padding and the IPv6 flow label and scope too. Two empty values are equal, as no bytes
  // are compared.
  return a.length == b.length && std::memcmp(&a.storage, &b.storage, a.length) == 0;
}

}  // namespace plat
