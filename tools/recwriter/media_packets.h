// The recorded packet form of media: every message is a 17-byte head
// (speaker, meeting id, two stream words, resource id, media type code)
// followed by a media payload with forward-error-correction framing.
//
// Video frames are cut into pieces (message 19): FEC head (group id, index,
// K, M), a 2-byte data extension, a 12-byte piece head (source sequence,
// frame id, piece index, piece count, piece length, send sequence) and the
// piece. A frame's pieces form groups of at most 10 data packets, each
// optionally followed by parity packets (7-byte check extension: parity
// sequence, first frame, frame count, packet sequence; then the XOR of the
// group's data payloads). Audio frames go whole into one message each
// (message 20, 6-byte head: sequence = frame id, length, send sequence);
// groups of 5 frames may be followed by a parity packet (4-byte check
// extension: parity sequence, first frame). All fields little-endian.
//
// Payloads stay within what a receiver keeps: 1500 bytes for video, 1420
// for audio. Not thread-safe; one packetizer per stream.
#pragma once

#include <cstdint>
#include <vector>

#include "recfeed/media_wire.h"
#include "tools/recwriter/media_cutter.h"

namespace recwriter {

inline constexpr uint32_t kMsgVideo = recfeed::kMsgVideoPacket;
inline constexpr uint32_t kMsgAudio = recfeed::kMsgAudioPacket;
inline constexpr size_t kMeetHeadSize = recfeed::kMeetHeadSize;
inline constexpr size_t kVideoPayloadLimit = 1500;
inline constexpr size_t kAudioPayloadLimit = 1420;
inline constexpr size_t kMaxVideoPiece = 1476;  // a parity payload of a full piece fits too
inline constexpr size_t kMaxAudioFrame = kAudioPayloadLimit - 5 - 4 - 6;

// Media type codes of the message head.
inline constexpr uint8_t kCodeCameraVideo = 0;
inline constexpr uint8_t kCodeCameraAudio = 1;
inline constexpr uint8_t kCodeDocVideo = 2;

// The head every message of one stream carries.
using StreamIdentity = recfeed::MeetInfoHead;

using Message = std::vector<uint8_t>;

class VideoPacketizer {
 public:
  // `parity` parity packets follow every group (0 to 20).
  VideoPacketizer(const StreamIdentity& id, uint8_t parity, uint16_t first_frame_id = 0);
  // The messages of one frame, in sending order; `is_data` marks the data
  // packets (parity packets are false). Empty frames yield nothing.
  std::vector<Message> packetize(const MediaFrame& frame, std::vector<bool>* is_data = nullptr);
  uint16_t next_frame_id() const { return frame_id_; }

 private:
  StreamIdentity id_;
  uint8_t parity_;
  uint16_t frame_id_;
  uint16_t group_id_ = 0;
  uint16_t source_seq_ = 0;
  uint16_t send_seq_ = 0;
  uint16_t parity_seq_ = 0;
};

class AudioPacketizer {
 public:
  static constexpr uint8_t kGroupFrames = 5;
  AudioPacketizer(const StreamIdentity& id, uint8_t parity, uint16_t first_frame_id = 0);
  // The frame's message, followed by the group's parity messages when the
  // frame completes a group. Frames above kMaxAudioFrame are cut short.
  std::vector<Message> packetize(const MediaFrame& frame);

 private:
  StreamIdentity id_;
  uint8_t parity_;
  uint16_t frame_id_;
  uint16_t group_id_ = 0;
  uint16_t send_seq_ = 0;
  uint16_t parity_seq_ = 0;
  uint16_t group_first_frame_ = 0;
  std::vector<std::vector<uint8_t>> group_payloads_;  // after the data extension
};

// The key-frame messages (6040) of one key frame (a frame led by parameter
// sets): each is the 10-byte key-frame head, an 18-byte key piece head
// (stream words a, b, c, `key_frame_id`, piece number) and an embedded
// message: the 17-byte head, a data FEC head (K 0), the data extension, a
// 10-byte piece head (sequence, `media_frame_id`, piece index, piece count,
// piece length) and the piece. Each message stays within 1500 bytes.
inline constexpr size_t kMaxKeyPiece = 1500 - 10 - 18 - 17 - 5 - 2 - 10;
inline constexpr uint32_t kMsgKeyFrame = recfeed::kMsgKeyFramePiece;
struct KeyStreamWords {
  uint32_t a = 0;
  uint32_t b = 0;
  uint32_t c = 0;
};
std::vector<Message> key_frame_messages(const StreamIdentity& id, const KeyStreamWords& words,
                                        uint32_t key_frame_id, uint16_t media_frame_id,
                                        const MediaFrame& frame);

// The message head alone (tests read it back).
using recfeed::put_meet_head;

}  // namespace recwriter
