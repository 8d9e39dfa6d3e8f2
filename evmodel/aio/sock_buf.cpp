/*
 * Reads the old buffer size for the log, requests the new one and turns the outcome into a bool.
 */
#include "evmodel/aio/sock_buf.h"

#include <cstring>

#include "evmodel/aio/aio_log.h"
#include "platform/socket.h"

namespace aio {

bool set_sock_buf(int socket, bool receive, int size) {
  if (size < 0) return true;
  constexpr const char* kFunction = "set_sock_buf";
  const char* option = receive ? "receive buffer size" : "send buffer size";
  plat::SocketBuffer which = receive ? plat::SocketBuffer::receive : plat::SocketBuffer::send;
  int original = 0;
  // A failed read does not end the call: original stays 0 and serves only the message below.
  if (plat::Error e = plat::get_buffer_size(socket, which, original))
    AIO_LOG(3, kFunction, "fail to get %s. %s", option, std::strerror(e.code));
  int in_force = 0;
  plat::Error e = plat::set_buffer_size(socket, which, size, &in_force);
  if (!e) return true;
  // ERANGE is the case where a different size is in force; other errors have no size to report.
  if (e.code != ERANGE) {
    AIO_LOG(3, kFunction, "fail to set %s. %s", option, std::strerror(e.code));
    return false;
  }
  // The size read is the kernel's doubled figure, so 131072 is logged as 65536.
  AIO_LOG(3, kFunction, "didnt set to the wantted value. orgin %s:%d, wannted %s:%d, current %s:%d", option,
          original / 2, option, size, option, in_force);
  return false;
}

}  // namespace aio
