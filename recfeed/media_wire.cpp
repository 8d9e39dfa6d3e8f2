/*
 * Converts packet heads between structs and little-endian bytes, one field at a time, so neither
 * struct padding nor the alignment of the input matters. Each reader checks for null and for its
 * head's full size before it writes to `out`, so a refused read leaves `out` as it was. Field
 * values are not judged here, and the consumed length is not returned: a caller steps on by the
 * head's size constant. The writers append to the end of the buffer, so heads that follow one
 * another must be put in wire order. Each pair of reader and writer has to keep the same field
 * order and widths.
 */
#include "recfeed/media_wire.h"

namespace recfeed {
namespace {

uint32_t u32le(const uint8_t* in) {
  // The casts come before the shifts because a `uint8_t` promotes to signed int, where a top byte
  // of 0x80 or more shifted by 24 would not fit.
  return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
         (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

}  // namespace

bool read_meet_head(const uint8_t* in, size_t length, MeetInfoHead& out) {
  if (in == nullptr || length < kMeetHeadSize) return false;
  out.SpeakUser = u32le(in);
  out.meetid = u32le(in + 4);
  out.word1 = u32le(in + 8);
  out.word2 = read_u16le(in + 12);
  out.resid = read_u16le(in + 14);
  out.media_type = in[16];
  return true;
}

bool read_fec_head(const uint8_t* in, size_t length, FecHead& out) {
  // Only the length is checked: `index`, `k` and `m` come out as sent, so their ranges must be
  // tested before they index a group.
  if (in == nullptr || length < kFecHeadSize) return false;
  out.group_id = read_u16le(in);
  out.index = in[2];
  out.k = in[3];
  out.m = in[4];
  return true;
}

bool read_video_check_ext(const uint8_t* in, size_t length, VideoCheckExt& out) {
  if (in == nullptr || length < kVideoCheckExtSize) return false;
  out.parity_seq = read_u16le(in);
  out.first_frame = read_u16le(in + 2);
  // The one-byte frame count puts the packet sequence at odd offset 5, so the bytes cannot be read
  // through an aligned 16-bit pointer.
  out.frame_count = in[4];
  out.packet_seq = read_u16le(in + 5);
  return true;
}

bool read_audio_check_ext(const uint8_t* in, size_t length, AudioCheckExt& out) {
  if (in == nullptr || length < kAudioCheckExtSize) return false;
  out.parity_seq = read_u16le(in);
  out.first_frame = read_u16le(in + 2);
  return true;
}

bool read_video_piece_head(const uint8_t* in, size_t length, PieceHead& out) {
  if (in == nullptr || length < kVideoPieceHeadSize) return false;
  // `piece_length` is the sender's figure and is not compared with `length`, which here only has
  // to cover the head.
  out.source_seq = read_u16le(in);
  out.frame_id = read_u16le(in + 2);
  out.piece_index = read_u16le(in + 4);
  out.piece_count = read_u16le(in + 6);
  out.piece_length = read_u16le(in + 8);
  out.send_seq = read_u16le(in + 10);
  return true;
}

bool read_audio_piece_head(const uint8_t* in, size_t length, PieceHead& out) {
  if (in == nullptr || length < kAudioPieceHeadSize) return false;
  out.source_seq = read_u16le(in);
  // A sound frame is a single piece, so the wire carries one number for both sequence and frame
  // id; index 0 of 1 lets sound share the piece handling of video.
  out.frame_id = out.source_seq;
  out.piece_index = 0;
  out.piece_count = 1;
  out.piece_length = read_u16le(in + 2);
  out.send_seq = read_u16le(in + 4);
  return true;
}

bool read_key_piece_media_head(const uint8_t* in, size_t length, PieceHead& out) {
  if (in == nullptr || length < kKeyPieceMediaHeadSize) return false;
  out.source_seq = read_u16le(in);
  out.frame_id = read_u16le(in + 2);
  out.piece_index = read_u16le(in + 4);
  out.piece_count = read_u16le(in + 6);
  out.piece_length = read_u16le(in + 8);
  // This head ends after the piece length and has no send sequence, so the source sequence stands
  // in for it.
  out.send_seq = out.source_seq;
  return true;
}

bool read_key_frame_msg_head(const uint8_t* in, size_t length, KeyFrameMsgHead& out) {
  if (in == nullptr || length < kKeyFrameMsgHeadSize) return false;
  // The meeting id comes first here, the reverse of the order in `read_meet_head`.
  out.meetid = u32le(in);
  out.SpeakUser = u32le(in + 4);
  out.resid = read_u16le(in + 8);
  return true;
}

bool read_key_piece_head(const uint8_t* in, size_t length, KeyPieceHead& out) {
  if (in == nullptr || length < kKeyPieceHeadSize) return false;
  out.word_a = u32le(in);
  out.word_b = u32le(in + 4);
  out.word_c = u32le(in + 8);
  // The frame id takes 32 bits in this head, against 16 in the piece heads above.
  out.frame_id = u32le(in + 12);
  out.piece_number = read_u16le(in + 16);
  return true;
}

void put_u8(WireBytes& out, uint8_t v) { out.push_back(v); }
void put_u16(WireBytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put_u32(WireBytes& out, uint32_t v) {
  // Low byte first: 0x01020304 is appended as 04 03 02 01, which `u32le` joins back to the same
  // value.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_meet_head(WireBytes& out, const MeetInfoHead& head) {
  put_u32(out, head.SpeakUser);
  put_u32(out, head.meetid);
  put_u32(out, head.word1);
  put_u16(out, head.word2);
  put_u16(out, head.resid);
  put_u8(out, head.media_type);
}

void put_fec_head(WireBytes& out, const FecHead& head) {
  put_u16(out, head.group_id);
  put_u8(out, head.index);
  put_u8(out, head.k);
  put_u8(out, head.m);
}

void put_video_check_ext(WireBytes& out, const VideoCheckExt& ext) {
  put_u16(out, ext.parity_seq);
  put_u16(out, ext.first_frame);
  put_u8(out, ext.frame_count);
  put_u16(out, ext.packet_seq);
}

void put_audio_check_ext(WireBytes& out, const AudioCheckExt& ext) {
  put_u16(out, ext.parity_seq);
  put_u16(out, ext.first_frame);
}

void put_video_piece_head(WireBytes& out, const PieceHead& head) {
  put_u16(out, head.source_seq);
  put_u16(out, head.frame_id);
  put_u16(out, head.piece_index);
  put_u16(out, head.piece_count);
  put_u16(out, head.piece_length);
  put_u16(out, head.send_seq);
}

void put_audio_piece_head(WireBytes& out, const PieceHead& head) {
  // The frame id fills the slot that is read back as both `source_seq` and `frame_id`; a differing
  // `source_seq` in `head` is not sent.
  put_u16(out, head.frame_id);
  put_u16(out, head.piece_length);
  put_u16(out, head.send_seq);
}

// `send_seq` is not written, so after a round trip it equals `source_seq`.
void put_key_piece_media_head(WireBytes& out, const PieceHead& head) {
  put_u16(out, head.source_seq);
  put_u16(out, head.frame_id);
  put_u16(out, head.piece_index);
  put_u16(out, head.piece_count);
  put_u16(out, head.piece_length);
}

void put_key_frame_msg_head(WireBytes& out, const KeyFrameMsgHead& head) {
  put_u32(out, head.meetid);
  put_u32(out, head.SpeakUser);
  put_u16(out, head.resid);
}

void put_key_piece_head(WireBytes& out, const KeyPieceHead& head) {
  put_u32(out, head.word_a);
  put_u32(out, head.word_b);
  put_u32(out, head.word_c);
  put_u32(out, head.frame_id);
  put_u16(out, head.piece_number);
}

}  // namespace recfeed
