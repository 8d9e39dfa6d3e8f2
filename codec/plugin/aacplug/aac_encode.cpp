/*
 * Turns interleaved 16-bit PCM into AAC-LC packets through libavcodec and puts an ADTS header
 * before each one. Opening sets up the encoder context and one reusable frame and packet, then
 * reports how many PCM bytes each later push must hold. Each push is converted to planar floats
 * and sent, and whatever packets are ready are drained at once. Input timestamps wait in a queue,
 * because a packet may come out on a later push than the one that fed it.
 */
#include "aac_encode.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "adts.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

namespace aacplug {
namespace {

using audiocodec::QueuedFrame;

constexpr const char* kName = "AACEncode";

class AacEncode final : public audiocodec::AudioEngine {
 public:
  explicit AacEncode(const codec::CodecLogger& log) : log_(log) {}
  // Also frees what an open that failed halfway has already allocated.
  ~AacEncode() override { close(); }

  const char* name() const override { return kName; }
  audiocodec::Direction direction() const override { return audiocodec::Direction::encode; }

  int32_t open(const AudioCodecParam& param, audiocodec::EngineSetup& setup) override {
    const char* function = "AACEncode::Init";
    param_ = param;
    const AVCodec* aac = avcodec_find_encoder_by_name("aac");
    context_ = aac ? avcodec_alloc_context3(aac) : nullptr;
    if (context_ == nullptr) {
      log_.error("%s: %s faacEncOpen failed, line: %d", kName, function, __LINE__);
      return -2;
    }
    context_->sample_rate = param.sampleRate;
    context_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&context_->ch_layout, param.channels);
    context_->profile = FF_PROFILE_AAC_LOW;
    context_->thread_count = 1;
    // The library would print on the terminal: its statistics at every
    // close ("Qavg"), its warnings. Failures reach this plug-in's log
    // through the results below; the library itself says nothing.
    context_->log_level_offset = AV_LOG_TRACE;
    // AAC-LC carries at most 6144 bits per channel and frame of 1024
    // samples; without a rate given, 64 kbit/s per channel within that.
    const int64_t ceiling = int64_t(6) * param.sampleRate * param.channels;
    const int64_t wanted = param.bitRate > 0 ? param.bitRate : int64_t(64000) * param.channels;
    // For example, 8000 Hz mono with no rate given wants 64000 bit/s but is held to 6 * 8000 =
    // 48000.
    context_->bit_rate = std::min(wanted, ceiling);
    if (avcodec_open2(context_, aac, nullptr) < 0 || context_->frame_size <= 0) {
      log_.error("%s: %s faacEncOpen failed, line: %d", kName, function, __LINE__);
      return -2;
    }
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (frame_ == nullptr || packet_ == nullptr) {
      log_.error("%s: %s malloc failed, line: %d", kName, function, __LINE__);
      return -2;
    }
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->nb_samples = context_->frame_size;
    frame_->sample_rate = param.sampleRate;
    if (av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout) < 0 ||
        av_frame_get_buffer(frame_, 0) < 0) {
      log_.error("%s: %s malloc failed, line: %d", kName, function, __LINE__);
      return -2;
    }
    // Two bytes per sample: 1024 samples in stereo make 4096 bytes. process() reads this much
    // without checking the frame's length.
    setup.frame_bytes = context_->frame_size * param.channels * 2;
    next_pts_ = 0;
    timestamps_.clear();
    return 0;
  }

  void process(QueuedFrame& frame, audiocodec::FrameOutput& out) override {
    // The encoder may still hold a reference to the last frame's buffers; this gives the frame
    // fresh ones in that case, so queued audio is not overwritten.
    if (av_frame_make_writable(frame_) < 0) return;
    const auto* pcm = reinterpret_cast<const int16_t*>(frame.data.data());
    const int channels = param_.channels;
    for (int c = 0; c < channels; ++c) {
      auto* plane = reinterpret_cast<float*>(frame_->data[c]);
      // De-interleaves and scales to [-1, 1): in stereo, sample 3 of channel 1 is pcm[7], and
      // -32768 becomes -1.0.
      for (int i = 0; i < frame_->nb_samples; ++i) plane[i] = pcm[i * channels + c] / 32768.0f;
    }
    // Counted in samples (0, 1024, 2048...), apart from the caller's timestamps.
    frame_->pts = next_pts_;
    next_pts_ += frame_->nb_samples;
    timestamps_.push_back(frame.timestamp);
    if (avcodec_send_frame(context_, frame_) < 0) {
      // A refused frame yields no packet, so its stamp must go or every later packet would carry
      // the stamp of an earlier frame.
      timestamps_.pop_back();
      log_.error("%s : %s avcodec_send_frame failed, line: %d", kName, "AACEncode::encode_encode",
                 __LINE__);
      return;
    }
    bool produced = false;
    // One frame may yield no packet or several; any non-zero result, including the request for
    // more input, ends the loop.
    while (avcodec_receive_packet(context_, packet_) == 0) {
      produced = true;
      deliver_packet(out);
      av_packet_unref(packet_);
    }
    if (!produced) log_.debug("faacEncEncode does not output frame");
  }

  void close() override {
    // These calls accept null and reset the pointers to null, so closing twice is harmless.
    avcodec_free_context(&context_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    timestamps_.clear();
  }

 private:
  void deliver_packet(audiocodec::FrameOutput& out) {
    const auto payload = static_cast<size_t>(packet_->size);
    if (output_.size() < payload + kAdtsHeaderBytes) output_.resize(payload + kAdtsHeaderBytes);
    uint64_t timestamp = 0;
    // The stamp is taken before the header is tried, so a dropped packet still uses up its own and
    // later ones stay paired.
    if (!timestamps_.empty()) {
      timestamp = timestamps_.front();
      timestamps_.pop_front();
    }
    if (!write_adts_header(output_.data(), param_.sampleRate, param_.channels, payload)) {
      log_.error("%s : %s frame too long for ADTS, dropped, line: %d", kName,
                 "AACEncode::encode_encode", __LINE__);
      return;
    }
    std::memcpy(output_.data() + kAdtsHeaderBytes, packet_->data, payload);
    out.deliver(output_.data(), static_cast<int32_t>(payload + kAdtsHeaderBytes), timestamp);
  }

  // Held by reference: the logger must outlive the engine.
  const codec::CodecLogger& log_;
  AudioCodecParam param_{};
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int64_t next_pts_ = 0;
  std::deque<uint64_t> timestamps_;  // one per frame sent and not yet answered
  // Grows to the largest packet so far and is reused, so delivered bytes last only until the next
  // packet.
  std::vector<uint8_t> output_;
};

}  // namespace

std::unique_ptr<audiocodec::AudioEngine> make_aac_encoder(const codec::CodecLogger& log) {
  return std::make_unique<AacEncode>(log);
}

}  // namespace aacplug
