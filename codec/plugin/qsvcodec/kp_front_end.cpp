/*
 * Sorts frames by their first unit type and answers with pointers to what the decoder gets: stored
 * copies for IDR and KP frames, the caller's own record for P frames. The index and copy kept from
 * an IDR frame decide whether a later KP frame is accepted.
 */
#include "kp_front_end.h"

#include <cstring>

#include "nal_units.h"

namespace qsvcodec {

void KpFrontEnd::reset() {
  idr_stored_ = false;
  idr_record_ = VCodecBuffer{};
  idr_count_ = 0;
  kp_seen_ = false;
}

// Copies `frame` without its index byte into `copy`; false when it does
// not fit the stored copy.
bool KpFrontEnd::store(const VCodecBuffer& frame, std::vector<uint8_t>& copy,
                       VCodecBuffer& record) {
  size_t length = size_t(frame.length) - 1;
  // The index byte is not counted: with a capacity of 64, a 65-byte frame fits and a 66-byte one
  // is refused.
  if (length > capacity_) {
    refusals_.write(codec::LogLevel::error, "IntelKPDecode: frame of %d bytes is longer than the stored copy, dropped",
               frame.length);
    return false;
  }
  copy.assign(frame.data, frame.data + length);
  record = frame;
  record.data = copy.data();
  record.length = int32_t(length);
  return true;
}

int KpFrontEnd::route(const VCodecBuffer& frame, const VCodecBuffer* out[2]) {
  size_t size = size_t(frame.length);
  int type = x264plug::first_nal_type(x264plug::NalSyntax::h264, frame.data, size);
  if (type < 0) {
    refusals_.write(codec::LogLevel::message, "IntelKPDecode: error naltype type:%d.", 0);
    return 0;
  }
  uint8_t last = frame.data[size - 1];
  switch (type) {
    case kTypeSps:
      if (idr_count_ < 2) ++idr_count_;
      index_valid_ = true;
      idr_index_ = last;
      idr_stored_ = store(frame, idr_, idr_record_);
      if (!idr_stored_) return 0;
      out[0] = &idr_record_;
      return 1;
    case kTypeKp: {
      kp_seen_ = true;
      kp_index_ = last;
      if (kp_index_ != idr_index_ || !idr_stored_) {
        index_valid_ = false;
        refusals_.write(codec::LogLevel::message, "IntelKPDecode: Index is not match!");
        return 0;
      }
      index_valid_ = true;
      // The unit header follows a three- or four-byte start code.
      size_t header = frame.data[2] == 1 ? 3 : 4;
      // A 5-byte frame with a four-byte start code would be stored as 4 bytes, and the write to
      // kp_[4] below would fall outside the copy.
      if (size <= header + 1) {
        refusals_.write(codec::LogLevel::message, "IntelKPDecode: error naltype type:%d.", type);  // header is its index
        return 0;
      }
      // In the copy, a header of 0x77 becomes 0x61: nal_ref_idc 3 stays and type 23 turns into 1.
      if (!store(frame, kp_, kp_record_)) return 0;
      // Keep the forbidden bit and nal_ref_idc, make the type a P slice.
      kp_[header] = uint8_t((kp_[header] & 0xE1) | kTypeP);
      idr_record_.timestamp = 0;
      out[0] = &idr_record_;
      out[1] = &kp_record_;
      return 2;
    }
    case kTypeP:
      // After a single IDR frame P frames are still dropped; a second IDR frame or a matching KP
      // frame lets them through, and a KP frame with another index stops them again.
      if (index_valid_ && (kp_seen_ || idr_count_ == 2)) {
        out[0] = &frame;
        return 1;
      }
      refusals_.write(codec::LogLevel::message, "IntelKPDecode: Index is not match! frame discard.");
      return 0;
    default:
      refusals_.write(codec::LogLevel::message, "IntelKPDecode: error naltype type:%d.", type);
      return 0;
  }
}

}  // namespace qsvcodec
