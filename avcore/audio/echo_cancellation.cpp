/*
 * Joins the playing and the capturing side to one echo model under one lock. The Set calls store
 * the sample rates, the Inc calls open the model's sides with them, and from then on AecPlayback
 * feeds played blocks into the model's buffer while AecProcess takes them out again to clean the
 * captured ones. Two counters in the model steer both: while a delay measurement runs, playback
 * sends out the probe and the capture side records into the same buffer.
 */
#include "avcore/audio/echo_cancellation.h"

#include <cstring>
#include <new>
#include <vector>

#include "avcore/audio/echo_delay.h"
#include "avcore/core/exports/stream_settings.h"
#include "avcore/core/framework.h"
#include "avcore/tracelog/trace_log.h"

namespace avcore::audio {
namespace {

bool AecEnabled() { return Switches().enableAEC.load() != 0; }

}  // namespace

EchoCancellation* EchoCancellation::GetInstance() {
  static std::mutex made_mutex;
  static EchoCancellation* instance = nullptr;  // guarded by made_mutex
  std::lock_guard<std::mutex> lock(made_mutex);
  // The pointer stays null after a failed allocation, so the next call tries again; the mutex
  // keeps two first callers from making two instances.
  if (instance == nullptr) {
    instance = new (std::nothrow) EchoCancellation(Settings().mixSampleRate.load());
    if (instance == nullptr) {
      LogError("[EchoCancellation] : GetInstance Failed!");
      return nullptr;
    }
    LogMessage("[EchoCancellation] : CreateAec Success!");
  }
  return instance;
}

// Bytes in 20 ms of 16-bit mono: 16000 gives 640. Multiplying first keeps the remainder: 44100
// gives 1764, where dividing first would give 1760.
EchoCancellation::EchoCancellation(int mixRate) : model_(mixRate * 16 / 400) {}

int EchoCancellation::IncRecvCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++recv_count_;
  if (AecEnabled()) {
    // Opens with the rate stored by SetAudioRenderParam, so that call has to come first; until
    // then the rate is the zero of an empty record.
    if (model_.AecOpen(AecModel::Side::kRecv, render_.sampleRate) != 0) {
      LogError("[EchoCancellation] : ZRAecOpen[recv] Failed!");
      return -9972;
    }
    LogMessage("[EchoCancellation] : ZRAecOpen[recv] Success!");
  } else {
    LogError("Not use AEC");
  }
  LogMessage("[EchoCancellation] : IncRecvCount mRecvCount:[%d]", recv_count_);
  return 0;
}

// Pairs with one IncRecvCount, even one that returned -9972, because the count rose there too.
int EchoCancellation::DecRecvCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  --recv_count_;
  if (AecEnabled()) {
    model_.AecClose(AecModel::Side::kRecv);
    LogMessage("[EchoCancellation] : ZRAecClose[recv] Success!");
  }
  LogMessage("[EchoCancellation] : DecRecvCount mRecvCount:[%d]", recv_count_);
  return 0;
}

int EchoCancellation::IncSendCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++send_count_;
  if (!AecEnabled()) {
    LogError("Not use AEC");
    return 0;
  }
  // The rate comes from SetAudioEncodeParam, which must run before this. On failure the send count
  // stays raised and DecSendCount is still due.
  if (model_.AecOpen(AecModel::Side::kSend, encode_.samplerate) != 0) {
    LogError("[EchoCancellation] : ZRAecOpen[send] failed!");
    return -1;
  }
  LogMessage("[EchoCancellation] : ZRAecOpen[send] Success!");
  LogMessage("[EchoCancellation] : IncSendCount mSendCount:[%d]", send_count_);
  return 0;
}

int EchoCancellation::DecSendCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  --send_count_;
  if (AecEnabled()) {
    model_.AecClose(AecModel::Side::kSend);
    LogMessage("[EchoCancellation] : ZRAecClose[send] Success!");
  }
  LogMessage("[EchoCancellation] : DecSendCount mSendCount:[%d]", send_count_);
  return 0;
}

int EchoCancellation::SetAudioRenderParam(const AudioRenderCreateParam* param) {
  if (param == nullptr) {
    LogError("[EchoCancellation] : SetAudioRenderParam param is NULL");
    return -10001;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  render_ = *param;
  LogMessage("[EchoCancellation] :SetAudioRenderParam sampleRate[%d],bitsPerSample[%d],channels[%d]",
             param->sampleRate, param->bitsPerSample, param->channels);
  LogMessage("[EchoCancellation] : SetAudioRenderParam Success !");
  return 0;
}

int EchoCancellation::SetAudioEncodeParam(const AudioEncodeParam* param) {
  if (param == nullptr) {
    LogError("[EchoCancellation] : SetAudioEncodeParam param is NULL");
    return -10001;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  encode_ = *param;
  LogMessage("[EchoCancellation] : SetAudioEncodeParam sampleRate[%d],bitsPerSample[%d],channels[%d]",
             param->samplerate, param->bitspersample, param->channels);
  LogMessage("[EchoCancellation] : SetAudioEncodeParam Success !");
  return 0;
}

int EchoCancellation::AecPlayback(uint8_t* pcm, int length) {
  if (pcm == nullptr) {
    LogError("[EchoCancellation] : AecPlayback invalid param, param is NULL");
    return -10001;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!model_.IsOpen()) return 0;
  int frame = model_.frame_bytes();
  if (model_.far_probe_count() > 0) {
    // The first probe frame restarts the write position, before anything of this measurement is
    // written.
    if (model_.far_probe_count() == AecModel::kProbeFrames) model_.ResetWrite();
    int rate = render_.sampleRate;
    std::vector<int16_t> probe(static_cast<size_t>(rate / 10 > 0 ? rate / 10 : 0));
    int samples = ProbeSignal(rate, probe.data(), static_cast<int>(probe.size()));
    // The frame's place within the probe, counted up from 0 as the remaining count falls.
    int index = AecModel::kProbeFrames - model_.far_probe_count();
    int bytes = std::min(frame, length);
    // The probe lasts 100 ms, five frames of 20 ms: at 16000 a frame has 640 bytes and index 4
    // ends exactly at 3200. Later frames, and rates for which ProbeSignal returns 0, leave the
    // block as it was.
    if (samples > 0 && (index + 1) * frame <= samples * 2)
      std::memcpy(pcm, reinterpret_cast<const uint8_t*>(probe.data()) + index * frame, static_cast<size_t>(bytes));
    model_.count_far_probe();
  }
  // Played blocks enter the buffer at -1, the state in which AecProcess cleans; before that the
  // buffer belongs to the recording.
  if (model_.near_record_count() == -1) {
    model_.WriteBuffer(pcm, length);
    if (++write_logs_ % 2000 == 0) LogMessage("[SoundBlendData] : DoAudioPush writeCount = %d", write_logs_);
  }
  return 0;
}

int EchoCancellation::AecProcess(uint8_t* pcm, int length) {
  if (pcm == nullptr) {
    LogError("[EchoCancellation] : AecProcess invalid param,param is NULL!");
    return -10001;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!model_.IsOpen()) return 0;
  // Read once, before the steps below can change it: the block that sets off AecDelay still sees 0
  // and passes uncleaned.
  int c = model_.near_record_count();
  if (c > 0) {
    if (c == AecModel::kRingFrames) model_.ResetRead();
    model_.WriteBuffer(pcm, length);
  } else if (c == 0) {
    model_.AecDelay();
  }
  const uint8_t* played = model_.ReadBuffer();
  if (++read_logs_ % 2000 == 0) LogMessage("[SoundBlendData] : DoAudioFetch readCount = %d", read_logs_);
  // Both buffers are read over the same length, so a block of another size passes unchanged. A
  // failed cleaning is logged and the call still returns 0.
  if (c == -1 && played != nullptr && length == model_.frame_bytes()) {
    if (model_.ZRAecGetCleanNearend(reinterpret_cast<int16_t*>(pcm), reinterpret_cast<const int16_t*>(played),
                                    encode_.samplerate, length) != 0)
      LogError("[SoundBlendData] : DoAudioFetch NsClear Failed!");
  }
  return 0;
}

int EchoCancellation::recv_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return recv_count_;
}

int EchoCancellation::send_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return send_count_;
}

}  // namespace avcore::audio
