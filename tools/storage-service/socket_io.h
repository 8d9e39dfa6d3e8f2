// Whole reads and writes on a blocking stream socket, shared by the
// service's connections and its links to other services. Thread-safe (no
// state); EINTR is retried.
#pragma once

#include <cstddef>
#include <cstdint>

// False when the peer closed, the socket failed or its time-out passed
// before all `length` bytes moved.
bool read_full(int fd, uint8_t* buffer, size_t length);
bool write_full(int fd, const uint8_t* buffer, size_t length);
