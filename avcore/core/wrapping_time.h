// Arithmetic on time stamps that come from packets and recordings. Such a
// value can be any 64-bit number, so sums and differences wrap (two's
// complement, as the sender's counter would) instead of overflowing, and a
// magnitude never overflows either. Pure functions, usable anywhere.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace avcore {

constexpr int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

constexpr int64_t WrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

constexpr int64_t WrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// |d|, with INT64_MIN answered as INT64_MAX.
constexpr int64_t Magnitude(int64_t d) {
  return d == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : (d < 0 ? -d : d);
}

// |a - b| of the wrapped difference.
constexpr int64_t WrapDistance(int64_t a, int64_t b) { return Magnitude(WrapSub(a, b)); }

// a + b held at the ends of the range: for sums of lateness, where a wrapped
// total would turn "very late" into "early".
constexpr int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// a + b and a - b when they fit in 64 bits, nothing when they overflow:
// for the clock and the stamps compared against it, where neither a wrap
// nor a clamp would be a true time.
constexpr std::optional<int64_t> CheckedAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

constexpr std::optional<int64_t> CheckedSub(int64_t a, int64_t b) {
  int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) return std::nullopt;
  return difference;
}

}  // namespace avcore
