// Who is at the other end of a loopback TCP connection: the owner of the
// peer's socket, looked up in the kernel's socket table by the exact pair
// of addresses (NETLINK_SOCK_DIAG, inet_diag). Listeners on a loopback
// port use it to admit only peers of their own user, as the local socket
// does with SO_PEERCRED.
//
// Thread-safe, no state; opens a netlink socket per call.
#pragma once

#include <cstdint>

#include "platform/error.h"

namespace plat {

// The uid owning the socket at the other end of the connected IPv4 TCP
// socket `fd` (found on this machine). False with `error` set when the
// peer is not on this machine or the table cannot be asked.
bool tcp_peer_uid(int fd, uint32_t& uid, Error& error);

// True when the peer of `fd` runs as our effective uid; false when it runs
// as another user or cannot be found (refuse then).
bool tcp_peer_is_same_user(int fd);

// The admission rule of our servers and clients that talk over TCP: a peer
// on another machine is admitted (other checks are the protocol's), a
// loopback peer only when it runs as our user.
bool admit_tcp_peer(int fd);

}  // namespace plat
