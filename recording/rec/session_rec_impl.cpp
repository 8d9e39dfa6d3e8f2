#include "recording/rec/session_rec_impl.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <system_error>

#include "avcore/core/live/url_mask.h"
#include "avcore/tracelog/trace_log.h"
#include "base/gmhelper/gm_interval.h"
#include "codec/codec_types.h"

namespace sessionrec {
namespace {

using recording::IMediaOut;
using recording::MediaOutAudio;
using recording::MediaOutVideo;

// How long a hardware encoder may stay silent before it is replaced.
constexpr GMInterval kEncoderSilence{"sessionrec.encoder_silence", 2000};
// How long a file's disable waits for the encoders to hand back what was
// composed before it; an encoder stuck longer loses it (and says so).
constexpr GMInterval kDrainBound{"sessionrec.drain_bound", 3000};
constexpr int64_t kNoCut = INT64_MAX;
constexpr int kLogEveryWrites = 2000;
constexpr int32_t kSwitchToSoftEncoder = 0;
// The AAC encoder's frames, and the priming its output begins with: the
// samples a frame decodes to are those of the frame pushed before it.
constexpr int64_t kAacFrameSamples = 1024;
constexpr int64_t kAacPrimingSamples = 1024;

std::atomic<int> g_videoWrites{0};  // process-wide, like the lines they pace
std::atomic<int> g_audioWrites{0};

bool IsSoftType(uint32_t type) {
  return type == codec::kType264Soft || type == codec::kTypeHevcSoft || type == codec::kType264KpSoft;
}

uint32_t RateControl(int type) { return (type == 0 || type == 2) ? codec::kRateCbr : codec::kRateCrf; }

// The encoder codes of a recording's codec and type; false (logged) for
// values outside the table.
bool VideoCodes(int videoCodec, int videoCodecType, uint32_t* type, uint32_t* rc) {
  const bool known = videoCodecType >= 0 && videoCodecType <= 3;
  const bool hard = videoCodecType >= 2;
  switch (videoCodec) {
    case 0:
      if (!known) {
        LogError("[SessionRec]: Start failed, using codec id h264, but invalid codec type : %d", videoCodecType);
        return false;
      }
      *type = hard ? codec::kType264Hard : codec::kType264Soft;
      break;
    case 2:
      if (!known) {
        LogError("[SessionRec]: Start failed, using codec id hevc, but invalid codec type : %d", videoCodecType);
        return false;
      }
      *type = hard ? codec::kTypeHevcHard : codec::kTypeHevcSoft;
      break;
    case 3:
      if (!known) {
        LogError("[SessionRec]: Start failed, using codec id h264 kp, but invalid codec type : %d", videoCodecType);
        return false;
      }
      *type = hard ? codec::kType264KpHard : codec::kType264KpSoft;
      break;
    default:
      LogError("[SessionRec]: Start failed, invalid codec id : %d", videoCodec);
      return false;
  }
  *rc = RateControl(videoCodecType);
  return true;
}

uint32_t AudioType(int audioCodec) {
  switch (audioCodec) {
    case 0: return codec::kTypeAlaw;
    case 1: return codec::kTypeUlaw;
    case 2: return codec::kTypeSpeex;
    case 3: return codec::kTypeOpus;
    default: return codec::kTypeAac;
  }
}

// Where the outputs place an encoded audio frame: at the time its first
// decoded sample was mixed. The encoder stamps a frame with the time of the
// last sample pushed into it; an AAC frame decodes to the samples of one
// frame, delayed by the encoder's priming.
int64_t FirstDecodedSampleMs(int64_t lastPushedMs, uint32_t type, int32_t rate) {
  if (type != codec::kTypeAac || rate <= 0) return lastPushedMs;
  return lastPushedMs - (kAacPrimingSamples + kAacFrameSamples - 1) * 1000 / rate;
}

MediaOutVideo VideoOut(const SessionRecParam& p) { return {p.vBitrate, p.width, p.height, p.fps, 0}; }
MediaOutAudio AudioOut(const SessionRecParam& p) { return {p.aBitrate, p.samplerate, p.channels, p.bitspersample, 0}; }

void OnVideoEncoded(void* user, const VCodecBuffer* frame, uint8_t) {
  if (frame == nullptr) return;
  static_cast<SessionRec*>(user)->OnMediaFrame(0, 0, frame->data, frame->length, int64_t(frame->timestamp));
}

void OnAudioEncoded(void* user, const ACodecBuffer* frame) {
  if (frame == nullptr) return;
  static_cast<SessionRec*>(user)->OnMediaFrame(0, 1, frame->data, frame->length, int64_t(frame->timestamp));
}

// The mixers' clock: they stamp on the steady clock in ms.
int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t SystemWallMs() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return int64_t(ms.count());
}

}  // namespace

Outputs RealOutputs() {
  return {recording::CreateRecord, recording::CreateLive, recording::DestroyRecord, recording::DestroyLive};
}

SessionRec::SessionRec(Dependencies deps)
    : hub_(deps.hub ? *deps.hub : ExportedHub()),
      outputs_(std::move(deps.outputs)),
      wallMs_(std::move(deps.wallMs)),
      onDrain_(std::move(deps.onDrain)),
      soundSteps_(std::move(deps.soundSteps)) {
  Outputs real = RealOutputs();
  if (!outputs_.createRecord) outputs_.createRecord = real.createRecord;
  if (!outputs_.createLive) outputs_.createLive = real.createLive;
  if (!outputs_.destroyRecord) outputs_.destroyRecord = real.destroyRecord;
  if (!outputs_.destroyLive) outputs_.destroyLive = real.destroyLive;
  if (!wallMs_) wallMs_ = SystemWallMs;
}

SessionRec::~SessionRec() {
  // The owner should have stopped the recorder and switched the outputs
  // off; whatever still runs is ended here, so that nothing calls into a
  // recorder that is gone.
  if (started_.load()) Stop();
  std::lock_guard<std::mutex> lock(switch_lock_);
  isRecording_ = false;
  isLiveOn_ = false;
  IMediaOut *record, *live;
  {
    std::lock_guard<std::mutex> out(output_lock_);
    record = std::exchange(record_, nullptr);
    live = std::exchange(live_, nullptr);
  }
  if (record) {
    record->Stop();
    outputs_.destroyRecord(record);
  }
  if (live) {
    live->Stop();
    outputs_.destroyLive(live);
  }
}

// The clock of the watchdog: wall-clock milliseconds in 32 bits, widened
// with their sign; differences are taken in 32 bits, so the wrap is
// harmless.
int64_t SessionRec::Now() const { return int64_t(int32_t(uint32_t(uint64_t(wallMs_())))); }
int32_t SessionRec::SinceMs(int64_t then) const { return int32_t(uint32_t(Now()) - uint32_t(then)); }

SessionRecParam SessionRec::Param() {
  std::lock_guard<std::mutex> lock(param_lock_);
  return param_;
}

int SessionRec::SessionRecInit(const SessionRecParam* param) {
  if (param == nullptr) {
    LogError("[SessionRec]: SessionRecInit failed, param is null");
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(param_lock_);
    param_ = *param;
    std::memset(param_.filepath, 0, sizeof param_.filepath);
    std::memset(param_.url, 0, sizeof param_.url);
  }
  LogMessage("[SessionRec]: SessionRecInit success");
  return 0;
}

int SessionRec::SetLiveParam(const SessionRecParam* param) {
  if (param == nullptr) {
    LogError("[SessionRec]: Set live param failed, param is null");
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(param_lock_);
    param_ = *param;
    // Fields that arrive without their terminator would be read past.
    param_.filepath[sizeof param_.filepath - 1] = '\0';
    param_.url[0][sizeof param_.url[0] - 1] = '\0';
    param_.url[1][sizeof param_.url[1] - 1] = '\0';
  }
  LogMessage("[SessionRec]: SetLiveParam success");
  return 0;
}

int SessionRec::GetLiveParam(SessionRecParam* param) {
  if (param == nullptr) {
    LogError("[SessionRec]: GetLiveParam failed, param is null");
    return -1;
  }
  *param = Param();
  LogMessage("[SessionRec]: GetLiveParam success");
  return 0;
}

// ---- start and stop ----

int SessionRec::Start() {
  std::lock_guard<std::mutex> lock(start_lock_);
  if (started_.load()) {
    LogMessage("[SessionRec]: SessionRec is already started");
    return 0;
  }
  const SessionRecParam p = Param();
  std::unique_lock<std::shared_mutex> components(components_lock_);
  if (StartVideo(p) != 0) {
    LogError("[SessionRec]: Start Video failed");
    return -1;
  }
  if (StartAudio(p) != 0) {
    LogError("[SessionRec]: Start audio failed");
    StopVideo();  // nothing of the video side may keep running
    return -1;
  }
  {
    std::lock_guard<std::mutex> events(event_lock_);
    events_.clear();
    switchPending_ = false;
    eventsRun_ = true;
  }
  started_ = true;
  try {
    eventThread_ = std::thread([this] { EventLoop(); });
  } catch (const std::system_error&) {
    LogError("[SessionRec]: Start failed, the event thread cannot start");
    started_ = false;
    {
      std::lock_guard<std::mutex> events(event_lock_);
      eventsRun_ = false;
    }
    StopVideo();
    StopAudio();
    return -1;
  }
  LogMessage("[SessionRec]: Start success");
  return 0;
}

bool SessionRec::MakeVideoEncoder() {
  videoFed_ = false;
  videoEncoder_ = hub_.VideoCreate(&vparam_, 1, this);
  if (videoEncoder_ == nullptr) {
    LogError("[SessionRec]: Start failed, ZRVideoCodecCreate failed");
    return false;
  }
  if (hub_.VideoSetCallBack(videoEncoder_, OnVideoEncoded, nullptr) != 0) {
    LogError("[SessionRec]: Start failed, ZRVideoCodecSetCallBack failed");
    return false;
  }
  return true;
}

void SessionRec::DropVideo() {
  if (videoEncoder_ != nullptr) {
    hub_.VideoRelease(videoEncoder_);
    hub_.VideoDestroy(videoEncoder_);
    videoEncoder_ = nullptr;
  }
}

int SessionRec::StartVideo(const SessionRecParam& p) {
  const BlendParam blend{p.fps, p.width, p.height, p.borderWidth, p.borderColor};
  IFrameBlend* mixer = CreateFrameBlend(&blend);
  if (mixer == nullptr) {
    LogError("[SessionRec]: StartVideo failed, CreateFrameBlend failed");
    return -1;
  }
  mixer->SetMediaCallback(this);
  mixer->SetRecordTimeSink(this);
  std::unique_lock<std::mutex> codecLock(codec_lock_);
  auto fail = [&] {
    DestroyFrameBlend(mixer);
    DropVideo();
    return -1;
  };
  vparam_ = VideoCodecParam{};
  if (!VideoCodes(p.videoCodec, p.videoCodecType, &vparam_.type, &vparam_.rateControl)) return fail();
  vparam_.width = p.width;
  vparam_.height = p.height;
  vparam_.fps = p.fps;
  vparam_.bitrate = p.vBitrate;
  vparam_.pix_fmt = codec::kPixI420;
  if (!MakeVideoEncoder()) return fail();
  int32_t rc = hub_.VideoInit(videoEncoder_, &vparam_);
  // The hub may have rewritten the type; a hardware encoder that does not
  // initialise is replaced once by the software H.264 encoder.
  if (rc != 0 && (vparam_.type == codec::kType264Hard || vparam_.type == codec::kTypeHevcHard)) {
    DropVideo();
    vparam_.type = codec::kType264Soft;
    vparam_.rateControl = codec::kRateCbr;
    if (!MakeVideoEncoder()) return fail();
    rc = hub_.VideoInit(videoEncoder_, &vparam_);
  }
  if (rc != 0) {
    LogError("[SessionRec]: VideoEncoderInit Failed ret=%d", rc);
    return fail();
  }
  encoderStartTime_ = Now();
  lastFrameTime_ = -1;
  if (mixer->Start() != 0) {
    LogError("[SessionRecImp]: Start video mix failed");
    return fail();
  }
  mixer_ = mixer;
  LogMessage("[SessionRec]: Start video success");
  return 0;
}

int SessionRec::StartAudio(const SessionRecParam& p) {
  recording::ISoundBlend* mixer = recording::CreateSoundBlend(p.samplerate, p.channels, p.bitspersample, soundSteps_);
  if (mixer == nullptr) {
    LogError("[SessionRec]: create audio mix failed");
    return -1;
  }
  mixer->SetMediaCallback(this);
  mixer->SetRecordTimeSink(this);
  AudioCodecParam ap{AudioType(p.audioCodec), p.samplerate, p.channels, p.bitspersample, p.aBitrate};
  IAudioCodec* encoder = hub_.AudioCreate(&ap, 1, this);
  auto fail = [&] {
    recording::DestorySoundBlend(mixer);
    audioEncoder_ = nullptr;
    if (encoder != nullptr) {
      hub_.AudioRelease(encoder);
      hub_.AudioDestroy(encoder);
    }
    return -1;
  };
  if (encoder == nullptr) {
    LogMessage("[SessionRec]: Start audio failed");
    return fail();
  }
  if (hub_.AudioSetCallBack(encoder, OnAudioEncoded) != 0) {
    LogError("[SessionRec]: DAudioEncoderSetCallback Failed !");
    return fail();
  }
  if (hub_.AudioInit(encoder, &ap) != 0) {
    LogError("[SessionRec]: ZRAudioEncoderInit Failed !");
    return fail();
  }
  audioType_ = ap.type;
  audioRate_ = ap.sampleRate;
  audioEncoder_ = encoder;
  if (mixer->Start() != 0) {
    LogError("[SessionRec]: Start audio mix failed");
    return fail();
  }
  soundMixer_ = mixer;
  LogMessage("[SessionRec]: Start audio success");
  return 0;
}

int SessionRec::Stop() {
  std::lock_guard<std::mutex> lock(start_lock_);
  if (!started_.load()) {
    LogError("[SessionRec]: sessionRec is already stopped");
    return -1;
  }
  started_ = false;
  {
    std::lock_guard<std::mutex> events(event_lock_);
    eventsRun_ = false;
  }
  event_cv_.notify_all();
  if (eventThread_.joinable()) eventThread_.join();
  std::unique_lock<std::shared_mutex> components(components_lock_);
  int video = StopVideo();
  if (video != 0) LogError("[SessionRec]: Stop video failed");
  int audio = StopAudio();
  if (audio != 0) LogError("[SessionRec]: Stop Audio failed");
  if (video != 0 || audio != 0) return -1;
  LogMessage("[SessionRec]: Stop success");
  return 0;
}

// Everything is freed whatever fails on the way: a recorder that keeps half
// a video side could neither run nor start again.
int SessionRec::StopVideo() {
  int result = 0;
  if (mixer_ != nullptr) {
    if (mixer_->Stop() != 0) {
      LogError("[SessionRec]: Stop video mix failed");
      result = -1;
    }
    DestroyFrameBlend(mixer_);
    mixer_ = nullptr;
  }
  std::lock_guard<std::mutex> codecLock(codec_lock_);
  if (videoEncoder_ != nullptr) {
    if (int32_t rc = hub_.VideoRelease(videoEncoder_); rc != 0) {
      LogError("[SessionRec]: ZRVideoCodecRelease failed");
      result = -1;
    }
    hub_.VideoDestroy(videoEncoder_);
    videoEncoder_ = nullptr;
  }
  if (result == 0) LogMessage("[SessionRec]: Stop video success");
  return result;
}

int SessionRec::StopAudio() {
  int result = 0;
  if (soundMixer_ != nullptr) {
    if (soundMixer_->Stop() != 0) {
      LogError("[SessionRec]: Stop audio failed");
      result = -1;
    }
    recording::DestorySoundBlend(soundMixer_);
    soundMixer_ = nullptr;
  }
  if (IAudioCodec* encoder = audioEncoder_.exchange(nullptr)) {
    if (hub_.AudioRelease(encoder) != 0) {
      LogError("[SessionRec]: ZRAudioCodecRelease failed");
      result = -1;
    }
    hub_.AudioDestroy(encoder);
  }
  if (result == 0) LogMessage("[SessionRec]: Stop audio success");
  return result;
}

// ---- outputs ----

int SessionRec::FileRecordEnable(const char* path) {
  std::lock_guard<std::mutex> lock(switch_lock_);
  SessionRecParam p = Param();
  if (!p.isRecord) {
    LogMessage("[SessionRec]: File record enable failed, param is invalid");
    return -1;
  }
  if (isRecording_.load()) {
    LogMessage("[SessionRec]: File record enable is already started");
    return 0;
  }
  if (path == nullptr || path[0] == '\0' || strnlen(path, sizeof p.filepath) == sizeof p.filepath) {
    LogError("[SessionRec]: File record enable failed, the path is empty or longer than %zu bytes",
             sizeof p.filepath - 1);
    return -1;
  }
  {
    std::lock_guard<std::mutex> params(param_lock_);
    std::memset(param_.filepath, 0, sizeof param_.filepath);
    std::memcpy(param_.filepath, path, std::strlen(path) + 1);
    p = param_;
  }
  // A record object whose stop failed earlier is closed before a new one.
  IMediaOut* stale;
  {
    std::lock_guard<std::mutex> out(output_lock_);
    stale = std::exchange(record_, nullptr);
  }
  if (stale) outputs_.destroyRecord(stale);
  const MediaOutVideo v = VideoOut(p);
  const MediaOutAudio a = AudioOut(p);
  IMediaOut* record = outputs_.createRecord(p.filepath, &v, &a);
  if (record == nullptr) {
    LogError("[SessionRec]: CreateRecord failed");
    return -1;
  }
  if (record->Start() != 0) {
    LogError("[SessionRec]: record start failed");
    outputs_.destroyRecord(record);
    return -1;
  }
  {
    std::lock_guard<std::mutex> out(output_lock_);
    record_ = record;
    videoCut_ = audioCut_ = kNoCut;
    fileFailed_ = false;
  }
  enabledVideoAt_ = videoPushed_.load();
  enabledAudioAt_ = audioPushed_.load();
  isRecording_ = true;
  RestartFedVideoEncoder();
  LogMessage("[SessionRec]: FiledRecordEnable success");
  return 0;
}

// The file keeps nothing before a key picture, and the encoder makes one a
// second: one that was fed before the file came on would make the file
// start up to a second late. A new encoder's first picture is a key
// picture. A live output that runs is left alone (it would see the
// encoder's restart); the file then starts at the next key picture.
//
// The new encoder is made and set up, and the old one released, outside
// codec_lock_: the mixer pushes under that lock, and a mixer held there
// for the set-up (half a second and more on a loaded machine, most of it
// the old encoder's flush) composed the pictures it owed in a burst
// afterwards, which the new encoder's rate gate dropped: the file began
// that much after the range. Meanwhile the old encoder takes the
// pictures; the file keeps the new one's only.
void SessionRec::RestartFedVideoEncoder() {
  VideoCodecParam param{};
  {
    std::lock_guard<std::mutex> lock(codec_lock_);
    if (videoEncoder_ == nullptr || !videoFed_.load() || isLiveOn_.load()) {
      videoFrom_ = INT64_MIN;
      return;
    }
    param = vparam_;
  }
  IVideoCodec* fresh = hub_.VideoCreate(&param, 1, this);
  int32_t rc = fresh == nullptr ? -1 : hub_.VideoSetCallBack(fresh, OnVideoEncoded, nullptr);
  if (rc == 0) rc = hub_.VideoInit(fresh, &param);
  IVideoCodec* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(codec_lock_);
    // Stopped, or switched to another kind of encoder, in the meantime:
    // the fresh one is not what the recorder runs now.
    const bool current = videoEncoder_ != nullptr && vparam_.type == param.type;
    if (rc == 0 && current) {
      old = std::exchange(videoEncoder_, fresh);
      fresh = nullptr;
      // What the old encoder still hands back was composed before this.
      videoFrom_ = videoPushed_.load() + 1;
      videoFed_ = false;
      encoderStartTime_ = Now();
      lastFrameTime_ = -1;
    } else {
      // The encoder that runs goes on: the file starts at its next key
      // picture.
      videoFrom_ = INT64_MIN;
    }
  }
  if (fresh != nullptr) {
    LogError("[SessionRec]: restart of the video encoder failed ret=%d: the file starts at the next key picture",
             rc);
    hub_.VideoDestroy(fresh);
  }
  if (old == nullptr) return;
  if (int32_t released = hub_.VideoRelease(old); released != 0)
    LogError("[SessionRec]: restart of the video encoder: ZRVideoCodecRelease failed ret=%d", released);
  hub_.VideoDestroy(old);
  LogMessage("[SessionRec]: video encoder started anew for the file");
}

// Under switch_lock_, the file still on: waits until the encoders handed
// back everything composed up to now (a video picture is whole once the
// next one's output began), bounded by kDrainBound.
void SessionRec::DrainFile() {
  std::unique_lock<std::mutex> out(output_lock_);
  const bool running = started_.load();
  // A range that is over cut the file already, at its last stamps.
  videoCut_ = std::min(videoCut_, videoPushed_.load());
  audioCut_ = std::min(audioCut_, audioPushed_.load());
  const int64_t videoCut = videoCut_, audioCut = audioCut_;
  out.unlock();
  if (onDrain_) onDrain_();
  out.lock();
  // Sound is whole once a frame that begins at or after the cut came back
  // (the encoder's queued frames are pushed out by the mixer's next
  // blocks).
  const auto audioOutPlaced = [&] {
    return audioOut_ < 0 ? audioOut_ : FirstDecodedSampleMs(audioOut_, audioType_.load(), audioRate_.load());
  };
  const auto done = [&] {
    return (videoCut < 0 || videoOut_ > videoCut) && (audioCut < 0 || audioOutPlaced() >= audioCut);
  };
  // A stopped recorder has no encoders left to wait for.
  if (running) drain_cv_.wait_for(out, std::chrono::milliseconds(kDrainBound.ms()), done);
  lastDrain_ = DrainResult{};
  lastDrain_.videoCut = videoCut;
  lastDrain_.audioCut = audioCut;
  // Measured from what came back, or from the enable when nothing did.
  if (videoCut >= 0 && videoOut_ <= videoCut)
    lastDrain_.videoMissingMs = videoCut - std::max(videoOut_, enabledVideoAt_.load());
  if (audioCut >= 0 && audioOutPlaced() < audioCut)
    lastDrain_.audioMissingMs = audioCut - std::max(audioOutPlaced(), enabledAudioAt_.load());
  if (lastDrain_.videoMissingMs > 0 || lastDrain_.audioMissingMs > 0) {
    LogError(
        "[SessionRec]: FileRecordDisable: the encoders did not hand back what was composed before the stop within %u "
        "ms: the file lacks its last %lld ms of video and %lld ms of audio",
        kDrainBound.ms(), static_cast<long long>(lastDrain_.videoMissingMs),
        static_cast<long long>(lastDrain_.audioMissingMs));
  }
}

DrainResult SessionRec::lastDrain() {
  std::lock_guard<std::mutex> out(output_lock_);
  return lastDrain_;
}

int SessionRec::SwitchOff(const char* op, std::atomic<bool>& on, IMediaOut*& slot,
                          const std::function<void(IMediaOut*)>& destroy, const char* offText, const char* failText,
                          const char* successText) {
  std::lock_guard<std::mutex> lock(switch_lock_);
  if (!on.load()) {
    LogError("%s", offText);
    return -1;
  }
  if (&on == &isRecording_) DrainFile();
  on = false;  // writers look at the flag first
  IMediaOut* out;
  {
    std::lock_guard<std::mutex> outLock(output_lock_);
    out = slot;
  }
  if (out == nullptr || out->Stop() != 0) {
    LogError("%s (%s)", failText, op);
    // The last bytes, the index or the close may be what failed.
    if (out != nullptr && &on == &isRecording_) {
      std::unique_lock<std::mutex> outLock(output_lock_);
      const FailureNotice notice = FileFailureToTell(out);
      outLock.unlock();
      Tell(notice);
    }
    return -1;
  }
  {
    std::lock_guard<std::mutex> outLock(output_lock_);
    slot = nullptr;
    if (&on == &isRecording_) videoCut_ = audioCut_ = kNoCut;
  }
  destroy(out);
  LogMessage("%s", successText);
  return 0;
}

int SessionRec::FileRecordDisable() {
  return SwitchOff("FileRecordDisable", isRecording_, record_, outputs_.destroyRecord,
                   "[SessionRec]: file record is already stopped", "[SessionRec]: FileRecordDisable failed",
                   "[SessionRec]: FileRecoedDisable success");
}

int SessionRec::LiveEnable(const char* url) {
  std::lock_guard<std::mutex> lock(switch_lock_);
  SessionRecParam p = Param();
  if (!p.isLive) {
    LogError("[SessionRec]: Live enable failed, param invalid");
    return -1;
  }
  if (isLiveOn_.load()) {
    LogMessage("[SessionRec]: Live enable is already started");
    return 0;
  }
  if (url == nullptr || url[0] == '\0' || strnlen(url, sizeof p.url[0]) == sizeof p.url[0]) {
    LogError("[SessionRec]: Live enable failed, the address is empty or longer than %zu bytes", sizeof p.url[0] - 1);
    return -1;
  }
  {
    std::lock_guard<std::mutex> params(param_lock_);
    std::memset(param_.url[0], 0, sizeof param_.url[0]);
    std::memcpy(param_.url[0], url, std::strlen(url) + 1);
    p = param_;
  }
  IMediaOut* stale;
  {
    std::lock_guard<std::mutex> out(output_lock_);
    stale = std::exchange(live_, nullptr);
  }
  if (stale) outputs_.destroyLive(stale);
  const std::string shown = avcore::MaskUrl(p.url[0]);
  const MediaOutVideo v = VideoOut(p);
  const MediaOutAudio a = AudioOut(p);
  IMediaOut* live = outputs_.createLive(p.url[0], &v, &a);
  if (live == nullptr) {
    LogError("[SessionRec]: create live failed (%s)", shown.c_str());
    return -1;
  }
  // A target that does not start leaves the live output off: saying it is
  // on would promise frames that go nowhere.
  if (live->Start() != 0) {
    LogError("[SessionRec]: Live[0] start failed (%s)", shown.c_str());
    outputs_.destroyLive(live);
    return -1;
  }
  LogMessage("[SessionRec]: Live start[0] success (%s)", shown.c_str());
  {
    std::lock_guard<std::mutex> out(output_lock_);
    live_ = live;
  }
  isLiveOn_ = true;
  LogMessage("[SessionRec]: Live enable success");
  return 0;
}

int SessionRec::LiveDisable() {
  return SwitchOff("LiveDisable", isLiveOn_, live_, outputs_.destroyLive, "[SessionRec]: Live is already stopped",
                   "[SessionRec]: Live[0] stop failed", "[SessionRec]: Live disable success");
}

// ---- forwarding ----

template <class Call>
int SessionRec::Forward(const char* op, const void* arg, const char* nullText, const char* missingText,
                        const char* failedText, const char* successText, Call call, bool audio) {
  if (!started_.load()) {
    LogError("[SessionRec]: %s failed, function is not start", op);
    return -1;
  }
  if (arg == nullptr) {
    LogError("%s", nullText);
    return -1;
  }
  std::shared_lock<std::shared_mutex> lock(components_lock_);
  if (audio ? soundMixer_ == nullptr : mixer_ == nullptr) {
    LogError("%s", missingText);
    return -1;
  }
  if (call() != 0) {
    LogError("%s", failedText);
    return -1;
  }
  if (successText) LogMessage("%s", successText);
  return 0;
}

int SessionRec::UpdateLiveStreamVideoInfo(const StreamInfoSet* tiles) {
  return Forward("UpdateLiveStreamVideoInfo", tiles, "[SessionRec]: UpdateLiveStreamVideoInfo failed, param is null",
                 "[SessionRec]: UpdateLiveStreamVideoInfo failed, video mix is null",
                 "[SessionRec]: UpdateLiveStreamVideoInfo failed", "[SessionRec]: UpdateLiveStreamVideoInfo success",
                 [&] { return mixer_->UpdateVideoStreamInfo(tiles); }, false);
}

int SessionRec::UpdateLiveStreamVideoInfo2(const StreamInfoSet* tiles) {
  return Forward("UpdateLiveStreamVideoInfo2", tiles,
                 "[SessionRec]: UpdateLiveStreamVideoInfo2 failed, param is null",
                 "[SessionRec]: UpdateLiveStreamVideoInfo2 failed, video mix is null",
                 "[SessionRec]: UpdateLiveStreamVideoInfo2 failed", "[SessionRec]: UpdateLiveStreamVideoInfo2 success",
                 [&] { return mixer_->UpdateVideoStreamInfo2(tiles); }, false);
}

int SessionRec::UpdateLiveStreamPictureInfo(const StreamInfoSet* pictures) {
  return Forward("UpdateLiveStreamPictureInfo", pictures,
                 "[SessionRec]: UpdateLiveStreamPictureInfo failed, param is null",
                 "[SessionRec]: UpdateLiveStreamPictureInfo failed, video mix is null",
                 "[SessionRec]: UpdatePictureStreamInfo failed", "[SessionRec]: UpdatePictureStreamInfo success",
                 [&] { return mixer_->UpdatePictureStreamInfo(pictures); }, false);
}

int SessionRec::UpdateLiveStreamPictureInfo2(const StreamInfoSet* pictures) {
  return Forward("UpdateLiveStreamPictureInfo2", pictures,
                 "[SessionRec]: UpdateLiveStreamPictureInfo2 failed, param is null",
                 "[SessionRec]: UpdateLiveStreamPictureInfo2 failed, video mix is null",
                 "[SessionRec]: UpdatePictureStreamInfo2 failed", "[SessionRec]: UpdatePictureStreamInfo2 success",
                 [&] { return mixer_->UpdatePictureStreamInfo2(pictures); }, false);
}

int SessionRec::UpdateLiveStreamAudioInfo(const StreamInfoSet* entries) {
  return Forward("UpdateLiveStreamAudioInfo", entries, "[SessionRec]: UpdateLiveSteamInfo failed, param is null",
                 "[SessionRec]: UpdateAudioStreamInfo failed, audio mix is null",
                 "[SessionRec]: UpdateAudioStreamInfo failed", "[SessionRec]: UpdateAudioStreamInfo success",
                 [&] { return soundMixer_->UpdateAudioStreamInfo(entries); }, true);
}

int SessionRec::PushVideoFrame(const BlendFrame* frame) {
  return Forward("PushVideoFrame", frame, "[SessionRec]: PushVideoFrame failed, video data is null",
                 "[SessionRec]: PushVideoFrame failed, video mix is null", "[SessionRec]: PushVideoFrame failed",
                 nullptr, [&] { return mixer_->PushFrame(frame); }, false);
}

int SessionRec::PushAudioFrame(const SoundBlendFrame* frame) {
  return Forward("PushAudioFrame", frame, "[SessionRec]: PushAudioFrame failed, audio data is null",
                 "[SessionRec]: PushAudioFrame failed, audio mix is null", "[SessionRec]: PushAudioFrame failed",
                 nullptr, [&] { return soundMixer_->PushFrame(frame); }, true);
}

// ---- media ----

void SessionRec::OnMediaFrame(int32_t mediaSource, int32_t mediaType, const uint8_t* data, int32_t length,
                              int64_t timestamp) {
  if (mediaSource != 0 && mediaSource != 1) {
    LogError("[SessionRec]: OnMediaFrame Invalid mediaSource[%d]", mediaSource);
    return;
  }
  if (mediaType != 0 && mediaType != 1) {
    LogError("[SessionRec]: OnMediaFrame Invalid mediaType[%d]", mediaType);
    return;
  }
  if (mediaSource == 1) {
    if (!ForTheRange(mediaType, timestamp)) return;
    if (mediaType == 0) {
      std::lock_guard<std::mutex> lock(codec_lock_);
      if (videoEncoder_ != nullptr) {
        VCodecBuffer buffer{const_cast<uint8_t*>(data), length, 0, uint64_t(timestamp), 0};
        videoPushed_ = timestamp;
        videoFed_ = true;
        hub_.VideoPush(videoEncoder_, &buffer);
      }
      Watchdog();
    } else if (IAudioCodec* encoder = audioEncoder_.load()) {
      // The mixer stamps a block with its start; the encoder takes a push's
      // stamp as the time of its last sample.
      const int64_t end = timestamp + recording::kSoundBlockMs;
      ACodecBuffer buffer{const_cast<uint8_t*>(data), length, uint64_t(end)};
      audioPushed_ = end;
      hub_.AudioPush(encoder, &buffer);
    }
    return;
  }
  const bool video = mediaType == 0;
  if (video) lastFrameTime_ = Now();
  std::unique_lock<std::mutex> lock(output_lock_);
  int64_t& handedBack = video ? videoOut_ : audioOut_;
  if (timestamp > handedBack) {
    handedBack = timestamp;
    drain_cv_.notify_all();
  }
  // The outputs place every frame at the time it was composed: a picture
  // by its mixer's stamp, sound by its first decoded sample.
  const int64_t placed = video ? timestamp : FirstDecodedSampleMs(timestamp, audioType_.load(), audioRate_.load());
  // Sound is cut by what it holds, not by its stamp: an AAC frame comes
  // back stamped with a push up to two frames after the samples it holds,
  // and cutting by the stamp lost the file's last quarter second of sound
  // at 8 kHz.
  const bool forFile = video ? timestamp >= videoFrom_.load() && timestamp <= videoCut_ : placed <= audioCut_;
  FailureNotice notice;
  // A file that failed takes nothing more: its failure was told once.
  if (isRecording_.load() && record_ != nullptr && forFile && !fileFailed_ &&
      record_->WriteFrame(data, length, mediaType, uint64_t(placed)) != 0) {
    LogError(video ? "[SessionRec]: OnMediaFrame send video to record failed"
                   : "[SessionRec]: OnMediaFrame send audio to record failed");
    notice = FileFailureToTell(record_);
  }
  if (isLiveOn_.load() && live_ != nullptr) {
    if (live_->WriteFrame(data, length, mediaType, uint64_t(placed)) != 0)
      LogError(video ? "[SessionRec]: OnMediaFrame send video to live[%d] failed"
                     : "[SessionRec]: OnMediaFrame send audio to live[%d] failed",
               0);
    std::atomic<int>& counter = video ? g_videoWrites : g_audioWrites;
    if (counter.fetch_add(1) + 1 >= kLogEveryWrites) {
      counter.store(0);
      LogMessage(video ? "video encoder send data" : "audio encoder send data");
    }
  }
  lock.unlock();
  Tell(notice);
}

int SessionRec::SetFileFailureCallback(FileFailureCallback callback, void* context) {
  std::lock_guard<std::mutex> lock(output_lock_);
  failureCallback_ = callback;
  failureContext_ = callback != nullptr ? context : nullptr;
  return 0;
}

int SessionRec::SetFileRange(int64_t fromMs, int64_t toMs, int64_t leftMs) {
  return ArmRange(fromMs, toMs, FileRange::Opens::kFirstInRange, leftMs);
}

int SessionRec::SetFileRangeAfterMark(int64_t fromMs, int64_t toMs) {
  return ArmRange(fromMs, toMs, FileRange::Opens::kAfterMark, FileRange::kNoRecordTime);
}

int SessionRec::ArmRange(int64_t fromMs, int64_t toMs, FileRange::Opens opens, int64_t leftMs) {
  if (fromMs >= toMs) {
    LogError("[SessionRec]: SetFileRange failed, the range [%lld, %lld) is empty", static_cast<long long>(fromMs),
             static_cast<long long>(toMs));
    return -1;
  }
  const int64_t now = SteadyNowMs();
  std::lock_guard<std::mutex> lock(range_lock_);
  range_.emplace(fromMs, toMs, now, opens);
  takenUpSinceArming_ = false;
  rangeVideoLast_ = rangeAudioLast_ = rangeOpenStamp_ = -1;
  rangeOpenRecord_ = FileRange::kNoRecordTime;
  rangePictureLogged_ = false;
  LogMessage("[SessionRec]: the file holds record times [%lld, %lld)%s, left %lld", static_cast<long long>(fromMs),
             static_cast<long long>(toMs),
             opens == FileRange::Opens::kAfterMark ? " from the new position's mark" : "",
             static_cast<long long>(leftMs));
  return 0;
}

int SessionRec::PositionBegins() {
  // The player took its seek up now; the mark that follows may wait in
  // the sound mixer's queue behind the sound pushed before it.
  const auto takenUp = [this] {
    std::lock_guard<std::mutex> lock(range_lock_);
    if (range_) range_->SeekTakenUp(SteadyNowMs());
    takenUpSinceArming_ = true;
  };
  {
    // The mark goes through the sound mixer, behind the sound pushed
    // before it. The take-up is noted inside the mixer's set-up: a mark
    // the mixer told before it is of a position begun earlier (it must
    // not open a range armed since), one told after it of this one (it
    // must, even when told before this call returns).
    std::shared_lock<std::shared_mutex> components(components_lock_);
    if (soundMixer_ != nullptr) {
      soundMixer_->PositionBegins(takenUp);
      return 0;
    }
  }
  // No sound to keep in order with.
  takenUp();
  OnPositionBegins(1, SteadyNowMs());
  return 0;
}

void SessionRec::OnPositionBegins(int32_t mediaType, int64_t stamp) {
  if (mediaType != 1) return;
  std::lock_guard<std::mutex> lock(range_lock_);
  if (!range_ || range_->state() != FileRange::State::kArmed) return;
  if (!takenUpSinceArming_) {
    // The mixer tells marks in order and folds those that wait together:
    // one told with no take-up since the arming is of a position that
    // began before, still sounding through the range maybe.
    LogMessage("[SessionRec]: a mark of a position begun before the range was armed opens nothing");
    return;
  }
  range_->PositionBegins(stamp);
  LogMessage("[SessionRec]: a new position begins for the file's range");
}

void SessionRec::OnRecordTime(int32_t mediaType, int64_t stamp, int64_t recordMs) {
  if (mediaType != 0 && mediaType != 1) return;
  toldRecord_[mediaType] = Told{stamp, recordMs};
}

bool SessionRec::ForTheRange(int32_t mediaType, int64_t stamp) {
  const Told told = toldRecord_[mediaType];
  const int64_t record = told.stamp == stamp ? told.record : FileRange::kNoRecordTime;
  FileFailureCallback callback = nullptr;
  void* context = nullptr;
  int32_t tell = 0;
  bool result = false;
  int64_t videoCut = -1, audioCut = -1;
  {
    std::lock_guard<std::mutex> lock(range_lock_);
    if (!range_) return true;
    // Past the range the encoders go on being fed: an encoder hands back
    // what it holds only as more comes after it (the AAC encoder's last
    // frames of the range, 400-500 ms, were lost to every file, and the
    // disable waited its whole bound for them). The file is cut by stamp.
    if (range_->state() == FileRange::State::kOver) return true;
    // The mixers stamp on the steady clock in ms, the range's clock.
    const FileRange::State before = range_->state();
    const bool write = (mediaType == 0 ? range_->Picture(record, stamp) : range_->Sound(record, stamp)) ==
                       FileRange::Verdict::kWrite;
    if (write && mediaType == 0) {
      rangeVideoLast_ = stamp;
      // The file begins at its first picture: sound the range let through
      // before it is not in the file, and its sound starts that much into
      // the range.
      if (!rangePictureLogged_ && rangeOpenStamp_ >= 0) {
        rangePictureLogged_ = true;
        LogMessage("[SessionRec]: the file's first picture shows record time %lld, %lld ms after its sound began at "
                   "record time %lld",
                   static_cast<long long>(record), static_cast<long long>(stamp - rangeOpenStamp_),
                   static_cast<long long>(rangeOpenRecord_));
      }
    }
    if (write && mediaType == 1) rangeAudioLast_ = stamp + recording::kSoundBlockMs;
    const FileRange::State after = range_->state();
    if (after == before) return write;
    tell = after == FileRange::State::kOpen ? kFileRangeOpen : kFileRangeOver;
    if (tell == kFileRangeOpen) {
      rangeOpenStamp_ = stamp;
      rangeOpenRecord_ = record;
      // Opened on a picture (nobody heard): no sound to tell it after.
      if (mediaType == 0) rangePictureLogged_ = true;
    }
    LogMessage("[SessionRec]: the file's range %s at record time %lld (%s)",
               after == FileRange::State::kOpen ? "begins" : "is over", static_cast<long long>(record),
               mediaType == 0 ? "picture" : "sound");
    result = after == FileRange::State::kOver || write;
    videoCut = rangeVideoLast_;
    audioCut = rangeAudioLast_;
  }
  {
    std::lock_guard<std::mutex> out(output_lock_);
    if (tell == kFileRangeOver) {
      videoCut_ = std::min(videoCut_, videoCut);
      audioCut_ = std::min(audioCut_, audioCut);
    }
    callback = failureCallback_;
    context = failureContext_;
  }
  if (callback != nullptr) callback(context, tell);
  return result;
}

SessionRec::FailureNotice SessionRec::FileFailureToTell(IMediaOut* record) {
  if (fileFailed_) return {};
  const int32_t error = record->Failure();
  if (error == 0) return {};  // a refused frame: the file goes on
  fileFailed_ = true;
  LogError("[SessionRec]: the file's writes failed (%s): it takes no more frames",
           std::generic_category().message(error).c_str());
  return {failureCallback_, failureContext_, error};
}

void SessionRec::Tell(const FailureNotice& notice) {
  if (notice.callback != nullptr && notice.error != 0) notice.callback(notice.context, notice.error);
}

// Under codec_lock_, after a mixed picture went to the encoder.
void SessionRec::Watchdog() {
  if (IsSoftType(vparam_.type) || videoEncoder_ == nullptr) return;
  const int64_t last = lastFrameTime_.load();
  const int32_t silence = int32_t(kEncoderSilence.ms());
  int32_t since;
  const char* line;
  if (last != -1) {
    since = SinceMs(last);
    line = "SessionRec : time since last frame : %d, send event to change encoder to soft";
  } else {
    since = SinceMs(encoderStartTime_.load());
    line = "SessionRec : time since encoder start : %d, send event to change encoder to soft";
  }
  if (since < silence) return;
  {
    std::lock_guard<std::mutex> lock(event_lock_);
    // One switch at a time: every late picture would otherwise queue one.
    if (switchPending_ || !eventsRun_) return;
    switchPending_ = true;
    events_.push_back(kSwitchToSoftEncoder);
  }
  event_cv_.notify_all();
  LogWarrning(line, since);
}

void SessionRec::EventLoop() {
  for (;;) {
    int32_t event;
    {
      std::unique_lock<std::mutex> lock(event_lock_);
      event_cv_.wait(lock, [this] { return !events_.empty() || !eventsRun_; });
      if (!eventsRun_) return;
      event = events_.front();
      events_.pop_front();
    }
    if (event != kSwitchToSoftEncoder) {
      LogWarrning("SessionRec :  unknown event : %d", event);
      continue;
    }
    SwitchToSoftEncoder();
  }
}

void SessionRec::SwitchToSoftEncoder() {
  LogMessage("SessionRec : encoder not callback data, change to soft encoder");
  std::lock_guard<std::mutex> lock(codec_lock_);
  auto done = [this] {
    std::lock_guard<std::mutex> events(event_lock_);
    switchPending_ = false;
  };
  // Checked again: the encoder may have spoken, or been replaced by a
  // restart, since the event was queued.
  const int64_t last = lastFrameTime_.load();
  const int32_t since = SinceMs(last != -1 ? last : encoderStartTime_.load());
  if (videoEncoder_ == nullptr || IsSoftType(vparam_.type) || since < int32_t(kEncoderSilence.ms())) {
    LogMessage("SessionRec : encoder is no longer late, nothing to change");
    done();
    return;
  }
  if (int32_t rc = hub_.VideoRelease(videoEncoder_); rc != 0)
    LogError("SessionRec : ZRVideoEncoderRelease Failed !ret=%d", rc);
  hub_.VideoDestroy(videoEncoder_);
  videoEncoder_ = nullptr;

  const SessionRecParam p = Param();
  vparam_.width = p.width;
  vparam_.height = p.height;
  vparam_.fps = p.fps;
  vparam_.bitrate = p.vBitrate;
  vparam_.pix_fmt = codec::kPixI420;
  const bool knownType = p.videoCodecType >= 0 && p.videoCodecType <= 3;
  if (p.videoCodec == 0 || p.videoCodec == 2) {
    if (knownType) {
      vparam_.type = p.videoCodec == 0 ? codec::kType264Soft : codec::kTypeHevcSoft;
      vparam_.rateControl = RateControl(p.videoCodecType);
    } else {
      LogError(p.videoCodec == 0 ? "SessionRec : using codec id h264, but invalid codec type : %d"
                                 : "SessionRec : using codec id hevc, but invalid codec type : %d",
               p.videoCodecType);
    }
  } else if (p.videoCodec != 3) {
    LogError("SessionRec : invalid codec id : %d", p.videoCodec);
  }
  bool ok = false;
  videoEncoder_ = hub_.VideoCreate(&vparam_, 1, this);
  if (videoEncoder_ == nullptr) {
    LogError("SessionRec : change encoder to soft, create encoder failed");
  } else if (hub_.VideoSetCallBack(videoEncoder_, OnVideoEncoded, nullptr) != 0 ||
             hub_.VideoInit(videoEncoder_, &vparam_) != 0) {
    LogError("SessionRec : change encoder to soft, init encoder failed");
    hub_.VideoDestroy(videoEncoder_);
    videoEncoder_ = nullptr;
  } else {
    encoderStartTime_ = Now();
    lastFrameTime_ = -1;
    ok = true;
  }
  if (ok) {
    ++switches_;
    LogMessage("SessionRec : encoder not callback data, change to soft encoder success");
  } else {
    LogError("SessionRec : encoder not callback data, change to soft encoder failed");
  }
  done();
}

uint32_t SessionRec::videoType() {
  std::lock_guard<std::mutex> lock(codec_lock_);
  return vparam_.type;
}

}  // namespace sessionrec
