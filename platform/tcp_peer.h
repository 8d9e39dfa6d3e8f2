// Who is at the other end of a loopback TCP connection, or behind a
// datagram from a loopback address: the owner of the other socket, looked
// up in the kernel's socket table by the exact pair of addresses
// (NETLINK_SOCK_DIAG, inet_diag). TCP connections may be IPv4, IPv6, or
// IPv4 ones of a dual-stack socket (::ffff:a.b.c.d); datagrams are IPv4. Our ports on loopback use it to admit
// only peers of their own user, as the local socket does with SO_PEERCRED.
//
// Thread-safe, no state; opens a netlink socket per call.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <vector>

#include "platform/error.h"

namespace plat {

// The uid owning the socket at the other end of the connected TCP socket
// `fd` (found on this machine). False with `error` set when the
// peer is not on this machine or the table cannot be asked.
bool tcp_peer_uid(int fd, uint32_t& uid, Error& error);

// True when the peer of `fd` runs as our effective uid; false when it runs
// as another user or cannot be found (refuse then).
bool tcp_peer_is_same_user(int fd);

// Whether a connection between `local` and `peer` stays on this machine:
// a loopback peer, or a peer at one of `host_addresses` (this machine's own
// IPv4 addresses, network order) or at the local end's own address.
bool same_host_peer(const sockaddr_in& local, const sockaddr_in& peer, const std::vector<in_addr_t>& host_addresses);

// Whether `address` (IPv4, IPv6 or IPv4-mapped) is one of this machine's:
// loopback, or an address of one of its interfaces.
bool is_this_machine(const sockaddr* address);

// The admission rule of our servers and clients that talk over TCP: a peer
// on another machine is admitted (other checks are the protocol's), a peer
// on this machine (loopback, or any of its own addresses) only when it runs
// as our user.
bool admit_tcp_peer(int fd);
// The same rule for a connection this side opened. On loopback a connect
// completes when the server's answer arrives, which can be before the
// server side has made the connection's socket: a server not found yet is
// asked for again, for up to about 200 ms.
bool admit_tcp_server(int fd);

// The uid owning the socket that sent `sender`'s datagram to the IPv4 UDP
// socket `fd`. False with `error` set when it cannot be found.
bool udp_sender_uid(int fd, const sockaddr_in& sender, uint32_t& uid, Error& error);
// The same rule for one datagram: from another machine admitted, from a
// loopback address only when its socket runs as our user.
bool admit_udp_sender(int fd, const sockaddr_in& sender);

}  // namespace plat
