// Test helper: a plain UDP socket on 127.0.0.1 that reads and writes raw
// datagrams, to check the wire rules byte by byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace legacymodel_test {

class RawUdp {
 public:
  RawUdp() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
  }
  ~RawUdp() { close(fd_); }
  RawUdp(const RawUdp&) = delete;
  RawUdp& operator=(const RawUdp&) = delete;

  uint16_t port() const { return port_; }

  void send_to(uint16_t port, const std::vector<uint8_t>& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  // The next datagram and its source port, waiting at most `wait_ms` (a
  // limit that only turns a hang into a failure, or says "nothing came"
  // where a test shows that something is not sent).
  std::optional<std::vector<uint8_t>> receive(int wait_ms = 60000, uint16_t* from_port = nullptr) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) != 1) return std::nullopt;
    std::vector<uint8_t> bytes(65536);
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return std::nullopt;
    bytes.resize(size_t(n));
    if (from_port) *from_port = ntohs(from.sin_port);
    return bytes;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

inline void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
inline void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
inline uint32_t get32(const std::vector<uint8_t>& in, size_t at) {
  return uint32_t(in[at]) | uint32_t(in[at + 1]) << 8 | uint32_t(in[at + 2]) << 16 | uint32_t(in[at + 3]) << 24;
}

// A datagram of the model's format: header (plain, or reliable with sn),
// head and body. `total` overrides the length field; `version` and `check`
// the fields of those names.
inline std::vector<uint8_t> datagram(bool reliable, uint32_t sn, uint32_t msg_id, uint32_t src, uint32_t dst,
                                     const std::string& body, int total = -1, uint16_t version = 1,
                                     uint16_t check = 0) {
  const size_t header = reliable ? 12 : 8;
  std::vector<uint8_t> out;
  put16(out, version);
  put16(out, uint16_t(total >= 0 ? total : int(header + 16 + body.size())));
  put16(out, check);
  out.push_back(reliable ? 1 : 0);
  out.push_back(0);
  if (reliable) put32(out, sn);
  put16(out, 1);
  put16(out, 0);
  put32(out, msg_id);
  put32(out, src);
  put32(out, dst);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline std::vector<uint8_t> ack_datagram(uint32_t sn) {
  std::vector<uint8_t> out;
  put16(out, 1);
  put16(out, 12);
  put16(out, 0);
  out.push_back(1);
  out.push_back(1);
  put32(out, sn);
  return out;
}

}  // namespace legacymodel_test
