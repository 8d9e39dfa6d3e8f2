// Sockets as the proactor expects them, and the options the transports set.
// Every socket made here is nonblocking and close-on-exec. Descriptors are
// plain ints; -1 is "no socket" and 0 is a valid socket like any other.
// Each function is a thin, thread-safe wrapper of one or two system calls;
// failures come back as plat::Error values naming the call, errno kept.
#pragma once

#include <cstdint>

#include "platform/error.h"
#include "platform/socket_address.h"

namespace plat {

// A new socket of `family` (AF_INET, AF_INET6, AF_UNIX) and `type`
// (SOCK_STREAM, SOCK_DGRAM); -1 and `error` set on failure.
int open_socket(int family, int type, Error& error);

// Closes a socket; a descriptor of -1 is ignored.
void close_socket(int fd);

// Shuts both directions of a socket without closing the descriptor: a
// connect still waiting for its answer ends at once (ECONNRESET), a
// blocked read or write returns. Errors are ignored (a socket that is not
// connected has nothing to shut).
void shutdown_socket(int fd);

Error bind_socket(int fd, const SocketAddress& address);
Error listen_socket(int fd, int backlog);
// The address the socket is bound to (with the port the system chose).
Error local_address(int fd, SocketAddress& address);
Error peer_address(int fd, SocketAddress& address);

// The user id of the process at the other end of a local stream socket
// (SO_PEERCRED), for transports that serve only their own user.
Error peer_uid(int fd, uint32_t& uid);

// Whether the connected IPv4 stream socket `fd` leads to this machine's
// loopback network (127.0.0.0/8).
bool is_loopback_peer(int fd);

Error set_reuse_address(int fd, bool on);
Error set_no_delay(int fd, bool on);

// Keep-alive probes after `idle_ms` of silence, then every `interval_ms`.
// Linux counts both in whole seconds: values are rounded up, 1 s at least.
// The probe count is 10, as the systems that fix it use; a peer that stays
// silent through them ends the connection with an error on its next
// operation.
Error set_keepalive(int fd, uint32_t idle_ms, uint32_t interval_ms);

enum class SocketBuffer { receive, send };

// The kernel's figure for the buffer, as the kernel reports it. Linux keeps
// twice what it was asked for (the other half is its bookkeeping), so after
// set_buffer_size(n) this reads 2n, and a fresh socket reads its default.
Error get_buffer_size(int fd, SocketBuffer which, int& bytes);

// Asks for a buffer of `bytes` and reads it back. `in_force` (when given)
// receives the size now in force in the caller's terms: half the kernel's
// figure, which undoes the doubling. Success only when that equals `bytes`;
// when the kernel capped or raised it (rmem_max/wmem_max, its minimum) the
// result is ERANGE with both figures in the message, the capped size being
// in force. A negative `bytes` changes nothing and succeeds.
Error set_buffer_size(int fd, SocketBuffer which, int bytes, int* in_force = nullptr);

}  // namespace plat
