// The recorded packet form of media, in both directions: the feed parses
// it, the recording writer (tools/recwriter) builds it with the same
// functions, so the two agree byte for byte.
//
// A media message (ids 19, 88, 20 and the key path's 1) is a 17-byte
// `MeetInfoHead` followed by a payload: a 5-byte `FecHead`, then for a data
// packet a 2-byte data extension and a piece head (12 bytes video, 6 bytes
// audio) with the piece data, for a parity packet a check extension (7 bytes
// video, 4 bytes audio) with the parity data. A key-frame message (6040) is
// a 10-byte `KeyFrameMsgHead` and a key piece: an 18-byte `KeyPieceHead`
// and an embedded message whose piece head has 10 bytes (no send sequence).
// All fields little-endian, byte-packed.
//
// The readers take a pointer and the number of bytes that arrived and return
// false, touching nothing past that count, when the fixed part does not fit.
// Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace recfeed {

// Message ids of recorded media.
inline constexpr int32_t kMsgKeyFramePiece = 6040;
inline constexpr int32_t kMsgVideoPacket = 19;
inline constexpr int32_t kMsgVideoPacket2 = 88;
inline constexpr int32_t kMsgAudioPacket = 20;
inline constexpr int32_t kMsgKeyPath = 1;
inline constexpr int32_t kMsgIgnored21 = 21;
inline constexpr int32_t kMsgIgnored22 = 22;
inline constexpr int32_t kMsgStopMark = kMsgIgnored22;  // the record of a stream's end-of-stream mark

// Media type codes of the message head.
inline constexpr int32_t kCodeCameraVideo = 0;
inline constexpr int32_t kCodeCameraAudio = 1;
inline constexpr int32_t kCodeDocVideo = 2;
inline constexpr int32_t kCodeDocAudio = 3;

inline constexpr size_t kMeetHeadSize = 17;
inline constexpr size_t kFecHeadSize = 5;
inline constexpr size_t kDataExtSize = 2;
inline constexpr size_t kVideoCheckExtSize = 7;
inline constexpr size_t kAudioCheckExtSize = 4;
inline constexpr size_t kVideoPieceHeadSize = 12;
inline constexpr size_t kAudioPieceHeadSize = 6;
inline constexpr size_t kKeyPieceMediaHeadSize = 10;
inline constexpr size_t kKeyFrameMsgHeadSize = 10;
inline constexpr size_t kKeyPieceHeadSize = 18;
// Offset of the piece count inside a key piece, and the shortest key piece
// that holds it (and a data packet's heads).
inline constexpr size_t kKeyPieceCountOffset = 48;
inline constexpr size_t kMinKeyPiece = 50;

struct MeetInfoHead {
  uint32_t SpeakUser = 0;
  uint32_t meetid = 0;
  uint32_t word1 = 0;
  uint16_t word2 = 0;
  uint16_t resid = 0;
  uint8_t media_type = 0;
};

struct FecHead {
  uint16_t group_id = 0;
  uint8_t index = 0;
  uint8_t k = 0;  // data packets in the group; 0: not given
  uint8_t m = 0;  // parity packets in the group
  bool is_parity() const { return k != 0 && index >= k; }
};

struct VideoCheckExt {
  uint16_t parity_seq = 0;
  uint16_t first_frame = 0;
  uint8_t frame_count = 0;
  uint16_t packet_seq = 0;
};

struct AudioCheckExt {
  uint16_t parity_seq = 0;
  uint16_t first_frame = 0;
};

// One piece of a video frame; audio frames use source_seq (= frame id),
// piece_length and send_seq with index 0 of 1. Key-path pieces have no send
// sequence (their sequence serves as both).
struct PieceHead {
  uint16_t source_seq = 0;
  uint16_t frame_id = 0;
  uint16_t piece_index = 0;
  uint16_t piece_count = 0;
  uint16_t piece_length = 0;
  uint16_t send_seq = 0;
};

struct KeyFrameMsgHead {
  uint32_t meetid = 0;
  uint32_t SpeakUser = 0;
  uint16_t resid = 0;
};

struct KeyPieceHead {
  uint32_t word_a = 0;
  uint32_t word_b = 0;
  uint32_t word_c = 0;
  uint32_t frame_id = 0;
  uint16_t piece_number = 0;
};

using WireBytes = std::vector<uint8_t>;

bool read_meet_head(const uint8_t* in, size_t length, MeetInfoHead& out);
bool read_fec_head(const uint8_t* in, size_t length, FecHead& out);
bool read_video_check_ext(const uint8_t* in, size_t length, VideoCheckExt& out);
bool read_audio_check_ext(const uint8_t* in, size_t length, AudioCheckExt& out);
bool read_video_piece_head(const uint8_t* in, size_t length, PieceHead& out);
bool read_audio_piece_head(const uint8_t* in, size_t length, PieceHead& out);
bool read_key_piece_media_head(const uint8_t* in, size_t length, PieceHead& out);
bool read_key_frame_msg_head(const uint8_t* in, size_t length, KeyFrameMsgHead& out);
bool read_key_piece_head(const uint8_t* in, size_t length, KeyPieceHead& out);
inline uint16_t read_u16le(const uint8_t* in) {
  return static_cast<uint16_t>(in[0] | (in[1] << 8));
}

// Appenders: each adds its record's bytes to the end of `out`.
void put_u8(WireBytes& out, uint8_t v);
void put_u16(WireBytes& out, uint16_t v);
void put_u32(WireBytes& out, uint32_t v);
void put_meet_head(WireBytes& out, const MeetInfoHead& head);
void put_fec_head(WireBytes& out, const FecHead& head);
void put_video_check_ext(WireBytes& out, const VideoCheckExt& ext);
void put_audio_check_ext(WireBytes& out, const AudioCheckExt& ext);
void put_video_piece_head(WireBytes& out, const PieceHead& head);
void put_audio_piece_head(WireBytes& out, const PieceHead& head);
void put_key_piece_media_head(WireBytes& out, const PieceHead& head);
void put_key_frame_msg_head(WireBytes& out, const KeyFrameMsgHead& head);
void put_key_piece_head(WireBytes& out, const KeyPieceHead& head);

}  // namespace recfeed
