// Little-endian cursors over packet bytes, and no-throw growth of item
// lists. The reader never reads past the
// length it was given: a read beyond it returns 0 and marks the reader
// failed, so a parser checks ok() once after its reads instead of before
// each. The writer does the same for its capacity. Not thread-safe; both
// borrow the bytes for their lifetime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace inkgeo {

class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t length) : data_(data), length_(data ? length : 0) {}

  uint8_t U8() {
    if (!Take(1)) return 0;
    return data_[pos_ - 1];
  }
  uint16_t U16() {
    if (!Take(2)) return 0;
    return static_cast<uint16_t>(data_[pos_ - 2] | data_[pos_ - 1] << 8);
  }
  int16_t I16() { return static_cast<int16_t>(U16()); }
  uint32_t U32() {
    if (!Take(4)) return 0;
    const uint8_t* p = data_ + pos_ - 4;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
  // Copies n bytes into out (which holds at least n).
  void Bytes(void* out, size_t n) {
    if (!Take(n)) return;
    memcpy(out, data_ + pos_ - n, n);
  }
  // The next n bytes in place, or null (and failed) when fewer remain.
  const uint8_t* View(size_t n) {
    if (!Take(n)) return nullptr;
    return data_ + pos_ - n;
  }

  bool ok() const { return ok_; }
  size_t position() const { return pos_; }
  size_t remaining() const { return length_ - pos_; }

 private:
  bool Take(size_t n) {
    if (!ok_ || n > length_ - pos_) {
      ok_ = false;
      return false;
    }
    pos_ += n;
    return true;
  }

  const uint8_t* data_;
  size_t length_;
  size_t pos_ = 0;
  bool ok_ = true;
};

class ByteWriter {
 public:
  ByteWriter(uint8_t* data, size_t capacity) : data_(data), capacity_(data ? capacity : 0) {}

  void U8(uint8_t v) {
    if (Take(1)) data_[pos_ - 1] = v;
  }
  void U16(uint16_t v) {
    if (!Take(2)) return;
    data_[pos_ - 2] = static_cast<uint8_t>(v);
    data_[pos_ - 1] = static_cast<uint8_t>(v >> 8);
  }
  void I16(int16_t v) { U16(static_cast<uint16_t>(v)); }
  void U32(uint32_t v) {
    if (!Take(4)) return;
    uint8_t* p = data_ + pos_ - 4;
    p[0] = static_cast<uint8_t>(v), p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16), p[3] = static_cast<uint8_t>(v >> 24);
  }
  void Bytes(const void* in, size_t n) {
    if (Take(n) && n > 0) memcpy(data_ + pos_ - n, in, n);
  }

  bool ok() const { return ok_; }
  size_t position() const { return pos_; }

 private:
  bool Take(size_t n) {
    if (!ok_ || n > capacity_ - pos_) {
      ok_ = false;
      return false;
    }
    pos_ += n;
    return true;
  }

  uint8_t* data_;
  size_t capacity_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Growing a list of packet items without letting an allocation failure
// escape: false when the memory cannot be had (the list is unchanged).
template <class T>
bool ReserveNoThrow(std::vector<T>& list, size_t n) {
  try {
    list.reserve(n);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}
template <class T>
bool PushBackNoThrow(std::vector<T>& list, const T& item) {
  try {
    list.push_back(item);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace inkgeo
