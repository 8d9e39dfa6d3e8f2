/*
 * Wraps libspeex as an audio engine that either encodes or decodes 16-bit mono sound, with the
 * direction fixed at construction. The caller has a parameter set checked, opens the engine with
 * it, hands frames to process, which passes results to the output object, and finally closes it.
 * The codec state, the bit buffer and the scratch vectors live from open to close and are reused
 * for each frame, so calls on one engine must not overlap.
 */
#include "speex_codec.h"

#include <speex/speex.h>

#include <vector>

namespace speexplug {
namespace {

using audiocodec::Direction;
using audiocodec::QueuedFrame;

// Frames one packet may hold before the rest is ignored (a packet normally
// holds one 20 ms frame).
constexpr int kMaxFramesPerPacket = 10;

// Speex has one mode per sample rate: narrowband, wideband and ultra-wideband. Null marks a rate
// it does not serve, and check() turns that into a refusal.
const SpeexMode* mode_for(int sample_rate) {
  switch (sample_rate) {
    case 8000:
      return speex_lib_get_mode(SPEEX_MODEID_NB);
    case 16000:
      return speex_lib_get_mode(SPEEX_MODEID_WB);
    case 32000:
      return speex_lib_get_mode(SPEEX_MODEID_UWB);
    default:
      return nullptr;
  }
}

class SpeexEngine : public audiocodec::AudioEngine {
 public:
  SpeexEngine(Direction direction, const codec::CodecLogger& log)
      : direction_(direction), log_(log) {}
  ~SpeexEngine() override { close(); }

  const char* name() const override {
    return direction_ == Direction::encode ? "SpeexEncode" : "SpeexDecode";
  }
  Direction direction() const override { return direction_; }

  int32_t check(const AudioCodecParam& param) override {
    if (param.channels == 1 && mode_for(param.sampleRate) != nullptr) return 0;
    log_.error("%s :%s speex serves one channel at 8000, 16000 or 32000 Hz, line: %d", name(),
               "check_param", __LINE__);
    return -1;
  }

  // Expects parameters that passed check(), since the mode is used here without a null test. If
  // the state cannot be created it returns before the bit buffer exists, and bits_ready_ stays
  // false so that close() leaves the buffer alone.
  int32_t open(const AudioCodecParam& param, audiocodec::EngineSetup& setup) override {
    const SpeexMode* mode = mode_for(param.sampleRate);
    state_ = direction_ == Direction::encode ? speex_encoder_init(mode) : speex_decoder_init(mode);
    if (state_ == nullptr) {
      log_.error("%s: %s speex init failed, line: %d", name(), "Init", __LINE__);
      return -2;
    }
    speex_bits_init(&bits_);
    bits_ready_ = true;
    if (direction_ == Direction::encode) {
      speex_encoder_ctl(state_, SPEEX_GET_FRAME_SIZE, &frame_samples_);
      // A positive bit rate is used as given; zero or less selects quality 8 instead.
      if (param.bitRate > 0) {
        spx_int32_t rate = param.bitRate;
        speex_encoder_ctl(state_, SPEEX_SET_BITRATE, &rate);
      } else {
        spx_int32_t quality = 8;
        speex_encoder_ctl(state_, SPEEX_SET_QUALITY, &quality);
      }
      // Samples are 16 bits wide: at 8000 Hz a 20 ms frame is 160 samples, so 320 bytes.
      setup.frame_bytes = frame_samples_ * 2;
      output_.assign(2000, 0);
    } else {
      speex_decoder_ctl(state_, SPEEX_GET_FRAME_SIZE, &frame_samples_);
      spx_int32_t enhance = 1;
      speex_decoder_ctl(state_, SPEEX_SET_ENH, &enhance);
      // Room for a full packet: 160 x 10 = 1600 samples at 8000 Hz. The loop in process() stops at
      // the same limit, which keeps its writes inside this buffer.
      pcm_.assign(static_cast<size_t>(frame_samples_) * kMaxFramesPerPacket, 0);
    }
    return 0;
  }

  void process(QueuedFrame& frame, audiocodec::FrameOutput& out) override {
    if (direction_ == Direction::encode) {
      // Without the reset, the bits of the previous frame would be written out again in front of
      // this one.
      speex_bits_reset(&bits_);
      // The encoder reads frame_samples_ samples whatever the frame's length says, so the data
      // must hold at least setup.frame_bytes.
      speex_encode_int(state_, reinterpret_cast<spx_int16_t*>(frame.data.data()), &bits_);
      const int bytes = speex_bits_write(&bits_, output_.data(), int(output_.size()));
      out.deliver(reinterpret_cast<const uint8_t*>(output_.data()), bytes, frame.timestamp);
      return;
    }
    speex_bits_read_from(&bits_, reinterpret_cast<const char*>(frame.data.data()), frame.length);
    int frames = 0;
    while (frames < kMaxFramesPerPacket && speex_bits_remaining(&bits_) > 0) {
      // Frames are placed one behind the other: at 8000 Hz the third starts at sample 320.
      const int result = speex_decode_int(state_, &bits_, pcm_.data() + frames * frame_samples_);
      if (result == -1) break;  // end of the packet
      if (result == -2) {
        log_.error("%s : %s corrupt speex frame, line: %d", name(), "decode_decode", __LINE__);
        // Frames decoded before the corrupt one are kept and still delivered below.
        break;
      }
      ++frames;
    }
    // All frames of a packet leave as one block under the packet's timestamp; a packet with none
    // delivers nothing.
    if (frames > 0)
      out.deliver(reinterpret_cast<const uint8_t*>(pcm_.data()), frames * frame_samples_ * 2,
                  frame.timestamp);
  }

  // May be called repeatedly, or after a failed open, because the state pointer and the flag are
  // cleared here. The destructor relies on that.
  void close() override {
    if (state_ != nullptr)
      direction_ == Direction::encode ? speex_encoder_destroy(state_)
                                      : speex_decoder_destroy(state_);
    state_ = nullptr;
    if (bits_ready_) speex_bits_destroy(&bits_);
    bits_ready_ = false;
  }

 private:
  // Const because it decides which destroy function fits state_; changing it while open would pair
  // the wrong two.
  const Direction direction_;
  const codec::CodecLogger& log_;
  void* state_ = nullptr;
  SpeexBits bits_{};
  bool bits_ready_ = false;
  int frame_samples_ = 0;
  std::vector<char> output_;
  std::vector<spx_int16_t> pcm_;
};

}  // namespace

std::unique_ptr<audiocodec::AudioEngine> make_speex_decoder(const codec::CodecLogger& log) {
  return std::make_unique<SpeexEngine>(Direction::decode, log);
}

std::unique_ptr<audiocodec::AudioEngine> make_speex_encoder(const codec::CodecLogger& log) {
  return std::make_unique<SpeexEngine>(Direction::encode, log);
}

}  // namespace speexplug
