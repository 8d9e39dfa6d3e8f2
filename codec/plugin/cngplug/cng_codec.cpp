/*
 * Reduces a block of PCM to one byte, its loudness in whole decibels below full scale, and turns
 * such a byte back into 20 ms of random noise equally loud. The two level functions are inverses
 * up to rounding and must share one full-scale value. The decoder's open must precede process,
 * since it sizes the buffer that process fills.
 */
#include "cng_codec.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace cngplug {
namespace {

using audiocodec::Direction;
using audiocodec::QueuedFrame;

constexpr double kFullScale = 32768.0;

class CngDecode final : public audiocodec::AudioEngine {
 public:
  const char* name() const override { return "CngDecode"; }
  Direction direction() const override { return Direction::decode; }

  int32_t open(const AudioCodecParam& param, audiocodec::EngineSetup&) override {
    pcm_.assign(static_cast<size_t>(param.sampleRate / 50 * param.channels), 0);
    return 0;
  }

  void process(QueuedFrame& frame, audiocodec::FrameOutput& out) override {
    // Uniform noise of RMS a spans +-a*sqrt(3).
    const double span = level_amplitude(frame.data[0]) * std::sqrt(3.0);
    for (int16_t& s : pcm_) {
      // The state must never be zero, which would stay zero; it carries over between packets so
      // the noise does not repeat.
      seed_ ^= seed_ << 13;
      seed_ ^= seed_ >> 17;
      seed_ ^= seed_ << 5;
      const double unit = (seed_ / 4294967295.0) * 2.0 - 1.0;
      // Levels 0 to 4 have spans beyond 16 bits, so their peaks are clipped before the cast.
      s = static_cast<int16_t>(std::lround(std::clamp(unit * span, -32768.0, 32767.0)));
    }
    out.deliver(reinterpret_cast<const uint8_t*>(pcm_.data()), int32_t(pcm_.size() * 2),
                frame.timestamp);
  }

  void close() override { pcm_.clear(); }

 private:
  std::vector<int16_t> pcm_;
  uint32_t seed_ = 0x12345678u;  // xorshift state, worker-owned
};

class CngEncode final : public audiocodec::AudioEngine {
 public:
  const char* name() const override { return "CngEncode"; }
  Direction direction() const override { return Direction::encode; }
  int32_t open(const AudioCodecParam&, audiocodec::EngineSetup&) override { return 0; }

  void process(QueuedFrame& frame, audiocodec::FrameOutput& out) override {
    const uint8_t level = noise_level(reinterpret_cast<const int16_t*>(frame.data.data()),
                                      static_cast<size_t>(frame.length) / 2);
    out.deliver(&level, 1, frame.timestamp);
  }

  void close() override {}
};

}  // namespace

uint8_t noise_level(const int16_t* samples, size_t count) {
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += double(samples[i]) * samples[i];
  const double rms = count > 0 ? std::sqrt(sum / count) : 0;
  // Silence and empty blocks stop here, as the logarithm of zero is infinite.
  if (rms < 1e-9) return 127;
  const double dbov = -20.0 * std::log10(rms / kFullScale);
  return static_cast<uint8_t>(std::clamp(std::lround(dbov), 0L, 127L));
}

double level_amplitude(uint8_t level) {
  // Only the low seven bits count; level 30 gives about 1036, which noise_level maps back to 30.
  return kFullScale * std::pow(10.0, -double(level & 0x7F) / 20.0);
}

std::unique_ptr<audiocodec::AudioEngine> make_cng_decoder(const codec::CodecLogger&) {
  return std::make_unique<CngDecode>();
}

std::unique_ptr<audiocodec::AudioEngine> make_cng_encoder(const codec::CodecLogger&) {
  return std::make_unique<CngEncode>();
}

}  // namespace cngplug
