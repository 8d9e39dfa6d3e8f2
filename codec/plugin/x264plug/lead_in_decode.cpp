#include "lead_in_decode.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <atomic>
#include <new>
#include <utility>

namespace x264plug {
namespace {

constexpr const char* kSource = "LeadInDecode.cpp";
constexpr WorkerQueue::Names kWorkerNames{kSource, "LeadInDecode", "LeadInDecode::decode", "LeadInDecode::decode",
                                          "lead-in", nullptr};
// Four frame threads take a 720p lead-in in about 60 % of the time of one
// (measured on eight processors); the stream's own decoder and the render
// keep processors of their own.
constexpr int kMostThreads = 4;
constexpr unsigned kLeastProcessors = 6;

// One lead-in decoder runs at a time in the process: when several
// participants seek together, their lead-ins all decoded twice would take
// the processors their own decoders need.
std::atomic<bool> g_lead_in_running{false};

}  // namespace

int LeadInDecode::threads_for(unsigned processors) {
  if (processors < kLeastProcessors) return 0;
  return std::min<int>(kMostThreads, static_cast<int>(processors) - 2);
}

LeadInDecode::LeadInDecode(const codec::CodecLogger& log, Deliver deliver, Passed passed)
    : log_(log), deliver_(std::move(deliver)), passed_(std::move(passed)), queue_(log, kWorkerNames) {}

LeadInDecode::~LeadInDecode() { stop(); }

bool LeadInDecode::start(int codec_id, int threads) {
  codec_id_ = codec_id;
  threads_ = threads;
  feeding_ = false;
  started_ = queue_.start([this](VideoFrame& entry) { decode(entry); });
  return started_;
}

void LeadInDecode::stop() {
  queue_.stop();
  close();
  started_ = false;
  feeding_ = false;
}

void LeadInDecode::offer(const VideoFrame& frame) {
  if (!started_) return;
  // Parameter sets pushed apart from their key frame are key units too: a
  // run of them begins one lead-in.
  const bool begins = frame.decode_only && frame.key && !(feeding_ && last_offered_key_);
  if (begins) feeding_ = true;
  if (!feeding_) return;
  last_offered_key_ = frame.key;
  // The target ends the lead-in; a frame that is neither decode-only nor
  // after a lead-in never gets here.
  if (!frame.decode_only) feeding_ = false;
  std::unique_ptr<VideoFrame> copy = queue_.take_spare();
  try {
    if (!copy) copy = std::make_unique<VideoFrame>();
    copy->assign(frame.data.data(), frame.length, AV_INPUT_BUFFER_PADDING_SIZE);
  } catch (const std::bad_alloc&) {
    // The stream's own decoder still has the frame: only the head start is lost.
    feeding_ = false;
    return;
  }
  copy->value = frame.value;
  copy->timestamp = frame.timestamp;
  copy->sequence = frame.sequence;
  copy->key = begins;  // in this queue: the frame that begins a lead-in
  copy->decode_only = frame.decode_only;
  queue_.push(std::move(copy));
}

void LeadInDecode::abandon() {
  if (!started_ || !feeding_) return;
  feeding_ = false;
  // An empty entry tells the worker that no more of this lead-in comes.
  std::unique_ptr<VideoFrame> end = queue_.take_spare();
  try {
    if (!end) end = std::make_unique<VideoFrame>();
  } catch (const std::bad_alloc&) {
    return;  // the next lead-in or the release gives the turn back
  }
  end->length = 0;
  end->key = false;
  end->decode_only = false;
  queue_.push(std::move(end));
}

void LeadInDecode::decode(VideoFrame& entry) {
  if (entry.length == 0) {
    if (context_ == nullptr) return;
    close();
    log_.message("%s : lead-in given up after %d frames: the stream left it", kSource, frames_);
    return;
  }
  // A new lead-in (a seek during one) replaces what was begun.
  if (entry.key) {
    if (!open()) return;
    begin_ = entry.sequence;
  }
  if (context_ == nullptr) return;
  if (passed_(entry.sequence)) {
    // The stream's decoder got here first: nothing left to gain.
    close();
    log_.message("%s : lead-in given up after %d frames: the stream's decoder is ahead", kSource, frames_);
    return;
  }
  ++frames_;
  origins_[entry.sequence % kOrigins] = {entry.value, entry.timestamp};
  last_sequence_ = entry.sequence;
  packet_->data = entry.data.data();
  packet_->size = entry.length;
  packet_->pts = entry.sequence;
  packet_->dts = AV_NOPTS_VALUE;
  // A unit that does not decode (a parameter set alone, a damaged frame)
  // fails here as it does in the stream's decoder, which logs it.
  if (avcodec_send_packet(context_, packet_) == AVERROR(EAGAIN)) {
    receive_pictures();
    avcodec_send_packet(context_, packet_);
  }
  receive_pictures();
  if (entry.decode_only) return;
  // The target is in: the frame threads give up what they hold back.
  avcodec_send_packet(context_, nullptr);
  receive_pictures();
  close();
  log_.message("%s : lead-in of %d frames decoded on %d threads", kSource, frames_, threads_);
}

bool LeadInDecode::open() {
  close();
  frames_ = 0;
  reorders_ = false;
  last_delivered_ = -1;
  const AVCodec* codec = avcodec_find_decoder(static_cast<AVCodecID>(codec_id_));
  if (codec == nullptr) return false;
  if (g_lead_in_running.exchange(true)) {
    log_.message("%s : another lead-in is being decoded; this one decodes on the stream's decoder alone", kSource);
    return false;
  }
  holds_turn_ = true;
  context_ = avcodec_alloc_context3(codec);
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  if (context_ == nullptr || frame_ == nullptr || packet_ == nullptr) {
    close();
    return false;
  }
  context_->thread_count = threads_;
  context_->thread_type = FF_THREAD_FRAME;
  if (avcodec_open2(context_, codec, nullptr) < 0) {
    log_.warning("%s : no lead-in decoder with %d threads", kSource, threads_);
    close();
    return false;
  }
  log_.message("%s : decoding a lead-in on %d threads", kSource, threads_);
  return true;
}

void LeadInDecode::close() {
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  avcodec_free_context(&context_);
  if (holds_turn_) g_lead_in_running.store(false);
  holds_turn_ = false;
}

void LeadInDecode::receive_pictures() {
  while (avcodec_receive_frame(context_, frame_) == 0) {
    int64_t sequence = frame_->pts != AV_NOPTS_VALUE ? frame_->pts : frame_->pkt_dts;
    if (sequence == AV_NOPTS_VALUE || sequence < 0) sequence = last_sequence_;
    // A stream whose pictures leave out of their frames' order (B-frames)
    // is left to the stream's decoder from here on.
    if (context_->has_b_frames > 0 || sequence <= last_delivered_) reorders_ = true;
    if (!reorders_) {
      const Origin& origin = origins_[sequence % kOrigins];
      deliver_({*frame_, sequence, begin_, origin.value, origin.timestamp});
      last_delivered_ = sequence;
    }
    av_frame_unref(frame_);
  }
}

}  // namespace x264plug
