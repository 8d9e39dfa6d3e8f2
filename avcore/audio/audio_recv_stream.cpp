/*
 * Plays one received audio stream: packets are parsed and decoded, the decoded samples are cut
 * into 20 ms blocks and queued, and a timer tick moves one block at a time from the queue to the
 * render device, or writes silence when none is due. Decoded audio also goes, converted where
 * needed, to registered live streams. A packet in a new format rebuilds decoder, render and block
 * size in the middle of the stream. Locks nest in the order control_mutex_, decoder_mutex_,
 * frame_mutex_; methods ending in Locked expect decoder_mutex_ to be held.
 */
#include "avcore/audio/audio_recv_stream.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "avcore/audio/audio_block.h"
#include "avcore/audio/audio_level.h"
#include "avcore/audio/audio_packet.h"
#include "avcore/audio/pcm_resampler.h"
#include "avcore/audio/time_point_report.h"
#include "avcore/audio/vad.h"
#include "avcore/core/exports/stream_settings.h"
#include "avcore/core/framework.h"
#include "avcore/core/media_clock.h"
#include "avcore/core/record_clock.h"
#include "avcore/core/record_time.h"
#include "avcore/core/stream_manager.h"
#include "avcore/core/wrapping_time.h"
#include "avcore/tracelog/trace_log.h"
#include "codec/hub/codec_hub.h"

namespace avcore::audio {
namespace {

// Source 6 brings a packet that still has to be parsed, source 8 an encoded frame that already has
// its timestamp behind it; 4 is the source number handed on to live streams.
constexpr int kSourcePacket = 6;
constexpr int kSourceDecoderFrame = 8;
constexpr int kSourceLive = 4;
constexpr int kMediaAudio = 2;
// At 20 ms a block, 250 blocks make one level line in the log for about 5 s of audio.
constexpr int kLevelLogBlocks = 250;
// Upper bound of one silence write; at 48 kHz, 16-bit stereo it is one second (48000 × 4 bytes).
constexpr int kSilenceBytes = 192000;
constexpr int64_t kQosIntervalMs = 1000;
// Device names are copied into the render parameter's fixed array without a further length check,
// so this limit, tested in SetAudioRender, is what bounds that copy.
constexpr size_t kMaxDeviceChars = 255;

// 20 ms of 16-bit samples, in whole sample frames (11025 Hz mono would
// otherwise give an odd byte count and split a sample).
int BlockBytesOf(int rate, int channels) {
  const int frameBytes = 2 * channels;
  // The division and multiplication by frameBytes round down to whole sample frames: 11025 Hz mono
  // gives 441, then 440 bytes; 8000 Hz mono gives 320 and 48000 Hz stereo 3840.
  return rate * channels * 2 / 50 / frameBytes * frameBytes;
}

}  // namespace

// The record clock is handed out in player processes only; elsewhere it is null, StartStream makes
// no sync_, and blocks play as they come.
AudioRecvStream::Seams AudioRecvStream::DefaultSeams() {
  return Seams{&GetTimeOfDayMs, &OnLiveFrame, Switches().isPlayer.load() != 0 ? &PlayerRecordClock() : nullptr};
}

AudioRecvStream::AudioRecvStream(RenderOps ops, Seams seams)
    : ops_(ops),
      seams_(seams),
      tick_source_(&PlaybackTickSource()),
      packet_frame_(kAudioPacketBufferBytes),
      qos_ops_(seams.timeOfDayMs),
      live_(seams.live) {
  format_.codecType = kCodecSpeex;
}

// A start that failed after QosInit leaves qos_ set with running_ still false, and StopStream
// returns early then, so the release is done here as well.
AudioRecvStream::~AudioRecvStream() {
  StopStream();
  std::lock_guard<std::mutex> decoder(decoder_mutex_);
  qos_ops_.QosRelease(qos_);
  qos_ = nullptr;
}

// Null selects the shared playback source. Call this while the stream is stopped: StopStream hands
// tick_handle_ to whichever source is set at that moment, and a handle belongs to the source that
// gave it.
void AudioRecvStream::SetTickSource(TickSource* source) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  tick_source_ = source != nullptr ? source : &PlaybackTickSource();
}

int AudioRecvStream::block_bytes() {
  std::lock_guard<std::mutex> lock(frame_mutex_);
  return block_bytes_;
}

int AudioRecvStream::pending_bytes() {
  std::lock_guard<std::mutex> lock(frame_mutex_);
  return filling_ ? filled_ : 0;
}

// The copy holds the counts of the latest tick; its block is empty, because DoAudioPush clears it
// before the result is stored.
PullResult AudioRecvStream::last_pull() {
  std::lock_guard<std::mutex> lock(pull_mutex_);
  return last_pull_;
}

// The stages follow a packet's way: 2107 once it is parsed, 2108 when it is pushed into the
// decoder, 2109 when a decoded frame comes back.
void AudioRecvStream::ReportTimePoint(int64_t timestamp, int stage) {
  ReportAudioTimePoint(time_point_.load(), stream_id_.load(), timestamp, stage);
}

// ------------------------------------------------------------ lifecycle

int AudioRecvStream::CreateRenderLocked(bool timePoints, int callbackFailure) {
  // Expects render_param_ to be filled in and render_ to be null. Whichever step fails, render_ is
  // null again on return, so callers have nothing to clean up.
  render_ = ops_.create(&render_param_);
  if (render_ == nullptr) {
    LogError("[AudioRecvStream] : CreateAudioRender Failed!");
    return -10000;
  }
  if (timePoints) {
    int ret = render_->SetTimePointCallback(time_point_.load(), stream_id_.load());
    if (ret != 0) {
      // The start and the format change word this line differently.
      if (callbackFailure != 0)
        LogError("[AudioRecvStream] : SetTimePointCallback Failed !ret=%d", ret);
      else
        LogError("[AudioRecvStream] : SetTimePointCallback Failed!ret=%d", ret);
      DestroyRenderLocked();
      // A callbackFailure of 0 passes the render's own error code on; another value replaces it.
      // StartStream passes 0, the format change in AnalysisAudio passes -9987.
      return callbackFailure != 0 ? callbackFailure : ret;
    }
  }
  int ret = render_->Start();
  if (ret != 0) {
    LogError("[AudioRecvStream] : Start AudioRender Failed !ret=%d", ret);
    DestroyRenderLocked();
    return -9987;
  }
  return 0;
}

void AudioRecvStream::DestroyRenderLocked() {
  if (render_ == nullptr) return;
  ops_.destroy(render_);
  render_ = nullptr;
}

int AudioRecvStream::CreateDecoderLocked() {
  AudioCodecParam param{AudioTypeCodeOf(format_.codecType), format_.sampleRate, format_.channels,
                        format_.bitsPerSample, 0};
  // `this` goes in as the user pointer that OnDecoderFrame casts back, so the decoder must be
  // destroyed before the stream object is.
  decoder_ = ZRAudioCodecCreate(&param, 0, this);
  if (decoder_ == nullptr) {
    LogError("[AudioRecvStream] : malloc audio decoder Failed!");
    return -10000;
  }
  // The callback is set before the decoder is initialised, and a failure of either step leaves its
  // code in ret for the one cleanup below, which returns -9975.
  int ret = ZRAudioCodecSetCallBack(decoder_, &AudioRecvStream::OnDecoderFrame, 0);
  if (ret != 0) {
    LogError("[AudioRecvStream] : Start AudioDecoderSetCallback Failed!ret=%d", ret);
  } else if ((ret = ZRAudioCodecInit(decoder_, &param)) != 0) {
    LogError("[AudioRecvStream] : Start AudioDecoderInit Failed!ret=%d", ret);
  }
  if (ret != 0) {
    ZRAudioCodecDestroy(decoder_);
    decoder_ = nullptr;
    return -9975;
  }
  return 0;
}

// The decoder is gone afterwards even when its release reports an error. AnalysisAudio then gives
// up on that packet with 1, and the next packet finds decoder_ null and builds a new one.
int AudioRecvStream::DestroyDecoderLocked() {
  if (decoder_ == nullptr) return 0;
  int ret = ZRAudioCodecRelease(decoder_);
  ZRAudioCodecDestroy(decoder_);
  decoder_ = nullptr;
  if (ret != 0) {
    LogError("[AudioRecvStream] : Stop AudioDecoderRelease Failed!ret=%d", ret);
    return -9974;
  }
  return 0;
}

// Builds the parts in order: QoS record, render, decoder, block format, tick, voice detector, and
// running_ last. QoS record, render and decoder are made only when null, so a start repeated after
// a failure goes on with those that already exist. Starting a running stream returns 0 and changes
// nothing.
int AudioRecvStream::StartStream() {
  std::lock_guard<std::mutex> lock(control_mutex_);
  const int id = stream_id_.load();
  if (running_.load()) {
    LogMessage("[AudioRecvStream] : StreamID[%d] StartStream has already Start !", id);
    return 0;
  }
  {
    std::lock_guard<std::mutex> decoder(decoder_mutex_);
    if (qos_ == nullptr) {
      int ret = qos_ops_.QosInit(&qos_);
      if (ret != 0) {
        LogError("[AudioRecvStream] : Start QosInit Failed!ret=%d", ret);
        return -9977;
      }
    }
    // Without a device name, or with rendering switched off, the stream still runs: packets are
    // decoded, live streams are served and the tick keeps trimming the queue.
    if (!device_.empty() && Switches().renderAudio.load() != 0 && render_ == nullptr) {
      render_param_ = AudioRenderCreateParam{};
      render_param_.sampleRate = 8000;
      render_param_.bitsPerSample = 16;
      render_param_.channels = 1;
      std::memcpy(render_param_.audioRenderName, device_.data(), device_.size());
      render_param_.deviceLostCallback = device_lost_;
      render_param_.streamID = id;
      int ret = CreateRenderLocked(true, 0);
      if (ret != 0) return ret;
      render_enabled_ = true;
    }
    if (decoder_ == nullptr) {
      // A restart forgets the format of the last run. The first packet that differs from this
      // default makes AnalysisAudio rebuild the decoder.
      format_ = Format{};
      format_.codecType = kCodecSpeex;
      int ret = CreateDecoderLocked();
      if (ret != 0) return ret;
    }
  }
  {
    std::lock_guard<std::mutex> frame(frame_mutex_);
    block_bytes_ = BlockBytesOf(8000, 1);
    frame_rate_ = 8000;
    frame_channels_ = 1;
    frame_bits_ = 16;
  }
  // Ticks can arrive before running_ is set. DoAudioPush does not test that flag; with nothing
  // queued it writes silence, or returns when there is no render.
  tick_handle_ = tick_source_->Start(kTickMs, [this] { DoAudioPush(); });
  if (tick_handle_ == 0) {
    LogError("Create render timer failed");
    return -9975;
  }
  {
    std::lock_guard<std::mutex> frame(frame_mutex_);
    // A missing voice detector does not fail the start; FinishBlock then marks its blocks as
    // voice.
    if (vad_ == nullptr) {
      vad_ = VadCreate(3);
      if (vad_ != nullptr)
        LogMessage("AudioRecvStream::StartStream create vad success");
      else
        LogWarrning("AudioRecvStream::StartStream create vad failed");
    }
  }
  {
    std::lock_guard<std::mutex> decoder(decoder_mutex_);
    // running_ is set under decoder_mutex_, where AnalysisAudio tests it, so a packet is either
    // ignored or finds the whole stream built. Setting qos_eval_time_ here makes GetQos wait a
    // full interval before its first bitrate computation.
    qos_eval_time_ = seams_.timeOfDayMs();
    if (seams_.recordClock != nullptr && id > 0) sync_ = std::make_unique<AudioClockSync>(*seams_.recordClock, id);
    running_ = true;
  }
  LogMessage("[AudioRecvStream] : StreamID[%d] Start Success!", id);
  return 0;
}

// Ends the input first, then the tick, then the output, so that no step works on something already
// taken down. The teardown goes on after an error, and the first error code is the one returned.
int AudioRecvStream::StopStream() {
  std::lock_guard<std::mutex> lock(control_mutex_);
  const int id = stream_id_.load();
  if (!running_.load()) {
    LogMessage("[AudioRecvStream] : StreamID[%d] StopStream has already Stop !", id);
    return 0;
  }
  int result = 0;
  {
    std::lock_guard<std::mutex> decoder(decoder_mutex_);
    running_ = false;  // later packets are ignored and make no decoder
    result = DestroyDecoderLocked();
  }
  // decoder_mutex_ is released before the tick is stopped: DoAudioPush takes that mutex, so a Stop
  // that waits for a running tick would hang if it were held here.
  if (tick_handle_ != 0) {
    if (!tick_source_->Stop(tick_handle_))
      LogError("[AudioRecvStream] : Stop DeleteTimerQueueTimer Failed!");
    else
      LogMessage("[AudioRecvStream] : DeleteTimerQueueTimer Success!");
    tick_handle_ = 0;
  }
  {
    std::lock_guard<std::mutex> decoder(decoder_mutex_);
    if (render_ != nullptr) {
      int ret = render_->Stop();
      if (ret != 0) {
        LogError("[AudioRecvStream] : Stop AudioRender Failed!ret=%d", ret);
        // An earlier decoder error is kept; this code is used only when nothing failed before.
        if (result == 0) result = -9987;
      }
      DestroyRenderLocked();
    }
    render_enabled_ = false;
    if (sync_) {
      sync_->Stop();
      sync_.reset();
    }
    int ret = qos_ops_.QosRelease(qos_);
    qos_ = nullptr;
    if (ret != 0) {
      LogError("[AudioRecvStream] :QosRelease Failed!ret=%d", ret);
      if (result == 0) result = -9974;
    }
  }
  {
    std::lock_guard<std::mutex> frame(frame_mutex_);
    // The half-filled block and the pending live bytes go too, otherwise a restart would join old
    // samples to the first new ones.
    VadFree(vad_);
    vad_ = nullptr;
    live_resampler_.reset();
    live_pending_ = 0;
    filling_ = MediaBufferPtr();
    filled_ = 0;
  }
  queue_.Clear();
  LogMessage("[AudioRecvStream] : StreamID[%d] Stop Success!", id);
  return result;
}

// ------------------------------------------------------------ settings

void AudioRecvStream::SetAVSyn(IAVSyn* partner) {
  // DoAudioPush calls the partner while holding this mutex, so once SetAVSyn(nullptr) has returned
  // the old partner is not called again and may be destroyed.
  std::lock_guard<std::mutex> lock(pairing_mutex_);
  partner_ = partner;
}

int AudioRecvStream::SetSynID(const char* synID) {
  if (synID == nullptr) {
    LogError("[AudioRecvStream] : SetSynID Failed invalid param");
    return -10001;
  }
  std::lock_guard<std::mutex> frame(frame_mutex_);
  syn_id_ = synID;
  // Fixed-width copy that ForwardLive puts into the info for live streams: cleared first so that a
  // shorter ID leaves no old tail, and cut at the array's size. An ID that fills the array has no
  // terminating zero.
  std::memset(live_syn_id_, 0, sizeof(live_syn_id_));
  std::memcpy(live_syn_id_, synID, strnlen(synID, sizeof(live_syn_id_)));
  LogMessage("[AudioRecvStream] : SetSynID %s", synID);
  return 0;
}

// While stopped, only the name is kept and StartStream makes the render. While running with
// rendering on, the render is replaced at once, unless the same device already has one. A name of
// 255 characters is accepted, 256 is refused.
int AudioRecvStream::SetAudioRender(const char* device) {
  if (device == nullptr || device[0] == '\0' || strnlen(device, kMaxDeviceChars + 1) > kMaxDeviceChars) {
    LogError("[AudioRecvStream] : SetAudioRender Failed! invalid param");
    return -10001;
  }
  std::lock_guard<std::mutex> lock(control_mutex_);
  device_ = device;
  if (running_.load() && Switches().renderAudio.load() != 0) {
    std::lock_guard<std::mutex> decoder(decoder_mutex_);
    if (std::strcmp(render_param_.audioRenderName, device) != 0 || render_ == nullptr) {
      // Stays false until the new render has started. If that fails, DoAudioPush plays nothing,
      // and a second call with the same name tries again because render_ is null.
      render_enabled_ = false;
      // The copy below brings no terminator, so the old name must be cleared first: "Mic" written
      // over "Speakers" would otherwise read "Micakers".
      std::memset(render_param_.audioRenderName, 0, sizeof(render_param_.audioRenderName));
      std::memcpy(render_param_.audioRenderName, device_.data(), device_.size());
      // A stream started without a device has no record yet: the new render
      // plays the current format.
      render_param_.sampleRate = format_.sampleRate;
      render_param_.bitsPerSample = format_.bitsPerSample;
      render_param_.channels = format_.channels;
      render_param_.deviceLostCallback = device_lost_;
      render_param_.streamID = stream_id_.load();
      if (render_ != nullptr) {
        // The result is looked at after the render is destroyed, so the old device is let go even
        // when stopping it failed.
        int ret = render_->Stop();
        DestroyRenderLocked();
        if (ret != 0) {
          LogError("[AudioRecvStream] : Stop AudioRender Failed!ret=%d", ret);
          return -9987;
        }
      }
      int ret = CreateRenderLocked(false, 0);
      if (ret != 0) return ret;
      render_enabled_ = true;
    }
  }
  LogMessage("[AudioRecvStream] : SetAudioRender Success!");
  return 0;
}

int AudioRecvStream::GetAudioRender(char* device, int capacity) {
  if (device == nullptr || capacity <= 0) {
    LogError("[AudioRecvStream] : GetAudioRender Failed! invalid param");
    return -10001;
  }
  std::lock_guard<std::mutex> lock(control_mutex_);
  // One byte is kept for the terminator: with capacity 4 the name "Speakers" comes back as "Spe",
  // with capacity 1 as an empty string, and the call still returns 0.
  size_t n = std::min(device_.size(), static_cast<size_t>(capacity - 1));
  std::memcpy(device, device_.data(), n);
  device[n] = '\0';
  return 0;
}

int AudioRecvStream::SetDeviceLostCallback(DeviceLostCallback callback) {
  if (callback == nullptr) {
    LogError("[AudioRecvStream] :SetDeviceLostCallback devLostCB is NULL!");
    return -9977;
  }
  std::lock_guard<std::mutex> lock(control_mutex_);
  // Stored in two places: StartStream and SetAudioRender fill the render parameter from
  // device_lost_, while a format change in AnalysisAudio reuses render_param_ as it stands.
  device_lost_ = callback;
  std::lock_guard<std::mutex> decoder(decoder_mutex_);
  render_param_.deviceLostCallback = callback;
  return 0;
}

int AudioRecvStream::NotifyStopReceiving(int reason) {
  LogMessage("[%d]AudioRecvStream::NotifyStopReceiving reason : %d", stream_id_.load(), reason);
  return 0;
}

int AudioRecvStream::SetTimeCallBack(TimePointCallback callback) {
  if (callback == nullptr) {
    // Null is logged and the callback set before stays in place; the return value is 0 in both
    // cases.
    LogError("[AudioRecvStream]: Invalid param SetTimeCallBack failed");
    return 0;
  }
  time_point_ = callback;
  LogMessage("[AudioRecvStream]: SetTimeCallBack success");
  return 0;
}

int AudioRecvStream::RegisterAudioDBCallback(AudioDBCallback callback) {
  const int id = stream_id_.load();
  if (callback == nullptr) {
    LogError("[%d]AudioRecvStream::RegisterAudioDBCallback invalid callback", id);
    return 1;
  }
  // The callback is called from FinishBlock with frame_mutex_ held, so it must not call methods
  // that take this mutex, such as SetSynID, block_bytes or pending_bytes.
  db_callback_ = callback;
  LogMessage("[%d]AudioRecvStream::RegisterAudioDBCallback set audio db callback %p success", id,
             reinterpret_cast<void*>(callback));
  return 0;
}

int AudioRecvStream::SetBufferCount(int maxCount, int vadStart, int vadStop) {
  const int id = stream_id_.load();
  LogMessage("[%d]AudioRecvStream::SetBufferCount discard count : %d, start vad count : %d, stop vad count : %d", id,
             maxCount, vadStart, vadStop);
  // The three counts are taken together or not at all. As zero is refused, a stream that has its
  // own counts cannot go back to the global ones through this call.
  if (maxCount <= 0 || vadStart <= 0 || vadStop <= 0) {
    LogError("[%d]AudioRecvStream::SetBufferCount invalid param", id);
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(counts_mutex_);
    counts_[0] = maxCount;
    counts_[1] = vadStart;
    counts_[2] = vadStop;
  }
  LogMessage("[%d]AudioRecvStream::SetBufferCount success, discard count : %d, start vad count : %d, stop vad count : %d",
             id, maxCount, vadStart, vadStop);
  return 0;
}

int AudioRecvStream::RegisterLiveStreamID(int liveID) {
  const int id = stream_id_.load();
  // Registering an ID twice is logged and still counts as success; so does removing an unknown one
  // in UnRegisterLiveStreamID.
  if (!live_.Add(liveID)) {
    LogMessage("[AudioRecvStream] : streamID[%d] RegisterLiveStreamID[%d] is exist", id, liveID);
    return 0;
  }
  LogMessage("[AudioRecvStream] : streamID[%d] RegisterLiveStreamID[%d] Success!", id, liveID);
  return 0;
}

int AudioRecvStream::UnRegisterLiveStreamID(int liveID) {
  const int id = stream_id_.load();
  if (!live_.Remove(liveID)) {
    LogMessage("[AudioRecvStream] : streamID[%d] UnRegisterLiveStreamID[%d] is not exist!", id, liveID);
    return 0;
  }
  LogMessage("[AudioRecvStream] : streamID[%d] UnRegisterLiveStreamID[%d] Success!", id, liveID);
  return 0;
}

int AudioRecvStream::GetQos(StreamQosInfo* info, int) {
  if (info == nullptr) {
    LogError("[AudioRecvStream] :GetQos invalid param!");
    return -10001;
  }
  if (!running_.load()) {
    LogError("[AudioRecvStream] :GetQos the stream is not run!");
    return -1;
  }
  std::lock_guard<std::mutex> decoder(decoder_mutex_);
  // running_ was read without the lock, so StopStream may have released the record since; this
  // second test under decoder_mutex_ catches that.
  if (qos_ == nullptr) return -1;  // stopped meanwhile
  const int64_t now = seams_.timeOfDayMs();
  // The bitrate is computed again at most once per interval: after an evaluation at 5000, a call
  // at 5900 returns the old figure and one at 6000 a new one.
  if (now - qos_eval_time_ >= kQosIntervalMs) {
    qos_eval_time_ = now;
    qos_ops_.ComputeAudioDecodeBitrate(qos_);
  }
  *info = StreamQosInfo{};
  info->streamID = stream_id_.load();
  info->sampleRate = format_.sampleRate;
  info->bitsPerSample = format_.bitsPerSample;
  info->channels = format_.channels;
  {
    std::lock_guard<std::mutex> q(qos_->mutex);
    info->bitrate = qos_->audioDecBitrate;
  }
  std::snprintf(info->codec, sizeof(info->codec), "%s", AudioCodecNameOf(format_.codecType));
  return 0;
}

// -------------------------------------------------------------- packets

void AudioRecvStream::OnMediaFrame(int mediaSource, int mediaType, const uint8_t* data, int length) {
  if (data == nullptr || length <= 0) {
    LogError("[AudioRecvStream] : OnMediaFrame Invalid Frame Date!");
    return;
  }
  if (mediaSource < 0 || mediaSource > 8) {
    LogError("[AudioRecvStream] : OnMediaFrame Invalid mediaSource!");
    return;
  }
  if (mediaType < 0 || mediaType > 2) {
    LogError("[AudioRecvStream] : OnMediaFrame Invalid mediaType!");
    return;
  }
  // Other media types, and sources other than the two handled below, are dropped without a log
  // line or an error.
  if (mediaType != kMediaAudio) return;
  if (mediaSource == kSourcePacket) {
    if (AnalysisAudio(data, length) != 0) LogError("AnalysisAudio failed");
  } else if (mediaSource == kSourceDecoderFrame) {
    // These frames carry no format, so they go to the decoder as it is and cannot cause a rebuild.
    // running_ is tested under the lock because StopStream clears it there.
    std::lock_guard<std::mutex> decoder(decoder_mutex_);
    if (running_.load()) PushToDecoderLocked(data, length);
  }
}

void AudioRecvStream::PushToDecoderLocked(const uint8_t* data, int length) {
  // The data ends in a trailer whose first 8 bytes are the timestamp; a frame with nothing in
  // front of the trailer is dropped. The timestamp is read with memcpy because it can lie at an
  // unaligned address.
  if (decoder_ == nullptr || length <= kBlockTrailerBytes) return;
  int64_t ts;
  std::memcpy(&ts, data + length - kBlockTrailerBytes, sizeof(ts));
  ReportTimePoint(ts, 2108);
  ACodecBuffer in{const_cast<uint8_t*>(data), length - kBlockTrailerBytes, static_cast<uint64_t>(ts)};
  ZRPushAudioFrame(decoder_, &in);
}

// Parses the packet, rebuilds decoder and render if its format is new, then pushes the payload.
// Everything happens under decoder_mutex_, so a tick cannot meet a half-replaced render. Returns 1
// on failure, and 0 also for packets ignored while stopped.
int AudioRecvStream::AnalysisAudio(const uint8_t* packet, int length) {
  std::lock_guard<std::mutex> decoder(decoder_mutex_);
  if (!running_.load()) return 0;  // packets are ignored while stopped
  qos_ops_.UpdateAudioDecodeFrameLen(qos_, length);
  ParsedAudioPacket parsed;
  if (ParseAudioPacket(packet, length, PacketBits::kAny, &parsed) != 0) return 1;
  // Refused before format_ is compared, so such a packet leaves the running decoder and render
  // untouched.
  if (parsed.codecType == kCodecCng) {
    LogError("Invalid codec id[%d]", 5);
    return 1;
  }
  Format wanted{parsed.sampleRate, parsed.bitsPerSample, parsed.channels, parsed.codecType};
  // The null test brings a packet of an unchanged format in here too, when an earlier attempt left
  // no decoder. A change from 8000 to 16000 Hz mono raises the block size from 320 to 640 bytes.
  if (!(wanted == format_) || decoder_ == nullptr) {
    LogMessage("[AudioRecvStream] : Analysis Audio codecID:%d, channels:%d, bitsPersample:%d, sampleRate:%d",
               wanted.codecType, wanted.channels, wanted.bitsPerSample, wanted.sampleRate);
    if (DestroyDecoderLocked() != 0) return 1;
    // The queued blocks hold samples of the old format, which a render opened for the new one
    // would play at the wrong speed or with the wrong channels.
    queue_.Clear();
    if (render_ != nullptr) {
      render_->Stop();
      DestroyRenderLocked();
      render_param_.sampleRate = wanted.sampleRate;
      render_param_.bitsPerSample = wanted.bitsPerSample;
      render_param_.channels = wanted.channels;
      // On failure the format is not taken: the next packet tries again.
      if (CreateRenderLocked(true, -9987) != 0) return 1;
    }
    // Must precede CreateDecoderLocked, which reads format_. If the creation fails, the new format
    // stays, but decoder_ is null and the next packet enters this branch again.
    format_ = wanted;
    if (CreateDecoderLocked() != 0) return 1;
    // Held to the end of this branch and no longer: the push below may lead to OnDecodedFrame,
    // which takes the same mutex. The half-filled block is dropped because its size and format no
    // longer fit.
    std::lock_guard<std::mutex> frame(frame_mutex_);
    block_bytes_ = BlockBytesOf(wanted.sampleRate, wanted.channels);
    frame_rate_ = wanted.sampleRate;
    frame_channels_ = wanted.channels;
    frame_bits_ = wanted.bitsPerSample;
    filling_ = MediaBufferPtr();
    filled_ = 0;
    LogMessage("[AudioRecvStream] : AnalysisAudio Success!");
  }
  uint8_t* frame = packet_frame_.data();
  std::memcpy(frame, parsed.payload, static_cast<size_t>(parsed.payloadLength));
  const int64_t ts = static_cast<int64_t>(parsed.timestamp);
  ReportTimePoint(ts, 2107);
  // Puts the packet into the layout of source 8, payload first and timestamp behind, so both ways
  // in share PushToDecoderLocked. The scratch buffer is reused from packet to packet under
  // decoder_mutex_.
  std::memcpy(frame + parsed.payloadLength, &ts, sizeof(ts));
  PushToDecoderLocked(frame, parsed.payloadLength + kBlockTrailerBytes);
  return 0;
}

// ------------------------------------------------------- decoded audio

void AudioRecvStream::OnDecoderFrame(void* user, const ACodecBuffer* frame) {
  auto* self = static_cast<AudioRecvStream*>(user);
  if (self == nullptr || frame == nullptr || frame->data == nullptr || frame->length <= 0) return;
  self->ReportTimePoint(static_cast<int64_t>(frame->timestamp), 2109);
  self->OnDecodedFrame(frame->data, frame->length, static_cast<int64_t>(frame->timestamp));
}

// Completes a block that holds block_bytes_ bytes and gives it to the queue. Expects frame_mutex_
// to be held, which guards the format, the detector and the level sums used here.
void AudioRecvStream::FinishBlock(MediaBufferPtr block, int64_t timestamp) {
  const int samples = block_bytes_ / 2;
  auto* pcm = reinterpret_cast<int16_t*>(block->GetData());
  double means[2];
  MeanAbs(pcm, samples, frame_channels_, means);
  // For a mono stream the right-hand level is reported as the fixed value -90.0.
  if (AudioDBCallback cb = db_callback_.load())
    cb(stream_id_.load(), frame_channels_, LevelDb(means[0]), frame_channels_ == 2 ? LevelDb(means[1]) : -90.0);
  // Mean amplitudes are added up, not decibels; OnDecodedFrame averages them and converts once
  // when it writes the log line.
  level_sums_[0] += means[0];
  level_sums_[1] += means[1];
  ++level_blocks_;
  bool voice = true;
  if (vad_ != nullptr) {
    // A stereo block is tested in two halves, the second only if the first has no voice, and one
    // half with voice is enough. At 48 kHz a block has 1920 samples, so the halves start at
    // samples 0 and 960.
    if (frame_channels_ == 2)
      voice = VadProcess(vad_, pcm, block_bytes_ / 2, frame_rate_) != 0 ||
              VadProcess(vad_, pcm + samples / 2, block_bytes_ / 2, frame_rate_) != 0;
    else
      voice = VadProcess(vad_, pcm, block_bytes_, frame_rate_) != 0;
  }
  // The length is set here for both kinds of block, those copied whole and those put together from
  // several frames, since the buffer can be larger than block_bytes_.
  block->SetLength(block_bytes_);
  SetBlockInfo(block.get(), timestamp, voice);
  queue_.Append(std::move(block));
}

void AudioRecvStream::OnDecodedFrame(const uint8_t* pcm, int length, int64_t timestamp) {
  // Takes frame_mutex_ and not decoder_mutex_: AnalysisAudio holds the latter while pushing, so a
  // decoder that calls back during the push would deadlock on it. A frame whose timestamp is
  // refused is dropped whole.
  if (pcm == nullptr || length <= 0 || !AcceptRecordTime(timestamp, "[AudioRecvStream]")) return;
  std::lock_guard<std::mutex> lock(frame_mutex_);
  ForwardLive(pcm, length, timestamp);
  const int size = block_bytes_;
  int at = 0;
  // With 320-byte blocks and nothing pending, a 500-byte frame at 1000 gives a block at 1000 and
  // leaves 180 bytes waiting with timestamp 1020. A 320-byte frame at 1031 then completes that
  // block with its first 140 bytes and leaves 180 bytes waiting again.
  while (at < length) {
    const int left = length - at;
    if (filling_) {
      const int need = size - filled_;
      if (left < need) {
        std::memcpy(filling_->GetData() + filled_, pcm + at, static_cast<size_t>(left));
        filled_ += left;
        break;
      }
      std::memcpy(filling_->GetData() + filled_, pcm + at, static_cast<size_t>(need));
      at += need;
      // Moves the time past the bytes just used, in whole milliseconds: 140 of 320 bytes are 8.75
      // ms, so 1031 becomes 1039 for what follows.
      timestamp = WrapAdd(timestamp, static_cast<int64_t>(need) * 20 / size);
      // The block being filled keeps the timestamp it started with.
      const int64_t ts = BlockTimestamp(filling_.get());
      MediaBufferPtr block = std::move(filling_);
      filled_ = 0;
      FinishBlock(std::move(block), ts);
      continue;
    }
    MediaBufferPtr block = pool_.GetBuffer(std::max(size, kBlockCapacity));
    if (!block) {
      // The rest of this frame is lost, but blocks finished before it are already queued.
      LogError("alloc mblk failed");
      break;
    }
    block->ResetFrameInfo();
    if (left < size) {
      std::memcpy(block->GetData(), pcm + at, static_cast<size_t>(left));
      // Stored now to keep the start time; the voice flag is a placeholder that FinishBlock sets
      // again when the block is full.
      SetBlockInfo(block.get(), timestamp, true);
      filling_ = std::move(block);
      filled_ = left;
      break;
    }
    std::memcpy(block->GetData(), pcm + at, static_cast<size_t>(size));
    at += size;
    FinishBlock(std::move(block), timestamp);
    timestamp = WrapAdd(timestamp, 20);
  }
  if (level_blocks_ >= kLevelLogBlocks) {
    const int id = stream_id_.load();
    const double left = LevelDb(level_sums_[0] / level_blocks_);
    if (frame_channels_ == 2)
      LogMessage("AudioRecvStream[%d] STERO audio db left : %.1lf, right : %.1lf", id, left,
                 LevelDb(level_sums_[1] / level_blocks_));
    else
      LogMessage("AudioRecvStream[%d] NONO audio db : %.1lf", id, left);
    level_sums_[0] = level_sums_[1] = 0;
    level_blocks_ = 0;
  }
}

// Live streams get the decoded audio in the process-wide live format:
// stereo at 48 kHz, mono at any other live rate, in 20 ms blocks with their
// timestamp behind (advanced by 20 ms a block, starting from the frame's).
void AudioRecvStream::ForwardLive(const uint8_t* pcm, int length, int64_t timestamp) {
  // With no listener the leftover bytes are dropped, so a live stream registered later does not
  // begin with stale samples.
  if (live_.empty()) {
    live_pending_ = 0;
    return;
  }
  const int liveRate = Settings().liveSampleRate.load();
  const int liveChannels = liveRate == 48000 ? 2 : 1;
  if (liveRate <= 0) return;
  const int inChannels = frame_channels_;
  // A converter made for another decoder or live format is remade (the
  // format changes with the packets).
  const bool same = frame_rate_ == liveRate && inChannels == liveChannels;
  if (!same && (!live_resampler_ || live_resampler_->in_rate() != frame_rate_ ||
                live_resampler_->in_channels() != inChannels || live_resampler_->out_channels() != liveChannels)) {
    live_resampler_ = PcmResampler::Create(frame_rate_, inChannels, liveRate, liveChannels);
    if (!live_resampler_) {
      LogError("[AudioRecvStream] : create live resampler Failed!");
      return;
    }
  }
  // The cutting below chooses its path by whether a converter exists, so one left from an earlier
  // format must go once the formats match.
  if (same) live_resampler_.reset();
  const int block = BlockBytesOf(liveRate, liveChannels);
  // The assembly buffer has exactly one block's size. When the live format changes, its pending
  // bytes are in the old format and are thrown away.
  if (static_cast<int>(live_assembly_.size()) != block) {
    live_assembly_.assign(static_cast<size_t>(block), 0);
    live_pending_ = 0;
  }
  live_out_.clear();
  int64_t ts = timestamp;
  // Joins the pending bytes with the new ones and cuts off full blocks; fewer than `block` bytes
  // stay pending. With 640-byte blocks, 200 pending and 1000 new bytes, 440 complete a block and
  // 560 wait for the next call.
  auto cut = [&](const uint8_t* bytes, int n) {
    while (live_pending_ + n >= block) {
      const int used = block - live_pending_;
      std::vector<uint8_t> out(static_cast<size_t>(block + kBlockTrailerBytes));
      std::memcpy(out.data(), live_assembly_.data(), static_cast<size_t>(live_pending_));
      std::memcpy(out.data() + live_pending_, bytes, static_cast<size_t>(used));
      std::memcpy(out.data() + block, &ts, sizeof(ts));
      live_out_.push_back(std::move(out));
      live_pending_ = 0;
      bytes += used;
      n -= used;
      ts = WrapAdd(ts, 20);
    }
    std::memcpy(live_assembly_.data() + live_pending_, bytes, static_cast<size_t>(n));
    live_pending_ += n;
  };
  if (live_resampler_) {
    // Pieces of 100 ms of input; each converts into one second of output.
    const int frameBytes = 2 * inChannels;
    // 800 frames at 8000 Hz. The lower bound of 1 keeps the loop moving, as a piece of 0 frames
    // would never use up the input.
    const int piece = std::max(frame_rate_ / 10, 1);
    const size_t capacity = static_cast<size_t>(liveRate) * liveChannels;
    if (live_converted_.size() < capacity) live_converted_.resize(capacity);
    const auto* in = reinterpret_cast<const int16_t*>(pcm);
    int frames = length / frameBytes;
    while (frames > 0) {
      const int take = std::min(frames, piece);
      const int got = live_resampler_->Convert(in, take, live_converted_.data(), liveRate);
      // A failed conversion gives up the rest of this frame; blocks cut before it are still
      // forwarded.
      if (got < 0) break;
      cut(reinterpret_cast<const uint8_t*>(live_converted_.data()), got * 2 * liveChannels);
      in += take * inChannels;
      frames -= take;
    }
  } else {
    // Drops a stray odd byte, which would shift every later sample in the assembly buffer by half
    // a sample.
    cut(pcm, length & ~1);
  }
  LiveSourceInfo info{};
  info.streamID = stream_id_.load();
  std::memcpy(info.synID, live_syn_id_, sizeof(info.synID));
  // Audio sources fill the three last words with rate, channels and bits.
  info.width = liveRate;
  info.height = liveChannels;
  info.fps = frame_bits_;
  // Runs with frame_mutex_ still held, as does the rest of this method, so a receiver must not
  // call back into methods of this stream that take it.
  live_.ForwardAll(info, kSourceLive, live_out_);
  live_out_.clear();
}

// ----------------------------------------------------------------- tick

void AudioRecvStream::DoAudioPush() {
  // The stream's own counts from SetBufferCount replace the process-wide ones where they are set.
  BufferCounts global = SoundBlendBufferCounts();
  QueueCounts counts{global.maxCount, global.vadStart, global.vadStop};
  {
    std::lock_guard<std::mutex> lock(counts_mutex_);
    if (counts_[0] > 0) counts.maximum = counts_[0];
    if (counts_[1] > 0) counts.vadStart = counts_[1];
    if (counts_[2] > 0) counts.vadStop = counts_[2];
  }
  // The block is only looked at here and stays queued until the render has accepted it. The queue
  // is trimmed even when no render exists, so it does not grow without limit.
  PullResult pull = queue_.TrimThenPeek(counts);
  const int id = stream_id_.load();
  if (pull.lengthBefore > 0) {
    LogMessage("AudioRecvStream[%d] need remove some empty packets, queue count : %d", id, pull.lengthBefore);
    LogMessage("AudioRecvStream[%d] remove %d empty packets", id, pull.removedSilent);
  }
  if (pull.dropped > 0) {
    LogMessage("AudioRecvStream[%d] cache too many packets, discard some packets, queue count : %d", id,
               counts.maximum + pull.dropped);
    LogMessage("AudioRecvStream[%d] discard %d packets", id, pull.dropped);
  }
  MediaBufferPtr block = pull.block;
  {
    std::lock_guard<std::mutex> lock(pull_mutex_);
    last_pull_ = pull;
    // Keeps the numbers only, so that last_pull_ does not hold on to an audio buffer.
    last_pull_.block = MediaBufferPtr();
  }
  std::lock_guard<std::mutex> decoder(decoder_mutex_);
  if (render_ == nullptr || !render_enabled_) return;
  int64_t unplayed = 0;
  // If the device cannot tell how much is unplayed, this tick plays without the clock instead of
  // failing.
  const bool onClock = sync_ != nullptr && render_->GetUnplayedMs(&unplayed) == 0;
  if (block && onClock) {
    bool leadSilence = false;
    block = KeepToClockLocked(std::move(block), unplayed, counts, &leadSilence);
    if (leadSilence) return;
  }
  if (block) {
    // A block the render refuses is not popped, so it remains in the queue for a later tick.
    if (render_->InputMediaFrame(block->GetData(), block->GetLength(), 0, 0) == 0) {
      {
        std::lock_guard<std::mutex> pairing(pairing_mutex_);
        if (partner_ != nullptr) partner_->SetAudioTime(BlockTimestamp(block.get()));
      }
      // The clock is told when the block ends, 1020 for one starting at 1000, with the unplayed
      // time read afresh because the write has just added to it. If the sum overflows, the clock
      // is not told.
      const std::optional<int64_t> end = CheckedAdd(BlockTimestamp(block.get()), kTickMs);
      if (onClock && end && render_->GetUnplayedMs(&unplayed) == 0) sync_->Played(*end, unplayed);
      queue_.PopFront(block.get());
    }
  } else {
    WriteSilenceLocked(kTickMs);
    if (onClock) sync_->Idle();
  }
}

// Whole frames are counted first, then turned into bytes: 20 ms at 11025 Hz mono is 220 frames or
// 440 bytes, the same as a block. One call writes at most kSilenceBytes, and nothing for zero or
// negative times. Needs a render.
void AudioRecvStream::WriteSilenceLocked(int64_t ms) {
  const int frameBytes = 2 * format_.channels;
  const int64_t wanted = static_cast<int64_t>(format_.sampleRate) * ms / 1000 * frameBytes;
  const int bytes = static_cast<int>(std::min<int64_t>(wanted, kSilenceBytes / frameBytes * frameBytes));
  if (bytes <= 0) return;
  // The buffer grows when needed and is only ever read, so its zeros can be used again without
  // clearing.
  if (static_cast<int>(zero_.size()) < bytes) zero_.assign(static_cast<size_t>(bytes), 0);
  render_->InputMediaFrame(zero_.data(), bytes, 0, 0);
}

MediaBufferPtr AudioRecvStream::KeepToClockLocked(MediaBufferPtr block, int64_t unplayed,
                                                  const QueueCounts& counts, bool* leadSilence) {
  // Late blocks are dropped, at most a second's worth per tick, so one tick
  // stays short whatever piled up (silence plays meanwhile).
  constexpr int kMostDropsPerTick = 50;
  // Has three outcomes: a block to play now; null with leadSilence set, when silence is already
  // written and the tick is over; or null without it, when the queue ran empty or the drop limit
  // was reached and the caller writes a tick of silence.
  for (int dropped = 0; block; ++dropped) {
    if (dropped == kMostDropsPerTick) return MediaBufferPtr();
    // The same unplayed time serves the whole loop, because dropping a block sends nothing to the
    // device.
    const AudioClockSync::Plan plan = sync_->Before(BlockTimestamp(block.get()), unplayed);
    if (plan.action == AudioClockSync::Action::kPlay) return block;
    if (plan.action == AudioClockSync::Action::kSilenceFirst) {
      // Exactly the lead in silence; the block follows at the next tick,
      // then in step.
      WriteSilenceLocked(plan.silenceMs);
      *leadSilence = true;
      return MediaBufferPtr();
    }
    // The block is late: it leaves the queue unplayed, and the next one is judged after the queue
    // has been trimmed again.
    queue_.PopFront(block.get());
    block = queue_.TrimThenPeek(counts).block;
  }
  return MediaBufferPtr();
}

// The factory uses non-throwing new, so when memory runs out it returns a null stream instead of
// throwing through the manager.
void InstallAudioRecvStreamFactory(StreamManager* registry) {
  registry->SetStreamFactory(AUDIO_RECV, [](const StreamCreateRequest&) -> std::unique_ptr<IIStream> {
    return std::unique_ptr<IIStream>(new (std::nothrow) AudioRecvStream());
  });
}

}  // namespace avcore::audio
