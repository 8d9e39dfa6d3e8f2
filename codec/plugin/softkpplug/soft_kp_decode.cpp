/*
 * Filters the pushed units of a KP stream and feeds an inner SoftDecode with what passes. Data
 * goes from PushVideoFrame through the header scan, the size check and the choice by unit type to
 * forward; the worker then calls back into before_decode ahead of decoding. The push side keeps
 * its stream state under push_mutex_, while last_shown_index_ belongs to the worker. Init must
 * succeed before a push is taken, and Release stops the worker before it resets that state. A
 * matching KP frame turns into two forwarded units: the kept parameter-set unit and the rewritten
 * slice.
 */
#include "soft_kp_decode.h"

#include <cstring>
#include <new>

#include "codec/codec_types.h"
#include "nal_units.h"
#include "param_rules.h"

namespace softkpplug {
namespace {

constexpr const char* kSource = "SoftKPDecode.cpp";
constexpr int kParameterSetUnit = 7;
constexpr int kPictureParameterSet = 8;
constexpr int kAbandonMarker = 18;  // NAL_VMB_IDR_ABANDON
constexpr int kKpFrame = 23;

bool four_byte_start(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1; }
bool three_byte_start(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

// The position of a unit's first header byte behind its start code; 0 when
// the unit starts with neither start code.
size_t header_at(const uint8_t* data, size_t size) {
  // The sizes include one byte behind the start code, so a non-zero result is always the index of
  // a readable header byte.
  if (size >= 5 && four_byte_start(data)) return 4;
  if (size >= 4 && three_byte_start(data)) return 3;
  return 0;
}

// The unit type of the NAL unit starting at `at` (H.264 or HEVC header);
// -1 when no whole header is there.
int type_at(const uint8_t* data, size_t size, size_t at, bool hevc) {
  // `at` must not exceed `size`, as the subtraction is unsigned. The type sits in different bits:
  // H.264 0x67 & 0x1f gives 7, HEVC (0x40 >> 1) & 0x3f gives 32.
  size_t header = header_at(data + at, size - at);
  if (header == 0 || at + header + (hevc ? 2 : 1) > size) return -1;
  uint8_t byte = data[at + header];
  return hevc ? (byte >> 1) & 0x3f : byte & 0x1f;
}

// The H.264 type of a pushed unit's first NAL unit; 0 without a start code.
int unit_type(const uint8_t* data, size_t size) {
  size_t header = header_at(data, size);
  return header == 0 ? 0 : data[header] & 0x1f;
}

}  // namespace

// The callback captures `this`, so decoder_ has to stay the last member: it is then built after
// the state before_decode uses and destroyed ahead of it.
SoftKPDecode::SoftKPDecode(void* user, const codec::CodecLogger& log)
    : log_(log),
      decoder_(user, log,
               x264plug::SoftDecode::Variant{
                   [this](x264plug::VideoFrame& entry) { return before_decode(entry); }, false,
                   kMaxIdleEntries, /*lead_in_threads=*/0, /*before_lead_in_delivery=*/{}}) {
  log_.message("%s : %s SoftKPDecode construction success", kSource, "SoftKPDecode::SoftKPDecode");
}

SoftKPDecode::~SoftKPDecode() {
  if (initialised_) Release();
  log_.message("%s : %s SoftKPDecode deconstruction success", kSource,
               "SoftKPDecode::~SoftKPDecode");
}

int32_t SoftKPDecode::SetDisplayWindow(void* window) { return decoder_.SetDisplayWindow(window); }
int32_t SoftKPDecode::GetDisplayWindow(void** window) { return decoder_.GetDisplayWindow(window); }

void SoftKPDecode::SetMediaCallback(VideoFrameCallback frame, VideoErrorCallback error) {
  // The error callback is kept but never called: no key frame is asked for.
  decoder_.SetMediaCallback(frame, error);
}

int32_t SoftKPDecode::SetCodecParam(const VideoCodecParam* param) {
  // A running decoder is released and initialised again as a whole, so the
  // stream state and the store follow a new picture size.
  return x264plug::apply_codec_param(*this, param_, initialised_, param, log_, kSource,
                                     "SoftKPDecode::SetCodecParam", "%s : %s SetCodecParam Success.");
}

// The inner decoder was given a plain type by Init, so the host's own type code is put back into
// the answer.
int32_t SoftKPDecode::GetCodecParam(VideoCodecParam* param) {
  int32_t rc = decoder_.GetCodecParam(param);
  if (rc == 0 && param_.type != 0) param->type = param_.type;
  return rc;
}

// Doubles as the largest unit a push may have; it is 0 until Init has sized the store.
size_t SoftKPDecode::capacity() const { return store_.size(); }

int32_t SoftKPDecode::Init(const VideoCodecParam* param) {
  constexpr const char* kFunction = "SoftKPDecode::Init";
  if (initialised_) return 0;
  if (param == nullptr || param->width <= 0 || param->height <= 0) {
    log_.error("%s : %s invalid video decode param, line: %d", kSource, kFunction, __LINE__);
    return -1;
  }
  // A decoder used without the hub's creation record takes this one.
  if (param_.type == 0) param_ = *param;
  // With a creation record present, only the picture size is taken from this call; the other
  // fields stay as recorded.
  param_.width = param->width;
  param_.height = param->height;
  VideoCodecParam inner = param_;
  const uint32_t type = param_.type;
  // SoftDecode is driven with a plain type: both KP codes become kType264Soft in the copy, while
  // param_ keeps the KP code for scan_headers and GetCodecParam.
  if (type == codec::kType264KpSoft || type == codec::kType264KpHard) {
    inner.type = codec::kType264Soft;
  } else if (type == codec::kTypeHevcSoft) {
    inner.type = codec::kTypeHevcSoft;
  } else {
    log_.error("%s : %s line: %d, avcodec_find_decoder Failed", kSource, kFunction, __LINE__);
    return -2;
  }
  if (decoder_.SetCodecParam(&inner) != 0) return -1;
  if (int32_t rc = decoder_.Init(&inner); rc != 0) return rc;
  std::lock_guard lock(push_mutex_);
  if (store_.empty()) {
    try {
      // One 4:2:0 picture's worth of bytes, 460800 for 640x480. Widening before the multiplication
      // keeps large sizes from overflowing int.
      store_.resize(static_cast<size_t>(param->width) * static_cast<size_t>(param->height) * 3 / 2);
    } catch (const std::bad_alloc&) {
      log_.error("%s : %s line: %d, parameter-set store malloc Failed", kSource, kFunction, __LINE__);
      // The inner decoder is already initialised here, so it is released again; initialised_ is
      // still false and a later Init starts from the beginning.
      decoder_.Release();
      return -2;
    }
  }
  initialised_ = true;
  log_.message("%s : %s Success", kSource, kFunction);
  return 0;
}

int32_t SoftKPDecode::Release() {
  decoder_.Release();  // stops the worker first: last_shown_index_ is ours again
  std::lock_guard lock(push_mutex_);
  initialised_ = false;
  // An empty store makes the next Init size it for its own picture. started_ and the header
  // lengths are left alone, so pushes after a new Init skip the header scan but must build up the
  // stream state again.
  store_ = {};
  stored_ = false;
  stored_length_ = 0;
  store_value_ = 0;
  store_timestamp_ = 0;
  stored_index_ = 0;
  stream_valid_ = false;
  parameter_sets_seen_ = 0;
  kp_seen_ = false;
  last_shown_index_ = 0;
  return 0;
}

// The four-byte pass runs over its whole window first, so a four-byte code at 40 wins over a
// three-byte one at 20. Both passes end at position from + 127; starting behind `from` keeps the
// unit's own start code from being found.
size_t SoftKPDecode::scan_next_start(const uint8_t* data, size_t size, size_t from) {
  for (size_t i = from + 4, n = 0; n < kScanWindow && i + 4 <= size; ++i, ++n)
    if (four_byte_start(data + i)) return i;
  for (size_t i = from + 3, n = 0; n < kScanWindow + 1 && i + 3 <= size; ++i, ++n)
    if (three_byte_start(data + i)) return i;
  return size;
}

// The lengths are members and outlive the call, so the sets may come in separate pushes: one with
// only the SPS returns false, and a later one with the PPS completes the pair. With an SPS at 0
// and a PPS at 20, sps_length_ becomes 20 and the PPS is measured from there.
bool SoftKPDecode::scan_headers(const uint8_t* data, size_t size) {
  constexpr const char* kFunction = "SoftKPDecode::decode_head_and_init";
  const bool hevc = param_.type == codec::kTypeHevcSoft;
  const int first = type_at(data, size, 0, hevc);
  // The length of the set at `at`: up to the next start code, or the rest.
  auto length_from = [&](size_t at) {
    size_t next = scan_next_start(data, size, at);
    return static_cast<int>(next - at);
  };
  if (!hevc) {
    if (first == kParameterSetUnit) {
      sps_length_ = length_from(0);
      log_.message("%s :%s get sps len: %d, line:%d", kSource, kFunction, sps_length_, __LINE__);
      const size_t q = static_cast<size_t>(sps_length_);
      if (q < size && type_at(data, size, q, false) == kPictureParameterSet) {
        pps_length_ = length_from(q);
        log_.message("%s :%s get pps len: %d, line:%d", kSource, kFunction, pps_length_, __LINE__);
      }
    } else if (first == kPictureParameterSet) {
      pps_length_ = static_cast<int>(size);
      log_.message("%s :%s get pps len: %d, line:%d", kSource, kFunction, pps_length_, __LINE__);
    }
    return sps_length_ > 0 && pps_length_ > 0;
  }
  // HEVC needs three sets, looked for in the order 32, 33, 34. Each is examined only if the one
  // before it was found at the expected place; a unit that begins with 33 or 34 counts whole as
  // that set.
  if (first == 32) {
    vps_length_ = length_from(0);
    log_.message("%s :%s get vps len: %d, line:%d", kSource, kFunction, vps_length_, __LINE__);
    size_t q = static_cast<size_t>(vps_length_);
    if (q < size && type_at(data, size, q, true) == 33) {
      sps_length_ = length_from(q);
      log_.message("%s :%s get sps len: %d, line:%d", kSource, kFunction, sps_length_, __LINE__);
      q += static_cast<size_t>(sps_length_);
      if (q < size && type_at(data, size, q, true) == 34) pps_length_ = length_from(q);
    }
  } else if (first == 33) {
    sps_length_ = static_cast<int>(size);
    log_.message("%s :%s get sps len: %d", kSource, kFunction, sps_length_);
  } else if (first == 34) {
    pps_length_ = static_cast<int>(size);
  }
  return vps_length_ > 0 && sps_length_ > 0 && pps_length_ > 0;
}

void SoftKPDecode::forward(const uint8_t* data, size_t size, int32_t value, uint64_t timestamp) {
  VCodecBuffer unit{const_cast<uint8_t*>(data), static_cast<int32_t>(size), value, timestamp, 1};
  decoder_.PushVideoFrame(&unit);  // copies the bytes; never writes them
}

void SoftKPDecode::mismatch(const char* function, int line) {
  log_.error("%s:%s IDR&KP mismatch,SoftKPDecode discard frame,line:%d", kSource, function, line);
}

void SoftKPDecode::PushVideoFrame(const VCodecBuffer* frame) {
  constexpr const char* kFunction = "SoftKPDecode::PushVideoFrame";
  if (frame == nullptr || frame->data == nullptr || frame->length < 0) {
    log_.error("%s : %s invalid video frame, line: %d", kSource, kFunction, __LINE__);
    return;
  }
  // Held across the forward calls too, so the two units made from one KP frame cannot be separated
  // by another push.
  std::lock_guard lock(push_mutex_);
  if (!initialised_) {
    log_.error("%s : %s video decode has not init, line: %d", kSource, kFunction, __LINE__);
    return;
  }
  const uint8_t* data = frame->data;
  const size_t size = static_cast<size_t>(frame->length);
  if (!started_) {
    if (frame->keyFrame == 0) {
      log_.error("%s : %s video decode has not init, line: %d", kSource, kFunction, __LINE__);
      return;
    }
    // A unit that leaves the scan incomplete is dropped, though the lengths it gave are kept. The
    // unit that completes it goes on below and is handled like any other.
    if (!scan_headers(data, size)) return;
    started_ = true;
  }
  const int type = unit_type(data, size);
  const bool indexed = type == kParameterSetUnit || type == kKpFrame;
  // Six bytes for indexed units guarantee a header byte that is distinct from the index byte. The
  // upper limit is what the memcpy into store_ relies on.
  if (size < static_cast<size_t>(indexed ? kShortestIndexedUnit : kShortestUnit) ||
      size > capacity()) {
    log_.error("%s : %s unit of %zu bytes refused (type %d), line:%d", kSource, kFunction, size, type,
               __LINE__);
    return;
  }
  switch (type) {
    case kParameterSetUnit:
      if (parameter_sets_seen_ < 2) ++parameter_sets_seen_;
      stream_valid_ = true;
      // The index is the unit's last byte. It stays in the stored and forwarded bytes, because
      // before_decode needs it to recognise a repeat and cuts it off there.
      stored_index_ = data[size - 1];
      std::memcpy(store_.data(), data, size);
      stored_length_ = size;
      stored_ = true;
      store_value_ = frame->value;
      store_timestamp_ = frame->timestamp;
      forward(data, size, frame->value, frame->timestamp);
      return;
    case kAbandonMarker:
      log_.error("Receive NAL_VMB_IDR_ABANDON");
      return;
    case kKpFrame: {
      // Clearing stream_valid_ also stops the ordinary slices that follow, since they would build
      // on a picture that was not decoded.
      if (!stored_ || data[size - 1] != stored_index_) {
        stream_valid_ = false;
        mismatch(kFunction, __LINE__);
        return;
      }
      stream_valid_ = true;
      kp_seen_ = true;
      // The stored unit must go first, with its own value and timestamp: the slice behind it
      // predicts from that picture. Its index equals the one last seen by the worker, so
      // before_decode keeps it from being shown twice.
      forward(store_.data(), stored_length_, store_value_, store_timestamp_);
      rewritten_.assign(data, data + size - 1);
      // At least 5 bytes remain after the index is cut, and type 23 was only read behind a start
      // code, so header_at finds the header again.
      uint8_t& header = rewritten_[header_at(rewritten_.data(), rewritten_.size())];
      // The mask keeps the top three bits, with the reference importance, and sets the type to 1:
      // 0x77 becomes 0x61.
      header = static_cast<uint8_t>((header & 0xe1) | 0x01);  // a non-IDR slice
      forward(rewritten_.data(), rewritten_.size(), frame->value, frame->timestamp);
      return;
    }
    default:
      // One parameter-set unit alone is not enough at the start: a slice right after it is
      // refused, but passes after a matching KP frame or a second such unit. A mismatch clears
      // neither kp_seen_ nor the count, so later a single parameter-set unit resumes the flow.
      if (!stream_valid_ || !(kp_seen_ || parameter_sets_seen_ == 2)) {
        mismatch(kFunction, __LINE__);
        return;
      }
      forward(data, size, frame->value, frame->timestamp);
  }
}

// Runs on the worker without push_mutex_ and changes only the queued entry and last_shown_index_.
// False means decode but do not show. If index 5 follows 4, the unit is shown and 5 remembered;
// the copy sent ahead of a KP frame carries 5 again and returns false.
bool SoftKPDecode::before_decode(x264plug::VideoFrame& entry) {
  const size_t size = static_cast<size_t>(entry.length);
  if (unit_type(entry.data.data(), size) != kParameterSetUnit || size == 0) return true;
  const uint8_t index = entry.data[size - 1];
  entry.data[size - 1] = 0;  // the decoder reads zeroed padding behind the unit
  entry.length -= 1;
  if (index == last_shown_index_) {
    log_.message("Repeated and non-rendering");
    return false;
  }
  last_shown_index_ = index;
  return true;
}

}  // namespace softkpplug
