/*
 * Moves whole buffers over a socket, looping because one recv or send may transfer only a part.
 */
#include "tools/storage-service/socket_io.h"

#include <sys/socket.h>

#include <cerrno>

bool read_full(int fd, uint8_t* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::recv(fd, buffer + done, length - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool write_full(int fd, const uint8_t* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that could end the
    // process.
    const ssize_t n = ::send(fd, buffer + done, length - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}
