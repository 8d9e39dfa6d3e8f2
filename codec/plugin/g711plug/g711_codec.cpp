/*
 * Wraps the G.711 conversions in two engines, one per direction, that turn each pushed frame into
 * at most one delivered frame with the same timestamp. open picks the law from the type code and
 * sizes a buffer for 20 ms; process enlarges that buffer when needed, converts into it and
 * delivers from it. The encoder's check turns away types that are not G.711, while the decoder has
 * no such check. The factories return a new engine, which the caller owns.
 */
#include "g711_codec.h"

#include <vector>

#include "codec/codec_types.h"
#include "g711.h"

namespace g711plug {
namespace {

using audiocodec::QueuedFrame;

class G711Decode final : public audiocodec::AudioEngine {
 public:
  const char* name() const override { return "G711Decode"; }
  audiocodec::Direction direction() const override { return audiocodec::Direction::decode; }

  int32_t open(const AudioCodecParam& param, audiocodec::EngineSetup&) override {
    alaw_ = param.type == codec::kTypeAlaw;
    // 20 ms of PCM; grows for longer frames.
    output_.assign(static_cast<size_t>(param.sampleRate * param.channels / 50), 0);
    return 0;
  }

  void process(QueuedFrame& frame, audiocodec::FrameOutput& out) override {
    const auto count = static_cast<size_t>(frame.length);
    // Each code is one byte, so the byte count is also the sample count. The buffer only grows
    // here, and later frames reuse it.
    if (output_.size() < count) output_.resize(count);
    const int result = alaw_ ? g711_alaw_to_linear(frame.data.data(), output_.data(), frame.length)
                             : g711_ulaw_to_linear(frame.data.data(), output_.data(), frame.length);
    // An empty frame makes the conversion return -1, so nothing is delivered for it.
    if (result == 0)
      out.deliver(reinterpret_cast<const uint8_t*>(output_.data()), frame.length * 2,
                  frame.timestamp);
  }

  void close() override { output_.clear(); }

 private:
  bool alaw_ = false;
  std::vector<int16_t> output_;
};

class G711Encode final : public audiocodec::AudioEngine {
 public:
  explicit G711Encode(const codec::CodecLogger& log) : log_(log) {}

  const char* name() const override { return "G711Encode"; }
  audiocodec::Direction direction() const override { return audiocodec::Direction::encode; }

  int32_t check(const AudioCodecParam& param) override {
    if (param.type == codec::kTypeAlaw || param.type == codec::kTypeUlaw) return 0;
    log_.error("%s :%s invalid codecType, line: %d", name(), "G711Encode::check_enc_param",
               __LINE__);
    return -1;
  }

  int32_t open(const AudioCodecParam& param, audiocodec::EngineSetup& setup) override {
    alaw_ = param.type == codec::kTypeAlaw;
    output_.assign(static_cast<size_t>(param.sampleRate * param.channels / 50), 0);
    setup.max_frames = kEncoderMaxFrames;
    return 0;
  }

  void process(QueuedFrame& frame, audiocodec::FrameOutput& out) override {
    // Two bytes make one sample, so an odd last byte is dropped: 321 bytes give 160 codes.
    const int count = frame.length / 2;
    if (output_.size() < static_cast<size_t>(count)) output_.resize(static_cast<size_t>(count));
    const auto* samples = reinterpret_cast<const int16_t*>(frame.data.data());
    const int result = alaw_ ? g711_linear_to_alaw(samples, output_.data(), count)
                             : g711_linear_to_ulaw(samples, output_.data(), count);
    if (result == 0) out.deliver(output_.data(), count, frame.timestamp);
  }

  void close() override { output_.clear(); }

 private:
  // Held by reference, so the logger must outlive the engine.
  const codec::CodecLogger& log_;
  bool alaw_ = false;
  std::vector<uint8_t> output_;
};

}  // namespace

std::unique_ptr<audiocodec::AudioEngine> make_g711_decoder(const codec::CodecLogger&) {
  return std::make_unique<G711Decode>();
}

std::unique_ptr<audiocodec::AudioEngine> make_g711_encoder(const codec::CodecLogger& log) {
  return std::make_unique<G711Encode>(log);
}

}  // namespace g711plug
