// Conversions between the layer's addresses (GMAddrEx: host-order IPv4
// number and port, or IPv6 bytes) and the socket addresses the platform
// takes. Plain functions, thread-safe.
#pragma once

#include "base/gmhelper/gm_addr_ex.h"
#include "platform/socket_address.h"

namespace aio {

plat::SocketAddress to_socket_address(const GMAddrEx& address);
// IPv4 and IPv6 addresses; anything else gives the empty GMAddrEx.
GMAddrEx to_addr_ex(const plat::SocketAddress& address);

}  // namespace aio
