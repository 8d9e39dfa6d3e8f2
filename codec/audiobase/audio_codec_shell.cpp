/*
 * Moves pushed audio through one engine on a worker thread. PushAudioFrame fills queue_ on the
 * caller's thread; worker_main takes the frames out and has the engine convert them, and the
 * engine hands its results back through deliver to the callback. Where both locks are held,
 * control_mutex_ is taken before push_mutex_; worker_main itself takes neither, so a control call
 * can join it while holding control_mutex_. state_ decides what happens to a push, initialised_
 * whether a control call finds a running codec.
 */
#include "audio_codec_shell.h"

#include <cstring>
#include <string>
#include <system_error>

#include "audio_param_check.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace audiocodec {

namespace {
constexpr uint64_t kQueueReportMs = 10000;
}

int32_t AudioEngine::check(const AudioCodecParam&) { return 0; }

// The engine must not be null: its direction is read here, which works because engine_ is declared
// before encoder_ and so is initialised first.
AudioCodecShell::AudioCodecShell(std::unique_ptr<AudioEngine> engine, void* user,
                                 std::unique_ptr<AgcDenoiseSetting> setting,
                                 const codec::CodecLogger& log)
    : engine_(std::move(engine)),
      user_(user),
      log_(log),
      encoder_(engine_->direction() == Direction::encode),
      agc_(std::move(setting), log) {
  log_.message("%s : %s construction success", engine_->name(), engine_->name());
}

AudioCodecShell::~AudioCodecShell() {
  {
    std::lock_guard control(control_mutex_);
    // The join inside must come before worker_ is destroyed, because destroying a joinable
    // std::thread terminates the process.
    if (initialised_) release_locked();
  }
  log_.message("%s : %s deconstruction success", engine_->name(), engine_->name());
}

std::string AudioCodecShell::fn(const char* operation) const {
  return std::string(engine_->name()) + "::" + operation;
}

int32_t AudioCodecShell::check_param(const AudioCodecParam* param) {
  const std::string function = fn(encoder_ ? "check_enc_param" : "check_dec_param");
  // The common check refuses a null param, so the engine's check below can dereference it.
  if (int32_t result = check_audio_param(param, encoder_, engine_->name(), function.c_str(), log_))
    return result;
  return engine_->check(*param);
}

int32_t AudioCodecShell::Init(const AudioCodecParam* param) {
  std::lock_guard control(control_mutex_);
  return init_locked(param);
}

int32_t AudioCodecShell::init_locked(const AudioCodecParam* param) {
  if (initialised_) return 0;
  const std::string function = fn("Init");
  log_.message("%s: %s Start", engine_->name(), function.c_str());
  if (int32_t result = check_param(param)) return result;
  // Kept before the engine opens, so GetCodecParam returns these values even when the open fails.
  param_ = *param;

  EngineSetup setup;
  if (int32_t result = engine_->open(param_, setup)) {
    release_locked();
    return result;
  }
  // state_ is still released here, so pushes are refused while the queue is being set up.
  queue_.configure(setup.max_frames, setup.frame_bytes);
  {
    std::lock_guard push(push_mutex_);
    frame_bytes_ = setup.frame_bytes;
    // Stereo at 48000 Hz and 16 bits gives 192000 bytes per second; the frame size below is then
    // 192000 / 50 / 2 = 1920 samples, 960 per channel.
    bytes_per_second_ = param_.sampleRate * param_.channels * param_.bitsPerSample / 8;
    overflow_logged_ = false;
    if (encoder_ && agc_.setting() != nullptr) {
      // The 16-bit sample count of 20 ms over all channels.
      const int32_t frame_size = bytes_per_second_ / 50 / 2;
      if (int32_t result = agc_.init(frame_size, param_.sampleRate)) {
        release_locked();
        return result;
      }
      agc_started_ = true;
    }
    // At most one of the two flags is set. With a fixed frame size the samples are processed
    // before the queue cuts them up; otherwise the worker processes each queued frame in place.
    agc_on_push_ = agc_started_ && agc_.active() && frame_bytes_ > 0;
    agc_on_worker_ = agc_started_ && agc_.active() && frame_bytes_ <= 0;
    state_ = State::running;
  }
  queue_.open();
  try {
    worker_ = std::thread(&AudioCodecShell::worker_main, this);
  } catch (const std::system_error&) {
    log_.error("%s: %s Create Thread Failed, line: %d", engine_->name(), fn("Start").c_str(),
               __LINE__);
    log_.error("%s: %s Start Failed, line: %d", engine_->name(), function.c_str(), __LINE__);
    release_locked();
    return -4;
  }
  // Set last, so an Init that returned an error can be tried again instead of returning 0 at once.
  initialised_ = true;
  log_.message("%s: %s Success", engine_->name(), function.c_str());
  return 0;
}

int32_t AudioCodecShell::Release() {
  std::lock_guard control(control_mutex_);
  return release_locked();
}

// Stops in a fixed order: refuse new pushes, close the queue so that the worker's loop ends, join
// the worker, and only then close the engine the worker was using. The join runs without
// push_mutex_, so a push arriving meanwhile returns at once rather than waiting for the worker.
// The caller holds control_mutex_.
int32_t AudioCodecShell::release_locked() {
  const std::string function = fn("Release");
  log_.message("%s: %s Start", engine_->name(), function.c_str());
  {
    std::lock_guard push(push_mutex_);
    if (state_ == State::running) state_ = State::stopping;
  }
  queue_.close();
  if (worker_.joinable()) worker_.join();
  {
    std::lock_guard push(push_mutex_);
    queue_.clear();
    engine_->close();
    if (agc_started_) agc_.destroy();
    agc_started_ = false;
    agc_on_push_ = false;
    state_ = State::released;
  }
  // The worker reads this flag without a lock, so it changes only after the join.
  agc_on_worker_ = false;
  initialised_ = false;
  log_.message("%s : %s Success", engine_->name(), function.c_str());
  return 0;
}

int32_t AudioCodecShell::SetCodecParam(const AudioCodecParam* param) {
  std::lock_guard control(control_mutex_);
  if (param == nullptr || std::memcmp(param, &param_, sizeof param_) == 0) return 0;
  const std::string function = fn("SetCodecParam");
  // Not rolled back: if init_locked refuses the values, the codec stays released and param_ keeps
  // them. On a codec that is not running they are stored unchecked.
  param_ = *param;
  if (initialised_) {
    if (int32_t result = release_locked()) {
      log_.error("%s : %s Release failed, line: %d", engine_->name(), function.c_str(), __LINE__);
      return result;
    }
    const AudioCodecParam next = param_;
    if (int32_t result = init_locked(&next)) {
      log_.error("%s : %s Init failed, line: %d", engine_->name(), function.c_str(), __LINE__);
      return result;
    }
  }
  log_.message("%s : %s Set Param Success", engine_->name(), function.c_str());
  return 0;
}

int32_t AudioCodecShell::GetCodecParam(AudioCodecParam* param) {
  const std::string function = fn("GetCodecParam");
  if (param == nullptr) {
    log_.error("%s : %s Invalid param, line: %d", engine_->name(), function.c_str(), __LINE__);
    return -1;
  }
  std::lock_guard control(control_mutex_);
  *param = param_;
  log_.message("%s : %s Get Param Success", engine_->name(), function.c_str());
  return 0;
}

void AudioCodecShell::SetMediaCallback(AudioFrameCallback frame, intptr_t second) {
  callback_.store(frame);
  callback_second_.store(second);
}

void AudioCodecShell::PushAudioFrame(const ACodecBuffer* frame) {
  std::lock_guard push(push_mutex_);
  if (state_ == State::released) {
    log_.error("%s : %s invalid param, line:%d!", engine_->name(), fn("PushAudioFrame").c_str(),
               __LINE__);
    return;
  }
  // Release is under way: the frame is dropped without a log line, unlike a push to a released
  // codec.
  if (state_ != State::running) return;
  if (frame == nullptr) {
    log_.error("%s :%s invalid audio buffer line: %d", engine_->name(),
               fn("PushAudioFrame").c_str(), __LINE__);
    return;
  }
  if (frame->data == nullptr || frame->length <= 0 || frame->length > kMaxPushBytes) {
    log_.error("%s :%s invalid frame:%p or frameLen:%d, line: %d", engine_->name(),
               fn("PushAudioFrame").c_str(), static_cast<void*>(frame->data), frame->length,
               __LINE__);
    return;
  }
  size_t dropped;
  if (frame_bytes_ > 0) {
    const uint8_t* data = frame->data;
    if (agc_on_push_) {
      // Gain control works on our own copy, never on the caller's buffer.
      const size_t samples = static_cast<size_t>(frame->length) / 2;
      // Grows only, so pushes of a steady size allocate once.
      if (push_copy_.size() < samples) push_copy_.resize(samples);
      std::memcpy(push_copy_.data(), frame->data, samples * 2);
      agc_.process_samples(push_copy_.data(), samples);
      data = reinterpret_cast<const uint8_t*>(push_copy_.data());
    }
    dropped = queue_.add_assembled(data, frame->length, frame->timestamp, bytes_per_second_);
  } else {
    dropped = queue_.add(frame->data, frame->length, frame->timestamp);
  }
  // Logged once per Init, which resets the flag; later drops are silent.
  if (dropped > 0 && !overflow_logged_) {
    overflow_logged_ = true;
    log_.warning("%s : %s queue full, oldest frames dropped, line: %d", engine_->name(),
                 fn("PushAudioFrame").c_str(), __LINE__);
  }
}

void AudioCodecShell::deliver(const uint8_t* data, int32_t length, uint64_t timestamp) {
  // Loaded once, so the pointer tested is the one called even if SetMediaCallback changes it in
  // between.
  AudioFrameCallback callback = callback_.load();
  if (callback == nullptr || length <= 0) return;
  ACodecBuffer out{const_cast<uint8_t*>(data), length, timestamp};
  callback(user_, &out);
}

void AudioCodecShell::worker_main() {
  plat::set_current_thread_name(engine_->name());
  const std::string function = fn(encoder_ ? "encode_encode" : "decode_decode");
  const char* report = encoder_ ? "%s : %s encode queue size:%d, encode free queue size:%d"
                                : "%s : %s decode queue size:%d, decode free queue size:%d";
  uint64_t last_report = 0;
  bool reported = false;
  std::unique_ptr<QueuedFrame> frame;
  for (;;) {
    // Checked once per pass, not by a timer: after a report at 5000 ms, the next comes with the
    // first pass at 15000 ms or later.
    const uint64_t now = plat::monotonic_ms();
    if (!reported || now - last_report >= kQueueReportMs) {
      log_.message(report, engine_->name(), function.c_str(), int(queue_.waiting()),
                   int(queue_.free_items()));
      reported = true;
      last_report = now;
    }
    // False ends the loop; release_locked relies on this after closing the queue.
    if (!queue_.take(frame)) break;
    if (agc_on_worker_)
      agc_.process_samples(reinterpret_cast<int16_t*>(frame->data.data()),
                           static_cast<size_t>(frame->length) / 2);
    // Results reach deliver, and so the user's callback, from inside this call, before the frame
    // is recycled for reuse.
    engine_->process(*frame, *this);
    queue_.recycle(std::move(frame));
  }
  // Runs on this thread before release_locked's join returns, hence before the engine's close().
  engine_->worker_end();
}

}  // namespace audiocodec
