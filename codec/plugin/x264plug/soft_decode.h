// SoftDecode: the software H.264 ('264s') and HEVC ('VP8i') decoder of
// X264Plug, on libavcodec's send/receive API. The caller's thread copies
// each pushed access unit into a queue entry; one worker thread per decoder
// decodes the entries in order and calls the frame callback with each
// picture: exactly width x height x 3/2 bytes of I420, with the value and
// timestamp of the unit it came from. Decoding runs with one thread (or
// slice threads), so a picture leaves as soon as its unit is decoded.
//
// A variant may have a seek's lead-in (a decode-only key frame, the
// decode-only frames after it and the first frame that is not decode-only)
// also decoded on frame threads by a LeadInDecode, where the machine has
// the processors: each picture leaves, once and in order, from whichever
// decoder has it first. The player's decoders do without: measured on 720p
// paused seeks (one and four participants, loaded and quiet machines), the
// second decoder fell behind this one after a few frames or brought the
// seek point no sooner, and with several participants its threads delayed
// the others.
//
// Flow control: frames are refused until the first key frame. When more
// than 10 frames wait (decode-only frames not counted: the lead-in decoder
// may run far ahead of this one), or the waiting frames, lead-in included,
// are more than kMaxQueued + kMostQueuedLeadIn or hold more than
// kMostQueuedBytes, queued frames are dropped up to the next parameter set
// (or H.264 IDR slice) and the host is asked once, through the error
// callback (event 0), for a key frame. A picture of another size than
// configured is neither copied nor delivered (the receive stream re-creates
// the decoder for a new size).
//
// Where the size allows (rows that meet the decoder's stride alignment and
// a coded height at most a quarter above the picture's), the decoder
// decodes straight into pooled buffers laid out as the packed picture
// (get_buffer), so a picture is delivered without copying it. When the
// coded height exceeds the picture's (1080 lines coded as 1088), the luma
// rows below the picture overlap where the packed U plane starts: U is then
// decoded beside it and copied into place for the delivery, and the rows it
// covered are put back after the callback (the decoder still reads them as
// a reference). Other sizes and formats use libavcodec's buffers and one
// copy into the picture buffer. A zero-length frame is queued like any other
// and decodes to nothing: the decoder keeps its reference pictures, so the
// units after it decode as if it had not been pushed.
//
// Threading: Init, Release, SetCodecParam and destruction come from one
// host thread at a time and never from inside a callback; PushVideoFrame
// may come from any host thread. Callbacks should be set before Init.
#pragma once

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "codec/codec_logger.h"
#include "codec/video_codec.h"
#include "lead_in_decode.h"
#include "nal_units.h"
#include "video_frame.h"
#include "worker_queue.h"

struct AVBufferPool;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace x264plug {

class SoftDecode final : public IVideoCodec {
 public:
  static constexpr int kMaxQueued = 10;
  // Decode-only frames waiting here beyond this leave the lead-in to this
  // decoder alone, which then paces the caller.
  static constexpr size_t kMostQueuedLeadIn = 250;
  // Bytes of every frame waiting here, lead-in included: a 2 s lead-in of
  // 1080p pictures (50 frames of up to 300 KiB) fits twice over; a decoder
  // whose caller outruns it holds no more.
  static constexpr size_t kMostQueuedBytes = size_t{32} << 20;

  // How a stream variant built on this decoder differs from it.
  struct Variant {
    // Runs on the worker before each entry is decoded; it may shorten the
    // entry. false: the entry's pictures are decoded but not delivered.
    std::function<bool(VideoFrame&)> before_decode;
    // Whether the overflow rule asks the host for a key frame.
    bool request_key_frames = true;
    // Most idle queue entries kept; 0: no limit.
    size_t spare_limit = 0;
    // Frame threads of the lead-in decoder: -1 by the machine's
    // processors, 0 none. It decodes the entries as pushed, so a variant
    // whose before_decode changes them must ask for none.
    int lead_in_threads = 0;
    // Runs on the lead-in decoder's worker before each of its pictures is
    // offered for delivery, with its frame's value (tests hold it there).
    std::function<void(int32_t value)> before_lead_in_delivery;
  };

  SoftDecode(void* user, const codec::CodecLogger& log);
  SoftDecode(void* user, const codec::CodecLogger& log, Variant variant);
  ~SoftDecode() override;

  int32_t Init(const VideoCodecParam* param) override;  // 0, -1, -2 or -4
  int32_t Release() override;                           // always 0
  int32_t SetDisplayWindow(void* window) override;
  int32_t GetDisplayWindow(void** window) override;
  int32_t SetCodecParam(const VideoCodecParam* param) override;
  int32_t GetCodecParam(VideoCodecParam* param) override;  // pix_fmt is 'i420'
  void PushVideoFrame(const VCodecBuffer* frame) override;
  void SetMediaCallback(VideoFrameCallback frame, VideoErrorCallback error) override;
  void SetEncodeTypeIDR(int32_t) override {}

 private:
  struct Origin {
    int32_t value = 0;
    uint64_t timestamp = 0;
  };
  static constexpr int kOrigins = 64;  // more than a decoder ever holds back

  // Each picture leaves once, in order, from whichever decoder has it
  // first. Both give their pictures in the same order. The lead-in decoder
  // gives only pictures in the order of their frames (it leaves streams
  // that reorder to the stream's decoder), and delivers a picture only once
  // the stream's decoder has finished every frame before its lead-in and
  // the lead-in's picture before it has left, from either decoder: a
  // picture it had before the stream's decoder got to the lead-in is the
  // stream's decoder's to deliver, and nothing after it may overtake it. So
  // what it delivers follows everything delivered before, and the stream's
  // decoder skips exactly those. A delivery runs under the lock: the
  // callback is never entered twice at once.
  class DeliveryOrder {
   public:
    void reset() {
      std::lock_guard lock(mutex_);
      through_ = -1;
      stream_done_ = -1;
      ahead_.clear();
      lead_in_begin_ = -1;
      lead_in_previous_ = -1;
    }
    // The stream's decoder finished the frame of `sequence`, and every
    // frame before it.
    void stream_decoded(int64_t sequence) {
      std::lock_guard lock(mutex_);
      stream_done_ = sequence;
    }
    bool stream_passed(int64_t sequence) {
      std::lock_guard lock(mutex_);
      return stream_done_ >= sequence;
    }
    template <typename Deliver>
    bool from_stream_decoder(int64_t sequence, Deliver&& deliver) {
      std::lock_guard lock(mutex_);
      while (!ahead_.empty() && ahead_.front() < sequence) ahead_.pop_front();  // never came here
      if (!ahead_.empty() && ahead_.front() == sequence) {
        ahead_.pop_front();
        return false;
      }
      through_ = std::max(through_, sequence);
      deliver();
      return true;
    }
    // `begin`: the sequence of the frame its lead-in began with.
    template <typename Deliver>
    bool from_lead_in_decoder(int64_t sequence, int64_t begin, Deliver&& deliver) {
      std::lock_guard lock(mutex_);
      if (begin != lead_in_begin_) {
        lead_in_begin_ = begin;
        lead_in_previous_ = -1;
      }
      const int64_t previous = std::exchange(lead_in_previous_, sequence);
      if (stream_done_ < begin - 1 || sequence <= through_ || previous > through_) return false;
      through_ = sequence;
      ahead_.push_back(sequence);
      deliver();
      return true;
    }

   private:
    std::mutex mutex_;
    int64_t through_ = -1;      // the latest frame whose picture left
    int64_t stream_done_ = -1;  // the latest frame the stream's decoder finished
    std::deque<int64_t> ahead_; // left from the lead-in decoder, in order
    int64_t lead_in_begin_ = -1;     // the lead-in the lead-in decoder's pictures are of
    int64_t lead_in_previous_ = -1;  // the frame of its picture before, in that lead-in
  };

  // Where a decoded picture's planes go inside one pooled buffer.
  struct PackedLayout {
    size_t u_offset = 0;       // the packed U position, or the side U plane
    size_t buffer_size = 0;    // with the decoder's reading slack
    size_t covered_bytes = 0;  // luma below the picture, under the packed U
    bool side_u = false;
  };

  int check_param(const VideoCodecParam* param);
  void decode(VideoFrame& entry);
  void receive_pictures(bool& delivered);
  // Starts the lead-in decoder where the variant and the machine allow it.
  void start_lead_in(int codec_id, size_t picture_size);
  // LeadInDecode's Deliver, on its worker.
  void deliver_lead_in(const LeadInDecode::Picture& picture);
  bool fits(const AVFrame& frame) const;  // the configured size and a planar 4:2:0 format, else logged
  // The packed picture of `frame` ready for delivery (in place or in the
  // picture buffer); null when it cannot be delivered.
  uint8_t* packed_picture(const AVFrame& frame);
  bool in_pool(const AVFrame& frame) const;
  // libavcodec's get_buffer2: a pooled packed buffer when `frame` fits one.
  static int get_buffer(AVCodecContext* context, AVFrame* frame, int flags);
  bool packed_layout(AVCodecContext* context, const AVFrame& frame, PackedLayout* layout) const;
  bool fill_packed(AVCodecContext* context, AVFrame* frame);
  // The push hook: drops queued units up to the next key unit.
  void discard_to_key(WorkerQueue::Frames& work, WorkerQueue::Frames& spare);

  const codec::CodecLogger& log_;
  void* const user_;
  const Variant variant_;
  bool show_ = true;  // the worker's: deliver the pictures of the entry in hand
  VideoFrameCallback frame_callback_ = nullptr;
  VideoErrorCallback error_callback_ = nullptr;
  VideoCodecParam param_{};
  NalSyntax syntax_ = NalSyntax::h264;
  bool initialised_ = false;

  // Decoding state: the worker's between Start and Stop.
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::vector<uint8_t> picture_;  // width x height x 3/2
  AVBufferPool* pool_ = nullptr;  // packed buffers of pool_layout_.buffer_size
  PackedLayout pool_layout_;
  std::vector<uint8_t> covered_;  // luma rows under the packed U, while it is delivered
  uint8_t* covered_at_ = nullptr; // where covered_ goes back after the delivery
  VCodecBuffer output_{};
  Origin origins_[kOrigins];
  int64_t last_sequence_ = 0;

  std::vector<uint8_t> lead_in_picture_;  // the lead-in worker's: width x height x 3/2
  DeliveryOrder order_;

  std::atomic<bool> started_{false};  // a key frame arrived
  // Only in the push hook: the queue's lock.
  bool discarding_ = false;
  int64_t next_sequence_ = 0;
  LeadInDecode lead_in_;  // its worker delivers through the fields above
  WorkerQueue queue_;     // last: its worker uses the fields above
};

}  // namespace x264plug
