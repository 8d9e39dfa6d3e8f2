// KpFrontEnd: the KP rules in front of the Intel hardware decoder. A KP
// stream ('inl+') is H.264 whose access units start with an SPS (IDR frame),
// a private unit of type 23 (KP frame, predicted from the last IDR frame
// alone) or a P slice (type 1). IDR and KP frames end with a one-byte index;
// a KP frame belongs to the IDR frame with the same index.
//
// route() turns each pushed frame into what the decoder must decode:
//   IDR frame   its copy without the index byte, stored for later KP frames;
//   KP frame    of the stored IDR's index: the stored IDR with timestamp 0
//               (decoded again, not shown) and then a copy of the KP frame
//               rewritten to a P slice without its index byte; of another
//               index: nothing, and P frames wait for the next match;
//   P frame     itself, once an index is valid and either a KP frame was
//               seen or two IDR frames arrived;
//   other       nothing (logged).
// The caller's buffer is never written. IDR and KP frames longer than the
// stored copy (configured picture bytes + the index) are refused. Refusals
// are logged at most once a second with the count held back: a damaged
// stream refuses every frame.
//
// Thread-safety: none; the decoder's pushing thread owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/codec_logger.h"
#include "codec/video_codec.h"

namespace qsvcodec {

class KpFrontEnd {
 public:
  static constexpr int kTypeSps = 7;
  static constexpr int kTypeKp = 23;
  static constexpr int kTypeP = 1;

  // `log` must outlive the front end; `now` stands in for the clock of the
  // refusal log (tests).
  explicit KpFrontEnd(const codec::CodecLogger& log,
                      codec::RateLimitedLog::Clock::time_point (*now)() = &codec::RateLimitedLog::Clock::now)
      : refusals_(log, std::chrono::seconds(1), now) {}

  // The most bytes a stored IDR or KP copy holds; set before routing.
  void set_capacity(size_t bytes) { capacity_ = bytes; }
  // Forgets the stored IDR frame, the IDR count and whether a KP frame was
  // seen; the indexes survive.
  void reset();

  // Fills `out` with 0 to 2 records to decode in order and returns their
  // number; they stay valid until the next call or reset. `frame` must
  // have data and a non-negative length.
  int route(const VCodecBuffer& frame, const VCodecBuffer* out[2]);

 private:
  bool store(const VCodecBuffer& frame, std::vector<uint8_t>& copy, VCodecBuffer& record);

  codec::RateLimitedLog refusals_;
  size_t capacity_ = 0;
  std::vector<uint8_t> idr_;
  VCodecBuffer idr_record_{};
  bool idr_stored_ = false;
  std::vector<uint8_t> kp_;
  VCodecBuffer kp_record_{};
  uint8_t idr_index_ = 0;
  uint8_t kp_index_ = 0;
  bool index_valid_ = false;
  int idr_count_ = 0;
  bool kp_seen_ = false;
};

}  // namespace qsvcodec
