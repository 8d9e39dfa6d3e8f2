/*
 * Starts a connect on a nonblocking socket, polls until the attempt ends or the limit passes, then
 * reads its outcome from the socket.
 */
#include "platform/socket_connect.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <cstring>

namespace plat {

Error connect_and_wait(int fd, const SocketAddress& address, int limit_ms) {
  int result;
  do {
    result = ::connect(fd, address.get(), address.length);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return {};
  if (errno != EINPROGRESS) return last_error("connect");
  pollfd wait{fd, POLLOUT, 0};
  // Fixed once, so a poll interrupted by a signal resumes with the time left instead of the full
  // limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms < 0 ? 0 : limit_ms);
  for (;;) {
    int left = -1;
    if (limit_ms >= 0) {
      // Rounded up: 0.4 ms left waits 1 ms rather than 0, so the time-out is not reported early.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      left = ms < 0 ? 0 : static_cast<int>(ms);
    }
    int ready = ::poll(&wait, 1, left);
    if (ready > 0) break;
    if (ready == 0) {
      return Error{ETIMEDOUT, "connect: no answer within " + std::to_string(limit_ms) + " ms"};
    }
    if (ready < 0 && errno != EINTR) return last_error("connect: poll");
  }
  // Writable means only that the attempt ended; a refusal shows up here, as ECONNREFUSED for
  // instance.
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return last_error("connect: SO_ERROR");
  if (error != 0) return Error{error, std::string("connect: ") + std::strerror(error)};
  return {};
}

}  // namespace plat
