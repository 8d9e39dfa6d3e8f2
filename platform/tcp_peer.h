// Who is at the other end of a loopback TCP connection, or behind a
// datagram from a loopback address: the owner of the other socket, looked
// up in the kernel's socket table by the exact pair of addresses
// (NETLINK_SOCK_DIAG, inet_diag). TCP connections may be IPv4, IPv6, or
// IPv4 ones of a dual-stack socket (::ffff:a.b.c.d); datagrams are IPv4. Our ports on loopback use it to admit
// only peers of their own user, as the local socket does with SO_PEERCRED.
//
// Thread-safe, no state; opens a netlink socket per call. The check of a
// server this side connected to also looks through /proc for the process
// that holds the listener (a few milliseconds on a busy machine).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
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
// loopback, the any-address (a connect to it stays here), or an address of
// one of its interfaces.
bool is_this_machine(const sockaddr* address);

// The admission rule of our servers and clients that talk over TCP: a peer
// on another machine is admitted (other checks are the protocol's), a peer
// on this machine (loopback, or any of its own addresses) only when it runs
// as our user.
bool admit_tcp_peer(int fd);
// The rule for a connection this side opened to a server on this machine
// (loopback, the any-address or one of its own addresses): admitted only
// when the connection is established on both sides and the listening
// socket it reached is our user's and held by a process of our user (root
// counts only for a listener of root's). The connection's own entry on the
// server side proves nothing while the server has not taken it: a deferred
// accept or a full queue shows it as root's. A server side not established
// yet is asked for again for up to about 200 ms; half-open, unknown or
// unreadable is refused, with the reason in `why`. A server on another
// machine is admitted (other checks are the protocol's).
bool admit_tcp_server(int fd, std::string& why);
bool admit_tcp_server(int fd);

// Says who holds the server at `host`:`port` when an address of it on this
// machine is not our user's: connects to each such address (for at most
// `limit_ms` each), asks admit_tcp_server and closes without sending a
// byte. Empty when every local address of it is ours, the host is on
// another machine, or nothing answers. For failure texts.
std::string foreign_server_at(const std::string& host, uint16_t port, int limit_ms);

// The uid owning the socket that sent `sender`'s datagram to the IPv4 UDP
// socket `fd`. False with `error` set when it cannot be found.
bool udp_sender_uid(int fd, const sockaddr_in& sender, uint32_t& uid, Error& error);
// The same rule for one datagram: from another machine admitted, from a
// loopback address only when its socket runs as our user.
bool admit_udp_sender(int fd, const sockaddr_in& sender);

}  // namespace plat
