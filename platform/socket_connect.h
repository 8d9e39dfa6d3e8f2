// A blocking connect for sockets that are nonblocking (every socket of
// platform/socket.h is): for callers that must have the connection before
// they go on. Thread-safe; blocks the calling thread.
#pragma once

#include "platform/error.h"
#include "platform/socket_address.h"

namespace plat {

// Connects `fd` to `address` and waits until the connection is made or
// refused, for at most `limit_ms` (negative: as long as the system's own
// connect time-out allows, about two minutes for a server that never
// answers). The socket stays nonblocking. Success: no error; failure: the
// connect's error, ETIMEDOUT when the limit ran out.
Error connect_and_wait(int fd, const SocketAddress& address, int limit_ms = -1);

}  // namespace plat
