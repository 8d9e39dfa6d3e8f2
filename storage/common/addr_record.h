// The 24-byte address record that messages carry is the base helpers'
// GMAddrEx (u32 IPv4 address in host order at 0, u16 port at 4, IPv4 flag at
// 6, 16 IPv6 bytes at 7, one unread byte at 23; the empty address has the
// IPv4 flag 1 and everything else 0). Plain values.
#pragma once

#include <cstdint>

#include "base/gmhelper/gm_addr_ex.h"

using AddrRecord = GMAddrEx;

// An IPv4 address record (both values in host order).
inline GMAddrEx addr_v4(uint32_t address, uint16_t port_number) {
  GMAddrEx a;
  a.ipv4 = address;
  a.port = port_number;
  return a;
}
