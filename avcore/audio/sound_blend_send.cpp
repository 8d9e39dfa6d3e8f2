/*
 * Mixes the captured frames of several local streams into one frame per tick and feeds it to one
 * shared encoder. InputAudioFrame hands PCM to the SoundBlender; DoAudioFetch mixes it, runs echo
 * cancellation, calls the record taps, adds the playback loop and pushes the result to the
 * encoder. An encode format must be set before the first AddSource, which builds the blender and
 * starts encoder and tick; removing the last source takes them down again. Control calls hold
 * control_mutex_ and then, for short stretches, mixer_mutex_, which is never held exclusively
 * while the tick is being stopped.
 */
#include "avcore/audio/sound_blend_send.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "avcore/audio/audio_block.h"
#include "avcore/audio/echo_cancellation.h"
#include "avcore/audio/playback_loop.h"
#include "avcore/audio/time_point_report.h"
#include "avcore/core/media_clock.h"
#include "avcore/tracelog/trace_log.h"

namespace avcore::audio {
namespace {

constexpr int kRecordKindAec = 1;
constexpr int kCodecIdCount = 6;

// Bit rate and codec count as well as the sample layout, so a change of bit rate alone still goes
// through to the encoder.
bool SameParam(const AudioEncodeParam& a, const AudioEncodeParam& b) {
  return a.samplerate == b.samplerate && a.channels == b.channels && a.bitspersample == b.bitspersample &&
         a.bitrate == b.bitrate && a.codecID == b.codecID;
}

}  // namespace

// The static is initialised once, so a failed allocation is remembered and later calls return null
// too. The instance is never deleted, so its destructor does not run at exit.
SoundBlendSend* SoundBlendSend::GetInstance() {
  static SoundBlendSend* instance = new (std::nothrow) SoundBlendSend();
  if (instance == nullptr) {
    LogError("[SoundBlendSend] : GetInstance Failed !");
    return nullptr;
  }
  LogMessage("[SoundBlendSend] : GetInstance Success !");
  return instance;
}

SoundBlendSend::SoundBlendSend() : tick_source_(&TimerQueueTickSource()) {}

SoundBlendSend::~SoundBlendSend() {
  std::lock_guard<std::mutex> lock(control_mutex_);
  // A Start that failed was already cleaned up by AddSource, so only a running mixer needs Stop
  // here.
  if (running_) Stop();
  encoder_.Release();
}

void SoundBlendSend::SetTickSource(TickSource* source) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  // Null puts the timer queue back, so tick_source_ is never null when Start uses it.
  tick_source_ = source != nullptr ? source : &TimerQueueTickSource();
}

int SoundBlendSend::source_count() {
  std::lock_guard<std::mutex> lock(control_mutex_);
  return source_count_;
}

bool SoundBlendSend::running() {
  std::lock_guard<std::mutex> lock(control_mutex_);
  return running_;
}

AudioEncodeParam SoundBlendSend::encode_param() {
  std::lock_guard<std::mutex> lock(control_mutex_);
  return encode_;
}

int SoundBlendSend::FrameLengthOf(const AudioEncodeParam& p) const {
  // Bytes in 20 ms: bits per second, divided by 50 frames and by 8 bits. 16000 Hz, 16 bits, mono
  // gives 256000 / 50 / 8 = 640. The product is 64-bit so that large rates do not overflow before
  // the range check; 0 stands for a format that cannot be used.
  int64_t bytes = static_cast<int64_t>(p.samplerate) * p.bitspersample * p.channels / 50 / 8;
  return bytes > 0 && bytes <= kAudioPacketBufferBytes ? static_cast<int>(bytes) : 0;
}

// ------------------------------------------------------------------ format

int SoundBlendSend::SetAudioEncodeParam(const AudioEncodeParam* param) {
  if (param == nullptr) {
    LogError("[SoundBlendSend] : SetAudioEncodeParam Failed, param is NULL");
    return -10001;
  }
  std::lock_guard<std::mutex> lock(control_mutex_);
  // Without encode_set_ a first call whose values happen to equal the initial encode_ would be
  // taken for a repeat and the format would never count as set.
  if (encode_set_ && SameParam(*param, encode_)) {
    LogMessage("SoundBlendSend::SetAudioEncodeParam same with current param, do nothing");
    return 0;
  }
  // The mix frame is 20 ms of 16-bit samples at the encode format; codecs
  // outside the packet's table cannot be written into a packet.
  if (param->codecID < 0 || param->codecID >= kCodecIdCount || param->bitspersample != 16 ||
      FrameLengthOf(*param) == 0) {
    LogError("[SoundBlendSend] : SetAudioEncodeParam Failed, unsupported format %d Hz %d bits %d channels codec %d",
             param->samplerate, param->bitspersample, param->channels, param->codecID);
    return -10001;
  }
  int frameLength = FrameLengthOf(*param);
  // The blender was built for a fixed sample count, so going from 16 kHz mono (640 bytes) to
  // stereo (1280) is refused here, while a new codec or bit rate at the same frame length passes.
  if (source_count_ > 0 && encode_set_ && frameLength != FrameLengthOf(encode_)) {
    LogError("[SoundBlendSend] : SetAudioEncodeParam Failed, the frame length cannot change while sources run");
    return -10001;
  }
  encode_ = *param;
  encode_set_ = true;
  // A missing echo canceller is passed over at this point; AddSource is the call that refuses to
  // go on without one.
  if (EchoCancellation* ec = EchoCancellation::GetInstance()) {
    int ret = ec->SetAudioEncodeParam(&encode_);
    if (ret != 0) {
      LogError("[SoundBlendSend] : g_ec->SetAudioEncodeParam failed, ret=%d", ret);
      return ret;
    }
  }
  {
    // Resizing moves the buffer that a tick may be writing into. The tick holds this lock shared,
    // so the exclusive lock waits for it to finish. While sources run the length cannot differ, so
    // the buffer then stays as it is.
    std::unique_lock<std::shared_mutex> mixer(mixer_mutex_);
    if (static_cast<int>(mix_frame_.size()) != frameLength + kBlockTrailerBytes) {
      try {
        mix_frame_.assign(static_cast<size_t>(frameLength + kBlockTrailerBytes), 0);
      } catch (const std::bad_alloc&) {
        LogError("[SoundBlendSend] : DoAudioFetch malloc pFrame Failed");
        return -10000;
      }
    }
  }
  // A stopped mixer needs nothing more, since Start creates the encoder from encode_. A running
  // one has its encoder swapped, with the old one released before the new one is created.
  if (running_) {
    if (encoder_.Release() != 0) return -9989;
    int ret = encoder_.Create(encode_);
    if (ret != 0) {
      LogError("[SoundBlendSend] : SetAudioEncodeParam CreateAudioEncoder Failed !");
      return ret;
    }
  }
  LogMessage("[SoundBlendSend] : SetAudioEncodeParam Success !");
  return 0;
}

// ----------------------------------------------------------------- sources

int SoundBlendSend::AddSource(int streamID) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  // The blender's sample count and the encoder both come from encode_, so there is nothing to
  // build from before a format is set.
  if (!encode_set_) {
    LogError("[SoundBlendSend] : AddSource streamID[%d] Failed, no encode param", streamID);
    return -10001;
  }
  // The first source names the packet stream; a source that fails to join
  // leaves the name as it was.
  const int previousID = encoder_.stream_id();
  // Identifier 0 means not named yet. RemoveSource does not clear the name, so it outlasts the
  // source that gave it.
  if (previousID == 0) encoder_.SetStreamID(streamID);
  auto refuse = [&](int ret) {
    encoder_.SetStreamID(previousID);
    return ret;
  };
  {
    std::unique_lock<std::shared_mutex> mixer(mixer_mutex_);
    if (mixer_ == nullptr) {
      // Samples in 20 ms over all channels: 800 is 50 frames times 16 bits. 16000 * 16 * 1 / 800 =
      // 320 samples, which matches the 640 bytes of FrameLengthOf.
      int samples = encode_.samplerate * encode_.bitspersample * encode_.channels / 800;
      mixer_.reset(new (std::nothrow) SoundBlender(samples));
      if (mixer_ == nullptr) {
        LogError("[SoundBlendSend] : new SoundBlender malloc Failed!");
        return refuse(-9977);
      }
      // The blender is made anew for each first source, so it has to pick up the callback that was
      // registered earlier; the encoder keeps it in between.
      mixer_->SetTimePointCallback(encoder_.time_point());
    }
    int ret = mixer_->AddReceiver(streamID);
    if (ret != 0) {
      LogError("[SoundBlendSend] : AddSource Failed!ret=%d", ret);
      // With no other source the blender was made for this call alone, so it goes again.
      if (source_count_ == 0) mixer_.reset();
      return refuse(-9971);
    }
  }
  EchoCancellation* ec = EchoCancellation::GetInstance();
  if (ec == nullptr) {
    LogError("[SoundBlendSend] :  EchoCancellation::GetInstance Failed !");
    DropReceiver(streamID);
    return refuse(-9971);
  }
  int ret = ec->IncSendCount();
  if (ret != 0) {
    LogError("[SoundBlendSend] :  g_ec->IncSendCount Failed ,ret = %d", ret);
    ec->DecSendCount();  // the count went up all the same
    DropReceiver(streamID);
    return refuse(ret);
  }
  // Only the first source starts the machinery. The mixer lock has been given up by now, because a
  // tick may fire during Start and needs it shared.
  if (source_count_ == 0) {
    ret = Start();
    if (ret != 0) {
      LogError("[SoundBlendSend] : AddSource mSoundBlendSend->Start Failed!ret=%d", ret);
      Stop();  // whatever the start made before it failed
      // The steps are undone in reverse. source_count_ is still 0, so DropReceiver deletes the
      // blender as well, and the next AddSource begins from nothing.
      ec->DecSendCount();
      DropReceiver(streamID);
      return refuse(ret);
    }
  }
  // Counted only once every step has worked, so the failure paths above never have to lower it.
  ++source_count_;
  LogMessage("[SoundBlendSend] : AddSource streamID[%d] Success, mSourceNum[%d]", streamID, source_count_);
  return 0;
}

void SoundBlendSend::DropReceiver(int streamID) {
  std::unique_lock<std::shared_mutex> mixer(mixer_mutex_);
  if (mixer_ == nullptr) return;
  mixer_->RemoveReceiver(streamID);
  // The failing source is not counted yet, so 0 here means that no other source uses the blender.
  if (source_count_ == 0) mixer_.reset();
}

int SoundBlendSend::RemoveSource(int streamID) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  {
    // Shared is enough, because the blender pointer is only read. The receiver leaves first, so
    // the source is out of the mix even if a later step returns an error.
    std::shared_lock<std::shared_mutex> mixer(mixer_mutex_);
    if (mixer_ != nullptr) mixer_->RemoveReceiver(streamID);
  }
  EchoCancellation* ec = EchoCancellation::GetInstance();
  if (ec == nullptr) {
    LogError("[SoundBlendSend] :  EchoCancellation::GetInstance Failed !");
    return -9971;
  }
  // With no counted source there is no echo cancellation count to give back, so this returns
  // before DecSendCount.
  if (source_count_ == 0) {
    LogWarrning("[SoundBlendSend] : RemoveSource streamID[%d] without sources", streamID);
    return 0;
  }
  int ret = ec->DecSendCount();
  if (ret != 0) {
    LogError("[SoundBlendSend] : g_ec->DecSendCount Failed ,ret = %d", ret);
    return ret;
  }
  if (--source_count_ == 0) {
    records_.Clear();
    // The mixer lock must not be held here: Stop waits for a running tick, and that tick may
    // itself be waiting for the lock. The blender is deleted only afterwards, when no tick can use
    // it.
    ret = Stop();
    if (ret != 0) {
      LogError("[SoundBlendSend] : mSoundBlendSend->Stop failed, ret=%d", ret);
      return ret;
    }
    std::unique_lock<std::shared_mutex> mixer(mixer_mutex_);
    mixer_.reset();
  }
  LogMessage("[SoundBlendSend] : RemoveSource streamID[%d] Success, mSourceNum[%d]", streamID, source_count_);
  return 0;
}

void SoundBlendSend::InputAudioFrame(int streamID, const uint8_t* data, int length) {
  // Shared, so that several capture threads and the tick can work at once; only building, deleting
  // or resizing shuts them out.
  std::shared_lock<std::shared_mutex> mixer(mixer_mutex_);
  if (mixer_ == nullptr) return;
  if (mixer_->InputData(streamID, data, length) != 0) LogError("[SoundBlendSend] : InputAudioFrame Failed !");
}

// --------------------------------------------------------------- lifecycle

int SoundBlendSend::Start() {
  if (qos_ == nullptr) {
    int ret = qos_ops_.QosInit(&qos_);
    if (ret != 0) {
      LogError("[SoundBlendSend] : Start QosInit Failed!ret=%d", ret);
      return -9977;
    }
  }
  // The encoder borrows this pointer, so qos_ has to stay alive until Stop takes it back.
  encoder_.SetQos(qos_);
  // A failed creation (-10000) reaches the caller as -9977; other codes pass unchanged.
  if (int ret = encoder_.Create(encode_); ret != 0) return ret == -10000 ? -9977 : ret;
  // The tick comes last because its first call may arrive at once and push into the encoder.
  tick_handle_ = tick_source_->Start(kTickMs, [this] { DoAudioFetch(); });
  if (tick_handle_ == 0) {
    LogError("[SoundBlendData] : Start CreateTimerQueueTimer Failed");
    return -9990;
  }
  running_ = true;
  // Counting from now, GetQos computes the first bit rate a full second after the start at the
  // earliest.
  last_qos_ms_ = GetTimeOfDayMs();
  LogMessage("[SoundBlendSend] : Start Success !");
  return 0;
}

int SoundBlendSend::Stop() {
  // Every step runs even when an earlier one failed, and handles that were never made are skipped,
  // so AddSource can also use this to clear up a half-finished Start.
  int result = 0;
  if (tick_handle_ != 0) {
    if (!tick_source_->Stop(tick_handle_)) {
      LogError("[SoundBlendSend] : Stop DeleteTimerQueueTimer Failed!");
      result = -9989;
    }
    tick_handle_ = 0;
  }
  if (encoder_.Release() != 0) result = -9989;
  encoder_.SetQos(nullptr);
  // The encoder is released and its pointer cleared before the QoS data goes. QosRelease stands
  // ahead of the result test on purpose: the other way round, an earlier error would skip the
  // release.
  if (qos_ != nullptr && qos_ops_.QosRelease(qos_) != 0 && result == 0) result = -9974;
  qos_ = nullptr;
  running_ = false;
  if (result == 0) LogMessage("[SoundBlendSend] : Stop Success !");
  return result;
}

// -------------------------------------------------------------------- tick

void SoundBlendSend::DoAudioFetch() {
  // Held to the end of the tick, so neither the blender nor the frame buffer can be replaced while
  // the frame is worked on.
  std::shared_lock<std::shared_mutex> mixer(mixer_mutex_);
  if (mixer_ == nullptr || static_cast<int>(mix_frame_.size()) < mixer_->frame_bytes()) return;
  // Ticks come every 10 ms but a frame lasts 20 ms, so finding nothing to mix is ordinary and is
  // only counted.
  if (mixer_->Mix(mix_frame_.data()) != 0) {
    LogDebug("[SoundBlendSend] : DoAudioFetch get a zero buffer");
    zero_ticks_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Two bytes per sample: 320 samples give 640, and the mix's timestamp lies right behind them, at
  // offset 640.
  const int frameLength = mixer_->samples_per_frame() * 2;
  uint8_t* frame = mix_frame_.data();
  int64_t ts;
  std::memcpy(&ts, frame + frameLength, sizeof(ts));
  encoder_.ReportTimePoint(ts, 2103);

  // Works in place on the mix before the loop audio is added, so the canceller and the record taps
  // see only the captured sources.
  if (EchoCancellation* ec = EchoCancellation::GetInstance()) ec->AecProcess(frame, frameLength);

  records_.Call(encoder_.stream_id(), kRecordKindAec, frame, frameLength);

  // Local playback of the captured streams (plain PCM, no trailer), mixed
  // in with the same limiter.
  loop_blocks_.clear();
  if (PlaybackLoop* loop = PlaybackLoop::GetSendInstance()) loop->Drain(&loop_blocks_);
  if (!loop_blocks_.empty()) {
    const int samples = frameLength / 2;
    loop_inputs_.clear();
    loop_inputs_.push_back(MixInput{reinterpret_cast<const int16_t*>(frame), samples});
    for (MediaBufferPtr& block : loop_blocks_)
      loop_inputs_.push_back(
          MixInput{reinterpret_cast<const int16_t*>(block->GetData()), block->GetLength() / 2});
    // With two or more inputs the sum reads sample i of every input before
    // it writes out[i], so the mix frame may be its own first input.
    MixBlocks(loop_inputs_.data(), static_cast<int>(loop_inputs_.size()), samples,
              reinterpret_cast<int16_t*>(frame));
    // Lets the blocks go now instead of holding them until the next tick.
    loop_blocks_.clear();
  }
  encoder_.ReportTimePoint(ts, 2104);

  encoder_.Push(frame, frameLength, ts, 2105);
}

// Registration goes straight to the encoder object, which exists as long as the mixer, so these
// calls need neither a source nor a running tick.
int SoundBlendSend::RegisterFrameSendFunc(FrameSendFunc f) { return encoder_.RegisterFrameSendFunc(f); }
int SoundBlendSend::UnRegisterFrameSendFunc(FrameSendFunc f) { return encoder_.UnRegisterFrameSendFunc(f); }
int SoundBlendSend::RegisterFrameSendTypeFunc(FrameSendTypeFunc f) { return encoder_.RegisterFrameSendTypeFunc(f); }
int SoundBlendSend::UnRegisterFrameSendTypeFunc(FrameSendTypeFunc f) {
  return encoder_.UnRegisterFrameSendTypeFunc(f);
}

int SoundBlendSend::AddAudioRecordCallback(const char* key, AudioRecordCallback* callback) {
  return records_.Add(key, callback);
}

int SoundBlendSend::RemoveAudioRecordCallback(const char* key) { return records_.Remove(key); }

int SoundBlendSend::SetTimePointCallback(TimePointCallback callback) {
  if (callback == nullptr) {
    LogMessage("[SoundBlendSend]: SetTimePointCallback invalid param");
    return 0;
  }
  // The encoder comes first: an AddSource running at the same time either copies the new callback
  // into its blender or has already made the blender that is updated below.
  encoder_.SetTimePointCallback(callback);
  {
    std::shared_lock<std::shared_mutex> mixer(mixer_mutex_);
    if (mixer_ != nullptr) mixer_->SetTimePointCallback(callback);
  }
  LogMessage("[SoundBlendSend]: SetTimePointCallback success");
  return 0;
}

int SoundBlendSend::GetQos(int* streamID, int* bitRate) {
  if (streamID == nullptr || bitRate == nullptr) {
    LogError("[SoundBlendSend] : GetQos invalid param!");
    return -10001;
  }
  std::lock_guard<std::mutex> lock(control_mutex_);
  if (!running_ || qos_ == nullptr) {
    LogError("[SoundBlendSend] : GetQos the stream is not run!");
    return -1;
  }
  int64_t now = GetTimeOfDayMs();
  // The bit rate is recomputed at most once a second. Asked 400, 900 and 1100 ms after the start,
  // only the third call computes; the others return the value already there.
  if (now - last_qos_ms_ >= 1000) {
    last_qos_ms_ = now;
    qos_ops_.ComputeAudioEncodeBitrate(qos_);
  }
  *streamID = encoder_.stream_id();
  *bitRate = qos_->audioEncBitrate;
  return 0;
}

}  // namespace avcore::audio
