// Test helper: plain TCP sockets on 127.0.0.1 for byte-level checks of the
// frames, and a free port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace legacymodel_test {

inline sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// A loopback TCP port that was free a moment ago.
inline uint16_t free_tcp_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback_address(0);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

class RawTcp {
 public:
  explicit RawTcp(int fd = -1) : fd_(fd) {}
  ~RawTcp() {
    if (fd_ >= 0) close(fd_);
  }
  RawTcp(RawTcp&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RawTcp(const RawTcp&) = delete;
  RawTcp& operator=(const RawTcp&) = delete;

  // A listening socket on a free loopback port (backlog as given).
  static RawTcp listener(int backlog = 16) {
    RawTcp raw(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback_address(0);
    bind(raw.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(raw.fd_, backlog);
    return raw;
  }
  static RawTcp connect_to(uint16_t port) {
    RawTcp raw(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback_address(port);
    if (::connect(raw.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) raw.reset();
    return raw;
  }
  // A connect that is not waited for (it may stay pending).
  static RawTcp start_connect(uint16_t port) {
    RawTcp raw(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address = loopback_address(port);
    (void)::connect(raw.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return raw;
  }
  uint16_t port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  RawTcp accept_one(int wait_ms = 60000) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) != 1) return RawTcp();
    return RawTcp(::accept(fd_, nullptr, nullptr));
  }
  bool write(const std::vector<uint8_t>& bytes) const {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // Exactly n bytes, or nullopt when the peer closed first or nothing came.
  std::optional<std::vector<uint8_t>> read(size_t n, int wait_ms = 60000) const {
    std::vector<uint8_t> bytes(n);
    size_t got = 0;
    while (got < n) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, wait_ms) != 1) return std::nullopt;
      const ssize_t r = ::recv(fd_, bytes.data() + got, n - got, 0);
      if (r <= 0) return std::nullopt;
      got += size_t(r);
    }
    return bytes;
  }
  // Whether the peer closed the connection (read returns 0 or fails).
  bool closed_by_peer(int wait_ms = 60000) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) != 1) return false;
    uint8_t byte;
    return ::recv(fd_, &byte, 1, 0) <= 0;
  }

 private:
  int fd_ = -1;
};

// A frame of the model: prefix {1, 16 + body}, head, body. `length` and
// `version` override the prefix fields.
inline std::vector<uint8_t> frame(uint32_t msg_id, uint32_t src, uint32_t dst, const std::string& body,
                                  int64_t length = -1, uint16_t version = 1) {
  std::vector<uint8_t> out;
  auto put16 = [&](uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
  };
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
  };
  put16(version);
  put32(uint32_t(length >= 0 ? length : int64_t(16 + body.size())));
  put16(1);
  put16(0);
  put32(msg_id);
  put32(src);
  put32(dst);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace legacymodel_test
