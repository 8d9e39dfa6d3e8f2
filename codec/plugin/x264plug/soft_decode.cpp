/*
 * Decodes pushed H.264 or HEVC units into tightly packed I420 pictures and hands them to the
 * host's callback. PushVideoFrame copies a unit into the queue, whose worker runs decode and
 * receive_pictures on one libavcodec context. The sequence number given at the push travels as the
 * packet's pts and leads each picture back to its unit's value and timestamp. The same push offers
 * the unit to the lead-in decoder, and order_ settles which of the two delivers a picture. Where
 * the layout allows, libavcodec writes straight into pooled packed buffers; other pictures are
 * copied.
 */
#include "soft_decode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
}

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include "codec/codec_types.h"
#include "codec_names.h"
#include "param_rules.h"

namespace x264plug {
namespace {

constexpr const char* kSource = "SoftDecode.cpp";
constexpr WorkerQueue::Names kWorkerNames{kSource, "SoftDecode", "SoftDecode::decode_decode",
                                          "SoftDecode::decode_decode", "decode",
                                          "SoftDecode::Stop"};
// Planes of a packed buffer start on this boundary (the widest SIMD loads).
constexpr size_t kPlaneAlign = 64;
// Room past the last plane for the decoder's reads beyond its rows.
constexpr size_t kTailSlack = 4096;

// Rounds up to a multiple: 100 to 64 gives 128, and 128 stays 128. `to` must not be zero.
size_t align_up(size_t value, size_t to) { return (value + to - 1) / to * to; }

// The I420 planes of `frame`, `width` x `height`, packed at `out`.
void copy_i420(const AVFrame& frame, int width, int height, uint8_t* out) {
  // `out` is captured by reference and moves on by w x h per plane, so three calls in the order Y,
  // U, V leave no gap between the planes.
  auto copy_plane = [&out](const uint8_t* source, int stride, int w, int h) {
    if (stride == w) {
      memcpy(out, source, static_cast<size_t>(w) * h);
      out += static_cast<size_t>(w) * h;
      return;
    }
    // The stride can be wider than the row, so rows are copied one by one without their padding.
    // The product is taken in ptrdiff_t to keep it out of int range limits.
    for (int row = 0; row < h; ++row, out += w) memcpy(out, source + static_cast<ptrdiff_t>(row) * stride, w);
  };
  copy_plane(frame.data[0], frame.linesize[0], width, height);
  copy_plane(frame.data[1], frame.linesize[1], width / 2, height / 2);
  copy_plane(frame.data[2], frame.linesize[2], width / 2, height / 2);
}

}  // namespace

SoftDecode::SoftDecode(void* user, const codec::CodecLogger& log)
    : SoftDecode(user, log, Variant{}) {}

// Both lambdas run on the lead-in decoder's worker, which starts in Init, long after every member
// they reach through `this` has been built.
SoftDecode::SoftDecode(void* user, const codec::CodecLogger& log, Variant variant)
    : log_(log),
      user_(user),
      variant_(std::move(variant)),
      lead_in_(
          log, [this](const LeadInDecode::Picture& picture) { deliver_lead_in(picture); },
          [this](int64_t sequence) { return order_.stream_passed(sequence); }),
      queue_(log, kWorkerNames) {
  log_.message("%s : %s SoftDecode construction success", kSource, "SoftDecode::SoftDecode");
}

SoftDecode::~SoftDecode() {
  // An Init that failed after allocating has released everything itself, so a running decoder is
  // the one case left to handle here.
  if (initialised_) Release();
  log_.message("%s : %s SoftDecode deconstruction success", kSource, "SoftDecode::~SoftDecode");
}

int32_t SoftDecode::SetDisplayWindow(void*) {
  // The window is ignored: pictures leave through the frame callback and nothing is drawn here.
  log_.message("%s : %s Set Display Success", kSource, "SoftDecode::SetDisplayWindow");
  return 0;
}

int32_t SoftDecode::GetDisplayWindow(void**) {
  log_.message("%s : %s Get Display Success", kSource, "SoftDecode::GetDisplayWindow");
  return 0;
}

void SoftDecode::SetMediaCallback(VideoFrameCallback frame, VideoErrorCallback error) {
  // Either callback may be null; both are tested before each call. user_ goes back to the host as
  // the first argument.
  frame_callback_ = frame;
  error_callback_ = error;
  log_.message("[%p]SoftDecode::SetMediaCallback error callback : %p", static_cast<void*>(this),
               reinterpret_cast<void*>(error));
}

int32_t SoftDecode::GetCodecParam(VideoCodecParam* param) {
  if (param == nullptr) {
    log_.error("%s : %s Invalid param, line: %d", kSource, "SoftDecode::GetCodecParam", __LINE__);
    return -1;
  }
  // The held record itself is changed, so SetCodecParam compares later records against I420 from
  // here on.
  param_.pix_fmt = codec::kPixI420;
  *param = param_;
  log_.message("%s : %s GetCodecParam Success.", kSource, "SoftDecode::GetCodecParam");
  return 0;
}

int32_t SoftDecode::SetCodecParam(const VideoCodecParam* param) {
  // A changed record on a running decoder goes through Release and Init, which builds a new
  // libavcodec context: the reference pictures are gone and decoding needs a key frame again.
  return apply_codec_param(*this, param_, initialised_, param, log_, kSource,
                           "SoftDecode::SetCodecParam", "%s : %s SetCodecParam Success.");
}

int SoftDecode::check_param(const VideoCodecParam* param) {
  constexpr const char* kFunction = "SoftDecode::check_video_dec_param";
  if (param == nullptr) {
    log_.error("%s : %s invalid video decode param, line: %d", kSource, kFunction, __LINE__);
    return -1;
  }
  log_.message("%s : %s VideoDecodeInit param : type=%s, width=%d, height=%d, bitrate=%d, fps=%d, "
               "pix_fmt=%s",
               kSource, kFunction, type_name(param->type), param->width, param->height,
               param->bitrate, param->fps, pixel_format_name(param->pix_fmt));
  // 4:2:0 chroma has half the width and height, and the plane sizes below divide by two without
  // rounding, so an odd size such as 1280x721 is refused.
  if (param->width <= 0 || param->height <= 0 || param->width % 2 != 0 || param->height % 2 != 0)
    return -1;
  // A decoder used without the hub's creation record takes this one.
  if (param_.type == 0) param_ = *param;
  // Of a later record just the size is taken: a decoder that holds the H.264 type keeps it even
  // when Init is given an HEVC record.
  param_.width = param->width;
  param_.height = param->height;
  return 0;
}

// Returns 0 at once when already running, without looking at the record. Otherwise -1 means a bad
// record, -2 a libavcodec or memory failure and -4 no worker. Failures after the record check go
// through Release, which copes with a half-built decoder because the libavcodec free functions
// accept null pointers.
int32_t SoftDecode::Init(const VideoCodecParam* param) {
  constexpr const char* kFunction = "SoftDecode::Init";
  if (initialised_) return 0;
  log_.message("%s : %s Start", kSource, kFunction);
  if (int rc = check_param(param); rc != 0) return rc;

  // Types other than the two software ones leave this null and end in -2.
  const AVCodec* decoder = nullptr;
  if (param_.type == codec::kType264Soft) {
    decoder = avcodec_find_decoder(AV_CODEC_ID_H264);
    syntax_ = NalSyntax::h264;
  } else if (param_.type == codec::kTypeHevcSoft) {
    decoder = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    syntax_ = NalSyntax::hevc;
  }
  if (decoder == nullptr) {
    log_.error("%s : %s line: %d, avcodec_find_decoder Failed", kSource, kFunction, __LINE__);
    Release();
    return -2;
  }
  context_ = avcodec_alloc_context3(decoder);
  if (context_ == nullptr) {
    log_.error("%s : %s line: %d, avcodec_alloc_context3 Failed", kSource, kFunction, __LINE__);
    Release();
    return -2;
  }
  // Frame threads would hold pictures back by one frame per thread. With
  // one thread, decoding and get_buffer run on the worker alone, which the
  // packed buffers rely on (covered luma rows are moved between decodes).
  context_->thread_count = 1;
  context_->thread_type = FF_THREAD_SLICE;
  // Both fields must be set before avcodec_open2, since get_buffer finds its SoftDecode through
  // opaque.
  context_->opaque = this;
  context_->get_buffer2 = &SoftDecode::get_buffer;
  if (avcodec_open2(context_, decoder, nullptr) < 0) {
    log_.error("%s : %s line: %d,  VideoDecoderInit avcodec_open2 Failed", kSource, kFunction,
               __LINE__);
    Release();
    return -2;
  }
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  if (frame_ == nullptr || packet_ == nullptr) {
    log_.error("%s : %s line: %d, VideoDecoderInit avcodec_alloc_frame Failed", kSource, kFunction,
               __LINE__);
    Release();
    return -2;
  }
  // One byte of luma and half a byte of chroma per pixel: 1280x720 takes 1,382,400 bytes.
  const size_t picture_size = static_cast<size_t>(param_.width) * param_.height * 3 / 2;
  try {
    picture_.assign(picture_size, 0);
  } catch (const std::bad_alloc&) {
    log_.error("%s : %s line: %d,  VideoDecoderInit YUVFrame malloc Failed", kSource, kFunction,
               __LINE__);
    Release();
    return -2;
  }
  // Size and length stay fixed until Release; receive_pictures changes just the data pointer,
  // value and timestamp for each picture.
  output_ = VCodecBuffer{picture_.data(), static_cast<int32_t>(picture_size), 0, 0, 0};
  last_sequence_ = 0;
  // Both decoders and order_ identify a frame by this number, so numbering and order_ start again
  // together, before either worker runs.
  next_sequence_ = 0;
  order_.reset();
  // Comes before the queue opens, because the push hook reads the lead-in decoder's state as soon
  // as a frame arrives.
  start_lead_in(decoder->id, picture_size);

  log_.message("%s : %s Start", kSource, "SoftDecode::Start");
  WorkerQueue::Options options;
  options.spare_limit = variant_.spare_limit;
  // order_ learns that a unit is finished whether or not it gave a picture; otherwise a parameter
  // set alone would leave its sequence open.
  const WorkerQueue::Process process = [this](VideoFrame& entry) {
    decode(entry);
    order_.stream_decoded(entry.sequence);
  };
  if (!queue_.start(process, std::move(options))) {
    log_.error("%s : %s , line : %d _beginthreadex failed", kSource, "SoftDecode::Start", __LINE__);
    log_.error("%s : %s ,line: %d  CreateThread Start Failed", kSource, kFunction, __LINE__);
    Release();
    return -4;
  }
  log_.message("%s : %s Success", kSource, "SoftDecode::Start");
  // Set last, so a failed Init can be tried again.
  initialised_ = true;
  log_.message("%s : %s Success", kSource, kFunction);
  return 0;
}

int32_t SoftDecode::Release() {
  constexpr const char* kFunction = "SoftDecode::Release";
  log_.message("%s : %s Start", kSource, kFunction);
  // The queue stops first: its push hook feeds the lead-in decoder and its worker uses the
  // context. Both workers must have ended before the pictures, frame and context below are freed.
  queue_.stop();
  lead_in_.stop();
  initialised_ = false;
  picture_ = {};
  lead_in_picture_ = {};
  output_ = VCodecBuffer{};
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  avcodec_free_context(&context_);
  // Buffers still referenced keep their memory until they are let go.
  av_buffer_pool_uninit(&pool_);
  pool_layout_ = PackedLayout{};
  log_.message("%s : %s Success", kSource, kFunction);
  return 0;
}

void SoftDecode::PushVideoFrame(const VCodecBuffer* frame) {
  constexpr const char* kFunction = "SoftDecode::PushVideoFrame";
  if (!queue_.admits(frame, kFunction)) return;
  // Until the first key frame has been pushed, other frames are refused with an error, since they
  // refer to pictures the decoder does not have.
  if (frame->keyFrame != 0) started_.store(true);
  if (!started_.load()) {
    log_.error("%s : %s video decode has not init, line: %d", kSource, kFunction, __LINE__);
    return;
  }
  std::unique_ptr<VideoFrame> entry = queue_.take_spare();
  try {
    if (!entry) entry = std::make_unique<VideoFrame>();
    // The unit is copied because it is decoded later on the worker. The padding is there for
    // libavcodec's bitstream readers, which may read past the end of a packet.
    entry->assign(frame->data, frame->length, AV_INPUT_BUFFER_PADDING_SIZE);
  } catch (const std::bad_alloc&) {
    log_.error("%s : %s ,line:%d Get VideoFrame Failed", kSource, kFunction, __LINE__);
    return;
  }
  entry->value = frame->value;
  entry->timestamp = frame->timestamp;
  entry->key = frame->keyFrame != 0;
  entry->decode_only = frame->decodeOnly != 0;

  // Filled in by the hook under the queue's lock and acted on after push has returned.
  bool request_idr = false;
  size_t queued = 0;
  const bool pushed = queue_.push(std::move(entry), [&](WorkerQueue::Frames& work,
                                                        WorkerQueue::Frames& spare) {
    // Numbered under the lock, so sequences follow the queue's order even when several threads
    // push.
    work.back()->sequence = next_sequence_++;
    size_t lead_in = 0, bytes = 0;
    for (const auto& e : work) {
      lead_in += e->decode_only ? 1 : 0;
      bytes += static_cast<size_t>(e->length);
    }
    // Decode-only frames do not count as backlog, or a long seek would look like a slow decoder:
    // five entries with three decode-only give 2. They have limits of their own in entries and
    // bytes.
    queued = work.size() - lead_in;
    const bool over = queued > kMaxQueued || work.size() > kMaxQueued + kMostQueuedLeadIn || bytes > kMostQueuedBytes;
    // Crossing a limit asks for a key frame once; pushes made while discarding go on do not ask
    // again.
    if (over && !discarding_) {
      discarding_ = true;
      request_idr = true;
    }
    // Dropped units would leave gaps in what the lead-in decoder sees. After abandon(), offer()
    // ignores frames until a decode-only key frame begins another lead-in.
    if (discarding_ || lead_in > kMostQueuedLeadIn) lead_in_.abandon();
    if (discarding_) {
      discard_to_key(work, spare);
      return;
    }
    lead_in_.offer(*work.back());
  });
  if (!pushed || !request_idr) return;
  // The host is called outside the lock: it may push again from here.
  log_.error("[%p] : Video decoder cache to many frames[%d], discard some frames",
             static_cast<void*>(this), static_cast<int>(queued));
  if (!variant_.request_key_frames) return;
  if (error_callback_ != nullptr) {
    log_.message("[%p] request idr frame", static_cast<void*>(this));
    error_callback_(user_, 0, 0);
  } else {
    log_.warning("[%p] no callback, could not request idr frame", static_cast<void*>(this));
  }
}

// Runs under the queue's lock. Units leave from the front until one begins with a key unit and the
// queue is within kMaxQueued, so a key frame is dropped too while the queue is still too long. If
// the queue runs empty, discarding_ stays set and the next push continues here.
void SoftDecode::discard_to_key(WorkerQueue::Frames& work, WorkerQueue::Frames& spare) {
  while (!work.empty()) {
    VideoFrame& front = *work.front();
    // Judged by the first unit in the data, not by the host's key flag.
    int type = first_nal_type(syntax_, front.data.data(), static_cast<size_t>(front.length));
    if (is_key_nal(syntax_, type) && work.size() <= kMaxQueued) {
      discarding_ = false;
      log_.message("[%p] : Video frames discard done", static_cast<void*>(this));
      return;
    }
    // Dropped entries go to the spares, so their buffers serve later pushes.
    spare.push_back(std::move(work.front()));
    work.pop_front();
  }
}

void SoftDecode::decode(VideoFrame& entry) {
  const int64_t sequence = entry.sequence;
  last_sequence_ = sequence;
  // Stored before the unit is sent, for the picture to find by its pts. Sequences n and n +
  // kOrigins share a slot, so a picture has to come out before that many further units have gone
  // in.
  origins_[sequence % kOrigins] = {entry.value, entry.timestamp};
  // A false answer hides the pictures received during this call; the unit is still decoded,
  // because later ones may refer to it.
  show_ = !variant_.before_decode || variant_.before_decode(entry);
  bool delivered = false;
  if (entry.length == 0) {
    // An empty unit carries nothing to decode. Sending it as an empty packet
    // would start the end-of-stream drain, after which the decoder takes
    // units again only once flushed, and a flush drops its reference
    // pictures: every following non-key unit would then decode to nothing
    // until the next key frame. So it only hands out what is ready.
    receive_pictures(delivered);
    if (!delivered)
      log_.message("[%p] : Decoder do not output frame, input size : %d, consume size : %d",
                   static_cast<void*>(this), entry.length, 0);
    return;
  }
  packet_->data = entry.data.data();
  packet_->size = entry.length;
  packet_->pts = sequence;
  packet_->dts = AV_NOPTS_VALUE;
  int result = avcodec_send_packet(context_, packet_);
  // EAGAIN means the decoder takes no input until its pictures are collected. The packet was not
  // consumed, so the same one is sent again.
  if (result == AVERROR(EAGAIN)) {
    receive_pictures(delivered);
    result = avcodec_send_packet(context_, packet_);
  }
  receive_pictures(delivered);
  // Having no picture is normal for a parameter set alone; the error line is added when the send
  // itself failed.
  if (!delivered) {
    log_.message("[%p] : Decoder do not output frame, input size : %d, consume size : %d",
                 static_cast<void*>(this), entry.length, result);
    if (result < 0)
      log_.error("%s : %s ,line:%d Run avcodec_decode_video2 error", kSource,
                 "SoftDecode::decode_decode", __LINE__);
  }
}

void SoftDecode::receive_pictures(bool& delivered) {
  // Ends at the first non-zero result, be it more input needed, end of stream or an error. One
  // unit can thus give no picture, one or several.
  while (avcodec_receive_frame(context_, frame_) == 0) {
    int64_t pts = frame_->pts != AV_NOPTS_VALUE ? frame_->pts : frame_->pkt_dts;
    // A picture without a usable number is credited to the unit sent last, which also keeps the
    // index into origins_ from going negative.
    if (pts == AV_NOPTS_VALUE || pts < 0) pts = last_sequence_;
    const bool first = order_.from_stream_decoder(pts, [&] {
      uint8_t* picture = packed_picture(*frame_);
      // A picture of the wrong size or format leaves `delivered` false, so decode logs the unit as
      // giving no output.
      if (picture == nullptr) return;
      const Origin& origin = origins_[pts % kOrigins];
      output_.data = picture;
      output_.value = origin.value;
      output_.timestamp = origin.timestamp;
      delivered = true;
      if (frame_callback_ != nullptr && show_) frame_callback_(user_, &output_, 1);
      // packed_picture laid U over luma rows the decoder still predicts from. They are put back
      // before the next decoder call, so the host must be done with the picture when its callback
      // returns.
      if (covered_at_ != nullptr) {
        std::memcpy(covered_at_, covered_.data(), covered_.size());
        covered_at_ = nullptr;
      }
    });
    // The lead-in decoder delivered this picture already.
    if (!first) delivered = true;
    // Comes after the callback because output_.data may point into this frame's buffer.
    av_frame_unref(frame_);
  }
}

void SoftDecode::start_lead_in(int codec_id, size_t picture_size) {
  int threads = variant_.lead_in_threads;
  // A negative setting chooses by machine: 8 processors give min(4, 6) = 4 threads, while 4
  // processors give 0. Zero, set or computed, leaves the lead-in decoder off.
  if (threads < 0) threads = LeadInDecode::threads_for(std::thread::hardware_concurrency());
  if (threads <= 0) return;
  try {
    // The lead-in worker gets its own buffer, since picture_ belongs to the queue's worker.
    // Failures here do not fail Init: the lead-in decoder just saves time.
    lead_in_picture_.assign(picture_size, 0);
  } catch (const std::bad_alloc&) {
    return;  // seeks decode on this decoder alone
  }
  if (!lead_in_.start(codec_id, threads))
    log_.warning("%s : no lead-in decoder: seeks decode on one thread", kSource);
}

// Runs on the lead-in decoder's worker. order_ decides whether the lambda runs, and the picture is
// copied in each case because that decoder's frames do not come from pool_.
void SoftDecode::deliver_lead_in(const LeadInDecode::Picture& picture) {
  if (variant_.before_lead_in_delivery) variant_.before_lead_in_delivery(picture.value);
  order_.from_lead_in_decoder(picture.sequence, picture.lead_in_begin, [&] {
    if (!fits(picture.frame)) return;
    copy_i420(picture.frame, param_.width, param_.height, lead_in_picture_.data());
    // A local record, as output_ is in use by the queue's worker.
    VCodecBuffer output{lead_in_picture_.data(), static_cast<int32_t>(lead_in_picture_.size()), picture.value,
                        picture.timestamp, 0};
    if (frame_callback_ != nullptr) frame_callback_(user_, &output, 1);
  });
}

bool SoftDecode::fits(const AVFrame& frame) const {
  // The buffers are sized for the configured picture, so a stream that changes size gives no
  // pictures until the codec is set up anew.
  if (frame.width != param_.width || frame.height != param_.height) {
    log_.error("%s : %s ,decode width %d ,decode height :%d, line:%d ", kSource, "SoftDecode::Fill_YUV_Frame",
               frame.width, frame.height, __LINE__);
    return false;
  }
  // YUVJ420P has the same planes as YUV420P and differs in value range alone. Ten-bit formats,
  // with two bytes per sample, stop here.
  if (frame.format != AV_PIX_FMT_YUV420P && frame.format != AV_PIX_FMT_YUVJ420P) {
    log_.error("%s : %s unsupported decoded format:%d, line:%d", kSource, "SoftDecode::Fill_YUV_Frame", frame.format,
               __LINE__);
    return false;
  }
  return true;
}

// Returns I420 without gaps in one of three ways: a full copy into picture_, the decoder's own
// buffer as it is, or that buffer after U alone has been moved. The pointer holds until the next
// picture or the frame's release.
uint8_t* SoftDecode::packed_picture(const AVFrame& frame) {
  const int width = param_.width, height = param_.height;
  if (!fits(frame)) return nullptr;
  if (!in_pool(frame)) {
    copy_i420(frame, width, height, picture_.data());
    return picture_.data();
  }
  uint8_t* base = frame.data[0];
  if (!pool_layout_.side_u) return base;
  // U was decoded beside the picture: move it into place, keeping the luma
  // rows it covers for the decoder.
  const size_t luma = static_cast<size_t>(width) * height;
  // For 1920x1080 coded as 1088 rows, the 8 extra luma rows cover 15,360 bytes where U belongs.
  // They are saved before U's 518,400 bytes go in; V already lies behind them. The U plane beside
  // the picture stays intact for the decoder.
  covered_.assign(base + luma, base + luma + pool_layout_.covered_bytes);
  covered_at_ = base + luma;
  std::memcpy(base + luma, frame.data[1], luma / 4);
  return base;
}

// Checks the frame against the current layout rather than assuming it: the default allocator may
// have supplied it, or cropping at the top or left may have moved data[0]. A mismatch leads to the
// copying path.
bool SoftDecode::in_pool(const AVFrame& frame) const {
  const size_t w = static_cast<size_t>(param_.width), h = static_cast<size_t>(param_.height);
  return pool_ != nullptr && frame.buf[0] != nullptr && frame.buf[1] == nullptr &&
         frame.buf[0]->data == frame.data[0] && static_cast<size_t>(frame.buf[0]->size) == pool_layout_.buffer_size &&
         frame.data[1] == frame.data[0] + pool_layout_.u_offset && frame.data[2] == frame.data[0] + w * h * 5 / 4 &&
         static_cast<size_t>(frame.linesize[0]) == w && static_cast<size_t>(frame.linesize[1]) == w / 2 &&
         static_cast<size_t>(frame.linesize[2]) == w / 2;
}

// libavcodec calls this for each picture it is about to decode. When fill_packed declines, the
// frame is still untouched and the default allocator can take it.
int SoftDecode::get_buffer(AVCodecContext* context, AVFrame* frame, int flags) {
  auto* self = static_cast<SoftDecode*>(context->opaque);
  if (self != nullptr && self->fill_packed(context, frame)) return 0;
  return avcodec_default_get_buffer2(context, frame, flags);
}

bool SoftDecode::packed_layout(AVCodecContext* context, const AVFrame& frame, PackedLayout* layout) const {
  if (frame.format != AV_PIX_FMT_YUV420P && frame.format != AV_PIX_FMT_YUVJ420P) return false;
  const int w = param_.width, h = param_.height, coded_h = frame.height;
  // The frame comes at the coded size: as wide as the picture, and at most
  // a quarter taller (the rows below end before the packed V plane).
  if (frame.width != w || coded_h < h || coded_h % 2 != 0 || coded_h - h > h / 4) return false;
  int aligned_w = w, aligned_h = coded_h;
  int stride_align[AV_NUM_DATA_POINTERS] = {};
  avcodec_align_dimensions2(context, &aligned_w, &aligned_h, stride_align);
  // If the decoder needs wider rows, they could not lie end to end, so packing is given up.
  if (aligned_w != w) return false;
  const size_t width = static_cast<size_t>(w), luma = width * static_cast<size_t>(h);
  for (int plane = 0; plane < 3; ++plane) {
    const size_t stride = plane == 0 ? width : width / 2;
    const size_t align = static_cast<size_t>(std::max(stride_align[plane], 1));
    // Each stride has to suit the decoder's SIMD loads by itself. With an alignment of 32, width
    // 1280 passes (chroma 640), but 1312 fails on its chroma stride of 656.
    if (stride % align != 0 || align > kPlaneAlign) return false;
  }
  const size_t v_offset = luma * 5 / 4;
  // The base is aligned, so aligned offsets make aligned planes. At 1280x720 U starts at 921,600
  // and V at 1,152,000, both multiples of 64.
  if (luma % kPlaneAlign != 0 || v_offset % kPlaneAlign != 0) return false;
  // Chroma rows the decoder may touch, with its slack below the picture.
  const size_t chroma_bytes = width / 2 * (static_cast<size_t>(aligned_h) + 1) / 2;
  size_t end = v_offset + chroma_bytes;
  // Rows coded below the picture would run into U's packed place, so U is then decoded behind V,
  // past V's extra rows and the slack.
  layout->side_u = coded_h != h;
  layout->covered_bytes = width * static_cast<size_t>(coded_h - h);
  if (layout->side_u) {
    layout->u_offset = align_up(end + kTailSlack, kPlaneAlign);
    end = layout->u_offset + chroma_bytes;
  } else {
    layout->u_offset = luma;
  }
  // The aligned luma rows can reach further than the chroma planes, so the larger end counts.
  end = std::max(end, width * static_cast<size_t>(aligned_h));
  layout->buffer_size = end + kTailSlack;
  return true;
}

// Each false return comes before the frame is written to, which get_buffer's fallback relies on.
bool SoftDecode::fill_packed(AVCodecContext* context, AVFrame* frame) {
  PackedLayout layout;
  if (!packed_layout(context, *frame, &layout)) return false;
  // A new size or U position needs a new pool. Frames still held from the old one stay valid, and
  // in_pool compares them with the new layout.
  if (pool_ == nullptr || layout.buffer_size != pool_layout_.buffer_size || layout.u_offset != pool_layout_.u_offset) {
    av_buffer_pool_uninit(&pool_);
    pool_ = av_buffer_pool_init(layout.buffer_size, av_buffer_allocz);
    if (pool_ == nullptr) return false;
    pool_layout_ = layout;
    log_.message("[%p] : decoding into packed pictures of %dx%d%s", static_cast<void*>(this), param_.width,
                 param_.height, layout.side_u ? ", U beside" : "");
  }
  AVBufferRef* buffer = av_buffer_pool_get(pool_);
  if (buffer == nullptr) return false;
  uint8_t* base = buffer->data;
  // The offsets were checked relative to the base, so the base must be aligned too. On failure the
  // buffer is given back first.
  if (reinterpret_cast<uintptr_t>(base) % kPlaneAlign != 0) {
    av_buffer_unref(&buffer);
    return false;
  }
  const size_t width = static_cast<size_t>(param_.width);
  const size_t luma = width * static_cast<size_t>(param_.height);
  // The frame now owns this reference; the buffer returns to the pool once the decoder and the
  // worker have both let go of it.
  frame->buf[0] = buffer;
  frame->data[0] = base;
  frame->data[1] = base + layout.u_offset;
  // V is decoded at its final place in both layouts, so at most U has to move afterwards.
  frame->data[2] = base + luma * 5 / 4;
  frame->linesize[0] = param_.width;
  frame->linesize[1] = frame->linesize[2] = param_.width / 2;
  // libavcodec expects extended_data to point at data when the planes fit in that array.
  frame->extended_data = frame->data;
  return true;
}

}  // namespace x264plug
