// LeadInDecode: a second decoder of SoftDecode that runs ahead through a
// seek's lead-in. After a seek the receive stream hands the decoder every
// frame from the key frame before the seek point on, marked decode-only,
// then the seek point's own frame (the target). SoftDecode's decoder keeps
// one thread (frame threads hold each picture back until later frames
// arrive, which a paused or ended stream never brings, and draining them
// drops the reference pictures the frames after the target need), so alone
// it decodes the lead-in one picture after another. This one decodes the
// same frames on frame threads and drains once the target is in, so the
// target's picture is ready as soon as several processors have decoded the
// frames before it. It lives for one lead-in; SoftDecode's own decoder still
// decodes every frame and keeps what the frames after the target refer to.
// Each picture goes to `Deliver` with its frame's sequence, in the order of
// the frames (a stream whose pictures leave in another order, with
// B-frames, is left to SoftDecode's decoder); SoftDecode lets the first of
// the two decoders that has a picture deliver it. One lead-in is decoded so
// at a time in the process; the others decode as before.
//
// Threading: start and stop come from SoftDecode's lifecycle thread; offer
// from SoftDecode's push hook, under its queue's lock (which orders the
// offers); decoding and Deliver on this decoder's own worker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "codec/codec_logger.h"
#include "video_frame.h"
#include "worker_queue.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace x264plug {

class LeadInDecode {
 public:
  struct Picture {
    const AVFrame& frame;
    int64_t sequence;       // of the frame it came from
    int64_t lead_in_begin;  // the sequence of the frame the lead-in began with
    int32_t value;          // and the timestamp: the frame's
    uint64_t timestamp;
  };
  using Deliver = std::function<void(const Picture&)>;
  // Whether the stream's decoder has finished the frame of this sequence.
  using Passed = std::function<bool(int64_t sequence)>;

  // Frame threads for a machine of `processors`; 0 where the stream's own
  // decoder would lose the processors it needs.
  static int threads_for(unsigned processors);

  LeadInDecode(const codec::CodecLogger& log, Deliver deliver, Passed passed);
  ~LeadInDecode();
  LeadInDecode(const LeadInDecode&) = delete;
  LeadInDecode& operator=(const LeadInDecode&) = delete;

  // `codec_id` is libavcodec's; false: no worker could be made. Both run
  // while SoftDecode's queue is closed.
  bool start(int codec_id, int threads);
  void stop();

  // A frame SoftDecode queued. A decode-only key frame begins a lead-in;
  // the decode-only frames after it, and the first frame that is not
  // decode-only (the target), follow it here. Everything else is ignored.
  void offer(const VideoFrame& frame);
  // The lead-in being offered goes on without this decoder, which gives
  // back the process's turn and its frame threads once its worker gets
  // there (no target will come to end the lead-in).
  void abandon();

 private:
  struct Origin {
    int32_t value = 0;
    uint64_t timestamp = 0;
  };
  static constexpr int kOrigins = 64;  // more than the frame threads hold back

  void decode(VideoFrame& entry);
  bool open();
  void close();
  void receive_pictures();

  const codec::CodecLogger& log_;
  const Deliver deliver_;
  const Passed passed_;
  // Set while SoftDecode's queue is closed, read under its lock.
  int codec_id_ = 0;
  int threads_ = 0;
  bool started_ = false;
  // Under SoftDecode's queue lock: a lead-in is being offered, and whether
  // the last frame offered was a key unit.
  bool feeding_ = false;
  bool last_offered_key_ = false;

  // The worker's.
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  Origin origins_[kOrigins];
  int64_t last_sequence_ = 0;
  // Of the lead-in being decoded.
  int frames_ = 0;
  int64_t begin_ = 0;
  int64_t last_delivered_ = -1;
  bool reorders_ = false;
  bool holds_turn_ = false;  // this is the lead-in the process decodes

  WorkerQueue queue_;  // last: its worker uses the fields above
};

}  // namespace x264plug
