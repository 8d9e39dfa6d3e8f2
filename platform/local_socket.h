// The local socket: the stand-in for a message-type named pipe
// ("\\.\Pipe\<name>") between the storage agent and the local storage
// service. A Unix-domain stream socket in the private runtime directory
// (mode 0700, see runtime_names.h) that carries the same framing as TCP
// (32-byte header, body length in word 0). Both ends check that the peer
// runs as the same user (SO_PEERCRED).
//
// Plain blocking file descriptors; the caller owns each one it gets and
// closes it. Thread-safe, no state.
#pragma once

#include <string>

#include "platform/dirs.h"
#include "platform/error.h"

namespace plat {

// The socket path of connection name `name`; empty with `error` set when
// the runtime directory is unusable (or missing, when `missing` is
// `absent`) or the path is too long for a socket.
std::string local_socket_path(const std::string& name, Error& error, MissingDir missing = MissingDir::make);

// Listens on `name`, replacing a socket file that nobody serves any more
// (a live listener makes this fail with EADDRINUSE). -1 with `error` set.
int listen_local(const std::string& name, Error& error);

// Accepts one connection on `listener`; -1 with `error` set. A peer of
// another user is closed and reported as EACCES.
int accept_local(int listener, Error& error);

// Connects to `name` without waiting; -1 with `error` set (ENOENT or
// ECONNREFUSED when nobody listens, EAGAIN when the listener's backlog is
// full, EACCES when the listener runs as another user). The socket returned
// is blocking.
int connect_local(const std::string& name, Error& error);

// True when the peer of the connected socket `fd` runs as our uid.
bool peer_is_same_user(int fd);

}  // namespace plat
