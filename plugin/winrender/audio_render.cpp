#include "plugin/winrender/audio_render.h"

#include <chrono>
#include <new>
#include <vector>

#include "avcore/tracelog/trace_log.h"
#include "base/gmhelper/log_rate_limit.h"

namespace winrender {

namespace {

// The server buffer aimed at, and how much must be queued before playback
// starts (or starts again after running dry): one mixer block and a spare.
constexpr uint32_t kLatencyMs = 100;
constexpr uint32_t kStartMs = 40;
// A block longer than this is refused: no host hands over more than a few
// tens of milliseconds at once, and the server refuses writes above its
// buffer limit.
constexpr int kLongestBlockSeconds = 2;

}  // namespace

const char ZRWinAudioRender::kDeviceLostText[] =
    "音频播放出现异常，请检查音频播放设备是否正常!";

ZRWinAudioRender* ZRWinAudioRender::Create(const AudioRenderCreateParam& param) {
  if (param.deviceLostCallback == nullptr) {
    LogError("[ZRWinAudioRender] : Create Invalid DeviceCallBack, cb is NULL");
    return nullptr;
  }
  if (param.audioRenderName[0] == '\0') {
    LogError("[ZRWinAudioRender] : Create Invalid audioRenderName, audioRenderName is NULL");
    return nullptr;
  }
  if (param.streamID <= 0) {
    LogError("[ZRWinAudioRender] : Create Invalid streamID[%d]", param.streamID);
    return nullptr;
  }
  auto* render = new (std::nothrow) ZRWinAudioRender(param);
  if (render == nullptr) {
    LogError("[ZRWinAudioRender] : Create WinAudioRender malloc Failed!");
    return nullptr;
  }
  LogMessage("[ZRWinAudioRender] : WinAudioRender param : channels=%d, sampleRate=%d, "
             "bitsPerSample=%d, streamID=%d",
             param.channels, param.sampleRate, param.bitsPerSample, param.streamID);
  LogMessage("[ZRWinAudioRender] : Create Success.");
  return render;
}

void ZRWinAudioRender::Destroy(ZRWinAudioRender* render) {
  delete render;
  LogMessage("[ZRWinAudioRender] : Destroy Success.");
}

namespace {

// The record's name is a fixed array: read at most its size.
std::string name_of(const AudioRenderCreateParam& param) {
  const char* name = param.audioRenderName;
  size_t length = 0;
  while (length < sizeof param.audioRenderName && name[length] != '\0') ++length;
  return std::string(name, length);
}

// True when a line of `limit` may be written now (the render's two
// repeated warnings: a full ring, a server out of sound).
bool log_allowed_now(LogRateLimit& limit, uint64_t& suppressed) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return limit.allow(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()),
                     suppressed);
}

}  // namespace

ZRWinAudioRender::ZRWinAudioRender(const AudioRenderCreateParam& param)
    : sample_rate_(param.sampleRate),
      bits_per_sample_(param.bitsPerSample),
      channels_(param.channels),
      device_name_(name_of(param)),
      device_lost_callback_(param.deviceLostCallback),
      stream_id_(param.streamID) {
  format_.rate = sample_rate_ > 0 ? uint32_t(sample_rate_) : 0;
  format_.channels = channels_ > 0 ? uint32_t(channels_) : 0;
  format_ok_ = plat::pulse_sample_for_bits(bits_per_sample_, &format_.sample) && sample_rate_ > 0 &&
               channels_ > 0 && channels_ <= 32;
}

ZRWinAudioRender::~ZRWinAudioRender() {
  // The host stops a render first; the streams must not outlive it anyway.
  playback_.reset();
  context_.reset();
}

int ZRWinAudioRender::SetTimePointCallback(TimePointCallback callback, int) {
  if (callback == nullptr) {
    LogError("[ZRWinAudioRender]: SetTimePointCallback invalid param");
    return 0;
  }
  LogMessage("[ZRWinAudioRender]: SetTimePointCallback success");
  return 0;
}

int ZRWinAudioRender::FindAudioRenderDevice() {
  plat::Error error;
  if (!context_ || !context_->connected()) {
    playback_.reset();
    context_ = plat::PulseContext::connect("WinRender", &error);
  }
  std::vector<plat::PulseSinkInfo> sinks;
  if (!context_ || !context_->list_sinks(&sinks, &error) || sinks.empty()) {
    LogError("[ZRWinAudioRender] : FindAudioRenderDevice waveOutGetNumDevs Failed, AudioDevieNum[%d]",
             int(sinks.size()));
    if (error) LogError("[ZRWinAudioRender] : %s", error.message.c_str());
    return -9987;
  }
  for (const plat::PulseSinkInfo& sink : sinks) {
    if (sink.description.find(device_name_) == std::string::npos) continue;
    if (!format_ok_) {
      LogError("[ZRWinAudioRender] : FindAudioRenderDevice waveOutOpen Failed! mr = 0x%x", 32);
      return -9987;
    }
    playback_ = plat::PulsePlayback::open(*context_, "WinRender", sink.name.c_str(), format_,
                                          kLatencyMs, kStartMs,
                                          plat::PulsePlayback::Moves::forbidden, &error);
    if (!playback_) {
      LogError("[ZRWinAudioRender] : FindAudioRenderDevice waveOutOpen Failed! mr = 0x%x",
               unsigned(error.code));
      LogError("[ZRWinAudioRender] : %s", error.message.c_str());
      return -9987;
    }
    underflows_ = 0;
    LogMessage("[ZRWinAudioRender] : WinAudioRender device name is:%s", sink.description.c_str());
    // The stream was opened at full volume.
    LogMessage("[ZRWinAudioRender] : waveOutSetVolume success");
    return 0;
  }
  LogError("[ZRWinAudioRender] : FindAudioRenderDevice No Device.");
  return -9985;
}

int ZRWinAudioRender::Start() {
  device_lost_ = false;
  // Offsets of blocks queued on an earlier stream mean nothing on a new one.
  playback_.reset();
  for (Slot& slot : ring_)
    if (slot.state == SlotState::queued) slot = Slot{};
  int result = FindAudioRenderDevice();
  if (result != 0) {
    LogError("[ZRWinAudioRender] : Start FindAudioRenderDevice Failed! mr = 0x%x", unsigned(result));
    return result;
  }
  return 0;
}

int ZRWinAudioRender::Stop() {
  LogMessage("[ZRWinAudioRender] : Stop Start!");
  if (playback_) {
    // Dropping the stream discards what it still holds.
    playback_.reset();
    LogMessage("[ZRWinAudioRender] : waveOutReset Success!");
    LogMessage("[ZRWinAudioRender] : waveOutUnprepareHeader Success!");
  }
  ring_.fill(Slot{});
  context_.reset();
  LogMessage("[ZRWinAudioRender] : waveOutClose Success!");
  LogMessage("[ZRWinAudioRender] : Stop Success");
  return 0;
}

int ZRWinAudioRender::GetUnplayedMs(int64_t* ms) {
  if (ms == nullptr || !playback_ || !playback_->good()) return -1;
  const uint64_t written = playback_->written_bytes();
  const uint64_t played = playback_->played_bytes();
  const uint64_t bytes_per_second = uint64_t(format_.rate) * format_.frame_bytes();
  if (bytes_per_second == 0) return -1;
  *ms = played >= written ? 0 : static_cast<int64_t>((written - played) * 1000 / bytes_per_second);
  return 0;
}

void ZRWinAudioRender::ReportLost(const char* what) {
  LogError("[ZRWinAudioRender] : %s: streamID[%d] audio render device has lost", "ZRWinAudioRender",
           stream_id_);
  device_lost_callback_(stream_id_, kDeviceLostText, 1);
  device_lost_ = true;
  LogError("[ZRWinAudioRender] : InputMediaFrame %s Failed!", what);
}

int ZRWinAudioRender::InputMediaFrame(const uint8_t* data, int length, int, int) {
  size_t frame_bytes = format_ok_ ? format_.frame_bytes() : 1;
  if (data == nullptr || length <= 0 || size_t(length) % frame_bytes != 0 ||
      (format_ok_ && uint64_t(length) > uint64_t(kLongestBlockSeconds) * format_.rate * frame_bytes)) {
    LogError("[ZRWinAudioRender] : InputMediaFrame Invalid Frame, pFrame is NULL or frameLen[%d]",
             length);
    return -10001;
  }
  Slot& slot = ring_[size_t(ring_index_)];
  if (slot.state == SlotState::stuck) return 1;
  if (slot.state == SlotState::queued && playback_ && !playback_->good()) {
    // The sink went away with blocks queued. A failed stream's played count
    // no longer moves (it reads 0), so the slot would look busy for ever
    // and the loss would never show: report it now.
    slot.state = SlotState::stuck;
    if (!device_lost_) ReportLost("waveOutWrite");
    return -9973;
  }
  if (slot.state == SlotState::queued) {
    // Freed once the server took the block, not once the played estimate
    // passed it: a stream that ran dry plays again only after the start
    // threshold was written anew, and the estimate stands still meanwhile;
    // one left behind what the server took refused every block for good.
    if (!playback_) return 1;
    if (const uint64_t taken = playback_->taken_bytes(); taken < slot.end) {
      static LogRateLimit limit(5, 10000);
      uint64_t suppressed = 0;
      if (log_allowed_now(limit, suppressed))
        LogWarrning("[ZRWinAudioRender] : the ring is full: the server took %llu bytes of %llu written (played "
                    "%llu), the oldest block ends at %llu (%llu more not logged)",
                    static_cast<unsigned long long>(taken),
                    static_cast<unsigned long long>(playback_->written_bytes()),
                    static_cast<unsigned long long>(playback_->played_bytes()),
                    static_cast<unsigned long long>(slot.end), static_cast<unsigned long long>(suppressed));
      return 1;
    }
    slot = Slot{};
  }

  plat::Error error;
  bool written = playback_ && (playback_->write(data, size_t(length), &error) ||
                               playback_->write(data, size_t(length), &error));
  if (!written) {
    // The slot keeps the block that never played: the ring stays blocked
    // until Stop.
    slot.state = SlotState::stuck;
    if (!device_lost_) ReportLost("waveOutWrite");
    return -9973;
  }
  if (const uint64_t underflows = playback_->underflows(); underflows != underflows_) {
    // A hole was heard: the blocks came too late for the server.
    static LogRateLimit limit(5, 10000);
    uint64_t suppressed = 0;
    if (log_allowed_now(limit, suppressed))
      LogWarrning("[ZRWinAudioRender] : the sound server ran out of sound %llu times (%llu in all, %llu more not "
                  "logged)",
                  static_cast<unsigned long long>(underflows - underflows_), static_cast<unsigned long long>(underflows),
                  static_cast<unsigned long long>(suppressed));
    underflows_ = underflows;
  }
  slot.state = SlotState::queued;
  slot.end = playback_->written_bytes();
  ring_index_ = (ring_index_ + 1) % kRingSlots;
  return 0;
}

}  // namespace winrender
