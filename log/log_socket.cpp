/*
 * Sends and receives single datagrams on a blocking or non-blocking socket and turns errno into a
 * result or an exception. Both directions follow the same path: repeat the call when a signal
 * interrupts it, return -1 when a non-blocking socket has nothing to do, and throw for a time-out
 * or any other error. The family kept by create decides how sendDgramTo reads its address text, so
 * create must come first. The free functions at the end turn address texts into numbers and
 * GMAddrEx values.
 */
#include "log/log_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/gmhelper/gm_exception.h"

namespace log_sink {
namespace {

bool would_block(int socket, int error) {
  // A time-out set by set_time_option fails with the same errno as a non-blocking call, so only
  // the descriptor's O_NONBLOCK flag tells them apart. If the flags cannot be read, the answer is
  // false and callers report a time-out.
  if (error != EAGAIN && error != EWOULDBLOCK) return false;
  int flags = fcntl(socket, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

bool set_time_option(int socket, int option, uint32_t ms) {
  timeval value{};
  // 1500 ms becomes 1 s and 500000 us, which keeps tv_usec below one million as the option
  // requires. 0 ms gives a zero timeval, which means no time-out.
  value.tv_sec = ms / 1000;
  value.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  return setsockopt(socket, SOL_SOCKET, option, &value, sizeof value) == 0;
}

}  // namespace

bool LogSocket::create(int type, bool ipv4) {
  ipv4_ = ipv4;
  // SOCK_CLOEXEC keeps the descriptor from being inherited by a program started through exec.
  int made = ::socket(ipv4 ? AF_INET : AF_INET6, type | SOCK_CLOEXEC, 0);
  socket_.store(made < 0 ? kNoSocket : made, std::memory_order_release);
  return made >= 0;
}

bool LogSocket::shutdown() { return socket() != kNoSocket && ::shutdown(socket(), SHUT_RDWR) == 0; }

bool LogSocket::setRecvTimeoutMs(uint32_t ms) { return set_time_option(socket(), SO_RCVTIMEO, ms); }
bool LogSocket::setRecvTimeout(uint32_t seconds) { return setRecvTimeoutMs(seconds * 1000); }
bool LogSocket::setSendTimeoutMs(uint32_t ms) { return set_time_option(socket(), SO_SNDTIMEO, ms); }

bool LogSocket::setRecvBufferSize(int bytes) {
  return setsockopt(socket(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

int LogSocket::recvDgramFrom(void* buffer, std::size_t capacity, char* address, std::size_t address_size,
                             uint16_t* port) {
  sockaddr_storage from{};
  iovec part{buffer, capacity};
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  ssize_t received;
  do {
    // recvmsg is used rather than recvfrom because its msg_flags report a datagram that did not
    // fit into buffer.
    received = ::recvmsg(socket(), &message, 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0) {
    // Saved first because the fcntl in would_block can overwrite errno.
    int error = errno;
    if (would_block(socket(), error)) return -1;
    // Stored only on the paths that throw; a would-block return leaves the earlier number in
    // place.
    recv_error_ = error;
    if (error == EAGAIN || error == EWOULDBLOCK) throw GMTimeOutException("Timeout Exception: recv Data Timeout");
    throw GMFormatException<GMSocketException>("Socket Exception: Error occured while receiving Data. ErrCode:%d",
                                               error);
  }
  // The kernel has already dropped the rest of the datagram, so a further receive gives the next
  // one, not the missing bytes.
  if ((message.msg_flags & MSG_TRUNC) != 0) {
    recv_error_ = EMSGSIZE;
    throw GMFormatException<GMSocketException>("Socket Exception: Error occured while receiving Data. ErrCode:%d",
                                               EMSGSIZE);
  }
  if (address != nullptr && address_size > 0) {
    // Leaves an empty text when the sender's family is neither IPv4 nor IPv6.
    address[0] = '\0';
    if (from.ss_family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&from);
      inet_ntop(AF_INET, &v4->sin_addr, address, static_cast<socklen_t>(address_size));
      if (port) *port = ntohs(v4->sin_port);
    } else if (from.ss_family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&from);
      inet_ntop(AF_INET6, &v6->sin6_addr, address, static_cast<socklen_t>(address_size));
      if (port) *port = ntohs(v6->sin6_port);
    }
  }
  return static_cast<int>(received);
}

int LogSocket::sendDgramTo(const void* data, std::size_t length, const char* address, uint16_t port) {
  sockaddr_storage to{};
  socklen_t to_size;
  if (isIPv4()) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    inet_pton(AF_INET, address ? address : "", &v4->sin_addr);
    to_size = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    GMIPv6TextToBytes(address, v6->sin6_addr.s6_addr);
    to_size = sizeof(sockaddr_in6);
  }
  ssize_t sent;
  do {
    // MSG_NOSIGNAL turns a SIGPIPE, which would end the process by default, into an ordinary error
    // return.
    sent = ::sendto(socket(), data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), to_size);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    int error = errno;
    if (would_block(socket(), error)) return -1;
    if (error == EAGAIN || error == EWOULDBLOCK) throw GMTimeOutException("Timeout Exception: send Data Timeout");
    throw GMFormatException<GMSocketException>("Socket Exception: Error occured while sending Data. ErrCode: %d",
                                               error);
  }
  return static_cast<int>(sent);
}

uint32_t ipv4TextToNumber(const char* text) {
  in_addr address{};
  if (text == nullptr || inet_pton(AF_INET, text, &address) != 1) return 0;
  return ntohl(address.s_addr);
}

GMAddrEx addrFromText(const char* text, uint16_t port, bool ipv4) {
  GMAddrEx address;
  address.port = port;
  address.is_ipv4 = ipv4 ? 1 : 0;
  if (text == nullptr) return address;
  if (ipv4) {
    address.ipv4 = ipv4TextToNumber(text);
  } else {
    GMIPv6Bytes bytes = GMIPv6FromText(text);
    std::memcpy(address.ipv6, bytes.bytes, 16);
  }
  return address;
}

}  // namespace log_sink
