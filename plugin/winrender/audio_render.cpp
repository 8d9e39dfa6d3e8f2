#include "plugin/winrender/audio_render.h"

#include <chrono>
#include <new>
#include <utility>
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

class PulseRenderStream final : public RenderStream {
 public:
  explicit PulseRenderStream(std::unique_ptr<plat::PulsePlayback> playback) : playback_(std::move(playback)) {}
  bool write(const void* data, size_t length, plat::Error* error) override {
    return playback_->write(data, length, error);
  }
  uint64_t written_bytes() override { return playback_->written_bytes(); }
  uint64_t played_bytes() override { return playback_->played_bytes(); }
  uint64_t taken_bytes() override { return playback_->taken_bytes(); }
  uint64_t underflows() override { return playback_->underflows(); }
  bool good() override { return playback_->good(); }
  void start_now() override { playback_->start_now(); }

 private:
  std::unique_ptr<plat::PulsePlayback> playback_;
};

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

ZRWinAudioRender* ZRWinAudioRender::CreateForTest(const AudioRenderCreateParam& param, StreamOpener open) {
  ZRWinAudioRender* render = Create(param);
  if (render != nullptr) render->open_for_test_ = std::move(open);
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
  if (format_ok_) ring_bytes_ = uint64_t(kRingMs) * format_.rate / 1000 * format_.frame_bytes();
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
    std::unique_ptr<plat::PulsePlayback> pulse =
        plat::PulsePlayback::open(*context_, "WinRender", sink.name.c_str(), format_, kLatencyMs, kStartMs,
                                  plat::PulsePlayback::Moves::forbidden, &error);
    if (!pulse) {
      LogError("[ZRWinAudioRender] : FindAudioRenderDevice waveOutOpen Failed! mr = 0x%x",
               unsigned(error.code));
      LogError("[ZRWinAudioRender] : %s", error.message.c_str());
      return -9987;
    }
    playback_ = std::make_unique<PulseRenderStream>(std::move(pulse));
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
  queued_ends_.clear();
  oldest_start_ = 0;
  if (open_for_test_) {
    playback_ = open_for_test_();
    underflows_ = 0;
    return playback_ ? 0 : -9987;
  }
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
  queued_ends_.clear();
  oldest_start_ = 0;
  stuck_ = false;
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

bool ZRWinAudioRender::ring_full(size_t length) const {
  if (queued_ends_.size() >= kMostBlocks) return true;
  if (queued_ends_.size() < size_t(kRingSlots)) return false;
  return queued_ends_.back() + length - oldest_start_ > ring_bytes_;
}

int ZRWinAudioRender::InputMediaFrame(const uint8_t* data, int length, int, int) {
  size_t frame_bytes = format_ok_ ? format_.frame_bytes() : 1;
  if (data == nullptr || length <= 0 || size_t(length) % frame_bytes != 0 ||
      (format_ok_ && uint64_t(length) > uint64_t(kLongestBlockSeconds) * format_.rate * frame_bytes)) {
    LogError("[ZRWinAudioRender] : InputMediaFrame Invalid Frame, pFrame is NULL or frameLen[%d]",
             length);
    return -10001;
  }
  if (stuck_) return 1;
  if (ring_full(size_t(length))) {
    if (playback_ && !playback_->good()) {
      // The sink went away with blocks queued. A failed stream's counts no
      // longer move, so the ring would look full for ever and the loss
      // would never show: report it now.
      stuck_ = true;
      if (!device_lost_) ReportLost("waveOutWrite");
      return -9973;
    }
    if (!playback_) return 1;
    // Blocks leave once the server took them, not once the played estimate
    // passed them: a stream that ran dry plays again only after the start
    // threshold was written anew, and the estimate stands still meanwhile;
    // one left behind what the server took refused every block for good.
    const uint64_t taken = playback_->taken_bytes();
    while (!queued_ends_.empty() && queued_ends_.front() <= taken) {
      oldest_start_ = queued_ends_.front();
      queued_ends_.pop_front();
    }
    if (ring_full(size_t(length))) {
      // The ring holds all it may: a stream that waits for its start
      // threshold would wait for ever when the ring's worth is less.
      playback_->start_now();
      static LogRateLimit limit(5, 10000);
      uint64_t suppressed = 0;
      if (log_allowed_now(limit, suppressed))
        LogWarrning("[ZRWinAudioRender] : the ring is full: the server took %llu bytes of %llu written (played "
                    "%llu), the oldest block ends at %llu (%llu more not logged)",
                    static_cast<unsigned long long>(taken),
                    static_cast<unsigned long long>(playback_->written_bytes()),
                    static_cast<unsigned long long>(playback_->played_bytes()),
                    static_cast<unsigned long long>(queued_ends_.front()), static_cast<unsigned long long>(suppressed));
      return 1;
    }
  }

  plat::Error error;
  bool written = playback_ && (playback_->write(data, size_t(length), &error) ||
                               playback_->write(data, size_t(length), &error));
  if (!written) {
    // The ring stays blocked until Stop.
    stuck_ = true;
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
  if (queued_ends_.empty()) oldest_start_ = playback_->written_bytes() - size_t(length);
  queued_ends_.push_back(playback_->written_bytes());
  return 0;
}

}  // namespace winrender
