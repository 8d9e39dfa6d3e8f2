/*
 * Packs a frame into one buffer and pushes it through a descriptor, and reads one back in two
 * steps, the length first and then the body. Both ways loop until the full byte count has moved,
 * because a stream socket may take or give fewer bytes per call.
 */
#include "inkgeo/testing/harness_wire.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace inkgeo::testing {

namespace {

bool WriteAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, data, n);
    if (r < 0 && errno == EINTR) continue;
    // Zero means the peer closed, so a frame cut off halfway is reported as a failure too.
    if (r <= 0) return false;
    data += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

bool WriteFrame(int fd, const Frame& frame) {
  // The 5 is the kind byte plus four bytes of user: a 3-byte payload announces 8 and puts 12 bytes
  // on the wire.
  const uint32_t body = static_cast<uint32_t>(5 + frame.payload.size());
  if (body > kMaxFrameBody) return false;
  std::vector<uint8_t> out(4 + body);
  std::memcpy(out.data(), &body, 4);
  out[4] = static_cast<uint8_t>(frame.kind);
  std::memcpy(out.data() + 5, &frame.user, 4);
  if (!frame.payload.empty()) std::memcpy(out.data() + 9, frame.payload.data(), frame.payload.size());
  return WriteAll(fd, out.data(), out.size());
}

bool ReadFrame(int fd, Frame* frame) {
  uint32_t body = 0;
  if (!ReadAll(fd, reinterpret_cast<uint8_t*>(&body), 4)) return false;
  // Checked before allocating; a body under 5 could not hold kind and user, which are read below.
  if (body < 5 || body > kMaxFrameBody) return false;
  std::vector<uint8_t> in(body);
  if (!ReadAll(fd, in.data(), body)) return false;
  frame->kind = static_cast<FrameKind>(in[0]);
  std::memcpy(&frame->user, in.data() + 1, 4);
  frame->payload.assign(in.begin() + 5, in.end());
  return true;
}

}  // namespace inkgeo::testing
