// The 24-byte address record that messages carry: u32 IPv4 address (host
// order) at 0, u16 port (host order) at 4, u8 IPv4 flag at 6 (not 0: IPv4),
// 16 bytes of IPv6 address at 7, one unread byte at 23. The empty address has
// the IPv4 flag 1 and everything else 0.
//
// Its home is the base helpers' `GMAddrEx`; until that type is available to
// this library the wire layer uses this record of the same image, and this
// is the one place that changes to `using AddrRecord = GMAddrEx;`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct AddrRecord {
  uint32_t ipv4 = 0;
  uint16_t port = 0;
  uint8_t is_ipv4 = 1;
  uint8_t ipv6[16] = {};
  uint8_t unused = 0;

  static AddrRecord v4(uint32_t address, uint16_t port_number) {
    AddrRecord a;
    a.ipv4 = address;
    a.port = port_number;
    return a;
  }
  // Equal when family, port and address are equal.
  friend bool operator==(const AddrRecord& a, const AddrRecord& b) {
    if ((a.is_ipv4 != 0) != (b.is_ipv4 != 0) || a.port != b.port) return false;
    return a.is_ipv4 != 0 ? a.ipv4 == b.ipv4 : std::memcmp(a.ipv6, b.ipv6, 16) == 0;
  }
};
static_assert(sizeof(AddrRecord) == 24);
static_assert(offsetof(AddrRecord, port) == 4 && offsetof(AddrRecord, is_ipv4) == 6 &&
              offsetof(AddrRecord, ipv6) == 7 && offsetof(AddrRecord, unused) == 23);
