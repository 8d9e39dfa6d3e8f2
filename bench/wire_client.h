// Helpers of the benchmarks that speak the storage wire protocol over a
// plain blocking socket.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "storage/agent/cmd_head.h"

namespace bench_wire {

// Reads exactly `n` bytes; false when the connection ended first.
inline bool read_full(int fd, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t k = recv(fd, p + got, n - got, 0);
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

// The serialized message (at most 1 KiB).
template <class M>
std::vector<uint8_t> bytes_of(M& m) {
  std::vector<uint8_t> out(1024);
  XS_Buffer w(out.data(), 1024);
  m.serialize(w);
  out.resize(w.written());
  return out;
}

}  // namespace bench_wire
