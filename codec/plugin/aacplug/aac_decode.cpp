#include "aac_decode.h"

#include <neaacdec.h>

#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace aacplug {
namespace {

using audiocodec::QueuedFrame;

constexpr const char* kName = "AACDecode";
// FAAD2's bit reader may look a few bytes past a frame; queued frames are
// padded with zeros so it never reads outside our buffer.
constexpr size_t kReadPadding = 16;

class AacDecode final : public audiocodec::AudioEngine {
 public:
  explicit AacDecode(const codec::CodecLogger& log) : log_(log) {}
  ~AacDecode() override { close(); }

  const char* name() const override { return kName; }
  audiocodec::Direction direction() const override { return audiocodec::Direction::decode; }

  int32_t open(const AudioCodecParam& param, audiocodec::EngineSetup&) override {
    param_ = param;
    // One second of PCM; a push decoding to more is cut there.
    pcm_.assign(static_cast<size_t>(param.sampleRate) * param.channels * 2, 0);
    stream_ready_ = false;
    return new_handle() ? 0 : -2;
  }

  void process(QueuedFrame& frame, audiocodec::FrameOutput& out) override {
    const auto length = static_cast<unsigned long>(frame.length);
    if (frame.data.size() < length + kReadPadding) frame.data.resize(length + kReadPadding);
    std::memset(frame.data.data() + length, 0, kReadPadding);
    unsigned char* data = frame.data.data();

    unsigned long offset = 0;
    if (!stream_ready_) {
      unsigned long rate = 0;
      unsigned char channels = 0;
      // Without an ADTS or ADIF header FAAD2 would take the stream as raw
      // AAC of its default kind and fail on every later frame.
      const bool adts = length >= 7 && data[0] == 0xFF && (data[1] & 0xF6) == 0xF0;
      const bool adif = length >= 4 && std::memcmp(data, "ADIF", 4) == 0;
      const bool header = adts || adif;
      if (header && decoder_ == nullptr && !new_handle()) return;
      const long skip = header ? NeAACDecInit(decoder_, data, length, &rate, &channels) : -1;
      if (skip < 0 || static_cast<unsigned long>(skip) >= length) {
        log_.error("%s : %s NeAACDecInit Failed,line: %d", kName, "AACDecode::decode_decode",
                   __LINE__);
        // FAAD2 makes a filter bank before it refuses a profile it cannot
        // decode, and another on each later start, dropping the one before:
        // a handle that failed a start is not started again, or every
        // damaged first frame would keep some 13 KiB until the close.
        if (header) drop_handle();
        return;
      }
      stream_ready_ = true;
      offset = static_cast<unsigned long>(skip);
      log_.message("AAC decoder init success, input samples : %lu, channels : %d", rate, channels);
    }

    size_t produced = 0;
    int stream_channels = 0;
    // FAAD2 gives each frame's samples one frame late (the first frame
    // yields none): what comes out of this push began one frame before its
    // time stamp. Labelled with the push's own stamp, the sound would claim
    // to be a frame later than it is, and pictures paced on it would lead.
    uint64_t delay_ms = 0;
    while (offset < length) {
      NeAACDecFrameInfo info{};
      // The decoder writes straight into what is left of our buffer and
      // checks the frame against its size: its own buffer is sized for the
      // first frame's layout, and a later frame that doubles it (a stream
      // that turns on SBR or parametric stereo) came out longer than that
      // buffer, read past its end here.
      void* out_at = pcm_.data() + produced;
      void* samples = NeAACDecDecode2(decoder_, &info, data + offset, length - offset,
                                      &out_at, pcm_.size() - produced);
      if (info.error != 0) {
        log_.error("%s : %s NeAACDecDecode failed, error message : %s, line: %d.", kName,
                   "AACDecode::decode_decode", NeAACDecGetErrorMessage(info.error), __LINE__);
        break;
      }
      if (info.bytesconsumed == 0) break;
      offset += info.bytesconsumed;
      const size_t block = info.samples * 2;
      if (block == 0 || samples == nullptr) continue;
      if (produced + block > pcm_.size()) {
        log_.error(
            "%s : %s The remaining buffer is insufficient, can not complete the encoding, "
            "line: %d ",
            kName, "AACDecode::decode_decode", __LINE__);
        break;
      }
      if (produced == 0 && info.samplerate != 0 && info.channels != 0)
        delay_ms = uint64_t(info.samples / info.channels) * 1000 / info.samplerate;
      produced += block;
      stream_channels = info.channels;
    }
    if (produced == 0) return;
    int32_t out_length = static_cast<int32_t>(produced);
    if (param_.channels == 1 && stream_channels == 2) out_length = fold_to_mono(produced);
    // A stamp of 0 means "none" and stays so.
    const uint64_t start = frame.timestamp > delay_ms ? frame.timestamp - delay_ms : frame.timestamp;
    out.deliver(pcm_.data(), out_length, start);
  }

  void worker_end() override {
    swr_free(&resampler_);
    mono_.clear();
    fold_ready_ = false;
  }

  void close() override {
    drop_handle();
    pcm_.clear();
    worker_end();
  }

 private:
  // Opens a FAAD2 handle set for 16-bit output at the stream's own rate;
  // false, logged, when FAAD2 cannot make one.
  bool new_handle() {
    const char* function = "AACDecode::Init";
    decoder_ = NeAACDecOpen();
    if (decoder_ == nullptr) {
      log_.error("%s: %s faacDecOpen failed, line: %d", kName, function, __LINE__);
      return false;
    }
    NeAACDecConfigurationPtr config = NeAACDecGetCurrentConfiguration(decoder_);
    if (config == nullptr) {
      log_.error("%s: %s NeAACDecGetCurrentConfiguration() failed, line: %d", kName, function,
                 __LINE__);
      drop_handle();
      return false;
    }
    config->outputFormat = FAAD_FMT_16BIT;
    config->dontUpSampleImplicitSBR = 1;  // else 16 kHz SBR streams come out at 32 kHz
    NeAACDecSetConfiguration(decoder_, config);
    return true;
  }

  void drop_handle() {
    if (decoder_ != nullptr) NeAACDecClose(decoder_);
    decoder_ = nullptr;
  }

  // Folds `bytes` of stereo PCM at the start of pcm_ into mono in place;
  // returns the mono length. Silence of that length when the resampler
  // cannot be made or fails.
  int32_t fold_to_mono(size_t bytes) {
    const int in_samples = static_cast<int>(bytes / 4);
    if (!fold_ready_) {
      fold_ready_ = true;
      AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO, mono = AV_CHANNEL_LAYOUT_MONO;
      if (swr_alloc_set_opts2(&resampler_, &mono, AV_SAMPLE_FMT_S16, param_.sampleRate, &stereo,
                              AV_SAMPLE_FMT_S16, param_.sampleRate, 0, nullptr) < 0 ||
          swr_init(resampler_) < 0) {
        log_.error("%s error,swr_alloc error", kName);
        swr_free(&resampler_);
      }
    }
    int converted = -1;
    if (resampler_ != nullptr) {
      if (mono_.size() < static_cast<size_t>(in_samples))
        mono_.resize(static_cast<size_t>(in_samples));
      uint8_t* out_planes[1] = {reinterpret_cast<uint8_t*>(mono_.data())};
      const uint8_t* in_planes[1] = {pcm_.data()};
      converted = swr_convert(resampler_, out_planes, in_samples, in_planes, in_samples);
    }
    if (converted <= 0) {
      std::memset(pcm_.data(), 0, bytes / 2);
      return static_cast<int32_t>(bytes / 2);
    }
    std::memcpy(pcm_.data(), mono_.data(), static_cast<size_t>(converted) * 2);
    return converted * 2;
  }

  const codec::CodecLogger& log_;
  AudioCodecParam param_{};
  NeAACDecHandle decoder_ = nullptr;
  bool stream_ready_ = false;
  std::vector<uint8_t> pcm_;
  // Worker-owned fold-down state, made on the first frame that needs it.
  bool fold_ready_ = false;
  SwrContext* resampler_ = nullptr;
  std::vector<int16_t> mono_;
};

}  // namespace

std::unique_ptr<audiocodec::AudioEngine> make_aac_decoder(const codec::CodecLogger& log) {
  return std::make_unique<AacDecode>(log);
}

}  // namespace aacplug
