// IPv4 socket addresses between the forms the transports keep (sockaddr_in)
// and the proactor's (plat::SocketAddress). Private to the library.
#pragma once

#include <netinet/in.h>

#include <cstring>

#include "platform/socket_address.h"

namespace legacymodel {

// An IPv4 address from a network-order IP and a host-order port.
inline sockaddr_in make_address(uint32_t ip_net, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ip_net;
  address.sin_port = htons(port);
  return address;
}

inline plat::SocketAddress to_socket_address(const sockaddr_in& in) {
  plat::SocketAddress address;
  std::memcpy(&address.storage, &in, sizeof in);
  address.length = sizeof in;
  return address;
}

// The IPv4 address held, or all zeros for another family.
inline sockaddr_in from_socket_address(const plat::SocketAddress& address) {
  sockaddr_in in{};
  if (address.family() == AF_INET) std::memcpy(&in, &address.storage, sizeof in);
  return in;
}

}  // namespace legacymodel
