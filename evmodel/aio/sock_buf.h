// set_sock_buf: asks for a socket buffer size and checks that it is in
// force, for the TCP and UDP ports. Sizes are in the caller's terms: the
// kernel's doubled figure is halved before it is compared (see
// plat::set_buffer_size). Thread-safe.
#pragma once

namespace aio {

// `receive` true: SO_RCVBUF, false: SO_SNDBUF. A negative size: true,
// nothing touched. True when `size` is in force; false (logged with the
// sizes before, asked for and in force) when the system refused or capped
// it.
bool set_sock_buf(int socket, bool receive, int size);

}  // namespace aio
