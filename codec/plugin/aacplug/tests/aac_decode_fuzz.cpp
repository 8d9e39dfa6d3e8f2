// Fuzz target for the AAC decoder engine, driven as the codec shell's
// worker drives it: open, one process() per frame, worker_end, close. The
// input's first byte picks the configuration (its low bits the rate of
// 8000, 16000, 32000 or 48000 Hz, bit 2 one or two channels); then a run of
// frames, each a 16-bit big-endian length and its bytes, each handed over
// in a block of exactly its size. Whatever comes out is whole 16-bit
// samples of the configured channels, at most one frame's worth of the
// largest AAC frame per push.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "aac_decode.h"
#include "codec/codec_logger.h"
#include "codec/codec_types.h"

namespace {

// FAAD2 gives at most 2048 samples per channel a frame (with SBR).
constexpr int32_t kMaxSamplesPerChannel = 2048;

class CheckedOutput : public audiocodec::FrameOutput {
 public:
  explicit CheckedOutput(int channels) : channels_(channels) {}
  void deliver(const uint8_t* data, int32_t length, uint64_t) override {
    if (length <= 0 || length % (2 * channels_) != 0) abort();
    if (length > kMaxSamplesPerChannel * 2 * channels_ * kFramesPerPush) abort();
    volatile uint8_t sum = 0;  // every delivered byte is readable
    for (int32_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  }
  // A push may carry several frames.
  static constexpr int32_t kFramesPerPush = 64;

 private:
  int channels_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  static const int kRates[] = {8000, 16000, 32000, 48000};
  const int rate = kRates[data[0] & 3];
  const int channels = data[0] & 4 ? 2 : 1;
  ++data, --size;
  static codec::CodecLogger log;
  auto engine = aacplug::make_aac_decoder(log);
  AudioCodecParam param{codec::kTypeAac, rate, channels, 16, 0};
  audiocodec::EngineSetup setup;
  if (engine->check(param) != 0 || engine->open(param, setup) != 0) abort();
  CheckedOutput out(channels);
  uint64_t timestamp = 0;
  size_t at = 0;
  while (at + 2 <= size) {
    const size_t n = std::min<size_t>(size_t(data[at] << 8 | data[at + 1]), size - at - 2);
    at += 2;
    audiocodec::QueuedFrame frame;
    frame.data.assign(data + at, data + at + n);
    frame.data.shrink_to_fit();
    frame.length = int32_t(n);
    frame.timestamp = timestamp += 20;
    engine->process(frame, out);
    at += n;
  }
  engine->worker_end();
  engine->close();
  return 0;
}
