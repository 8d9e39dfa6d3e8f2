/*
 * Wraps a descriptor held in an atomic field: the create calls fill it, bind names it, and close
 * empties it. The family flag set at creation decides which address structure bind builds and
 * which text form getLocalAddr writes, so a create call must come first. Both bind overloads end
 * in the same system call and report failure by exception, while the other calls return false. The
 * library count is only a balance of constructions and destructions.
 */
#include "base/gmhelper/gm_socket_base.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/gmhelper/gm_exception.h"
#include "base/gmhelper/gm_format.h"

namespace {

std::atomic<int32_t> g_library_users{0};

bool descriptor_open(int fd) {
  if (fd < 0) return false;
  // Asks for no events and does not wait, so poll only reports on the descriptor itself; POLLNVAL
  // means the number is not open.
  pollfd probe{fd, 0, 0};
  int ready = poll(&probe, 1, 0);
  return ready >= 0 && !(ready == 1 && (probe.revents & POLLNVAL));
}

// Reads the bound name of `fd` into the port and the number or bytes of
// `address` (the marker is left alone); false when it cannot be read.
bool read_local_name(int fd, GMAddrEx& address) {
  sockaddr_storage name{};
  socklen_t length = sizeof name;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&name), &length) != 0) return false;
  if (name.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&name);
    address.port = ntohs(v4->sin_port);
    address.ipv4 = ntohl(v4->sin_addr.s_addr);
    return true;
  }
  if (name.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&name);
    address.port = ntohs(v6->sin6_port);
    std::memcpy(address.ipv6, v6->sin6_addr.s6_addr, sizeof address.ipv6);
    return true;
  }
  return false;
}

// The error arrives as an argument, so it is read before toText and the formatting can change
// errno.
[[noreturn]] void throw_bind_error(const char* format, const GMAddrEx& address, int error) {
  char text[kGMFormatLarge];
  GMFormat1024(text, format, address.toText().c_str(), error);
  throw GMSocketException(text);
}

}  // namespace

GMSocketBase::GMSocketBase() { startup(); }

GMSocketBase::~GMSocketBase() { cleanup(); }

bool GMSocketBase::startup() {
  g_library_users.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

void GMSocketBase::cleanup() { g_library_users.fetch_sub(1, std::memory_order_acq_rel); }

int32_t GMSocketBase::libraryUsers() { return g_library_users.load(std::memory_order_acquire); }

bool GMSocketBase::createUdp(bool ipv4) {
  ipv4_ = ipv4;
  int fd = ::socket(ipv4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Any failure is stored as kNoSocket, so a failed create also forgets the earlier descriptor.
  socket_.store(fd < 0 ? kNoSocket : fd, std::memory_order_release);
  return fd >= 0;
}

bool GMSocketBase::create(int type) {
  ipv4_ = true;
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  socket_.store(fd < 0 ? kNoSocket : fd, std::memory_order_release);
  return fd >= 0;
}

bool GMSocketBase::isValid() const { return descriptor_open(socket()); }

bool GMSocketBase::close() {
  int fd = socket();
  if (!descriptor_open(fd)) return false;
  // Only one of several racing closers takes the descriptor.
  if (!socket_.compare_exchange_strong(fd, kNoSocket, std::memory_order_acq_rel)) return false;
  ::shutdown(fd, SHUT_RDWR);  // unconnected sockets say ENOTCONN but still wake receivers
  return ::close(fd) == 0;
}

bool GMSocketBase::getLocalAddr(char* text, size_t size, uint16_t& port) const {
  GMAddrEx address;
  if (!getLocalAddrEx(address)) return false;
  port = address.port;
  if (!ipv4_) return GMIPv6BytesToText(address.ipv6, text, size) != nullptr;
  if (size < 16) return false;
  GMIPv4NumberToText(address.ipv4, text);
  return true;
}

bool GMSocketBase::getLocalAddrEx(GMAddrEx& address) const {
  // Set here because read_local_name fills only the port and the address.
  address.is_ipv4 = ipv4_ ? 1 : 0;
  return read_local_name(socket(), address);
}

void GMSocketBase::bind(GMAddrEx& address) {
  if (!isValid())
    throw_bind_error("Socket Exception: bind addr %s error, ErrCode: %d.", address, lastError());
  int fd = socket();
  int result;
  if (ipv4_) {
    sockaddr_in name{};
    name.sin_family = AF_INET;
    name.sin_port = htons(address.port);
    name.sin_addr.s_addr = htonl(address.ipv4);
    result = ::bind(fd, reinterpret_cast<const sockaddr*>(&name), sizeof name);
  } else {
    sockaddr_in6 name{};
    name.sin6_family = AF_INET6;
    name.sin6_port = htons(address.port);
    std::memcpy(name.sin6_addr.s6_addr, address.ipv6, sizeof address.ipv6);
    result = ::bind(fd, reinterpret_cast<const sockaddr*>(&name), sizeof name);
  }
  if (result != 0)
    throw_bind_error("Socket Exception: bind addr %s error, ErrCode: %d. please check.", address,
                     lastError());

  // Reading the name back replaces a requested port of 0 with the one the system chose.
  if (!read_local_name(fd, address)) {
    // Saved first, because the calls inside close() may overwrite errno.
    int error = lastError();
    close();
    throw GMFormatException<GMSocketException>(
        "GMSocketBase::bind->fail to call getsockname. LastError:%d", error);
  }
}

bool GMSocketBase::bind(uint16_t port, const char* address) {
  GMAddrEx record(port);
  record.is_ipv4 = ipv4_ ? 1 : 0;
  if (address != nullptr && address[0] != '\0') {
    // The text is taken as it is: binding "127.0.0.1" to every interface
    // would open the port to the network.
    bool parsed;
    if (ipv4_) {
      in_addr number{};
      // inet_pton returns 1 only for a well-formed address; 0 means the text was rejected.
      parsed = inet_pton(AF_INET, address, &number) == 1;
      record.ipv4 = ntohl(number.s_addr);
    } else {
      parsed = GMIPv6TextToBytes(address, record.ipv6) == 1;
    }
    if (!parsed)
      throw GMFormatException<GMSocketException>("GMSocketBase::bind->fail to inet_pton addr:%s,lasterror:%d", address,
                                                 lastError());
  }
  // The bound address is written back to the local record only, so a caller that passed port 0
  // learns the chosen port through getLocalAddr.
  bind(record);
  return true;
}

bool GMSocketBase::disableConnReset(int) { return true; }

int GMSocketBase::lastError() { return errno; }
