// SoftKPDecode: the decoder of KP streams ('264+'; 'VP8i' reads its units
// the same way). A KP stream is H.264 in Annex-B access units with three
// additions: parameter-set units (the IDR access unit, starting with its
// sequence parameter set) end in an index byte; KP frames (NAL type 23) end
// in the index of the parameter-set unit they predict from; abandon markers
// (NAL type 18) carry nothing. Before each KP frame whose index matches the
// latest parameter-set unit, a copy of that unit is decoded again without
// showing its picture, then the KP frame is decoded as an ordinary slice.
//
// Decoding, the worker, the key-frame gate and the overflow rule are those
// of SoftDecode, which this decoder drives: it applies the KP rules to each
// pushed unit and hands SoftDecode its own copies (the index byte cut and
// the KP header rewritten there, never in the caller's bytes). The overflow
// rule asks the host for no key frame: a KP stream recovers by itself at
// its next parameter-set unit.
//
// Stream state: joined after the first parameter-set unit (only
// parameter-set units and matching KP frames pass), flowing after a
// matching KP frame or a second parameter-set unit (everything passes but
// abandon markers and mismatching KP frames), invalid after a mismatching KP
// frame (as joined, until the next parameter-set unit or matching KP
// frame). A KP frame before any parameter-set unit is a mismatch.
//
// Threading: as SoftDecode; pushes are serialised by the decoder's lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "codec/codec_logger.h"
#include "codec/video_codec.h"
#include "soft_decode.h"

namespace softkpplug {

class SoftKPDecode final : public IVideoCodec {
 public:
  static constexpr int kShortestUnit = 5;         // start code, header, one byte
  static constexpr int kShortestIndexedUnit = 6;  // and the index byte
  static constexpr size_t kScanWindow = 124;      // positions searched for a start code
  static constexpr size_t kMaxIdleEntries = 20;   // the free queue after a burst

  SoftKPDecode(void* user, const codec::CodecLogger& log);
  ~SoftKPDecode() override;

  int32_t Init(const VideoCodecParam* param) override;  // 0, -1, -2 or -4
  int32_t Release() override;                           // always 0
  int32_t SetDisplayWindow(void* window) override;
  int32_t GetDisplayWindow(void** window) override;
  int32_t SetCodecParam(const VideoCodecParam* param) override;
  int32_t GetCodecParam(VideoCodecParam* param) override;
  void PushVideoFrame(const VCodecBuffer* frame) override;
  void SetMediaCallback(VideoFrameCallback frame, VideoErrorCallback error) override;
  void SetEncodeTypeIDR(int32_t) override {}

  // The next start code searched from unit position `from` the way the
  // header scan does: a four-byte one among the 124 positions from
  // from + 4, else a three-byte one among the 125 from from + 3; `size`
  // when there is none. Bounded by `size`.
  static size_t scan_next_start(const uint8_t* data, size_t size, size_t from);

 private:
  bool scan_headers(const uint8_t* data, size_t size);
  // Hands one unit to SoftDecode, which copies it.
  void forward(const uint8_t* data, size_t size, int32_t value, uint64_t timestamp);
  void mismatch(const char* function, int line);
  bool before_decode(x264plug::VideoFrame& entry);  // the worker's
  size_t capacity() const;

  const codec::CodecLogger& log_;
  VideoCodecParam param_{};  // the host's record; its type is the KP type code
  bool initialised_ = false;

  std::mutex push_mutex_;  // the stream state below
  bool started_ = false;   // a header scan succeeded; survives Release
  int sps_length_ = 0, pps_length_ = 0, vps_length_ = 0;  // survive Release
  std::vector<uint8_t> store_;  // the latest parameter-set unit, index included
  bool stored_ = false;         // store_ holds a unit
  size_t stored_length_ = 0;
  int32_t store_value_ = 0;
  uint64_t store_timestamp_ = 0;
  uint8_t stored_index_ = 0;
  bool stream_valid_ = false;
  int parameter_sets_seen_ = 0;  // stops at 2
  bool kp_seen_ = false;
  std::vector<uint8_t> rewritten_;  // a KP frame as it is decoded

  uint8_t last_shown_index_ = 0;  // the worker's

  x264plug::SoftDecode decoder_;  // last: its worker calls before_decode
};

}  // namespace softkpplug
