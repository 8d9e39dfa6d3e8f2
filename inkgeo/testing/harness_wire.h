// The frames between the synchronisation harness's hub and its participant
// processes (inkgeo_participant), over a local stream socket:
//   u32 body length, then the body: u8 kind, i32 user, the payload.
// kPacket carries an annotation packet: from a participant, `user` is the
// target its engine named (0 = everybody); from the hub, the sender.
// kControl carries a text command for the participant, kReply its answer,
// kHello the participant's user id once after connecting.
//
// Blocking reads and writes on a file descriptor the caller owns; a frame
// is written whole or not at all as far as the reader can tell (the
// writer holds its own lock around WriteFrame). No state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace inkgeo::testing {

enum class FrameKind : uint8_t { kHello = 1, kPacket = 2, kControl = 3, kReply = 4 };

struct Frame {
  FrameKind kind = FrameKind::kPacket;
  int32_t user = 0;
  std::vector<uint8_t> payload;
};

// A frame body is at most this long; a longer announced length is refused.
constexpr uint32_t kMaxFrameBody = 16u << 20;

// False when the descriptor failed or closed.
bool WriteFrame(int fd, const Frame& frame);
// False at the end of the stream, on an error or a length over the cap.
bool ReadFrame(int fd, Frame* frame);

inline Frame TextFrame(FrameKind kind, int32_t user, const std::string& text) {
  return Frame{kind, user, std::vector<uint8_t>(text.begin(), text.end())};
}
inline std::string FrameText(const Frame& f) { return std::string(f.payload.begin(), f.payload.end()); }

}  // namespace inkgeo::testing
