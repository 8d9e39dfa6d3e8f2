/*
 * Suppresses noise and adjusts gain in place on 16-bit PCM. init() derives the channel count from
 * the block size, creates a handle for each stage switched on and stores it in the setting;
 * process() runs one 20 ms block through the handles that exist, and process_samples() splits a
 * longer or shorter buffer into such blocks. destroy() deletes the handles and may be followed by
 * another init(). Without a setting, all of these do nothing.
 */
#include "agc_denoise.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <cstring>
#include <new>

// The handles the record points at. Each stage has its own processing
// module so that one stage failing leaves the other working, and the order
// (suppression first) stays ours.
struct AgcHandle {
  std::unique_ptr<webrtc::AudioProcessing> instance;
  int32_t mode = 2;           // adaptive digital
  int32_t micLevel = 0;       // the module's capture level after the last block
  webrtc::AudioFrame output;  // one 10 ms frame in and out of the module
};

struct DenoiseHandle {
  std::unique_ptr<webrtc::AudioProcessing> instance;
  int32_t sampleRate = 0;
  webrtc::AudioFrame block;
};

namespace {

constexpr const char* kSource = "ZRAgcDenoise";

// A module with the experimental analog controller switched off, so the
// gain control keeps the mode we give it.
std::unique_ptr<webrtc::AudioProcessing> make_module() {
  webrtc::Config config;
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  return std::unique_ptr<webrtc::AudioProcessing>(webrtc::AudioProcessing::Create(config));
}

// The module works on 10 ms at a time: 16000 / 100 gives 160 samples per channel, whatever the
// channel count.
void prepare_frame(webrtc::AudioFrame& frame, int sample_rate, int channels) {
  frame.sample_rate_hz_ = sample_rate;
  frame.num_channels_ = channels;
  frame.samples_per_channel_ = static_cast<size_t>(sample_rate / 100);
}

std::unique_ptr<DenoiseHandle> create_denoise(int sample_rate, int channels,
                                              const codec::CodecLogger& log) {
  auto handle = std::unique_ptr<DenoiseHandle>(new (std::nothrow) DenoiseHandle);
  if (!handle) {
    log.error("Create denoise handle failed");
    return nullptr;
  }
  handle->instance = make_module();
  handle->sampleRate = sample_rate;
  prepare_frame(handle->block, sample_rate, channels);
  // The instance is tested before it is used; on either failure the unique_ptr frees the
  // half-built handle and the caller gets null.
  if (!handle->instance ||
      handle->instance->noise_suppression()->Enable(true) != webrtc::AudioProcessing::kNoError) {
    log.error("Init denoise failed");
    return nullptr;
  }
  return handle;
}

std::unique_ptr<AgcHandle> create_agc(int sample_rate, int channels, int target_level, int gain,
                                      const codec::CodecLogger& log) {
  log.message("Create AGC with level db : %d, gain db : %d", target_level, gain);
  auto handle = std::unique_ptr<AgcHandle>(new (std::nothrow) AgcHandle);
  if (!handle) {
    log.error("CreateAGC failed");
    return nullptr;
  }
  handle->micLevel = 127;
  prepare_frame(handle->output, sample_rate, channels);
  handle->instance = make_module();
  // The first refused step picks the message and the later ones are skipped. Enable comes last, so
  // gain control is switched on only once its whole configuration has been accepted.
  const char* failed = nullptr;
  if (!handle->instance) {
    failed = "WebRtcAgc_Create failed";
  } else {
    webrtc::GainControl* gc = handle->instance->gain_control();
    using webrtc::AudioProcessing;
    if (gc->set_mode(webrtc::GainControl::kAdaptiveDigital) != AudioProcessing::kNoError ||
        gc->set_analog_level_limits(0, 255) != AudioProcessing::kNoError)
      failed = "WebRtcAgc_Init failed";
    else if (gc->set_target_level_dbfs(target_level) != AudioProcessing::kNoError ||
             gc->set_compression_gain_db(gain) != AudioProcessing::kNoError ||
             gc->enable_limiter(false) != AudioProcessing::kNoError)
      failed = "WebRtcAgc_set_config failed";
    else if (gc->Enable(true) != AudioProcessing::kNoError)
      failed = "WebRtcAgc_Init failed";
  }
  if (failed != nullptr) {
    log.error("%s", failed);
    log.error("Init agc failed");
    return nullptr;
  }
  log.message("AGC init success");
  return handle;
}

// Runs one stage's module over a 20 ms block as two 10 ms frames.
// Returns false when the module refused a frame (the rest stays as it was).
bool run_module(webrtc::AudioProcessing& module, webrtc::AudioFrame& frame, int16_t* block) {
  // Counts the interleaved samples of all channels: stereo at 16 kHz gives 2 * 160 = 320 per half,
  // 640 for the block.
  const size_t frame_samples =
      frame.samples_per_channel_ * static_cast<size_t>(frame.num_channels_);
  for (int half = 0; half < 2; ++half) {
    int16_t* part = block + half * frame_samples;
    std::memcpy(frame.data_, part, frame_samples * sizeof(int16_t));
    // The result is copied back only on success, so a refusal in the second half leaves the first
    // processed and the second as it came.
    if (module.ProcessStream(&frame) != webrtc::AudioProcessing::kNoError) return false;
    std::memcpy(part, frame.data_, frame_samples * sizeof(int16_t));
  }
  return true;
}

}  // namespace

ZRAgcDenoise::ZRAgcDenoise(std::unique_ptr<AgcDenoiseSetting> setting,
                           const codec::CodecLogger& log)
    : setting_(std::move(setting)), log_(log) {}

// The handles are raw pointers inside the setting, so they are deleted while the setting still
// exists.
ZRAgcDenoise::~ZRAgcDenoise() { destroy(); }

bool ZRAgcDenoise::active() const {
  return setting_ && (setting_->agc != nullptr || setting_->denoise != nullptr);
}

int32_t ZRAgcDenoise::init(int32_t frame_size, int32_t sample_rate) {
  if (!setting_) return 0;
  const int32_t per_channel = sample_rate / 50;
  // The order matters: per_channel is known to be positive before % and / use it. At 16000 Hz it
  // is 320, so a frame_size of 320 is mono, 640 is stereo, and 480 and 960 are refused. The last
  // test keeps half a block within an AudioFrame's buffer.
  if (frame_size <= 0 || sample_rate <= 0 || per_channel <= 0 || frame_size % per_channel != 0 ||
      frame_size / per_channel < 1 || frame_size / per_channel > 2 ||
      static_cast<size_t>(frame_size / 2) > webrtc::AudioFrame::kMaxDataSizeSamples) {
    log_.error("%s : %s invalid param framesize:%d, samplerate:%d, line:%d", kSource,
               "ZRAgcDenoise::init", frame_size, sample_rate, __LINE__);
    return -1;
  }
  // Comes after the checks, so a refused call leaves the current handles working; without it, a
  // second init() would leak them.
  destroy();
  setting_->frameSize = frame_size;
  setting_->sampleRate = sample_rate;
  channels_ = frame_size / per_channel;
  if (setting_->denoiseOn) {
    // release() hands ownership to the setting's raw pointer. A stage that failed leaves null
    // there, init() still returns 0, and process() skips that stage.
    setting_->denoise = create_denoise(sample_rate, channels_, log_).release();
    log_.message(setting_->denoise ? "ZRAgcDenoise::init create denoise handle success"
                                   : "ZRAgcDenoise::init create denoise handle failed");
  }
  if (setting_->agcOn) {
    setting_->agc = create_agc(sample_rate, channels_, setting_->targetLevelDbfs,
                               setting_->compressionGainDb, log_)
                        .release();
    log_.message(setting_->agc ? "ZRAgcDenoise::init create agc handle success"
                               : "ZRAgcDenoise::init create agc handle failed");
  }
  // Scratch space for the short tail in process_samples(); if the allocation fails, that tail is
  // left unprocessed.
  pad_block_.reset(active() ? new (std::nothrow) int16_t[frame_size] : nullptr);
  return 0;
}

int32_t ZRAgcDenoise::process(int16_t* block) {
  if (!setting_ || block == nullptr) return 0;
  // Suppression goes first so that gain control does not raise noise that is about to be removed.
  // If it refuses the block, gain control still runs.
  if (DenoiseHandle* ns = setting_->denoise) run_module(*ns->instance, ns->block, block);
  if (AgcHandle* agc = setting_->agc) {
    if (run_module(*agc->instance, agc->output, block))
      agc->micLevel = agc->instance->gain_control()->stream_analog_level();
    else
      log_.error("WebRtcAgc_Process failed");
  }
  return 0;
}

void ZRAgcDenoise::process_samples(int16_t* samples, size_t count) {
  if (!active() || samples == nullptr) return;
  const size_t block = static_cast<size_t>(setting_->frameSize);
  size_t done = 0;
  // With 320-sample blocks, 800 samples make two whole blocks here and leave 160 for the padded
  // tail.
  for (; done + block <= count; done += block) process(samples + done);
  if (done < count && pad_block_) {
    const size_t rest = count - done;
    // process() reads and writes a whole block, so running it on the tail in place would go past
    // the end of `samples`. The tail is padded with silence instead, and only its real samples are
    // copied back.
    std::fill(pad_block_.get(), pad_block_.get() + block, int16_t{0});
    std::copy(samples + done, samples + count, pad_block_.get());
    process(pad_block_.get());
    std::copy(pad_block_.get(), pad_block_.get() + rest, samples + done);
  }
}

// Setting each pointer to null lets this run again without a double delete, as when the destructor
// follows an explicit call.
void ZRAgcDenoise::destroy() {
  if (!setting_) return;
  if (setting_->denoise != nullptr) {
    log_.message("Destroy denoise");
    delete setting_->denoise;
    setting_->denoise = nullptr;
    log_.message("Destroy denoise success");
  }
  if (setting_->agc != nullptr) {
    log_.message("Destroy agc");
    delete setting_->agc;
    setting_->agc = nullptr;
    log_.message("Destroy agc success");
  }
}
