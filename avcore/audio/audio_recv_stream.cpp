#include "avcore/audio/audio_recv_stream.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "avcore/audio/audio_block.h"
#include "avcore/audio/audio_level.h"
#include "avcore/audio/audio_packet.h"
#include "avcore/audio/vad.h"
#include "avcore/core/exports/stream_settings.h"
#include "avcore/core/framework.h"
#include "avcore/core/render_factory.h"
#include "avcore/core/stream_manager.h"
#include "avcore/tracelog/trace_log.h"
#include "codec/hub/codec_hub.h"

namespace avcore::audio {
namespace {

int BlockBytesOf(int rate, int channels) { return rate * channels * 2 / 50; }

}  // namespace

RenderOps DefaultRenderOps() {
  return RenderOps{&ZRMediaRenderFactory::CreateAudioRender, &ZRMediaRenderFactory::DestroyAudioRender};
}

AudioRecvStream::AudioRecvStream(RenderOps ops) : ops_(ops), tick_source_(&TimerQueueTickSource()) {
  format_.codecType = kCodecSpeex;
}

AudioRecvStream::~AudioRecvStream() { StopStream(); }

void AudioRecvStream::SetTickSource(TickSource* source) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  tick_source_ = source != nullptr ? source : &TimerQueueTickSource();
}

int AudioRecvStream::block_bytes() {
  std::lock_guard<std::mutex> lock(frame_mutex_);
  return block_bytes_;
}

int AudioRecvStream::pending_bytes() {
  std::lock_guard<std::mutex> lock(frame_mutex_);
  return filling_ ? filled_ : 0;
}

PullResult AudioRecvStream::last_pull() {
  std::lock_guard<std::mutex> lock(pull_mutex_);
  return last_pull_;
}

// ------------------------------------------------------------ lifecycle

int AudioRecvStream::CreateRenderLocked() {
  render_ = ops_.create(&render_param_);
  if (render_ == nullptr) {
    LogError("[AudioRecvStream] : CreateAudioRender Failed!");
    return -10000;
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
  decoder_ = ZRAudioCodecCreate(&param, 0, this);
  if (decoder_ == nullptr) {
    LogError("[AudioRecvStream] : malloc audio decoder Failed!");
    return -10000;
  }
  if (ZRAudioCodecSetCallBack(decoder_, &AudioRecvStream::OnDecoderFrame, 0) != 0 ||
      ZRAudioCodecInit(decoder_, &param) != 0) {
    LogError("[AudioRecvStream] : Start AudioDecoder SetCallback or Init Failed!");
    ZRAudioCodecDestroy(decoder_);
    decoder_ = nullptr;
    return -9975;
  }
  return 0;
}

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

int AudioRecvStream::StartStream() {
  std::lock_guard<std::mutex> lock(control_mutex_);
  const int id = stream_id_.load();
  if (running_.load()) {
    LogMessage("[AudioRecvStream] : StreamID[%d] StartStream has already Start !", id);
    return 0;
  }
  {
    std::lock_guard<std::mutex> decoder(decoder_mutex_);
    if (!device_.empty() && Switches().renderAudio.load() != 0 && render_ == nullptr) {
      render_param_ = AudioRenderCreateParam{};
      render_param_.sampleRate = 8000;
      render_param_.bitsPerSample = 16;
      render_param_.channels = 1;
      std::memcpy(render_param_.audioRenderName, device_.data(), device_.size());
      render_param_.deviceLostCallback = device_lost_;
      render_param_.streamID = id;
      int ret = CreateRenderLocked();
      if (ret != 0) return ret;
      render_enabled_ = true;
    }
    if (decoder_ == nullptr) {
      format_ = Format{};
      format_.codecType = kCodecSpeex;
      int ret = CreateDecoderLocked();
      if (ret != 0) return ret;
    }
  }
  {
    std::lock_guard<std::mutex> frame(frame_mutex_);
    block_bytes_ = 320;
    frame_rate_ = 8000;
    frame_channels_ = 1;
    if (vad_ == nullptr) {
      vad_ = VadCreate(3);
      if (vad_ != nullptr)
        LogMessage("AudioRecvStream::StartStream create vad success");
      else
        LogWarrning("AudioRecvStream::StartStream create vad failed");
    }
  }
  tick_handle_ = tick_source_->Start(kTickMs, [this] { DoAudioPush(); });
  if (tick_handle_ == 0) {
    LogError("Create render timer failed");
    return -9975;
  }
  running_ = true;
  LogMessage("[AudioRecvStream] : StreamID[%d] Start Success!", id);
  return 0;
}

int AudioRecvStream::StopStream() {
  std::lock_guard<std::mutex> lock(control_mutex_);
  const int id = stream_id_.load();
  if (!running_.load()) return 0;
  int result = 0;
  if (tick_handle_ != 0) {
    if (!tick_source_->Stop(tick_handle_))
      LogError("[AudioRecvStream] : Stop DeleteTimerQueueTimer Failed!");
    else
      LogMessage("[AudioRecvStream] : DeleteTimerQueueTimer Success!");
    tick_handle_ = 0;
  }
  {
    std::lock_guard<std::mutex> decoder(decoder_mutex_);
    result = DestroyDecoderLocked();
    if (render_ != nullptr) {
      int ret = render_->Stop();
      if (ret != 0) {
        LogError("[AudioRecvStream] : Stop AudioRender Failed!ret=%d", ret);
        if (result == 0) result = -9987;
      }
      DestroyRenderLocked();
    }
    render_enabled_ = false;
  }
  {
    std::lock_guard<std::mutex> frame(frame_mutex_);
    VadFree(vad_);
    vad_ = nullptr;
    filling_ = MediaBufferPtr();
    filled_ = 0;
  }
  queue_.Clear();
  running_ = false;
  LogMessage("[AudioRecvStream] : StreamID[%d] Stop Success!", id);
  return result;
}

// ------------------------------------------------------------ settings

void AudioRecvStream::SetAVSyn(IAVSyn* partner) {
  std::lock_guard<std::mutex> lock(pairing_mutex_);
  partner_ = partner;
}

int AudioRecvStream::SetSynID(const char* synID) {
  if (synID == nullptr) {
    LogError("[AudioRecvStream] : SetSynID Failed invalid param");
    return -10001;
  }
  syn_id_ = synID;
  LogMessage("[AudioRecvStream] : SetSynID %s", synID);
  return 0;
}

int AudioRecvStream::SetAudioRender(const char* device) {
  if (device == nullptr || device[0] == '\0' || std::strlen(device) >= sizeof(render_param_.audioRenderName)) {
    LogError("[AudioRecvStream] : SetAudioRender Failed! invalid param");
    return -10001;
  }
  std::lock_guard<std::mutex> lock(control_mutex_);
  device_ = device;
  if (running_.load() && Switches().renderAudio.load() != 0) {
    std::lock_guard<std::mutex> decoder(decoder_mutex_);
    if (std::strcmp(render_param_.audioRenderName, device) != 0 || render_ == nullptr) {
      render_enabled_ = false;
      std::memset(render_param_.audioRenderName, 0, sizeof(render_param_.audioRenderName));
      std::memcpy(render_param_.audioRenderName, device_.data(), device_.size());
      if (render_ != nullptr) {
        int ret = render_->Stop();
        DestroyRenderLocked();
        if (ret != 0) {
          LogError("[AudioRecvStream] : Stop AudioRender Failed!ret=%d", ret);
          return -9987;
        }
      }
      int ret = CreateRenderLocked();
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
  device_lost_ = callback;
  std::lock_guard<std::mutex> decoder(decoder_mutex_);
  render_param_.deviceLostCallback = callback;
  return 0;
}

int AudioRecvStream::RegisterAudioDBCallback(AudioDBCallback callback) {
  if (callback == nullptr) return 1;
  db_callback_ = callback;
  return 0;
}

int AudioRecvStream::SetBufferCount(int maxCount, int vadStart, int vadStop) {
  if (maxCount <= 0 || vadStart <= 0 || vadStop <= 0 || maxCount < vadStart || vadStart < vadStop) return -10001;
  std::lock_guard<std::mutex> lock(counts_mutex_);
  counts_[0] = maxCount;
  counts_[1] = vadStart;
  counts_[2] = vadStop;
  return 0;
}

// -------------------------------------------------------------- packets

void AudioRecvStream::OnMediaFrame(int mediaSource, int mediaType, const uint8_t* data, int length) {
  if (data == nullptr || length <= 0) return;
  AnalysisAudio(data, length);
}

int AudioRecvStream::AnalysisAudio(const uint8_t* packet, int length) {
  ParsedAudioPacket parsed;
  if (ParseAudioPacket(packet, length, PacketBits::kAny, &parsed) != 0) return 1;
  if (parsed.codecType == kCodecCng) {
    LogError("Invalid codec id[%d]", 5);
    return 1;
  }
  std::lock_guard<std::mutex> decoder(decoder_mutex_);
  Format wanted{parsed.sampleRate, parsed.bitsPerSample, parsed.channels, parsed.codecType};
  if (!(wanted == format_) || decoder_ == nullptr) {
    LogMessage("[AudioRecvStream] : Analysis Audio codecID:%d, channels:%d, bitsPersample:%d, sampleRate:%d",
               wanted.codecType, wanted.channels, wanted.bitsPerSample, wanted.sampleRate);
    if (DestroyDecoderLocked() != 0) return 1;
    queue_.Clear();
    if (render_ != nullptr) {
      render_->Stop();
      DestroyRenderLocked();
      render_param_.sampleRate = wanted.sampleRate;
      render_param_.bitsPerSample = wanted.bitsPerSample;
      render_param_.channels = wanted.channels;
      // On failure the format is not taken: the next packet tries again.
      if (CreateRenderLocked() != 0) return 1;
    }
    format_ = wanted;
    if (CreateDecoderLocked() != 0) return 1;
    std::lock_guard<std::mutex> frame(frame_mutex_);
    block_bytes_ = BlockBytesOf(wanted.sampleRate, wanted.channels);
    frame_rate_ = wanted.sampleRate;
    frame_channels_ = wanted.channels;
    filling_ = MediaBufferPtr();
    filled_ = 0;
    LogMessage("[AudioRecvStream] : AnalysisAudio Success!");
  }
  ACodecBuffer in{const_cast<uint8_t*>(parsed.payload), parsed.payloadLength, parsed.timestamp};
  ZRPushAudioFrame(decoder_, &in);
  return 0;
}

void AudioRecvStream::OnDecoderFrame(void* user, const ACodecBuffer* frame) {
  auto* self = static_cast<AudioRecvStream*>(user);
  if (self == nullptr || frame == nullptr || frame->data == nullptr || frame->length <= 0) return;
  self->OnDecodedFrame(frame->data, frame->length, static_cast<int64_t>(frame->timestamp));
}

void AudioRecvStream::FinishBlock(MediaBufferPtr block, int64_t timestamp) {
  const int samples = block_bytes_ / 2;
  auto* pcm = reinterpret_cast<int16_t*>(block->GetData());
  double means[2];
  MeanAbs(pcm, samples, frame_channels_, means);
  if (AudioDBCallback cb = db_callback_.load())
    cb(stream_id_.load(), frame_channels_, LevelDb(means[0]), frame_channels_ == 2 ? LevelDb(means[1]) : -90.0);
  bool voice = true;
  if (vad_ != nullptr) {
    if (frame_channels_ == 2)
      voice = VadProcess(vad_, pcm, block_bytes_ / 2, frame_rate_) != 0 ||
              VadProcess(vad_, pcm + samples / 2, block_bytes_ / 2, frame_rate_) != 0;
    else
      voice = VadProcess(vad_, pcm, block_bytes_, frame_rate_) != 0;
  }
  block->SetLength(block_bytes_);
  SetBlockInfo(block.get(), timestamp, voice);
  queue_.Append(std::move(block));
}

void AudioRecvStream::OnDecodedFrame(const uint8_t* pcm, int length, int64_t timestamp) {
  std::lock_guard<std::mutex> lock(frame_mutex_);
  const int size = block_bytes_;
  int at = 0;
  while (at < length) {
    const int left = length - at;
    if (filling_) {
      const int need = size - filled_;
      if (left < need) {
        std::memcpy(filling_->GetData() + filled_, pcm + at, static_cast<size_t>(left));
        filled_ += left;
        return;
      }
      std::memcpy(filling_->GetData() + filled_, pcm + at, static_cast<size_t>(need));
      at += need;
      timestamp += static_cast<int64_t>(need) * 20 / size;
      // The block being filled keeps the timestamp it started with.
      const int64_t ts = BlockTimestamp(filling_.get());
      MediaBufferPtr block = std::move(filling_);
      filled_ = 0;
      FinishBlock(std::move(block), ts);
      continue;
    }
    MediaBufferPtr block = pool_.GetBuffer(std::max(size, kBlockCapacity));
    if (!block) {
      LogError("alloc mblk failed");
      return;
    }
    block->ResetFrameInfo();
    if (left < size) {
      std::memcpy(block->GetData(), pcm + at, static_cast<size_t>(left));
      SetBlockInfo(block.get(), timestamp, true);
      filling_ = std::move(block);
      filled_ = left;
      return;
    }
    std::memcpy(block->GetData(), pcm + at, static_cast<size_t>(size));
    at += size;
    FinishBlock(std::move(block), timestamp);
    timestamp += 20;
  }
}

// ----------------------------------------------------------------- tick

void AudioRecvStream::DoAudioPush() {
  BufferCounts global = SoundBlendBufferCounts();
  QueueCounts counts{global.maxCount, global.vadStart, global.vadStop};
  {
    std::lock_guard<std::mutex> lock(counts_mutex_);
    if (counts_[0] > 0) counts = QueueCounts{counts_[0], counts_[1], counts_[2]};
  }
  PullResult pull = queue_.TrimThenPeek(counts);
  if (pull.trimWanted > 0) {
    LogMessage("AudioRecvStream[%d] need remove some empty packets, queue count : %d", stream_id_.load(),
               pull.lengthBefore);
    LogMessage("AudioRecvStream[%d] remove %d empty packets", stream_id_.load(), pull.removedSilent);
  }
  if (pull.dropped > 0) LogMessage("AudioRecvStream[%d] discard %d packets", stream_id_.load(), pull.dropped);
  MediaBufferPtr block = pull.block;
  {
    std::lock_guard<std::mutex> lock(pull_mutex_);
    last_pull_ = pull;
    last_pull_.block = MediaBufferPtr();
  }
  std::lock_guard<std::mutex> decoder(decoder_mutex_);
  if (render_ == nullptr || !render_enabled_) return;
  if (block) {
    if (render_->InputMediaFrame(block->GetData(), block->GetLength(), 0, 0) == 0) {
      {
        std::lock_guard<std::mutex> pairing(pairing_mutex_);
        if (partner_ != nullptr) partner_->SetAudioTime(BlockTimestamp(block.get()));
      }
      queue_.PopFront(block.get());
    }
  } else {
    const int bytes = BlockBytesOf(format_.sampleRate, format_.channels);
    if (static_cast<int>(zero_.size()) < bytes) zero_.assign(static_cast<size_t>(bytes), 0);
    render_->InputMediaFrame(zero_.data(), bytes, 0, 0);
  }
}

void InstallAudioRecvStreamFactory(StreamManager* registry) {
  registry->SetStreamFactory(AUDIO_RECV, [](const StreamCreateRequest&) -> std::unique_ptr<IIStream> {
    return std::unique_ptr<IIStream>(new (std::nothrow) AudioRecvStream());
  });
}

}  // namespace avcore::audio
