/*
 * Makes the TCP socket in steps: open, set options, bind, then ask the system which address it
 * got. The descriptor stays in a local variable until every step that can fail the call is done,
 * so `local` is written only on success and each later failure has just that one descriptor to
 * close.
 */
#include "evmodel/aio/tcp_socket.h"

#include <sys/socket.h>

#include "evmodel/aio/addr_convert.h"
#include "evmodel/aio/aio_log.h"
#include "platform/socket.h"

namespace aio {

namespace {
constexpr uint32_t kKeepAliveIdleMs = 1000;
constexpr uint32_t kKeepAliveIntervalMs = 1000;
constexpr const char* kFunction = "create_bind_tcp_socket";
}  // namespace

bool create_bind_tcp_socket(int& socket, GMAddrEx& local) {
  socket = -1;
  plat::Error error;
  int fd = plat::open_socket(local.is_ipv4 ? AF_INET : AF_INET6, SOCK_STREAM, error);
  if (fd < 0) {
    AIO_LOG(3, kFunction, "Fail to call socket. LastError:%d ", error.code);
    return false;
  }
  if (plat::Error e = plat::set_keepalive(fd, kKeepAliveIdleMs, kKeepAliveIntervalMs))
    AIO_LOG(3, kFunction, "fail to set the keepalive times (TCP_KEEPIDLE, TCP_KEEPINTVL). error:%d", e.code);
  // Has to come before bind_socket(), which is where the system consults the option.
  if (plat::Error e = plat::set_reuse_address(fd, true)) {
    AIO_LOG(3, kFunction, "Fail to call setsockopt. LastError:%d", e.code);
    plat::close_socket(fd);
    return false;
  }
  if (plat::Error e = plat::set_no_delay(fd, true))
    AIO_LOG(3, kFunction, "Fail to setsockopt TCP_NODELAY. LastError:%d", e.code);
  if (plat::Error e = plat::bind_socket(fd, to_socket_address(local))) {
    AIO_LOG(3, kFunction, "Fail to call bind. LastError:%d", e.code);
    plat::close_socket(fd);
    return false;
  }
  // With port 0 the system picks the port during the bind, so the number can only be read back
  // from the socket.
  plat::SocketAddress bound;
  if (plat::Error e = plat::local_address(fd, bound)) {
    AIO_LOG(3, kFunction, "Fail to call getsockname. LastError:%d", e.code);
    plat::close_socket(fd);
    return false;
  }
  local = to_addr_ex(bound);
  socket = fd;
  return true;
}

}  // namespace aio
