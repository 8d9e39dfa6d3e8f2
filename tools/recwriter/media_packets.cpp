/*
 * Builds recorded messages by appending heads and payload to a byte vector in wire order. A video
 * frame is split and grouped within one call, while an audio group builds up over successive
 * calls, so frames must arrive in stream order. Parity is the XOR of a group's payloads, taken
 * from just behind the data extension. The packetizers' counters run on from frame to frame and
 * wrap at 16 bits; key-frame messages keep no state and take their numbers from the piece index
 * and the caller.
 */
#include "tools/recwriter/media_packets.h"

#include <algorithm>

#include "recfeed/media_wire.h"

namespace recwriter {
namespace {

using recfeed::put_u16;
using recfeed::put_u8;

void put_fec_head(Message& m, uint16_t group, uint8_t index, uint8_t k, uint8_t parity) {
  recfeed::put_fec_head(m, recfeed::FecHead{group, index, k, parity});
}

// XOR of the payloads, as long as the longest.
std::vector<uint8_t> xor_parity(const std::vector<std::vector<uint8_t>>& payloads) {
  size_t longest = 0;
  for (const auto& p : payloads) longest = std::max(longest, p.size());
  // The zero fill makes shorter payloads count as padded with zeros: for payloads of 3 and 2
  // bytes, the third parity byte is the third byte of the longer one.
  std::vector<uint8_t> parity(longest, 0);
  for (const auto& p : payloads) {
    for (size_t i = 0; i < p.size(); ++i) parity[i] ^= p[i];
  }
  return parity;
}

}  // namespace

VideoPacketizer::VideoPacketizer(const StreamIdentity& id, uint8_t parity, uint16_t first_frame_id)
    : id_(id), parity_(std::min<uint8_t>(parity, 20)), frame_id_(first_frame_id) {}

std::vector<Message> VideoPacketizer::packetize(const MediaFrame& frame,
                                                std::vector<bool>* is_data) {
  std::vector<Message> out;
  if (is_data != nullptr) is_data->clear();
  if (frame.bytes.empty()) return out;
  // Rounds up: 1476 bytes make one piece, 1477 make two.
  const size_t pieces = (frame.bytes.size() + kMaxVideoPiece - 1) / kMaxVideoPiece;
  const uint16_t frame_id = frame_id_++;
  size_t piece = 0;
  while (piece < pieces) {
    // A frame of 23 pieces forms groups of 10, 10 and 3; a group never spans two frames.
    const uint8_t k = static_cast<uint8_t>(std::min<size_t>(10, pieces - piece));
    const uint16_t group = group_id_++;
    std::vector<std::vector<uint8_t>> payloads;
    for (uint8_t index = 0; index < k; ++index, ++piece) {
      size_t at = piece * kMaxVideoPiece;
      size_t length = std::min(kMaxVideoPiece, frame.bytes.size() - at);
      Message m;
      put_meet_head(m, id_);
      put_fec_head(m, group, index, k, parity_);
      // Not advanced here: the piece head below repeats this number and then moves it on.
      put_u16(m, source_seq_);  // data extension
      size_t after_ext = m.size();
      recfeed::put_video_piece_head(
          m, recfeed::PieceHead{source_seq_++, frame_id, static_cast<uint16_t>(piece),
                                static_cast<uint16_t>(pieces), static_cast<uint16_t>(length),
                                send_seq_++});
      m.insert(m.end(), frame.bytes.begin() + static_cast<long>(at),
               frame.bytes.begin() + static_cast<long>(at + length));
      // Parity covers the piece head as well as the piece, but not the FEC head or the extension.
      payloads.emplace_back(m.begin() + static_cast<long>(after_ext), m.end());
      out.push_back(std::move(m));
      if (is_data != nullptr) is_data->push_back(true);
    }
    std::vector<uint8_t> parity_data = xor_parity(payloads);
    // The parity packets of a group carry the same XOR bytes and differ in their index, which goes
    // on from k, and their sequence numbers. They share the send sequence with the data packets
    // but take no source sequence.
    for (uint8_t j = 0; j < parity_; ++j) {
      Message m;
      put_meet_head(m, id_);
      put_fec_head(m, group, static_cast<uint8_t>(k + j), k, parity_);
      recfeed::put_video_check_ext(m, recfeed::VideoCheckExt{parity_seq_++, frame_id, 1, send_seq_++});
      m.insert(m.end(), parity_data.begin(), parity_data.end());
      out.push_back(std::move(m));
      if (is_data != nullptr) is_data->push_back(false);
    }
  }
  return out;
}

AudioPacketizer::AudioPacketizer(const StreamIdentity& id, uint8_t parity, uint16_t first_frame_id)
    : id_(id), parity_(std::min<uint8_t>(parity, 20)), frame_id_(first_frame_id) {}

std::vector<Message> AudioPacketizer::packetize(const MediaFrame& frame) {
  std::vector<Message> out;
  size_t length = std::min(frame.bytes.size(), kMaxAudioFrame);
  // An empty list means a new group begins; its parity messages will name this frame.
  if (group_payloads_.empty()) group_first_frame_ = frame_id_;
  const uint8_t index = static_cast<uint8_t>(group_payloads_.size());
  Message m;
  put_meet_head(m, id_);
  put_fec_head(m, group_id_, index, kGroupFrames, parity_);
  put_u16(m, frame_id_);  // data extension
  size_t after_ext = m.size();
  recfeed::put_audio_piece_head(
      m, recfeed::PieceHead{frame_id_, frame_id_, 0, 1, static_cast<uint16_t>(length), send_seq_++});
  ++frame_id_;
  m.insert(m.end(), frame.bytes.begin(), frame.bytes.begin() + static_cast<long>(length));
  group_payloads_.emplace_back(m.begin() + static_cast<long>(after_ext), m.end());
  out.push_back(std::move(m));
  // Until the fifth frame nothing more is sent, so a group left unfinished at the end of the
  // stream gets no parity.
  if (group_payloads_.size() == kGroupFrames) {
    std::vector<uint8_t> parity_data = xor_parity(group_payloads_);
    for (uint8_t j = 0; j < parity_; ++j) {
      Message p;
      put_meet_head(p, id_);
      put_fec_head(p, group_id_, static_cast<uint8_t>(kGroupFrames + j), kGroupFrames, parity_);
      recfeed::put_audio_check_ext(p, recfeed::AudioCheckExt{parity_seq_++, group_first_frame_});
      p.insert(p.end(), parity_data.begin(), parity_data.end());
      out.push_back(std::move(p));
    }
    // Needed with parity 0 too, since the size of this list gives the next index, 0 to 4.
    group_payloads_.clear();
    ++group_id_;
  }
  return out;
}

std::vector<Message> key_frame_messages(const StreamIdentity& id, const KeyStreamWords& words,
                                        uint32_t key_frame_id, uint16_t media_frame_id,
                                        const MediaFrame& frame) {
  std::vector<Message> out;
  if (frame.bytes.empty()) return out;
  const size_t pieces = (frame.bytes.size() + kMaxKeyPiece - 1) / kMaxKeyPiece;
  // With at most 1438 bytes a piece, a 3000-byte frame gives pieces of 1438, 1438 and 124 bytes.
  for (size_t piece = 0; piece < pieces; ++piece) {
    const size_t at = piece * kMaxKeyPiece;
    const size_t length = std::min(kMaxKeyPiece, frame.bytes.size() - at);
    Message m;
    recfeed::put_key_frame_msg_head(m, recfeed::KeyFrameMsgHead{id.meetid, id.SpeakUser,
                                                                id.resid});
    recfeed::put_key_piece_head(m, recfeed::KeyPieceHead{words.a, words.b, words.c, key_frame_id,
                                                         static_cast<uint16_t>(piece)});
    put_meet_head(m, id);
    put_fec_head(m, static_cast<uint16_t>(piece), 0, 0, 0);
    put_u16(m, static_cast<uint16_t>(piece));  // data extension
    recfeed::put_key_piece_media_head(
        m, recfeed::PieceHead{static_cast<uint16_t>(piece), media_frame_id,
                              static_cast<uint16_t>(piece), static_cast<uint16_t>(pieces),
                              static_cast<uint16_t>(length), 0});
    m.insert(m.end(), frame.bytes.begin() + static_cast<long>(at),
             frame.bytes.begin() + static_cast<long>(at + length));
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace recwriter
