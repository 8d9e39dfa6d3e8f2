/*
 * Moves bytes through a kernel call on this process itself, so a bad pointer yields a return value
 * and not a signal. The availability probe and the real copy share kernel_copy, whose -1 leads
 * guarded_copy to memcpy and whose 0 leads it to work out the side at fault.
 */
#include "platform/guarded_copy.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plat {
namespace {

// 1 copied, 0 fault, -1 the call is not available.
int kernel_copy(void* to, const void* from, size_t length) {
  size_t done = 0;
  while (done < length) {
    iovec local{static_cast<char*>(to) + done, length - done};
    iovec remote{const_cast<char*>(static_cast<const char*>(from)) + done, length - done};
    // One call may move only part of the range, stopping before an unreadable page; the loop
    // resumes at `done`, and the next call then reports the fault.
    const ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == ENOSYS || errno == EPERM)) return -1;
    return 0;
  }
  return 1;
}

}  // namespace

bool guarded_copy_available() {
  static const bool available = [] {
    char from[8] = "probe", to[8] = {};
    return kernel_copy(to, from, sizeof from) == 1;
  }();
  return available;
}

CopyFault guarded_copy(void* to, const void* from, size_t length) {
  if (length == 0) return CopyFault::none;
  if (from == nullptr) return CopyFault::source;
  if (to == nullptr) return CopyFault::destination;
  const int rc = kernel_copy(to, from, length);
  if (rc == 1) return CopyFault::none;
  if (rc < 0) {
    std::memcpy(to, from, length);
    return CopyFault::none;
  }
  // Which side: read the source once more into a scratch buffer.
  char scratch[256];
  // A 600-byte copy is reread as 256, 256 and 88 bytes; if all succeed, the source was readable.
  for (size_t at = 0; at < length; at += sizeof scratch) {
    const size_t n = length - at < sizeof scratch ? length - at : sizeof scratch;
    if (kernel_copy(scratch, static_cast<const char*>(from) + at, n) != 1) return CopyFault::source;
  }
  return CopyFault::destination;
}

}  // namespace plat
