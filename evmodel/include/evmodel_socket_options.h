// EvmodelSocketOptions: socket buffer sizes in bytes for the sockets the
// message model makes, in (receive, send) pairs; -1 leaves the system's
// value:
//   0, 1  connections accepted on TCP listen addresses
//   2, 3  TCP connections this process opens
//   4, 5  UDP listen sockets
//   6, 7  the other UDP sockets (opened for sending)
// A plain value record shared with programs that link EvModel.
#pragma once

#include <cstdint>

class EvmodelSocketOptions {
 public:
  static constexpr int kCount = 8;

  EvmodelSocketOptions() {
    for (int32_t& value : values) value = -1;
  }

  int32_t values[kCount];
};

static_assert(sizeof(EvmodelSocketOptions) == 32);
