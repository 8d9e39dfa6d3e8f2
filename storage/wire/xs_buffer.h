// XS_Buffer: the cursor that lays storage-service messages down into a flat
// byte buffer and reads them back.
//
// A message is the plain concatenation of its fields in the host's byte
// order (little-endian), with no alignment or padding between them. The
// buffer belongs to the caller; XS_Buffer never allocates, and one object is
// used by one thread, in one direction (writing or reading).
//
// Every primitive that would pass the end of the buffer raises
// XS_NoSpaceException and leaves the buffer and the cursor as they were;
// fields done before it stay. A field that breaks a protocol limit (a string
// over 259 bytes, a count that cannot fit in what remains) raises
// XS_BadFieldException, a kind of XS_NoSpaceException, so every handler of the
// one also handles the other: both mean "this message does not parse" (74).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

static_assert(std::endian::native == std::endian::little,
              "the storage wire protocol is laid down in little-endian host order");

class XS_NoSpaceException : public std::exception {
 public:
  const char* what() const noexcept override { return ""; }
};

class XS_BadFieldException : public XS_NoSpaceException {};

// Longest string of the protocol (destinations hold 259 characters and a
// terminator).
inline constexpr uint32_t kXsMaxString = 259;

class XS_Buffer {
 public:
  XS_Buffer(void* buffer, uint32_t size)
      : start_(static_cast<uint8_t*>(buffer)), cursor_(start_), capacity_(size), remaining_(size) {}
  XS_Buffer(const void* buffer, uint32_t size)  // reading only
      : XS_Buffer(const_cast<void*>(buffer), size) {}

  uint32_t written() const { return capacity_ - remaining_; }
  uint32_t remaining() const { return remaining_; }
  uint32_t capacity() const { return capacity_; }
  const uint8_t* start() const { return start_; }
  const uint8_t* cursor() const { return cursor_; }

  void write_u8(uint8_t v) { write_raw(&v, 1); }
  void write_u16(uint16_t v) { write_raw(&v, 2); }
  void write_u32(uint32_t v) { write_raw(&v, 4); }
  void write_u64(uint64_t v) { write_raw(&v, 8); }
  void write_raw(const void* p, uint32_t n) {
    need(n);
    if (n != 0) std::memcpy(cursor_, p, n);
    advance(n);
  }
  // A fixed record travels as its whole in-memory image.
  template <class Record>
  void write_record(const Record& r) {
    static_assert(std::is_trivially_copyable_v<Record>);
    write_raw(&r, sizeof(Record));
  }

  uint8_t read_u8() { return read_scalar<uint8_t>(); }
  uint16_t read_u16() { return read_scalar<uint16_t>(); }
  uint32_t read_u32() { return read_scalar<uint32_t>(); }
  uint64_t read_u64() { return read_scalar<uint64_t>(); }
  void read_raw(void* p, uint32_t n) {
    need(n);
    if (n != 0) std::memcpy(p, cursor_, n);
    advance(n);
  }
  template <class Record>
  void read_record(Record& r) {
    static_assert(std::is_trivially_copyable_v<Record>);
    read_raw(&r, sizeof(Record));
  }
  // Moves the cursor over `n` bytes without copying them (bulk data that
  // the caller takes in place).
  void skip(uint32_t n) {
    need(n);
    advance(n);
  }

  // Writes a u32 at start + position without moving the cursor; checked
  // against the capacity, not against what was written.
  void patch_u32(uint32_t value, uint32_t position) {
    if (position > capacity_ || capacity_ - position < 4) throw XS_NoSpaceException();
    std::memcpy(start_ + position, &value, 4);
  }

  // u32 length, then the characters without a terminator. A text longer than
  // 259 bytes is refused (XS_BadFieldException) and nothing is written.
  void write_string(std::string_view s) {
    if (s.size() > kXsMaxString) throw XS_BadFieldException();
    need(4 + static_cast<uint32_t>(s.size()));
    write_u32(static_cast<uint32_t>(s.size()));
    write_raw(s.data(), static_cast<uint32_t>(s.size()));
  }
  // Reads a string; a length over 259 or past the end of the buffer is
  // refused and the cursor stays before the length.
  void read_string(std::string& dst) {
    const uint32_t length = peek_u32();
    if (length > kXsMaxString) throw XS_BadFieldException();
    need(4 + length);
    advance(4);
    dst.assign(reinterpret_cast<const char*>(cursor_), length);
    advance(length);
  }

  // Reads a list count and checks that `count` elements of at least
  // `min_element_size` bytes each can still follow; a larger count is refused
  // before anything is allocated for it.
  uint32_t read_count(uint32_t min_element_size) {
    const uint32_t count = read_u32();
    if (min_element_size != 0 && count > remaining_ / min_element_size) throw XS_BadFieldException();
    return count;
  }

 private:
  template <class T>
  T read_scalar() {
    T v;
    read_raw(&v, sizeof(T));
    return v;
  }
  uint32_t peek_u32() const {
    need(4);
    uint32_t v;
    std::memcpy(&v, cursor_, 4);
    return v;
  }
  void need(uint32_t n) const {
    if (remaining_ < n) throw XS_NoSpaceException();
  }
  void advance(uint32_t n) {
    cursor_ += n;
    remaining_ -= n;
  }

  uint8_t* start_;
  uint8_t* cursor_;
  uint32_t capacity_;
  uint32_t remaining_;
};
