/*
 * Moves exact byte counts over a TCP connection and turns the results of the system calls into
 * waits, retries or exceptions. Sends and receives run the same loop: limit_for works out how long
 * this turn may wait, wait_for polls for that long, then one system call moves what it can.
 * Without a limit the poll is skipped and the call itself blocks. The descriptor sits in the base
 * class, so create() must come before connect(), and connect() before any data. connect() borrows
 * non-blocking mode through setBlocking to bound its wait and reports failure as false, while the
 * data calls throw.
 */
#include "base/gmhelper/tcp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/gmhelper/gm_clock.h"
#include "base/gmhelper/gm_exception.h"

namespace {

constexpr int kSendPiece = 4096;

enum class Wait { kReady, kTimedOut, kFailed };

// Waits until `fd` has `events`, at most `timeout_ms` (0: no limit).
Wait wait_for(int fd, short events, uint32_t timeout_ms) {
  // kReady means that the next call on the socket will not block, not that it will succeed: poll
  // also returns above zero for an error or a hang-up. The callers therefore learn the outcome
  // from recv, send or SO_ERROR.
  pollfd probe{fd, events, 0};
  // poll takes a signed int and reads a negative value as "no limit", so a larger time-out is
  // capped at 0x7FFFFFFF rather than turned into an endless wait.
  int limit = timeout_ms == 0 ? -1 : static_cast<int>(std::min<uint32_t>(timeout_ms, 0x7FFFFFFF));
  for (;;) {
    int ready = ::poll(&probe, 1, limit);
    if (ready > 0) return Wait::kReady;
    if (ready == 0) return Wait::kTimedOut;
    // A signal that interrupts poll is no failure of the socket, so the loop polls again.
    if (errno != EINTR) return Wait::kFailed;
  }
}

// The wait allowed now: io_timeout_ms, cut to what is left before
// `deadline_ms` (0: none). kTimedOut when the deadline has passed.
Wait limit_for(uint32_t io_timeout_ms, uint64_t deadline_ms, uint32_t& limit) {
  limit = io_timeout_ms;
  if (deadline_ms == 0) return Wait::kReady;
  const uint64_t now = GMMonotonicMs();
  if (now >= deadline_ms) return Wait::kTimedOut;
  const uint64_t left = deadline_ms - now;
  // With io_timeout_ms 2000, now 1000 and a deadline of 1500, the limit becomes 500; with
  // io_timeout_ms 200 it stays 200. `left` is at least 1 here, so the result can't become 0, which
  // wait_for would take as "no limit".
  if (limit == 0 || left < limit) limit = static_cast<uint32_t>(std::min<uint64_t>(left, 0x7FFFFFFF));
  return Wait::kReady;
}

// Fills `name` for the family of the socket and sets `length` to the size of that family's
// structure, as connect needs both to match. On false, `length` is unchanged and `name` is partly
// filled, so neither may be used.
bool make_address(bool ipv4, const char* text, uint16_t port, sockaddr_storage& name, socklen_t& length) {
  std::memset(&name, 0, sizeof name);
  if (ipv4) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&name);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    // inet_pton returns 1 only for a valid dotted address; null is ruled out first because
    // inet_pton would read through it.
    if (text == nullptr || inet_pton(AF_INET, text, &v4->sin_addr) != 1) return false;
    length = sizeof *v4;
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&name);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  uint8_t bytes[16];
  if (GMIPv6TextToBytes(text, bytes) != 1) return false;
  std::memcpy(v6->sin6_addr.s6_addr, bytes, sizeof bytes);
  length = sizeof *v6;
  return true;
}

}  // namespace

// close() returns false when no socket is held, which is of no interest here.
CTcpClient::~CTcpClient() { close(); }

// The old socket has to be closed first: once the base stores the new descriptor, nothing would
// remember the old one.
bool CTcpClient::create() {
  close();
  return GMSocketBase::create(SOCK_STREAM);
}

bool CTcpClient::connect(const char* address, uint16_t port) {
  if (!isValid()) return false;
  sockaddr_storage name;
  socklen_t length = 0;
  // A text that is no address is refused rather than connected to a
  // made-up one (0.0.0.0 would reach this machine).
  if (!make_address(ipv4_, address, port, name, length)) return false;
  int fd = socket();
  const auto* target = reinterpret_cast<const sockaddr*>(&name);
  if (connect_timeout <= 0) {
    int result;
    do {
      result = ::connect(fd, target, length);
    } while (result != 0 && errno == EINTR);
    return result == 0;
  }

  // In non-blocking mode ::connect returns at once with EINPROGRESS, and the wait moves to poll,
  // which can be limited.
  if (!setBlocking(*this, false)) {
    std::printf("common CTcpClient::connect setBlocking(false) failed. errono %d \r\n", lastError());
    return false;
  }
  bool connected = ::connect(fd, target, length) == 0;
  if (!connected && errno == EINPROGRESS) {
    // connect_timeout counts seconds, poll milliseconds: 3 becomes 3000.
    Wait waited = wait_for(fd, POLLOUT, static_cast<uint32_t>(connect_timeout) * 1000u);
    // Writable also means "failed" on Linux: the pending error tells.
    int error = 0;
    socklen_t size = sizeof error;
    connected = waited == Wait::kReady && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    // SO_ERROR hands over the error of the connection attempt without setting errno, so it is
    // copied there for lastError() to pick up.
    if (!connected && error != 0) errno = error;
  }
  // Saved now because the fcntl calls in setBlocking may overwrite errno before the message is
  // printed.
  int connect_error = lastError();
  if (!setBlocking(*this, true)) {
    // Taken before close(), which may change errno as well.
    int error = lastError();
    close();
    std::printf("common CTcpClient::connect setBlocking(true) failed. errono %d \r\n", error);
    return false;
  }
  if (!connected) {
    std::printf("common CTcpClient::connect selcet retur <= 0. errono %d \r\n", connect_error);
    return false;
  }
  return true;
}

int CTcpClient::recv_data(void* buffer, int n) {
  if (n <= 0) return 0;
  auto* bytes = static_cast<char*>(buffer);
  int received = 0;
  while (received < n) {
    int fd = socket();
    uint32_t limit = 0;
    // Worked out anew on each turn: bytes that arrive give the next wait a full io_timeout_ms, but
    // the deadline stays where it is. A peer that sends one byte now and then is thus still cut
    // off.
    if (limit_for(io_timeout_ms, deadline_ms, limit) == Wait::kTimedOut)
      throw GMTimeOutException("Timeout Exception: Recv Data Timeout");
    if (limit != 0) {
      Wait waited = wait_for(fd, POLLIN, limit);
      if (waited == Wait::kTimedOut) throw GMTimeOutException("Timeout Exception: Recv Data Timeout");
      if (waited == Wait::kFailed)
        throw GMFormatException<GMSocketException>("Socket exception: Error occured while Recv Data. errcode: %d",
                                                   lastError());
    }
    ssize_t got = ::recv(fd, bytes + received, static_cast<size_t>(n - received), 0);
    if (got > 0) {
      received += static_cast<int>(got);
      continue;
    }
    // At least one byte was asked for, so 0 can only mean that the peer ended the stream.
    if (got == 0) throw GMSocketException("Tcp Socket has closed by Remote");
    int error = lastError();
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      // A non-blocking socket: wait for data rather than spin.
      if (wait_for(fd, POLLIN, limit) == Wait::kTimedOut)
        throw GMTimeOutException("Timeout Exception: Recv Data Timeout");
      continue;
    }
    // The system itself gave up on the connection; callers get the same exception as for a limit
    // set here.
    if (error == ETIMEDOUT) throw GMTimeOutException("Timeout Exception: Recv Data Timeout");
    throw GMFormatException<GMSocketException>("Socket exception: Error occured while Recv Data. errcode: %d", error);
  }
  return n;
}

int CTcpClient::send_data(const void* data, int n) {
  if (n <= 0) return 0;
  const auto* bytes = static_cast<const char*>(data);
  int sent = 0;
  while (sent < n) {
    int fd = socket();
    uint32_t limit = 0;
    if (limit_for(io_timeout_ms, deadline_ms, limit) == Wait::kTimedOut)
      throw GMTimeOutException("Timeout Exception: send Data Timeout");
    if (limit != 0) {
      Wait waited = wait_for(fd, POLLOUT, limit);
      if (waited == Wait::kTimedOut) throw GMTimeOutException("Timeout Exception: send Data Timeout");
      if (waited == Wait::kFailed)
        throw GMFormatException<GMSocketException>(
            "Socket exception: Error occured while sending Data. errCode: %d", lastError());
    }
    // 10000 bytes go out as 4096, 4096 and 1808. A send may also take less than the piece; the
    // next piece then starts after the bytes really taken.
    size_t piece = static_cast<size_t>(std::min(kSendPiece, n - sent));
    // MSG_NOSIGNAL makes a send to a closed connection fail with EPIPE, which is thrown below,
    // instead of raising SIGPIPE, which by default ends the process.
    ssize_t put = ::send(fd, bytes + sent, piece, MSG_NOSIGNAL);
    if (put >= 0) {
      sent += static_cast<int>(put);
      continue;
    }
    int error = lastError();
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (wait_for(fd, POLLOUT, limit) == Wait::kTimedOut)
        throw GMTimeOutException("Timeout Exception: send Data Timeout");
      continue;
    }
    if (error == ETIMEDOUT) throw GMTimeOutException("Timeout Exception: send Data Timeout");
    throw GMFormatException<GMSocketException>("Socket exception: Error occured while sending Data. errCode: %d",
                                               error);
  }
  return sent;
}

// Turns off Nagle's algorithm, so small writes go out without waiting for earlier ones to be
// acknowledged.
bool CTcpClient::set_no_delay() {
  if (!isValid()) return false;
  int on = 1;
  return setsockopt(socket(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

bool setBlocking(GMSocketBase& socket, bool blocking) {
  if (!socket.isValid()) return false;
  int fd = socket.socket();
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  // Changes the one bit and keeps the other status flags. When the mode is already right, the
  // second fcntl is skipped and the result is true.
  int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return wanted == flags || fcntl(fd, F_SETFL, wanted) == 0;
}
