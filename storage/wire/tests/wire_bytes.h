// Test helper: builds expected wire bytes field by field, independently of
// the serializer under test.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class Bytes {
 public:
  Bytes& u8(uint8_t v) { return put(&v, 1); }
  Bytes& u16(uint16_t v) { return put(&v, 2); }
  Bytes& u32(uint32_t v) { return put(&v, 4); }
  Bytes& u64(uint64_t v) { return put(&v, 8); }
  Bytes& str(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    return put(s.data(), s.size());
  }
  Bytes& fill(size_t n, uint8_t v) {
    bytes_.insert(bytes_.end(), n, v);
    return *this;
  }
  Bytes& raw(const std::vector<uint8_t>& v) { return put(v.data(), v.size()); }
  // Address record: ipv4, port, IPv4 flag 1, zeros.
  Bytes& addr(uint32_t ip, uint16_t port) { return u32(ip).u16(port).u8(1).fill(17, 0); }
  Bytes& put(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

  // A whole message: the header (words 5..7 zero) before `body`; the body
  // length counts `extra` more bytes sent behind.
  static std::vector<uint8_t> message(uint32_t code, uint32_t cmd_id, uint32_t passwd, const Bytes& body,
                                      uint32_t extra = 0) {
    Bytes m;
    m.u32(static_cast<uint32_t>(body.size()) + extra).u32(code).u32(171124).u32(cmd_id).u32(passwd).u32(0).u32(0).u32(0);
    m.raw(body.bytes());
    return m.bytes();
  }

 private:
  std::vector<uint8_t> bytes_;
};
