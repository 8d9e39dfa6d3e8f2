// The TCP per-handle record and the socket every listening and connecting
// TCP socket of the layer starts as.
#pragma once

#include "evmodel/aio/aio_records.h"
#include "evmodel/include/conn_id.h"

namespace aio {

// A connection's record: {local, remote}. A listening socket's record holds
// the listen address as local and an empty remote address. Written before
// the record is bound, read-only afterwards.
class TcpPerHandle : public BasePerHandle {
 public:
  ConnID conn;
};

// A new TCP socket of `local`'s family with keep-alive (1 s idle, 1 s
// between probes; a failure is only logged), SO_REUSEADDR, TCP_NODELAY
// (a failure is only logged), bound to `local`, which receives the bound
// address and port (port 0 becomes the chosen port). True and `socket` set;
// false, logged, nothing left open and `socket` -1.
bool create_bind_tcp_socket(int& socket, GMAddrEx& local);

}  // namespace aio
