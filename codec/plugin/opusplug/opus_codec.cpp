/*
 * Wraps one libopus encoder or decoder behind the engine interface, with the direction fixed at
 * construction. A successful open creates the libopus object and sizes the output buffer; process
 * then turns a queued frame into at most one delivery and carries the frame's timestamp over;
 * close, which the destructor also runs, frees the object. The path in process depends on which of
 * the two pointers is set, so it must not run before open has succeeded.
 */
#include "opus_codec.h"

#include <opus/opus.h>

#include <vector>

namespace opusplug {
namespace {

using audiocodec::Direction;
using audiocodec::QueuedFrame;

constexpr int kMaxPacketBytes = 4000;  // libopus's recommended output size

class OpusEngine : public audiocodec::AudioEngine {
 public:
  OpusEngine(Direction direction, const codec::CodecLogger& log)
      : direction_(direction), log_(log) {}
  ~OpusEngine() override { close(); }

  const char* name() const override {
    return direction_ == Direction::encode ? "OpusEncode" : "OpusDecode";
  }
  Direction direction() const override { return direction_; }

  // Turns away 32000 Hz alone; other rates that libopus does not support fail later, when open
  // creates the codec.
  int32_t check(const AudioCodecParam& param) override {
    if (param.sampleRate != 32000) return 0;
    log_.error("%s :%s invalid sampleRate, line: %d", name(), "check_param", __LINE__);
    return -1;
  }

  // Overwrites the codec pointer, so an engine that is already open needs close first or the old
  // libopus object leaks.
  int32_t open(const AudioCodecParam& param, audiocodec::EngineSetup& setup) override {
    channels_ = param.channels;
    int error = OPUS_OK;
    if (direction_ == Direction::encode) {
      encoder_ = opus_encoder_create(param.sampleRate, channels_, OPUS_APPLICATION_VOIP, &error);
      if (encoder_ != nullptr && param.bitRate > 0)
        opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(param.bitRate));
      frame_samples_ = param.sampleRate / 50;
      // Two bytes per sample: 48000 Hz stereo gives 960 samples per channel, so 3840 bytes. The
      // encoder reads that much from each frame without looking at frame.length.
      setup.frame_bytes = frame_samples_ * channels_ * 2;
      packet_.assign(kMaxPacketBytes, 0);
    } else {
      decoder_ = opus_decoder_create(param.sampleRate, channels_, &error);
      // With less room opus_decode would refuse the longest packets; at 48000 Hz this is 5760
      // samples per channel.
      frame_samples_ = param.sampleRate * 120 / 1000;  // the longest Opus packet
      pcm_.assign(static_cast<size_t>(frame_samples_ * channels_), 0);
    }
    if (error != OPUS_OK || (encoder_ == nullptr && decoder_ == nullptr)) {
      log_.error("%s: %s opus create failed: %s, line: %d", name(), "Init", opus_strerror(error),
                 __LINE__);
      return -2;
    }
    return 0;
  }

  void process(QueuedFrame& frame, audiocodec::FrameOutput& out) override {
    if (encoder_ != nullptr) {
      const opus_int32 bytes =
          opus_encode(encoder_, reinterpret_cast<const opus_int16*>(frame.data.data()),
                      frame_samples_, packet_.data(), kMaxPacketBytes);
      if (bytes < 0) {
        log_.error("%s : %s opus_encode failed: %s, line: %d", name(), "encode_encode",
                   opus_strerror(bytes), __LINE__);
        return;
      }
      out.deliver(packet_.data(), bytes, frame.timestamp);
      return;
    }
    // The result counts samples per channel, hence the factors in the delivery below: 960 samples
    // in stereo become 3840 bytes.
    const int samples =
        opus_decode(decoder_, frame.data.data(), frame.length, pcm_.data(), frame_samples_, 0);
    if (samples < 0) {
      log_.error("%s : %s opus_decode failed: %s, line: %d", name(), "decode_decode",
                 opus_strerror(samples), __LINE__);
      return;
    }
    out.deliver(reinterpret_cast<const uint8_t*>(pcm_.data()), samples * channels_ * 2,
                frame.timestamp);
  }

  void close() override {
    if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
    if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
    // Cleared so that a second close, such as the destructor's, frees nothing twice.
    encoder_ = nullptr;
    decoder_ = nullptr;
  }

 private:
  const Direction direction_;
  // Held by reference, so the logger must outlive the engine.
  const codec::CodecLogger& log_;
  OpusEncoder* encoder_ = nullptr;
  OpusDecoder* decoder_ = nullptr;
  int channels_ = 1;
  int frame_samples_ = 0;  // per channel: 20 ms (encoder), 120 ms (decoder)
  std::vector<uint8_t> packet_;
  std::vector<opus_int16> pcm_;
};

}  // namespace

std::unique_ptr<audiocodec::AudioEngine> make_opus_decoder(const codec::CodecLogger& log) {
  return std::make_unique<OpusEngine>(Direction::decode, log);
}

std::unique_ptr<audiocodec::AudioEngine> make_opus_encoder(const codec::CodecLogger& log) {
  return std::make_unique<OpusEngine>(Direction::encode, log);
}

}  // namespace opusplug
