/*
 * Carries one outgoing video stream from capture to send callbacks. Captured pictures enter
 * through OnMediaFrame, are masked, shown to raw callbacks, pushed to the encoder, drawn in the
 * previews and passed to live streams; encoded units come back through EncodeCallback, are
 * rewritten, packed and handed to the send callbacks. Starting, stopping and most settings run
 * under control_, while encoderMutex_ guards the encoder and the capture and encode records; where
 * both are needed, control_ is taken first. A hardware encoder that gives no output for too long
 * is replaced by a watchdog request that carries the encoder's generation number.
 */
#include "avcore/video/send_time_point.h"
#include "avcore/video/video_send_stream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "avcore/core/media_clock.h"
#include "avcore/tracelog/trace_log.h"
#include "avcore/video/encoder_choice.h"
#include "avcore/video/send_capture.h"
#include "avcore/video/video_packet_writer.h"
#include "base/gmhelper/gm_interval.h"
#include "codec/codec_types.h"

namespace avcore {
namespace {

// How long a hardware encoder may stay silent before it is replaced.
constexpr GMInterval kEncoderSilence{"avcore.encoder_silence", 2000};

// Returned for refused arguments, and by SetupEncoder when the codec id or type cannot be used.
// UpdateStream tells it apart from other encoder failures and then keeps the capture.
constexpr int kInvalid = -10001;
// Reported when a new capture size is applied and the capture or the encoder cannot be created.
constexpr int kNoMemory = -10000;

// Both names get the longer picture trailer and no preview windows, but MakeCapture turns on
// desktop encoding for the first name alone.
bool IsDesktopName(const std::string& name) { return name == "DesktopCapture" || name == "DesktopCaptureEx"; }

// Per-frame lines are written every 200th time, counted over all streams.
bool EveryTwoHundredth(std::atomic<unsigned>& counter) { return counter.fetch_add(1) % 200 == 0; }
// fetch_add returns the count before the call, so the first call of each kind is logged, then the
// 201st, the 401st and so on.
std::atomic<unsigned> g_rawCalls{0}, g_notReady{0}, g_notSend{0}, g_sendCalls{0};

// Reads the byte after a four-byte start code, so the unit needs at least five bytes. The low five
// bits are the H.264 unit type: 0x67 gives 7, 0x65 gives 5.
int NalType(const uint8_t* unit) { return unit[4] & 0x1f; }


// Five bytes are asked for, not four, because NalType reads the byte that follows the start code.
bool HasLongStart(const uint8_t* d, int n) { return n >= 5 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1; }

}  // namespace

VideoSendStream::VideoSendStream(VideoSendEnv env) : env_(std::move(env)), qosCalc_(env_.qosClockMs) {
  // The buffers are made once; a stream without them still runs and drops
  // what does not fit.
  try {
    packet_.resize(kBufferBytes);
    relayPacket_.resize(kBufferBytes);
    docFrame_.resize(kBufferBytes);
    docPacket_.resize(kBufferBytes);
  } catch (const std::bad_alloc&) {
    // The buffer that failed and those after it stay empty. PackAndSend grows an empty packet
    // buffer when a unit needs it, while RelayFrame drops its frames as long as its own buffer is
    // empty.
    LogError("[ZRVideoSendStream] : mSendFrame malloc Failed");
  }
}

VideoSendStream::~VideoSendStream() {
  // A full, releasing stop, so the watchdog thread and the capture are ended before the members
  // they use go away.
  std::lock_guard<std::mutex> lock(control_);
  StopLocked(true, true);
}

bool VideoSendStream::DesktopSource() const { return IsDesktopName(device_); }

bool VideoSendStream::HasWatchdogThread() {
  std::lock_guard<std::mutex> lock(control_);
  return watchdog_.Running();
}

// ---------------------------------------------------------------- life

int VideoSendStream::StartStream() {
  std::lock_guard<std::mutex> lock(control_);
  // Starting a running stream counts as success and changes nothing, which is why UpdateStream has
  // to start a new capture itself.
  if (running_) {
    LogMessage("[VideoSendStream] : StartStream the stream is already start");
    return 0;
  }
  const int ret = StartLocked();
  if (ret == 0) LogMessage("[VideoSendStream] : StartStream Success!");
  return ret;
}

// Needs control_. Type 3 shares a document, type 0 captures a device, and other types are refused
// with -1. A device start either takes the short path, with the capture already made, or ends what
// is held and builds the parts again.
int VideoSendStream::StartLocked() {
  if (source_.type() == 3) return StartDocLocked();
  if (source_.type() != 0) {
    LogError("[VideoSendStream] : StartStream source type[%d] cannot be started", source_.type());
    return -1;
  }
  // UpdateStream has left a capture ready, so only the counters and the capture itself are
  // started. After a releasing stop capture_ is null and the full path below is taken, unless
  // another update has made a new capture since.
  if (updated_ && capture_ != nullptr) {
    LogMessage("[VideoSendStream] : StartStream update");
    const int ret = MakeQos();
    return ret != 0 ? ret : StartShort();
  }
  LogMessage("[VideoSendStream] : StartStream no update");
  if (device_.empty()) {
    LogError("[VideoSendStream] : StartStream CaptureDevice is NULL");
    return -9978;
  }
  // A paused stream still holds its parts: they are ended and made again.
  StopLocked(false, true);
  int ret = MakeQos();
  if (ret != 0) return ret;
  // Whatever fails leaves nothing made behind.
  auto fail = [this](int code) {
    StopLocked(false, true);
    return code;
  };
  ret = MakeCapture(true, true);
  if (ret != 0) return fail(ret);
  {
    // The lock ends with this block because fail() runs StopLocked, which takes encoderMutex_
    // again; a std::mutex locked twice by one thread would hang.
    std::lock_guard<std::mutex> encoderLock(encoderMutex_);
    ret = SetupEncoder(EncoderPath::kFull);
  }
  if (ret != 0) return fail(-1);
  // Desktop sources have no preview, and SetDisplayWindow ignores windows for them in the same
  // way.
  if (!DesktopSource()) {
    ret = StartRenders();
    if (ret != 0) return fail(ret);
  }
  // The capture starts last, so that its first picture finds the encoder and the renders in place.
  ret = capture_->Start();
  if (ret != 0) {
    LogError("[VideoSendStream] : StartStream start video capture failed");
    return fail(-1);
  }
  lastQosMs_ = env_.clockMs();
  running_ = true;
  EnsureWatchdog();
  return 0;
}

// A record kept through a pause is used again, so its counters carry on. Callers get the QosInit
// code when a new record cannot be made.
int VideoSendStream::MakeQos() {
  if (qos_.load() != nullptr) return 0;
  QosData* qos = nullptr;
  const int ret = qosCalc_.QosInit(&qos);
  if (ret != 0) {
    LogError("[VideoSendStream] : Start QosInit Failed!ret=%d", ret);
    return ret;
  }
  qos_.store(qos);
  return 0;
}

// Starts a capture that already exists. On failure the capture and the encoder stay as they are,
// so a later start can try again without making them anew.
int VideoSendStream::StartShort() {
  const int ret = capture_->Start();
  if (ret != 0) {
    LogError("[VideoSendStream] : StartStream start video capture failed");
    slots_.StopStarted();
    return ret;
  }
  lastQosMs_ = env_.clockMs();
  running_ = true;
  EnsureWatchdog();
  return 0;
}

int VideoSendStream::StopStream() {
  std::lock_guard<std::mutex> lock(control_);
  // There is no check of running_, so this also frees the parts that a pause through
  // StopStreamEx(false) has kept.
  const int ret = StopLocked(true, true);
  if (ret == 0) LogMessage("[VideoSendStream] : StopStream Success !");
  return ret;
}

int VideoSendStream::StopStreamEx(bool release) {
  std::lock_guard<std::mutex> lock(control_);
  // A paused stream counts as stopped here, so asking for a release after a pause does nothing;
  // StopStream is the call that frees it.
  if (!running_) {
    LogMessage("[VideoSendStream] : StopStream the stream is already stop");
    return 0;
  }
  return StopLocked(false, release);
}

// Ends the capture (stopped; destroyed when releasing), then on release the
// encoder, renders and counters, and on a full stop the watchdog thread.
// Every step runs; the first failure is returned.
int VideoSendStream::StopLocked(bool full, bool release) {
  // Needs control_ and must be entered without encoderMutex_, which is taken below. If the capture
  // stop gives 5 and the encoder release gives 7, the caller sees 5, and both steps have still
  // run.
  int first = 0;
  auto note = [&first](int ret) {
    if (first == 0) first = ret;
  };
  note(ReleaseDocLocked());
  if (capture_ != nullptr) {
    const int ret = capture_->Stop();
    if (ret != 0) {
      LogError("[VideoSendStream] : mVideoCapture stop failed, ret[%d] ", ret);
      note(ret);
    }
    if (release) DestroyCapture();
  }
  running_ = false;
  if (release) {
    std::unique_lock<std::mutex> encoderLock(encoderMutex_);
    note(ReleaseEncoderLocked());
    encoderLock.unlock();
    for (int i = 0; i < 2; ++i) note(EndSlotRender(i));
    QosData* qos;
    {
      // Threads that push packets or pictures use the record under these
      // locks: once it is taken out here, none of them still holds it.
      std::scoped_lock users(docMutex_, pictureMutex_, relayMutex_);
      // The pointer is taken out before the record is released, so a later load() gives null and
      // the counter updates are skipped.
      qos = qos_.exchange(nullptr);
    }
    if (qos != nullptr) note(qosCalc_.QosRelease(qos));
  }
  // A request still waiting finds encoder_ null in ReplaceSilentEncoder and returns. That method
  // takes encoderMutex_, which is free by now, and not control_, which is still held here.
  if (full) EndWatchdog();
  return first;
}

// ------------------------------------------------------------- capture

void VideoSendStream::FillCaptureParam(VideoCaptureCreateParam* p, bool withWindows) {
  // A false result is logged but not passed on, so MakeCapture goes on to create the capture from
  // whatever was filled in. Without windows the window handle is 0.
  if (!FillSendCaptureParam(env_, capParam_, device_, withWindows ? reinterpret_cast<ZRWindowHandle>(slots_.Windows()) : 0,
                            deviceLost_, streamID_.load(), p))
    LogError("[VideoSendStream] : Start CreateVideoCapture COLORSPACE is invalid!");
}

// Makes and attaches a capture but does not start it. It overwrites capture_, so an earlier one
// must be destroyed first. Returns -9999 when creation fails, -1 when the sink is refused and the
// attach code for other failures; after each of these capture_ is null.
int VideoSendStream::MakeCapture(bool withWindows, bool timePoint) {
  VideoCaptureCreateParam param;
  FillCaptureParam(&param, withWindows);
  IZRMediaCapture* capture = env_.capture.create(&param);
  if (capture == nullptr) {
    LogError("[VideoSendStream] : Start CreateVideoCapture Failed!");
    return -9999;
  }
  capture_ = capture;
  // Kept apart from device_ because SetSource changes device_ before the old capture is destroyed,
  // and the destroy call takes the name the capture was made with.
  captureDevice_ = param.deviceName;
  // Set before the first picture can arrive.
  shape_.SetSize(capParam_.width, capParam_.height);
  // Bytes that follow the picture. The first eight are the time stamp that CapturedFrame reads;
  // desktop pictures have six more behind it.
  shape_.SetTrailer(IsDesktopName(device_) ? 14 : 8);
  desktop_.store(IsDesktopName(device_));
  // Compared with one name, not through IsDesktopName: DesktopCaptureEx has the desktop trailer
  // but is encoded in the ordinary mode.
  desktopEncode_.store(device_ == "DesktopCapture");
  int code = 0;
  const CaptureAttach attach = AttachSendCapture(capture, this, timePoint, timePoint_.load(), "VideoSendStream", &code);
  if (attach != CaptureAttach::kOk) {
    DestroyCapture();
    return attach == CaptureAttach::kSinkRefused ? -1 : code;
  }
  return 0;
}

void VideoSendStream::DestroyCapture() {
  // Doing nothing without a capture lets failure paths call this without knowing how far the
  // set-up got.
  if (capture_ == nullptr) return;
  env_.capture.destroy(capture_, captureDevice_.c_str());
  capture_ = nullptr;
}

// -------------------------------------------------------------- renders

int VideoSendStream::MakeSlotRender(int i) {
  // Makes and starts the render of one slot and installs it once it runs. Callers hold control_,
  // and the slot must not hold a render yet.
  VideoRenderCreateParam param{};
  param.width = capParam_.width;
  param.height = capParam_.height;
  param.frameRate = capParam_.fps;
  param.displayWindow = slots_.Window(i);
  param.streamID = streamID_.load();
  param.isMirror = mirror_.load();
  param.aspx = slots_.Aspx();
  param.aspy = slots_.Aspy();
  // Document sharing draws through its own set of render calls and asks for a fixed 320x240
  // instead of the capture size.
  const bool layer = source_.type() == 3;
  const VideoRenderCalls& calls = layer ? env_.layerRender : env_.render;
  if (layer) param.width = 320, param.height = 240;
  IZRMediaRender* render = calls.create(&param);
  if (render == nullptr) {
    LogError(layer ? "[VideoSendStream] : StartShareDoc CreateVideoRender Failed !"
                   : "[VideoSendStream] : Start CreateVideoRender Failed!");
    return -9996;
  }
  // With two preview windows only the first render is given the time point callback, so one
  // picture is not reported by both.
  if (i == 0 && !layer) render->SetTimePointCallback(timePoint_.load(), streamID_.load());
  const int ret = render->Start();
  if (ret != 0) {
    LogError("[VideoSendStream] : Start VideoRender Start Failed!ret=%d", ret);
    // The render is not in the slot yet, so slots_.End could not reach it. It is destroyed here
    // through the same call set that created it.
    calls.destroy(render);
    return layer ? ret : -1;
  }
  {
    // The slot holds no render yet, so no frame thread reads its layer size.
    std::lock_guard<std::mutex> slotLock(slots_.Mutex(i));
    slotLayers_[i].layerWidth = slotLayers_[i].layerHeight = 0;
  }
  slots_.Install(i, render, calls);
  if (layer) NotifyLayout(i);
  return 0;
}

int VideoSendStream::EndSlotRender(int i) {
  // Asked before End, while the slot still holds its render. The layout flag is cleared even when
  // the stop fails, so the next render in this slot starts with no layout notified.
  const bool layer = LayerSlot(i);
  const int ret = slots_.End(i);
  if (ret != 0) LogError("[VideoSendStream] : Stop VideoRender Stop Failed!ret=%d", ret);
  if (layer) slotLayers_[i].layoutNotified = false;
  return ret;
}

// Slots without a window are skipped, so a stream with no windows succeeds with no renders. If the
// second slot fails, the first is left running and StartLocked ends it through its failure path.
int VideoSendStream::StartRenders() {
  for (int i = 0; i < 2; ++i) {
    if (slots_.Window(i) == 0) continue;
    const int ret = MakeSlotRender(i);
    if (ret != 0) return ret;
  }
  return 0;
}

// -------------------------------------------------------------- encoder

int VideoSendStream::ReleaseEncoderLocked() {
  // Needs encoderMutex_. With ready_ cleared, EncodePicture drops pictures until InstallEncoder
  // sets it again. The encoder is destroyed even when its release fails, and the release code is
  // what the caller gets.
  ready_ = false;
  if (encoder_ == nullptr) return 0;
  const int ret = env_.encoder.release(encoder_);
  if (ret != 0) LogError("[VideoSendStream] : StopStream ZRVideoEncoderRelease Failed !ret=%d", ret);
  env_.encoder.destroy(encoder_);
  encoder_ = nullptr;
  return ret;
}

// Makes one encoder without installing it. After a create or callback failure the codec is null;
// after an init failure it is still set, and the caller has to destroy or install it.
VideoSendStream::Setup VideoSendStream::TryEncoder(VideoCodecParam* param) {
  Setup setup;
  // The worker reads the type code and size of the encoder it serves.
  encoderType_.store(param->type);
  encoderWidth_.store(param->width);
  encoderHeight_.store(param->height);
  setup.codec = env_.encoder.create(param, 1, this);
  if (setup.codec == nullptr) {
    setup.step = SetupStep::kCreate;
    return setup;
  }
  encoderType_.store(param->type);  // the hub may have rewritten it
  setup.result = env_.encoder.setCallBack(setup.codec, &VideoSendStream::EncodeCallback, nullptr);
  if (setup.result != 0) {
    env_.encoder.destroy(setup.codec);
    setup.codec = nullptr;
    setup.step = SetupStep::kCallback;
    return setup;
  }
  param->desktop = desktopEncode_.load() ? 1 : 0;
  if (param->desktop) LogMessage("Desktop capture, using desktop encode mode");
  setup.result = env_.encoder.init(setup.codec, param);
  // Read back even when init failed, because the retries in SetupEncoder choose the next type from
  // the one that was really tried.
  env_.encoder.getCodecParam(setup.codec, param);
  encoderType_.store(param->type);
  encoderWidth_.store(param->width);
  encoderHeight_.store(param->height);
  if (setup.result != 0) setup.step = SetupStep::kInit;
  return setup;
}

// Needs encoderMutex_. The value -1 means no output yet, so the watchdog measures from
// encoderStartMs_. The new generation number makes requests posted for an earlier encoder stale.
void VideoSendStream::InstallEncoder(IVideoCodec* codec, const VideoCodecParam& param) {
  encoder_ = codec;
  codecParam_ = param;
  ready_ = true;
  encoderStartMs_ = env_.clockMs();
  lastFrameMs_.store(-1);
  encoderGeneration_.fetch_add(1);
}

// One encoder set-up along `path`; encoderMutex_ held, no encoder present.
int VideoSendStream::SetupEncoder(EncoderPath path) {
  VideoEncodeParam& enc = encParam_;
  // Work is done on a copy, so codecParam_ still describes the last installed encoder if this
  // set-up fails.
  VideoCodecParam p = codecParam_;
  const char* who = path == EncoderPath::kFull     ? "VideoSendStream::CreateEncoder"
                    : path == EncoderPath::kUpdate ? "VideoSendStream::UpdateStream"
                                                   : "VideoSendStream::SetVideoEncodeParam";
  // The short paths encode at the capture's size (and the capture-size
  // path at its rate); the stored record keeps the change.
  if (path != EncoderPath::kFull) {
    enc.width = capParam_.width;
    enc.height = capParam_.height;
    if (path == EncoderPath::kCaptureSize) enc.fps = capParam_.fps;
  }
  const EncoderChoice choice = path == EncoderPath::kFull ? ChooseEncoder(enc.codecID, enc.codecType, &p)
                                                          : ChooseEncoderShort(enc.codecID, enc.codecType, &p);
  if (choice != EncoderChoice::kOk) {
    const char* kind = enc.codecID == 0 ? "h264" : enc.codecID == 2 ? "hevc" : "h264 kp";
    if (choice == EncoderChoice::kBadType)
      LogError("%s using codec id %s, but invalid codec type : %d", who, kind, enc.codecType);
    else
      LogError("%s invalid codec id : %d", who, enc.codecID);
    // Nothing has been created at this point, so there is nothing to destroy.
    return kInvalid;
  }
  TakeEncodeBlock(enc, &p);
  ApplyEncoderOverride(env_.encoderType(), path == EncoderPath::kFull, &p);

  Setup s = TryEncoder(&p);
  if (s.step == SetupStep::kCreate) {
    LogError("%s CreateVideoEncoder Failed!", who);
    // The capture-size path has its own code here, the same one SetVideoCaptureParam gives when
    // the capture cannot be created.
    return path == EncoderPath::kCaptureSize ? kNoMemory : -9998;
  }
  if (s.step == SetupStep::kCallback) {
    LogError("[VideoSendStream] : VideoEncoderSetCallback Failed!ret=%d", s.result);
    return path == EncoderPath::kCaptureSize ? s.result : -1;
  }
  if (s.step == SetupStep::kOk) {
    InstallEncoder(s.codec, p);
    return 0;
  }

  // Initialisation failed: each path has its own retries.
  auto retry = [&](uint32_t type) {
    // Needs a codec to destroy. A failed attempt may have left it null, which has to be checked
    // before this is called.
    env_.encoder.destroy(s.codec);
    p.type = type;
    s = TryEncoder(&p);
  };
  if (path == EncoderPath::kFull) {
    // The full path makes up to three attempts: the chosen hardware encoder, the other vendor's,
    // then software. A software encoder that fails here has nothing left to fall back to.
    if (!IsVendorEncoder(p.type)) {
      LogError("VideoSendStream::CreateEncoder soft encoder init failed");
      env_.encoder.destroy(s.codec);
      return -1;
    }
    LogWarrning("VideoSendStream::CreateEncoder hardware encoder init failed, try the other vendor");
    retry(OtherVendorEncoder(enc.codecID, p.type));
    if (s.step == SetupStep::kCreate) return -9998;
    if (s.step != SetupStep::kOk) {
      LogWarrning("VideoSendStream::CreateEncoder hard encoder failed, try soft");
      // After an init failure the codec still exists and retry destroys it. After a callback
      // failure TryEncoder has destroyed it already, so only the type is changed before the next
      // attempt.
      if (s.codec != nullptr) retry(SoftwareEncoderOf(enc.codecID));
      else { p.type = SoftwareEncoderOf(enc.codecID); s = TryEncoder(&p); }
      if (s.step != SetupStep::kOk) {
        LogError("VideoSendStream::CreateEncoder Failed!ret=%d", s.result);
        if (s.codec != nullptr) env_.encoder.destroy(s.codec);
        return -1;
      }
    }
    InstallEncoder(s.codec, p);
    return 0;
  }

  // The fallback puts the next type into p and tells whether there is one to try. The short paths
  // make at most this one extra attempt.
  const bool retried = path == EncoderPath::kUpdate ? UpdateFallback(enc.codecID, enc.codecType, &p)
                                                    : CaptureSizeFallback(enc.codecID, enc.codecType, &p);
  if (!retried) {
    // Kept as the paths always did: the watchdog replaces it if it stays
    // silent.
    LogWarrning("%s VideoEncoderInit Failed!ret=%d, encoder kept", who, s.result);
    InstallEncoder(s.codec, p);
    return 0;
  }
  // The type is already in p; this destroys the codec that failed to initialise and tries again.
  retry(p.type);
  if (s.step != SetupStep::kOk) {
    LogError("%s VideoEncoderInit Failed!ret=%d", who, s.result);
    if (s.codec != nullptr) env_.encoder.destroy(s.codec);
    return -1;
  }
  InstallEncoder(s.codec, p);
  return 0;
}

// ------------------------------------------------------------- watchdog

void VideoSendStream::EnsureWatchdog() { watchdog_.Start(); }

void VideoSendStream::EndWatchdog() {
  // Without a thread there is nothing to end, and the exit line is not written for a stream that
  // had none.
  if (!watchdog_.Running()) return;
  watchdog_.Stop();
  LogMessage("VideoSendStream %d thread exit", streamID_.load());
}

// Capture thread, encoderMutex_ held, right after a picture was pushed.
void VideoSendStream::WatchdogCheck() {
  // Decides whether the installed encoder has been silent too long. With a limit of 2000 ms and
  // the last output at 10000, a push at 11999 returns and one at 12000 posts a request. Software
  // encoders are not watched, since software is what a silent encoder is replaced with.
  if (IsSoftwareEncoder(codecParam_.type)) return;
  const int generation = encoderGeneration_.load();
  if (postedGeneration_ == generation) return;  // this encoder is already being replaced
  const int64_t now = env_.clockMs();
  const int64_t last = lastFrameMs_.load();
  const int limit = static_cast<int>(kEncoderSilence.ms());
  const int sinceLast = static_cast<int>(now - last);
  const int sinceStart = static_cast<int>(now - encoderStartMs_);
  if (last != -1) {
    if (sinceLast < limit) return;
    LogWarrning("VideoSendStream %d, time since last frame : %d, send event to change encoder to soft",
                streamID_.load(), sinceLast);
  } else {
    if (sinceStart < limit) return;
    LogWarrning("VideoSendStream %d, time since encoder start : %d, send event to change encoder to soft",
                streamID_.load(), sinceStart);
  }
  // Noted so that the pictures that follow do not post again for the same encoder. The replacement
  // is posted, not done here, because ReplaceSilentEncoder locks encoderMutex_, which this thread
  // already holds.
  postedGeneration_ = generation;
  watchdog_.Post({0, generation});
}

void VideoSendStream::ReplaceSilentEncoder(int generation) {
  std::lock_guard<std::mutex> lock(encoderMutex_);
  const int id = streamID_.load();
  // If a request was posted for generation 3 and a parameter change has installed generation 4
  // meanwhile, the new encoder is left alone.
  if (generation != encoderGeneration_.load() || encoder_ == nullptr) return;  // already replaced or gone
  LogWarrning("VideoSendStream %d, encoder not callback data, change to soft encoder", id);
  ReleaseEncoderLocked();
  VideoEncodeParam& enc = encParam_;
  // Pictures arrive at the capture size, so the replacement has to encode at that size and not at
  // the one asked for earlier.
  if (enc.width != capParam_.width || enc.height != capParam_.height) {
    enc.width = capParam_.width;
    enc.height = capParam_.height;
  }
  VideoCodecParam p = codecParam_;
  if (!WatchdogFallback(enc.codecID, enc.codecType, &p))
    LogError("VideoSendStream %d invalid codec id : %d or type : %d", id, enc.codecID, enc.codecType);
  TakeEncodeBlock(enc, &p);
  Setup s = TryEncoder(&p);
  if (s.step == SetupStep::kOk) {
    InstallEncoder(s.codec, p);
    LogMessage("VideoSendStream %d, encoder not callback data, change to soft encoder success", id);
    return;
  }
  // The old encoder is gone by now, so after a failure ready_ stays false and pictures are not
  // encoded until another set-up succeeds. Raw callbacks, previews and live streams go on.
  if (s.codec != nullptr) env_.encoder.destroy(s.codec);
  LogError("VideoSendStream %d, encoder not callback data, change to soft encoder failed", id);
}

// ---------------------------------------------------------- frame input

void VideoSendStream::OnMediaFrame(int source, int type, const uint8_t* data, int length) {
  // Sends each input to its handler by source: 0 is a captured picture, 1 a unit that is already
  // encoded, 4 a document picture, 5 a document packet and 7 a change to the background. Other
  // sources within the range, and types 1 and 2, are ignored without a log line.
  if (source < 0 || source > 7) {
    LogError("[VideoSendStream] : OnMediaFrame Invalid mediaSource[%d]", source);
    return;
  }
  if (type < 0 || type > 2) {
    LogError("[VideoSendStream] : OnMediaFrame Invalid mediaType[%d]", type);
    return;
  }
  if (type != 0) return;
  // Tested before the data check because this source needs no picture; behind that check, a call
  // with null data would be lost.
  if (source == 7) return Background();
  if (data == nullptr || length <= 0) return;
  if (source == 0) return CapturedFrame(data, length);
  if (source == 1) return RelayFrame(data, length);
  if (source == 5) return DocPacket(data, length);
  if (source == 4) {
    OnDocPicture(data, length, docWidth_.load(), docHeight_.load(), nullptr, 0);
    return;
  }
}

// Runs one picture through all the outputs in a fixed order: count, mask, raw callbacks, encoder,
// previews, live streams.
void VideoSendStream::CapturedFrame(const uint8_t* data, int length) {
  int width = 0, height = 0;
  if (!shape_.Fits(length, &width, &height, "VideoSendStream")) return;
  // Size of an I420 picture: 1280x720 gives 921600 * 3 / 2 = 1382400 bytes. The 64-bit product
  // keeps large sizes from overflowing before the division.
  const int64_t picture = int64_t(width) * height * 3 / 2;
  QosData* qos = qos_.load();
  if (qos != nullptr) qosCalc_.UpdateCapFrames(qos);

  // Later steps read this pointer and not data, so the mosaic reaches every output. The time stamp
  // is read through it as well, which is why the whole length is passed and not just the picture.
  const uint8_t* frame = mosaic_.Masked(data, length, width, height, &masked_);
  const int id = streamID_.load();

  auto raw = raw_.Snapshot();
  for (RawMediaFrameCallback cb : *raw) {
    if (EveryTwoHundredth(g_rawCalls)) LogDebug("[VideoSendStream] : streamID[%d] raw frame callback", id);
    cb(id, frame, width, height, length, 0);
  }

  uint64_t timestamp = 0;
  // Copied bytewise because nothing promises that the end of the picture is aligned for a 64-bit
  // read.
  std::memcpy(&timestamp, frame + picture, sizeof(timestamp));
  EncodePicture(frame, static_cast<int>(picture), timestamp);

  // The picture has gone to the encoder by now, so a failing preview does not affect what is sent;
  // it does end the work on this picture before the live streams get it.
  if (switches_.Rendering() && slots_.Each(RenderSlots::Walk::kStarted, [&](int, IZRMediaRender* render) {
        return render->InputMediaFrame(frame, 0, width, height);
      }) != 0) {
    LogError("[ZRVideoSendStream] : OnMediaFrame VideoRender InputMediaFrame Failed !");
    return;
  }

  LiveSourceInfo info;
  const std::vector<int> live = LiveTargets(width, height, &info);
  // Live streams read the picture and its time stamp only.
  const int liveLength = desktop_.load() ? length - 6 : length;
  // For desktop pictures the six bytes behind the time stamp are cut off: at 1280x720 the length
  // 1382414 becomes 1382408, the picture plus eight bytes.
  for (int liveID : live) env_.liveFrame(liveID, &info, frame, liveLength);
}

std::vector<int> VideoSendStream::LiveTargets(int width, int height, LiveSourceInfo* info) {
  std::vector<int> live;
  {
    // The ids are copied so that liveFrame is called without liveMutex_, and a live stream can be
    // registered or removed while pictures are being delivered.
    std::lock_guard<std::mutex> lock(liveMutex_);
    live = liveIDs_;
  }
  *info = LiveSourceInfo{};
  info->streamID = streamID_.load();
  info->width = width;
  info->height = height;
  // A fixed rate is reported to live streams, whatever rate the capture is set to.
  info->fps = 25;
  return live;
}

void VideoSendStream::EncodePicture(const uint8_t* picture, int pictureLength, uint64_t timestamp) {
  // Held through the push, so the encoder cannot be released or replaced while it is taking a
  // picture.
  std::lock_guard<std::mutex> lock(encoderMutex_);
  const int id = streamID_.load();
  if (!ready_) {
    if (EveryTwoHundredth(g_notReady))
      LogWarrning("Video encoder is not prepared now, could not encode, stream id : %d", id);
    return;
  }
  if (!switches_.Sending()) {
    if (EveryTwoHundredth(g_notSend)) LogMessage("Set to not send video, do not encode");
    return;
  }
  if (encoder_ == nullptr) return;
  VCodecBuffer buffer{const_cast<uint8_t*>(picture), pictureLength, 0, timestamp, 0};
  // Stage 2001 is reported just before the push and stage 2002 when an encoded picture unit comes
  // out, so the two mark both ends of the encoder.
  ReportTimePoint(timestamp, 2001);
  env_.encoder.push(encoder_, &buffer);
  WatchdogCheck();
}

void VideoSendStream::ReportTimePoint(uint64_t timestamp, int stage) {
  ReportSendTimePoint(timePoint_.load(), streamID_.load(), timestamp, stage, 0);
}

void VideoSendStream::Background() {
  // Walks the held slots, where CapturedFrame walks the started ones, and gives each render a null
  // picture with -1 in place of a slot's usual 0.
  const int ret = slots_.Each(RenderSlots::Walk::kHeld, [](int, IZRMediaRender* render) {
    return render->InputMediaFrame(nullptr, -1, 0, 0);
  });
  if (ret != 0) LogError("[VideoSendStream] : BackGround VideoRender InputMediaFrame Failed!ret=%d", ret);
}

// ------------------------------------------------------------ encoded out

void VideoSendStream::EncodeCallback(void* user, const VCodecBuffer* frame, uint8_t) {
  // The cast needs user to be the stream, which TryEncoder hands over when it creates the encoder.
  // Empty output is dropped here, so the code behind it can rely on a pointer and a positive
  // length.
  if (user == nullptr || frame == nullptr || frame->data == nullptr || frame->length <= 0) return;
  static_cast<VideoSendStream*>(user)->OnEncodedUnit(*frame);
}

void VideoSendStream::OnEncodedUnit(const VCodecBuffer& frame) {
  // Guards the rewriter and packet_. It is not encoderMutex_, because that one is held while an
  // encoder is released, and a release that waited for a running callback would then never end.
  // For the same reason the type and size are read from atomics.
  std::lock_guard<std::mutex> lock(outMutex_);
  struct Out {
    VideoSendStream* self;
    uint64_t timestamp;
  } out{this, frame.timestamp};
  // The lambda captures nothing, so the stream and the time stamp reach it through out. That is a
  // local object and has to be used before Rewrite returns.
  rewriter_.Rewrite(encoderType_.load(), frame, [](void* user, const uint8_t* unit, int length, bool picture) {
    auto* o = static_cast<Out*>(user);
    if (picture) o->self->ReportTimePoint(o->timestamp, 2002);
    o->self->SendUnit(unit, length, o->timestamp);
  }, &out);
}

void VideoSendStream::SendUnit(const uint8_t* unit, int length, uint64_t timestamp) {
  // The sign of life that WatchdogCheck looks at. It is set before packing, so a unit that is too
  // large to send still shows that the encoder works.
  lastFrameMs_.store(env_.clockMs());
  const uint32_t type = encoderType_.load();
  PackAndSend(&packet_, unit, length, timestamp, PacketCodecOf(type), IsKpEncoder(type), encoderWidth_.load(),
              encoderHeight_.load());
}

bool VideoSendStream::PackAndSend(std::vector<uint8_t>* packet, const uint8_t* unit, int length,
                                  uint64_t timestamp, int codec, bool kpStream, int width, int height) {
  // Wraps one unit in a packet, counts it and hands it to the send callbacks. The caller must hold
  // the lock that guards the packet buffer, and the unit needs its four-byte start code. False
  // means the unit was dropped; true says nothing about what the callbacks did with it.
  const size_t need = VideoPacketSize(unit, size_t(length));
  if (need == 0) {
    LogError("h264 frame length[%d] exceed 4K I420 size", length);
    LogError("VideoSendData error");
    return false;
  }
  // The buffer grows to the size needed and is not shrunk again, so later units of that size fit
  // without another allocation.
  if (need > packet->size()) {
    LogMessage("h264 frame length[%d] exceed send frame size[%zu], realloc send frame", length, packet->size());
    try {
      packet->resize(need);
    } catch (const std::bad_alloc&) {
      LogError("realloc send frame failed");
      return false;
    }
  }
  VideoPacketFields fields;
  fields.width = width;
  fields.height = height;
  fields.codecIndex = codec;
  fields.timestamp = timestamp;
  const int size = static_cast<int>(WriteVideoPacketTo(packet->data(), unit, size_t(length), fields));
  // Reads the type at packet byte 8, which relies on the writer placing the unit's start code at
  // bytes 4 to 7. Types 7 and 8 are the H.264 parameter sets; they carry no picture and so do not
  // count as encoded frames.
  const int nal = NalType(packet->data() + 4);
  const bool parameterSet = nal == 7 || nal == 8;
  if (!parameterSet) LogDebug("[VideoSendStream] : VideoSendData TimeStamp:%llu", (unsigned long long)timestamp);
  QosData* qos = qos_.load();
  if (qos != nullptr && !parameterSet) qosCalc_.UpdateEncFrames(qos);
  // Asked again here because sending may have been switched off after the picture was pushed and
  // before its unit came out.
  if (switches_.Sending()) {
    const int id = streamID_.load();
    const int kind = SendFrameKind(nal, kpStream);
    if (EveryTwoHundredth(g_sendCalls)) LogDebug("[VideoSendStream] : streamID[%d] send frame", id);
    auto plain = frameSend_.Snapshot();
    for (FrameSendFunc fn : *plain) fn(id, packet->data(), size);
    auto typed = frameSendType_.Snapshot();
    for (FrameSendTypeFunc fn : *typed) fn(id, packet->data(), size, kind);
  }
  // Counted for parameter sets too, and also while sending is off, unlike the frame count above.
  if (qos != nullptr) qosCalc_.UpdateVideoEncodeFrameLen(qos, size);
  return true;
}

void VideoSendStream::RelayFrame(const uint8_t* data, int length) {
  if (!HasLongStart(data, length)) {
    LogError("[VideoSendStream] : relayed frame without a four-byte start code dropped");
    return;
  }
  // Guards relayPacket_ and also keeps the counter record alive, since StopLocked takes this lock
  // before it removes the record.
  std::lock_guard<std::mutex> lock(relayMutex_);
  if (relayPacket_.empty()) return;
  // Relayed units carry no time stamp, so 0 is written. Codec and size are those of the encoder
  // last set up in this stream, which the relayed data has to match.
  PackAndSend(&relayPacket_, data, length, 0, PacketCodecOf(encoderType_.load()), true, encoderWidth_.load(),
              encoderHeight_.load());
}

// ------------------------------------------------------------ parameters

int VideoSendStream::SetSource(const StreamSource* source) {
  std::lock_guard<std::mutex> lock(control_);
  if (!source_.Take(source, "VideoSendStream")) return kInvalid;
  device_ = source_.text();
  if (!running_) return 0;
  // A running stream is stopped fully and started with the new source. If the stop reports an
  // error it is returned at once, and the stream stays stopped with the new source already stored.
  int ret = StopLocked(true, true);
  if (ret != 0) return ret;
  return StartLocked();
}

int VideoSendStream::GetSource(StreamSource* source) {
  if (source == nullptr) return kInvalid;
  std::lock_guard<std::mutex> lock(control_);
  source_.CopyTo(source);
  return 0;
}

// Takes a new device, capture record or encode record and remakes only the parts that differ. A
// null record leaves its part as it is, and a null source text counts as an empty one.
int VideoSendStream::UpdateStream(const StreamParam* param) {
  if (param == nullptr) {
    LogError("VideoSendStream::UpdateStream invalid param");
    return kInvalid;
  }
  const char* text = param->source.source != nullptr ? param->source.source : "";
  if (std::strlen(text) > kDeviceNameChars) {
    LogError("VideoSendStream::UpdateStream source text longer than %d characters", kDeviceNameChars);
    return kInvalid;
  }
  const VideoCaptureParam* cap = param->param.vsParam.capParam;
  const VideoEncodeParam* enc = param->param.vsParam.encParam;
  std::lock_guard<std::mutex> lock(control_);
  const bool newCapture = device_ != text || (cap != nullptr && (cap->width != capParam_.width ||
                                                                 cap->height != capParam_.height ||
                                                                 cap->fps != capParam_.fps ||
                                                                 cap->colorSpace != capParam_.colorSpace));
  bool newEncoder = false;
  {
    // control_ is not enough for this comparison, because ReplaceSilentEncoder may change the size
    // in encParam_ from the watchdog side under encoderMutex_ alone.
    std::lock_guard<std::mutex> encoderLock(encoderMutex_);
    newEncoder = enc != nullptr && (enc->width != encParam_.width || enc->height != encParam_.height ||
                                    enc->fps != encParam_.fps || enc->bitrate != encParam_.bitrate);
  }
  if (newCapture) {
    LogMessage("[VideoSendStream] : UpdateStream recreate video capture");
    if (capture_ != nullptr) capture_->Stop();
    DestroyCapture();
    device_ = text;
    if (cap != nullptr) {
      // ReplaceSilentEncoder reads capParam_ without control_, so each write needs encoderMutex_
      // as well.
      std::lock_guard<std::mutex> encoderLock(encoderMutex_);
      capParam_ = *cap;
    }
    if (device_.empty()) {
      LogError("[VideoSendStream] : UpdateStream CaptureDevice is NULL");
      return -9978;
    }
    const int ret = MakeCapture(false, false);
    if (ret != 0) return ret;
    // A paused or stopped stream starts the new capture at its next start;
    // a running one would otherwise stay without pictures, since a start
    // of a running stream does nothing.
    if (running_ && capture_->Start() != 0) {
      LogError("[VideoSendStream] : UpdateStream start video capture failed");
      DestroyCapture();
      return -1;
    }
  }
  if (newEncoder) {
    LogMessage("[VideoSendStream] : UpdateStream recreate video encoder");
    int ret;
    {
      std::lock_guard<std::mutex> encoderLock(encoderMutex_);
      // SetupEncoder expects no encoder to be present, so the old one goes first. The record is
      // replaced under the same lock, so no picture meets a half-made change.
      ReleaseEncoderLocked();
      encParam_ = *enc;
      ret = SetupEncoder(EncoderPath::kUpdate);
    }
    // A refused codec id or type leaves the capture running without an encoder; after other
    // failures the capture is taken down too.
    if (ret != 0 && ret != kInvalid) {
      if (capture_ != nullptr) capture_->Stop();
      DestroyCapture();
    }
    if (ret != 0) return ret;
  }
  // Lets the next start take the short path in StartLocked, as long as the capture made here still
  // exists.
  updated_ = true;
  return 0;
}

int VideoSendStream::SetVideoCaptureParam(const VideoCaptureParam* param) {
  if (param == nullptr) {
    LogError("[VideoSendStream] : SetVideoCaptureParam Invalid param, param is NULL");
    return kInvalid;
  }
  std::lock_guard<std::mutex> lock(control_);
  {
    // Released before the steps below, because CaptureSizeToEncoder takes encoderMutex_ itself.
    std::lock_guard<std::mutex> encoderLock(encoderMutex_);
    capParam_ = *param;
  }
  // Without a running capture the record is just stored, together with the size that incoming
  // pictures are checked against.
  if (!running_) {
    shape_.SetSize(param->width, param->height);
    return 0;
  }
  const auto make = [this] {
    const int ret = MakeCapture(true, false);
    return ret == -9999 ? kNoMemory : ret;
  };
  // The steps are passed in as functions and run with control_ held: destroy the old capture,
  // bring the encoder to the new size, make the new capture.
  return RenewCapture(&capture_, {"VideoSendStream", [this] { DestroyCapture(); },
                                   [this] { return CaptureSizeToEncoder(); }, make});
}

int VideoSendStream::CaptureSizeToEncoder() {
  std::lock_guard<std::mutex> encoderLock(encoderMutex_);
  // A change that leaves size and rate alone, such as another colour space, keeps the encoder.
  // Going from 640x480 to 1280x720 releases it and sets up a new one.
  if (encParam_.fps == capParam_.fps && encParam_.width == capParam_.width && encParam_.height == capParam_.height)
    return 0;
  ReleaseEncoderLocked();
  return SetupEncoder(EncoderPath::kCaptureSize);
}

int VideoSendStream::GetVideoCaptureParam(VideoCaptureParam* param) {
  if (param == nullptr) return kInvalid;
  // This lock alone is enough, since writers of the record hold it in addition to control_.
  std::lock_guard<std::mutex> lock(encoderMutex_);
  *param = capParam_;
  return 0;
}

int VideoSendStream::SetVideoEncodeParam(const VideoEncodeParam* param) {
  if (param == nullptr) return kInvalid;
  std::lock_guard<std::mutex> lock(control_);
  std::lock_guard<std::mutex> encoderLock(encoderMutex_);
  if (param->width == encParam_.width && param->height == encParam_.height && param->fps == encParam_.fps &&
      param->bitrate == encParam_.bitrate) {
    LogMessage("VideoSendStream::SetVideoEncodeParam encoder param not change, do nothing");
    return 0;
  }
  encParam_ = *param;
  // The stored record is used by the next full start; a stopped stream gets no encoder here.
  if (!running_) return 0;
  const int ret = ReleaseEncoderLocked();
  if (ret != 0) {
    LogError("[VideoSendStream] : SetVideoEncodeParam ZRVideoEncoderRelease Failed, ret[%d]", ret);
    return ret;
  }
  // The full path encodes at the size asked for in the record, while the short paths would
  // overwrite it with the capture's size.
  if (SetupEncoder(EncoderPath::kFull) != 0) {
    LogError("[VideoSendStream] : SetVideoEncodeParam create encoder failed");
    return -1;
  }
  LogMessage("[VideoSendStream] : SetVideoEncodeParam Success!");
  return 0;
}

int VideoSendStream::GetVideoEncodeParam(VideoEncodeParam* param) {
  if (param == nullptr) return kInvalid;
  std::lock_guard<std::mutex> lock(encoderMutex_);
  *param = encParam_;
  return 0;
}

int VideoSendStream::SetIsSendVideo(int flag) { return switches_.SetIsSendVideo(flag); }
int VideoSendStream::GetIsSendVideo(int* flag) { return switches_.GetIsSendVideo(flag); }
int VideoSendStream::SetIsRenderVideo(int flag) { return switches_.SetIsRenderVideo(flag); }
int VideoSendStream::GetIsRenderVideo(int* flag) { return switches_.GetIsRenderVideo(flag); }

int VideoSendStream::SetIsTranscode(int flag) {
  std::lock_guard<std::mutex> lock(control_);
  if (source_.type() != 1 && source_.type() != 2) {
    LogError("[VideoSendStream] : SetIsTranscode Failed, mSource.type is Error!");
    return kInvalid;
  }
  transcode_ = flag;
  return 0;
}
int VideoSendStream::GetIsTranscode(int* flag) {
  if (flag == nullptr) return kInvalid;
  std::lock_guard<std::mutex> lock(control_);
  *flag = transcode_;
  return 0;
}

int VideoSendStream::ForcePushIFrame(int value) {
  if (value < 0) return kInvalid;
  // Keeps the encoder from being released between the null check and the request.
  std::lock_guard<std::mutex> lock(encoderMutex_);
  if (encoder_ == nullptr) {
    LogError("[VideoSendStream]: ForcePushIFrame failed mVideoEncoder is null");
    return -1;
  }
  env_.encoder.forceIDR(encoder_, value);
  return 0;
}

int VideoSendStream::GetQos(StreamQosInfo* info, int) {
  if (info == nullptr) return kInvalid;
  std::lock_guard<std::mutex> lock(control_);
  QosData* qos = qos_.load();
  if (!running_ || qos == nullptr) return -1;
  const int64_t now = env_.qosClockMs ? env_.qosClockMs() : GetTimeOfDayMs();
  // The rates are worked out at most once a second: 999 ms after the last time the old figures are
  // returned, at 1000 ms new ones are computed. Frequent polling therefore does not shorten the
  // measuring period.
  if (static_cast<int32_t>(now - lastQosMs_) > 999) {
    lastQosMs_ = now;
    qosCalc_.ComputeFps(qos);
  }
  info->streamID = streamID_.load();
  {
    std::lock_guard<std::mutex> figures(qos->mutex);
    info->captureFps = qos->capFps;
    info->encodeFps = qos->encFps;
    info->bitrate = qos->videoEncBitrate;
  }
  std::lock_guard<std::mutex> encoderLock(encoderMutex_);
  info->width = capParam_.width;
  info->height = capParam_.height;
  // For an encoder without a report name, info->codec is left as the caller passed it.
  if (const char* name = EncoderReportName(codecParam_.type, codecParam_.rateControl))
    std::snprintf(info->codec, sizeof(info->codec), "%s", name);
  return 0;
}

// -------------------------------------------------------------- previews

RenderSlots::Owner VideoSendStream::SlotOwner() {
  // Gives the slots a way to end and make renders through this stream, so that the layer handling
  // in EndSlotRender and MakeSlotRender is kept. The functions hold a bare this and expect the
  // caller to have control_.
  return {"VideoSendStream", streamID_.load(), [this](int slot) { return EndSlotRender(slot); },
          [this](int slot) { return MakeSlotRender(slot); }, nullptr};
}

int VideoSendStream::SetDisplayWindow(ZRWindowHandle window, int aspx, int aspy) {
  std::lock_guard<std::mutex> lock(control_);
  if (source_.type() == 0 && DesktopSource()) {
    LogMessage("VideoSendStream::SetDisplayWindow desktopcapture do not need render");
    return 0;
  }
  return slots_.SetDisplayWindow(window, aspx, aspy, running_, SlotOwner(), {});
}

int VideoSendStream::GetDisplayWindow(ZRWindowHandle* window, int* aspx, int* aspy) {
  std::lock_guard<std::mutex> lock(control_);
  return slots_.GetDisplayWindow(window, aspx, aspy);
}

int VideoSendStream::RemoveDisplayWindow(ZRWindowHandle window, int, int) {
  std::lock_guard<std::mutex> lock(control_);
  return slots_.RemoveDisplayWindow(window, SlotOwner());
}

int VideoSendStream::SetIsMirror(int mirror) {
  std::lock_guard<std::mutex> lock(control_);
  // Stored before the slots are told, because a render made again during that call reads the flag
  // in MakeSlotRender.
  mirror_.store(mirror);
  return slots_.SetIsMirror(mirror, running_, SlotOwner());
}

int VideoSendStream::DrawElement(DrawElementParam* param) { return slots_.DrawElement(param); }

int VideoSendStream::DrawCommand(DrawCommandParam* param) { return slots_.DrawCommand(param); }

// --------------------------------------------------------------- outputs

namespace {
// 0 (also for a listed function); -10001 null.
template <class Fn>
int AddTo(CallbackList<Fn>& list, Fn fn) {
  if (fn == nullptr) return kInvalid;
  list.Add(fn);
  return 0;
}
// 0; -10001 absent.
template <class Fn>
int RemoveFrom(CallbackList<Fn>& list, Fn fn) {
  return list.Remove(fn) ? 0 : kInvalid;
}
}  // namespace

int VideoSendStream::RegisterFrameSendFunc(FrameSendFunc fn) { return AddTo(frameSend_, fn); }
int VideoSendStream::UnRegisterFrameSendFunc(FrameSendFunc fn) { return RemoveFrom(frameSend_, fn); }
int VideoSendStream::RegisterFrameSendTypeFunc(FrameSendTypeFunc fn) { return AddTo(frameSendType_, fn); }
int VideoSendStream::UnRegisterFrameSendTypeFunc(FrameSendTypeFunc fn) { return RemoveFrom(frameSendType_, fn); }
int VideoSendStream::RegisterRawMediaFrameCallback(RawMediaFrameCallback cb) { return AddTo(raw_, cb); }
int VideoSendStream::UnRegisterRawMediaFrameCallback(RawMediaFrameCallback cb) { return RemoveFrom(raw_, cb); }

int VideoSendStream::RegisterLiveStreamID(int liveID) {
  std::lock_guard<std::mutex> lock(liveMutex_);
  // An id listed twice would be given every picture twice, so the second registration is refused.
  if (std::find(liveIDs_.begin(), liveIDs_.end(), liveID) != liveIDs_.end()) {
    LogError("[VideoSendStream] : streamID[%d] RegisterLiveStreamID[%d] is exist", streamID_.load(), liveID);
    return kInvalid;
  }
  liveIDs_.push_back(liveID);
  return 0;
}

int VideoSendStream::UnRegisterLiveStreamID(int liveID) {
  std::lock_guard<std::mutex> lock(liveMutex_);
  auto it = std::find(liveIDs_.begin(), liveIDs_.end(), liveID);
  if (it == liveIDs_.end()) {
    LogError("[VideoSendStream] : streamID[%d] UnRegisterLiveStreamID[%d] is not exist!", streamID_.load(), liveID);
    // Removing an id that is not listed is logged but counts as success, unlike registering one
    // twice.
    return 0;
  }
  liveIDs_.erase(it);
  return 0;
}

int VideoSendStream::SetDeviceLostCallback(DeviceLostCallback cb) {
  if (cb == nullptr) return kInvalid;
  std::lock_guard<std::mutex> lock(control_);
  // Passed on when a capture is created, so a capture that already exists keeps the callback it
  // was made with.
  deviceLost_ = cb;
  return 0;
}

int VideoSendStream::SetTimeCallBack(TimePointCallback cb) {
  // Null is ignored and still returns 0, so a callback can be replaced but not cleared. Renders
  // and captures are given it when they are made, while ReportTimePoint loads the current one each
  // time.
  if (cb != nullptr) timePoint_.store(cb);
  return 0;
}

int VideoSendStream::RegisterLayoutStateCallBack(LayoutCallback cb) {
  if (cb == nullptr) return -1;
  std::lock_guard<std::mutex> lock(control_);
  layout_ = cb;
  return 0;
}

int VideoSendStream::AddMosaicRegion(const MosaicRegionParam* region) {
  if (region == nullptr) return -1;
  // Width and height leave the locked scope together in one value, 1280x720 as 1280 in the high 32
  // bits and 720 in the low, so both belong to the same record and mosaic_.Add runs without
  // encoderMutex_. The uint32_t casts keep a negative height from spreading into the width.
  const uint64_t size = [&] {
    std::lock_guard<std::mutex> lock(encoderMutex_);
    return uint64_t(uint32_t(capParam_.width)) << 32 | uint32_t(capParam_.height);
  }();
  return mosaic_.Add(*region, static_cast<int>(size >> 32), static_cast<int>(size & 0xffffffffu));
}

int VideoSendStream::RemoveMosaicRegion(const MosaicRegionParam* region) {
  if (region == nullptr) return -1;
  return mosaic_.Remove(*region);
}

}  // namespace avcore
