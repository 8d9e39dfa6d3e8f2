/*
 * Translates addresses in both directions by branching on the family, swapping ports and IPv4
 * numbers between host and network order, and copying IPv6 bytes unchanged.
 */
#include "evmodel/aio/addr_convert.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace aio {

plat::SocketAddress to_socket_address(const GMAddrEx& address) {
  plat::SocketAddress out;
  if (address.is_ipv4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(address.port);
    // The host-order number 0x7F000001 becomes the bytes 7F 00 00 01, which is 127.0.0.1.
    in->sin_addr.s_addr = htonl(address.ipv4);
    out.length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    std::memcpy(&in6->sin6_addr, address.ipv6, sizeof address.ipv6);
    out.length = sizeof(sockaddr_in6);
  }
  return out;
}

// Only the IPv6 branch writes is_ipv4; the IPv4 branch relies on the value a default GMAddrEx has.
GMAddrEx to_addr_ex(const plat::SocketAddress& address) {
  GMAddrEx out;
  if (address.family() == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&address.storage);
    out.ipv4 = ntohl(in->sin_addr.s_addr);
    out.port = ntohs(in->sin_port);
  } else if (address.family() == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    out.is_ipv4 = 0;
    out.port = ntohs(in6->sin6_port);
    std::memcpy(out.ipv6, &in6->sin6_addr, sizeof out.ipv6);
  }
  return out;
}

}  // namespace aio
