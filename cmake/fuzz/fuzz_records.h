// The input of a fuzz target read as a run of records
//   u8 operation | u16 LE length | length bytes
// the last record cut to the bytes that are left; fewer than three bytes
// left end the run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

struct FuzzRecord {
  uint8_t op = 0;
  const uint8_t* bytes = nullptr;
  size_t size = 0;
};

// The first `bytes` bytes at `p`, little-endian.
inline uint64_t FuzzLe(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

class FuzzRecords {
 public:
  FuzzRecords(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // The next record; false at the end of the input.
  bool Next(FuzzRecord& record) {
    if (at_ + 3 > size_) return false;
    record.op = data_[at_];
    const size_t declared = FuzzLe(data_ + at_ + 1, 2);
    record.size = std::min(declared, size_ - at_ - 3);
    record.bytes = data_ + at_ + 3;
    at_ += 3 + record.size;
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};
