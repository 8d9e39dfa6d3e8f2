// Small builders and a collecting owner for the frame-side tests: messages
// made with the same codec the writer uses, frames in the recorded unit
// form, and a clock stepped by hand.
#pragma once

#include <cstdint>
#include <vector>

#include "recfeed/frame_assembler.h"
#include "recfeed/media_wire.h"
#include "tools/recwriter/media_cutter.h"

namespace recfeed_test {

using recfeed::WireBytes;

struct Got {
  int32_t media_type = -1;
  int32_t unit_type = -1;  // byte 8 of a video unit, -1 when shorter
  std::vector<uint8_t> bytes;
  uint32_t tick_time = 0;
  uint64_t record_time = 0;
  int32_t speaker = 0;
  int32_t resid = 0;
};

class Collector final : public recfeed::IMEET_MRConverTool {
 public:
  int IMEET_MRConverTool_cb(const recfeed::MRFrameInfo* f) override {
    Got g;
    g.media_type = f->media_type;
    g.bytes.assign(f->data, f->data + f->length);
    g.unit_type = f->length > 8 ? (f->data[8] & 0x1f) : -1;
    g.tick_time = f->frame->tick_time;
    g.record_time = f->frame->record_time;
    g.speaker = f->SpeakUser;
    g.resid = f->resid;
    got.push_back(std::move(g));
    return 0;
  }
  std::vector<int32_t> types() const {
    std::vector<int32_t> t;
    for (const auto& g : got) t.push_back(g.unit_type);
    return t;
  }
  std::vector<Got> got;
};

// One unit in the recorded form with NAL type `type` and `body` bytes after
// the NAL header.
inline std::vector<uint8_t> unit(int type, size_t body, uint8_t fill = 0x5a) {
  std::vector<uint8_t> nal(1 + body, fill);
  nal[0] = static_cast<uint8_t>(0x60 | type);
  return recwriter::make_unit(nal.data(), nal.size());
}

// SPS, PPS and a picture unit of `picture_type` (its bytes after the NAL
// header all `fill`) with the length trailer.
inline std::vector<uint8_t> sps_led_frame(int picture_type, size_t picture_body = 40,
                                          uint8_t fill = 0x33) {
  std::vector<uint8_t> sps = unit(recfeed::kUnitSps, 6, 0x11);
  std::vector<uint8_t> pps = unit(recfeed::kUnitPps, 3, 0x22);
  std::vector<uint8_t> pic = unit(picture_type, picture_body, fill);
  std::vector<uint8_t> f = sps;
  f.insert(f.end(), pps.begin(), pps.end());
  f.insert(f.end(), pic.begin(), pic.end());
  WireBytes trailer;
  recfeed::put_u16(trailer, static_cast<uint16_t>(sps.size()));
  recfeed::put_u16(trailer, static_cast<uint16_t>(pps.size()));
  f.insert(f.end(), trailer.begin(), trailer.end());
  return f;
}

inline recfeed::MeetInfoHead head(uint8_t media_type = 0, uint32_t speaker = 7,
                                  uint16_t resid = 1, uint32_t word1 = 100) {
  return recfeed::MeetInfoHead{speaker, 55, word1, 2, resid, media_type};
}

// A video data packet; `length_skew` makes the stated piece length differ
// from the bytes carried.
inline WireBytes video_piece(const recfeed::MeetInfoHead& h, recfeed::FecHead fec, uint16_t frame,
                             uint16_t index, uint16_t count, const std::vector<uint8_t>& data,
                             int length_skew = 0) {
  WireBytes m;
  recfeed::put_meet_head(m, h);
  recfeed::put_fec_head(m, fec);
  recfeed::put_u16(m, 0);
  recfeed::put_video_piece_head(
      m, recfeed::PieceHead{0, frame, index, count,
                            static_cast<uint16_t>(static_cast<int>(data.size()) + length_skew), 0});
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

// A whole frame as `pieces` data packets of one group each (K = 1).
inline std::vector<WireBytes> video_frame(const recfeed::MeetInfoHead& h, uint16_t frame,
                                          const std::vector<uint8_t>& bytes, uint16_t pieces = 1) {
  std::vector<WireBytes> out;
  size_t per = (bytes.size() + pieces - 1) / pieces;
  for (uint16_t i = 0; i < pieces; ++i) {
    size_t at = i * per;
    size_t len = std::min(per, bytes.size() - at);
    std::vector<uint8_t> part(bytes.begin() + static_cast<long>(at),
                              bytes.begin() + static_cast<long>(at + len));
    out.push_back(video_piece(h, recfeed::FecHead{static_cast<uint16_t>(frame * 8 + i), 0, 1, 0}, frame,
                              i, pieces, part));
  }
  return out;
}

inline WireBytes audio_packet(const recfeed::MeetInfoHead& h, uint16_t frame,
                              const std::vector<uint8_t>& data) {
  WireBytes m;
  recfeed::put_meet_head(m, h);
  recfeed::put_fec_head(m, recfeed::FecHead{static_cast<uint16_t>(frame), 0, 1, 0});
  recfeed::put_u16(m, frame);
  recfeed::put_audio_piece_head(
      m, recfeed::PieceHead{frame, frame, 0, 1, static_cast<uint16_t>(data.size()), 0});
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

}  // namespace recfeed_test
