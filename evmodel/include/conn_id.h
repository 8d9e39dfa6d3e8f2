// ConnID: a pair of addresses that names a peer or a connection of the
// message model. For a node (a message destination, get_connid) it is the
// pair (UDP address, TCP address); for a TCP connection of the
// completion-port layer it is (local address, remote address). A plain
// value shared across libraries, hence the fixed layout.
#pragma once

#include <cstddef>

#include "base/gmhelper/gm_addr_ex.h"

class ConnID {
 public:
  GMAddrEx first;   // UDP address of a node; local address of a connection
  GMAddrEx second;  // TCP address of a node; remote address of a connection

  // Both addresses IPv4 0:0.
  ConnID() = default;
  ConnID(const GMAddrEx& first, const GMAddrEx& second) : first(first), second(second) {}

  friend bool operator==(const ConnID& a, const ConnID& b) { return a.first == b.first && a.second == b.second; }
};

static_assert(sizeof(ConnID) == 48);
static_assert(offsetof(ConnID, second) == 24);
