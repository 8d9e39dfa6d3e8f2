/*
 * Starts, adjusts, queries and stops a stream that feeds one capture to two encoders, with up to
 * two previews and a QoS record. Calls that change the stream's life take control_ and work
 * through helpers that expect it held, such as StartLocked and StopLocked; encoder state is
 * changed under encoderMutex_, taken second. A full start makes the QoS record, capture, encoders
 * and previews before it lets the capture run, and a stop begins with the inputs. An encoder is
 * exchanged with ready_ cleared first and set again once the new one has started. UpdateStream
 * re-makes just the changed parts, after which a start can reuse the kept capture.
 */
#include "avcore/video/video_send_mr_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "avcore/core/framework.h"
#include "avcore/tracelog/trace_log.h"
#include "avcore/video/encoder_choice.h"
#include "avcore/video/sd_picture.h"
#include "avcore/video/send_capture.h"
#include "avcore/video/send_qos.h"

namespace avcore {
namespace {

// Result codes for the host. Some are remapped on the way out: a capture that cannot be made is
// kNoCapture from StartStream but kNoMemory from SetVideoCaptureParam.
constexpr int kInvalid = -10001;
constexpr int kNoMemory = -10000;
constexpr int kNoDevice = -9978;
constexpr int kNoCapture = -9999;
constexpr int kNoRender = -9996;
constexpr int kNoDecoder = -9997;
// Width, then height. Decoder, published document size and document previews all take their size
// from here, so they agree.
constexpr int kDocSize[2] = {320, 240};

// Exact, case-sensitive match. Both names mean no preview and the longer frame trailer, while
// desktopEncode_ is set for "DesktopCapture" alone.
bool IsDesktopName(const std::string& name) { return name == "DesktopCapture" || name == "DesktopCaptureEx"; }

const char* Layer(int i) { return i == 0 ? "HD" : "SD"; }

// A stop runs every step and reports the first failure.
void KeepFirst(int* first, int ret) {
  // Results 0, -5, -7 in that order leave -5; the later failure reaches the log at most.
  if (*first == 0) *first = ret;
}

}  // namespace

// qosCalc_ takes its clock from env_, not from the argument, which has been moved from by then.
// This relies on env_ being declared before qosCalc_ in the class.
VideoSendMRStream::VideoSendMRStream(MRSendEnv env) : env_(std::move(env)), qosCalc_(env_.video.qosClockMs) {
  // Made once, in this order; the first that fails is logged and the rest
  // are not tried.
  const struct {
    std::vector<uint8_t>* buffer;
    size_t bytes;
    const char* failure;
  } buffers[] = {
      {&out_[kHD].packet, kBufferBytes, "[ZRVideoSendMRStream] : mSendFrameHD malloc Failed"},
      {&out_[kSD].packet, kBufferBytes, "[ZRVideoSendMRStream] : mSendFrameSD malloc Failed"},
      {&sdPicture_, kSdBufferBytes, "[ZRVideoSendMRStream] : mTransSubSampleBuffer malloc Failed"},
  };
  for (const auto& b : buffers) {
    // A failed allocation is turned into usable_ = false instead of leaving the constructor as an
    // exception, so the creator has to ask Usable().
    try {
      b.buffer->resize(b.bytes);
    } catch (const std::bad_alloc&) {
      LogError("%s", b.failure);
      usable_ = false;
      break;
    }
  }
  // The rewriters hold buffers of their own, made with the members before this body runs, so they
  // are checked separately from the table above.
  if (usable_ && !(out_[kHD].rewriter.HasBuffer() && out_[kSD].rewriter.HasBuffer())) usable_ = false;
  // The back pointer and index are filled in even for an unusable stream, so an Output can be
  // traced to its stream and resolution in every case.
  for (int i = 0; i < 2; ++i) {
    out_[i].owner = this;
    out_[i].index = i;
  }
}

// There is no caller to give a failure to, so the result of the stop is dropped; StopLocked has
// run all its steps regardless.
VideoSendMRStream::~VideoSendMRStream() {
  std::lock_guard<std::mutex> lock(control_);
  StopLocked(true, true);
}

bool VideoSendMRStream::HasWatchdogThread() {
  std::lock_guard<std::mutex> lock(control_);
  return watchdog_.Running();
}

bool VideoSendMRStream::DesktopDevice() const { return IsDesktopName(device_); }

// ------------------------------------------------------------------- life

int VideoSendMRStream::StartStream() {
  std::lock_guard<std::mutex> lock(control_);
  LogMessage("VideoSendMRStream::StartStream stream id : %d", streamID_.load());
  // A running stream is left exactly as it is. Calls that replace the capture of a running stream
  // must therefore start the new one themselves.
  if (running_) {
    LogMessage("[VideoSendMRStream] : StartStream the stream is already start");
    return 0;
  }
  const int ret = StartLocked();
  if (ret == 0) LogMessage("[VideoSendMRStream] : StartStream Success!");
  return ret;
}

// Chooses between the short start, the document start and the full one. Types 1 and 2 are refused
// before any clean-up, so whatever a pause kept is still there after the refusal.
int VideoSendMRStream::StartLocked() {
  if (source_.type() == 1 || source_.type() == 2) {
    LogError("[VideoSendMRStream] : StartStream source type[%d] cannot be started", source_.type());
    return -1;
  }
  // Both conditions matter: updated_ stays set through a stop, but a releasing stop clears
  // capture_, and the next start then takes the full road below.
  if (source_.type() == 0 && updated_ && capture_ != nullptr) {
    LogMessage("[VideoSendMRStream] : StartStream update");
    const int ret = MakeQos();
    return ret != 0 ? ret : StartShort();
  }
  // What a pause kept (capture, encoders, renders, QoS) is ended first, so
  // the stream never holds two of them.
  StopLocked(false, true, false);
  // The clean-up above passes idle as false, because the encode states the host has set decide
  // further down which encoders are started.
  int ret = MakeQos();
  if (ret != 0) return ret;
  // A document stream needs no capture device, so it branches off before the device name is
  // checked.
  if (source_.type() == 3) return StartDocLocked();
  LogMessage("[VideoSendMRStream] : StartStream no update");
  if (device_.empty()) {
    LogError("[VideoSendMRStream] : StartStream CaptureDevice is NULL");
    return kNoDevice;
  }
  // Whatever fails leaves nothing made behind.
  auto fail = [this](int code) {
    StopLocked(false, true, false);
    return code;
  };
  // The capture is made here but started last, so that encoders and previews are in place when its
  // first picture arrives.
  ret = MakeCapture(true, true);
  if (ret != 0) return fail(ret);
  {
    std::lock_guard<std::mutex> encoderLock(encoderMutex_);
    for (int i = 0; i < 2; ++i) {
      // Only state 1 starts an encoder. An idle one is no error: with both idle the loop ends with
      // ret 0 and ready_ is still set.
      if (encoders_[i].enc.state != 1) {
        LogMessage("[VideoSendMRStream] StartStream %s is idle", Layer(i));
        continue;
      }
      if (StartEncoder(i) != 0) {
        LogError("[VideoSendMRStream] StartStream start %s encoder failed", i == 0 ? "hd" : "sd");
        // The failure is just noted here. fail() calls StopLocked, which locks encoderMutex_
        // itself, and this thread would block on its own lock if it were called inside this scope.
        ret = -1;
        break;
      }
    }
    if (ret == 0) ready_ = true;
  }
  if (ret != 0) return fail(ret);
  if (!DesktopDevice()) {
    for (int i = 0; i < 2; ++i) {
      if (slots_.Window(i) == 0) continue;
      ret = MakeSlotRender(i);
      if (ret == kNoRender) LogError("[VideoSendMRStream] : StartStream CreateVideoRender Failed !");
      // kNoRender reaches the host as it is; a render's own Start code, say -7, becomes -1 and is
      // found only in the log.
      if (ret != 0) return fail(ret == kNoRender ? kNoRender : -1);
    }
  }
  ret = capture_->Start();
  if (ret != 0) {
    LogError("[VideoSendMRStream] : StartStream mVideoCapture->Start Failed!ret=%d", ret);
    return fail(-1);
  }
  lastQosMs_ = env_.video.clockMs();
  running_ = true;
  watchdog_.Start();
  return 0;
}

// The short start after an adjustment: the kept (or re-made) capture only.
int VideoSendMRStream::StartShort() {
  // Needs capture_ to be set, which StartLocked has checked. Encoders are not touched: a pause
  // made both states idle, and UpdateStream has already started those it was asked to activate. On
  // failure the capture is kept, so the start can be tried again.
  const int ret = capture_->Start();
  if (ret != 0) {
    LogError("[VideoSendMRStream] : StartStream start video capture failed");
    slots_.StopStarted();
    return ret;
  }
  lastQosMs_ = env_.video.clockMs();
  running_ = true;
  // A full stop ended the watchdog thread; an adjusted stream started again
  // still has its hardware encoders watched.
  watchdog_.Start();
  return 0;
}

int VideoSendMRStream::MakeQos() {
  // A record kept by a pause is used again, so calling this on each start does not make a second
  // one.
  if (qos_.load() != nullptr) return 0;
  QosData* qos = nullptr;
  const int ret = qosCalc_.QosInit(&qos);
  if (ret != 0) {
    LogError("[VideoSendMRStream] : Start QosInit Failed!ret=%d", ret);
    return ret;
  }
  // Published only after QosInit has succeeded, so threads reading the atomic see either null or a
  // finished record.
  qos_.store(qos);
  return 0;
}

void VideoSendMRStream::ReleaseQos(int* first) {
  QosData* qos;
  {
    // The document input uses the record under this lock; the encoders'
    // workers and the capture are ended before the record goes.
    std::lock_guard<std::mutex> users(docInput_);
    // Once the exchange is done under the lock, a user holding docInput_ has either finished with
    // the record or will find null. The release itself can then run outside the lock.
    qos = qos_.exchange(nullptr);
  }
  if (qos == nullptr) return;
  KeepFirst(first, qosCalc_.QosRelease(qos));
}

int VideoSendMRStream::StopStream() {
  std::lock_guard<std::mutex> lock(control_);
  LogMessage("VideoSendMRStream::StopStream stream id : %d", streamID_.load());
  // Unlike StopStreamEx there is no test of running_: a paused stream is not running but still
  // holds its capture, encoders, renders and QoS record, and this call must end them.
  const int ret = StopLocked(true, true);
  if (ret == 0) LogMessage("[VideoSendMRStream] : StopStream Success !");
  return ret;
}

int VideoSendMRStream::StopStreamEx(bool release) {
  std::lock_guard<std::mutex> lock(control_);
  LogMessage("VideoSendMRStream::StopStream stream id : %d, delete instance : %s", streamID_.load(),
             release ? "YES" : "NO");
  if (!running_) {
    LogMessage("[VideoSendMRStream] : StopStream the stream is already stop");
    return 0;
  }
  // With release false only the document input is ended and the capture stopped; encoders, renders
  // and the QoS record stay for the next start or StopStream.
  const int ret = StopLocked(false, release);
  if (ret == 0) LogMessage("[VideoSendMRStream] : StopStream Success !");
  return ret;
}

// Stops the capture; on release (or a full stop) also ends it, both
// encoders, the renders and the QoS record; a full stop ends the watchdog
// thread too. Every step runs; the first failure is returned.
int VideoSendMRStream::StopLocked(bool full, bool release, bool idle) {
  release = release || full;
  int first = 0;
  KeepFirst(&first, ReleaseDocLocked());
  if (capture_ != nullptr) {
    const int ret = capture_->Stop();
    if (ret != 0) LogError("[VideoSendMRStream] : StopStream mVideoCapture->Stop Failed !ret=%d", ret);
    KeepFirst(&first, ret);
    if (release) DestroyCapture();
  }
  {
    std::lock_guard<std::mutex> encoderLock(encoderMutex_);
    if (release) KeepFirst(&first, ReleaseEncoders());
    // After a stop with idle set, a full start skips both encoders until new parameters with state
    // 1 have been given.
    if (idle)
      for (Encoder& e : encoders_) e.enc.state = 0;
  }
  if (release) {
    EndRenders(&first);
    ReleaseQos(&first);
  }
  running_ = false;
  // Runs after encoderMutex_ has been given up but with control_ still held. Work on the watchdog
  // thread must therefore never wait for control_, or the join would not end.
  if (full) watchdog_.Stop();
  return first;
}

void VideoSendMRStream::EndRenders(int* first) {
  for (int i = 0; i < 2; ++i) {
    KeepFirst(first, EndSlotRender(i));
  }
}

// ---------------------------------------------------------- shared document

int VideoSendMRStream::StartDocLocked() {
  // Zeroed memory from the C allocator, so the early exit below has to use std::free and not
  // delete.
  auto* ctx = static_cast<RTPUnpackContext*>(std::calloc(1, sizeof(RTPUnpackContext)));
  if (ctx == nullptr) {
    LogError("[VideoSendMRStream] : StartStream malloc RTPUnpackContext Failed");
    return kNoMemory;
  }
  ctx->owner = this;
  RTPPacketSet* set = RTPParse::RTPParseInit();
  if (set == nullptr) {
    LogError("[VideoSendMRStream] : StartStream RTPParseInit Failed");
    // unpack_ does not hold the context yet, so ReleaseDocLocked would not find it; it is freed by
    // hand. From the two assignments below onwards ReleaseDocLocked takes care of it.
    std::free(ctx);
    return kInvalid;
  }
  set->ctx = ctx;
  unpack_ = ctx;
  packetSet_ = set;
  VideoCodecParam param{};
  param.type = env_.video.hardwareDecoder() != 0 ? kEnc264Hard : kEnc264Soft;
  param.width = kDocSize[0];
  param.height = kDocSize[1];
  IVideoCodec* decoder = env_.video.encoder.create(&param, 0, this);
  if (decoder == nullptr) {
    LogError("[VideoSendMRStream] : StartStream create document decoder Failed");
    // docDecoder_ is still null, so this releases just the packet set and the context.
    ReleaseDocLocked();
    return kNoDecoder;
  }
  const int init = env_.video.encoder.init(decoder, &param);
  if (init != 0) {
    LogError("[VideoSendMRStream] : StartStream document decoder init Failed!ret=%d", init);
    // A decoder whose init failed is destroyed without a release call, and it never reaches
    // docDecoder_, so ReleaseDocLocked cannot destroy it again.
    env_.video.encoder.destroy(decoder);
    ReleaseDocLocked();
    return init;
  }
  docDecoder_ = decoder;
  docWidth_.store(kDocSize[0]);
  docHeight_.store(kDocSize[1]);
  for (int i = 0; i < 2; ++i) {
    if (slots_.Window(i) == 0) continue;
    const int ret = MakeSlotRender(i);
    if (ret != 0) {
      // The first slot may already have its preview when the second fails, so the wider StopLocked
      // is used here instead of ReleaseDocLocked.
      StopLocked(false, true, false);
      return ret == kNoRender ? kNoRender : -1;
    }
  }
  lastQosMs_ = env_.video.clockMs();
  // This path makes no capture and no encoder, so it has nothing to watch and leaves the watchdog
  // thread unstarted.
  running_ = true;
  LogMessage("[VideoSendMRStream] : StartStream DocShare Success!");
  return 0;
}

int VideoSendMRStream::ReleaseDocLocked() {
  RTPParse::ReleaseDocInput(&packetSet_, &unpack_);
  // Without a decoder the answer is 0, so stops of ordinary capture streams can call this too.
  if (docDecoder_ == nullptr) return 0;
  // A failing release is logged and returned, but the decoder is destroyed all the same and the
  // pointer cleared.
  const int ret = env_.video.encoder.release(docDecoder_);
  if (ret != 0) LogError("[VideoSendMRStream] : StopStream document decoder Release Failed !ret=%d", ret);
  env_.video.encoder.destroy(docDecoder_);
  docDecoder_ = nullptr;
  return ret;
}

// ----------------------------------------------------------------- capture

void VideoSendMRStream::FillCaptureParam(VideoCaptureCreateParam* p, bool withWindows) {
  // The window argument is the address of the slots' window table cast to a handle, not one
  // window; without windows it is 0. An invalid colour space is only logged, and the capture is
  // still created from the record.
  if (!FillSendCaptureParam(env_.video, capParam_, device_, withWindows ? reinterpret_cast<ZRWindowHandle>(slots_.Windows()) : 0,
                            deviceLost_, streamID_.load(), p))
    LogError("[VideoSendMRStream] : Start CreateVideoCapture COLORSPACE is invalid!");
}

// Makes the capture and attaches this stream to it, but does not start it. capture_ is
// overwritten, so an earlier capture must have been destroyed first.
int VideoSendMRStream::MakeCapture(bool withWindows, bool timePoint) {
  VideoCaptureCreateParam param;
  FillCaptureParam(&param, withWindows);
  IZRMediaCapture* capture = env_.video.capture.create(&param);
  if (capture == nullptr) {
    LogError("[VideoSendMRStream] : Start CreateVideoCapture Failed!");
    return kNoCapture;
  }
  capture_ = capture;
  // Destroying needs the name the capture was made with, and device_ may have moved on by then:
  // SetSource stores the new name before it stops the old capture.
  captureDevice_ = param.deviceName;
  // Set before the first picture can arrive.
  shape_.SetSize(capParam_.width, capParam_.height);
  // The trailer is the 8-byte time stamp, plus 6 bytes for desktop captures: 8 + 6 = 14.
  shape_.SetTrailer(IsDesktopName(device_) ? 14 : 8);
  desktopEncode_.store(device_ == "DesktopCapture");
  int code = 0;
  if (AttachSendCapture(capture, this, timePoint, timePoint_.load(), "VideoSendMRStream", &code) !=
      CaptureAttach::kOk) {
    // A capture that cannot call back is of no use, so it is destroyed and capture_ is null again
    // for the caller.
    DestroyCapture();
    return -1;
  }
  return 0;
}

void VideoSendMRStream::DestroyCapture() {
  if (capture_ == nullptr) return;
  env_.video.capture.destroy(capture_, captureDevice_.c_str());
  capture_ = nullptr;
}

// A failing Stop is logged and the capture destroyed regardless. Call it without encoderMutex_:
// the capture thread takes that mutex to encode, and a Stop that waits for the thread could not
// return.
void VideoSendMRStream::DropCapture() {
  if (capture_ == nullptr) return;
  const int ret = capture_->Stop();
  if (ret != 0) LogError("VideoSendMRStream::StartEncoder mVideoCapture->Stop Failed !ret=%d", ret);
  DestroyCapture();
}

// ----------------------------------------------------------------- renders

// The preview of slot `i`: 0, kNoRender, or the render's Start code.
int VideoSendMRStream::MakeSlotRender(int i) {
  VideoRenderCreateParam param{};
  const bool document = source_.type() == 3;
  // A document preview is 320x240 whatever the capture record says; others take the capture size.
  param.width = document ? kDocSize[0] : capParam_.width;
  param.height = document ? kDocSize[1] : capParam_.height;
  param.frameRate = capParam_.fps;
  param.displayWindow = slots_.Window(i);
  param.streamID = streamID_.load();
  param.isMirror = mirror_.load();
  param.aspx = slots_.Aspx();
  param.aspy = slots_.Aspy();
  IZRMediaRender* render = env_.video.render.create(&param);
  if (render == nullptr) return kNoRender;
  for (int kind = 0; kind < 3; ++kind) {
    const std::string path = env_.defaultPicture(kind);
    if (!path.empty()) render->SetDefaultPicture(kind, path.c_str());
  }
  const int ret = render->Start();
  if (ret != 0) {
    LogError("[VideoSendMRStream] : StartStream mVideoRender->Start Failed !ret=%d", ret);
    // The render is not in a slot yet, so it has to be destroyed here; once installed it is ended
    // through EndSlotRender.
    env_.video.render.destroy(render);
    return ret;
  }
  slots_.Install(i, render, env_.video.render);
  return 0;
}

int VideoSendMRStream::EndSlotRender(int i) {
  const int ret = slots_.End(i);
  if (ret != 0) LogError("[VideoSendMRStream] : Stop VideoRender Stop Failed !ret=%d", ret);
  return ret;
}

RenderSlots::Owner VideoSendMRStream::SlotOwner() {
  // The callbacks capture this and call helpers that expect control_ held. Slot calls given this
  // record must run under control_, and the callbacks must not lock it again.
  return {"VideoSendMRStream", streamID_.load(), [this](int slot) { return EndSlotRender(slot); },
          [this](int slot) { return MakeSlotRender(slot); }, nullptr};
}

int VideoSendMRStream::SetDisplayWindow(ZRWindowHandle window, int aspx, int aspy) {
  std::lock_guard<std::mutex> lock(control_);
  // For a desktop device the window is not even stored, yet the host gets 0.
  if (DesktopDevice()) {
    LogMessage("VideoSendMRStream::SetDisplayWindow desktopcapture do not need render");
    return 0;
  }
  // A render that will not stop keeps its slot.
  RenderSlots::ShowRules rules;
  rules.endFailure = RenderSlots::EndFailure::kGiveUp;
  return slots_.SetDisplayWindow(window, aspx, aspy, running_, SlotOwner(), rules);
}

int VideoSendMRStream::GetDisplayWindow(ZRWindowHandle* window, int* aspx, int* aspy) {
  if (window == nullptr || aspx == nullptr || aspy == nullptr) return kInvalid;
  std::lock_guard<std::mutex> lock(control_);
  *window = reinterpret_cast<ZRWindowHandle>(slots_.Windows());
  *aspx = slots_.Aspx();
  *aspy = slots_.Aspy();
  return 0;
}

int VideoSendMRStream::RemoveDisplayWindow(ZRWindowHandle window, int, int) {
  std::lock_guard<std::mutex> lock(control_);
  return slots_.RemoveDisplayWindow(window, SlotOwner());
}

int VideoSendMRStream::SetIsMirror(int mirror) {
  std::lock_guard<std::mutex> lock(control_);
  // Stored before the slots are told, because MakeSlotRender reads mirror_ for every render it
  // creates.
  mirror_.store(mirror);
  return slots_.SetIsMirror(mirror, running_, SlotOwner());
}

// -------------------------------------------------------------- parameters

int VideoSendMRStream::SetSource(const StreamSource* source) {
  std::lock_guard<std::mutex> lock(control_);
  // A refused source returns before device_ changes and before a running stream is disturbed.
  if (!source_.Take(source, "VideoSendMRStream")) return kInvalid;
  device_ = source_.text();
  if (!running_) return 0;
  int ret = StopLocked(true, true);
  // The stream is not started again after a failed stop. It stays stopped with the new source
  // stored, and the host can call StartStream.
  if (ret != 0) {
    LogError("[VideoSendMRStream] : StopStream Failed!ret=%d", ret);
    return ret;
  }
  ret = StartLocked();
  if (ret != 0) LogError("[VideoSendMRStream] : StartStream Failed!ret=%d", ret);
  return ret;
}

int VideoSendMRStream::GetSource(StreamSource* source) {
  if (source == nullptr) return kInvalid;
  std::lock_guard<std::mutex> lock(control_);
  source_.CopyTo(source);
  return 0;
}

int VideoSendMRStream::SetIsSendVideo(int flag) { return switches_.SetIsSendVideo(flag); }
int VideoSendMRStream::GetIsSendVideo(int* flag) { return switches_.GetIsSendVideo(flag); }
int VideoSendMRStream::SetIsRenderVideo(int flag) { return switches_.SetIsRenderVideo(flag); }
int VideoSendMRStream::GetIsRenderVideo(int* flag) { return switches_.GetIsRenderVideo(flag); }

int VideoSendMRStream::SetVideoCaptureParam(const VideoCaptureParam* param) {
  if (param == nullptr) {
    LogError("[VideoSendMRStream] : SetVideoCaptureParam Invalid param, param is NULL");
    return kInvalid;
  }
  std::lock_guard<std::mutex> lock(control_);
  capParam_ = *param;
  if (!running_) {
    // A capture made later checks its frames against this size.
    shape_.SetSize(param->width, param->height);
    return 0;
  }
  const auto make = [this] {
    const int ret = MakeCapture(true, false);
    // Only the missing capture is remapped; a failed callback set-up keeps its -1.
    if (ret == kNoCapture) return kNoMemory;
    if (ret != 0) LogError("[VideoSendMRStream] : Start SetMediaCallback Failed!ret=%d", ret);
    return ret;
  };
  // The steps are handed over as callbacks and run with control_ held here, so none of them may
  // lock it; CaptureSizeToHD takes just encoderMutex_.
  return RenewCapture(&capture_, {"VideoSendMRStream", [this] { DestroyCapture(); },
                                   [this] { return CaptureSizeToHD(); }, make});
}

int VideoSendMRStream::CaptureSizeToHD() {
  std::lock_guard<std::mutex> encoderLock(encoderMutex_);
  MRVideoEncodeParam& hd = encoders_[kHD].enc;
  // With HD at 1280x720 and 30 fps and the same figures in the new record, the encoder runs on; a
  // change of any one figure, such as 25 fps, makes it anew.
  if (hd.fps == capParam_.fps && hd.width == capParam_.width && hd.height == capParam_.height) return 0;
  ready_ = false;
  ReleaseEncoder(kHD);
  hd.fps = capParam_.fps;
  hd.width = capParam_.width;
  hd.height = capParam_.height;
  if (StartEncoder(kHD) != 0) {
    LogError("VideoSendMRStream SetVideoCaptureParam start hd encoder failed");
    return -1;
  }
  ready_ = true;
  // The SD encoder was kept but may have gone without pictures while the capture and HD encoder
  // were renewed. Its start time and last-unit mark are reset so that this gap does not count as
  // silence.
  encoders_[kSD].startMs = env_.video.clockMs();
  out_[kSD].lastMs.store(-1);
  return 0;
}

int VideoSendMRStream::GetVideoCaptureParam(VideoCaptureParam* param) {
  if (param == nullptr) return kInvalid;
  std::lock_guard<std::mutex> lock(control_);
  *param = capParam_;
  return 0;
}

int VideoSendMRStream::SetVideoEncodeParam(const MRVideoEncodeParam* param, int i) {
  if (param == nullptr) {
    LogError("[VideoSendMRStream] : SetVideoEncodeParam Invalid param, param is NULL");
    return kInvalid;
  }
  if (i != kHD && i != kSD) return 0;
  std::lock_guard<std::mutex> lock(control_);
  LogMessage("[VideoSendMRStream] : SetVideoEncodeParam to %s encoder", Layer(i));
  int ret;
  {
    std::lock_guard<std::mutex> encoderLock(encoderMutex_);
    Encoder& e = encoders_[i];
    e.enc = *param;
    // Not running: the block is simply kept, and the next full start reads it.
    if (!running_) return 0;
    if (param->state == 0) {
      // The encoder stays; the frame path feeds an idle one nothing.
      e.enc.state = 0;
      return i + 1;
    }
    // Any non-zero state is stored as 1, the value StartLocked and GetQos test for.
    e.enc.state = 1;
    ready_ = false;
    ret = ReleaseEncoder(i);
    if (ret != 0) {
      LogError("[VideoSendMRStream] : SetVideoEncodeParam ZRVideoEncoderRelease Failed, ret[%d]", ret);
      // The new encoder was not attempted, so frames may flow again for the other one.
      ready_ = true;
      return ret;
    }
    ret = StartEncoder(i);
    if (ret == 0) ready_ = true;
  }
  // Handled after encoderMutex_ is released, since DropCapture must not run under it. A kInvalid
  // result leaves the capture running; other failures drop it. The host sees -1 in both cases.
  if (ret != 0) {
    LogError("VideoSendMRStream SetHDEncoder param, start %s encoder failed", i == kHD ? "hd" : "sd");
    if (ret != kInvalid) DropCapture();
    return -1;
  }
  LogMessage("[VideoSendMRStream] : SetVideoEncodeParam Success!");
  return 0;
}

int VideoSendMRStream::GetVideoEncodeParam(MRVideoEncodeParam* param, int i) {
  if (param == nullptr) return kInvalid;
  if (i != kHD && i != kSD) return 0;
  std::lock_guard<std::mutex> lock(encoderMutex_);
  *param = encoders_[i].enc;
  return 0;
}

int VideoSendMRStream::UpdateStream(const MRStreamParam* param) {
  if (param == nullptr) {
    LogError("VideoSendMRStream::UpdateStream invalid param");
    return kInvalid;
  }
  const char* device = param->source.source;
  // The scan stops after 256 characters, so an unterminated text is not read without limit: 255
  // characters pass, 256 are refused. This comes before any change to the stream.
  if (device != nullptr && strnlen(device, kDeviceNameChars + 1) > size_t(kDeviceNameChars)) {
    LogError("VideoSendMRStream::UpdateStream video capture name too long");
    return kInvalid;
  }
  const VideoCaptureParam* cap = param->camParam;
  const MRVideoEncodeParam* next[2] = {param->encHDParam, param->encSDParam};
  std::lock_guard<std::mutex> lock(control_);
  // Encoders to be changed are released in the first pass and started in the second, after the
  // capture has been renewed. The flags carry the choice across, as encoderMutex_ is given up in
  // between.
  bool remake[2] = {false, false};
  {
    std::lock_guard<std::mutex> encoderLock(encoderMutex_);
    for (int i = 0; i < 2; ++i) {
      if (next[i] == nullptr) continue;
      const MRVideoEncodeParam& n = *next[i];
      MRVideoEncodeParam& enc = encoders_[i].enc;
      // Going idle changes the state alone; the other figures of the new block are ignored and the
      // encoder stays.
      if (enc.state == 1 && n.state == 0) {
        LogMessage("VideoSendMRStream::UpdateStream enc%sParam state is STREAM_IDLE,upedate enc%sParam is invalid!",
                   Layer(i), Layer(i));
        enc.state = 0;
        continue;
      }
      // Activation sets the state and then falls through to the comparison below, which takes over
      // the new block if its figures differ. With equal figures the stored block is used, and the
      // encoder is still made.
      if (enc.state != 1 && n.state != 0) {
        ready_ = false;
        ReleaseEncoder(i);
        enc.state = 1;
        remake[i] = true;
      }
      // Only these four figures count. A bitrate going from 500 to 800 re-makes the encoder; a
      // block that differs in some other field alone changes nothing.
      if (enc.state == 1 &&
          (n.width != enc.width || n.height != enc.height || n.fps != enc.fps || n.bitrate != enc.bitrate)) {
        ready_ = false;
        ReleaseEncoder(i);
        enc = n;
        enc.state = 1;
        remake[i] = true;
      }
    }
  }
  // A null device name or capture record means keep what is there.
  const bool newDevice = device != nullptr && device_ != device;
  const bool newCapture = cap != nullptr && (cap->width != capParam_.width || cap->height != capParam_.height ||
                                             cap->fps != capParam_.fps || cap->colorSpace != capParam_.colorSpace);
  if (newDevice || newCapture) {
    LogMessage("[VideoSendMRStream] : UpdateStream recreate video capture");
    DropCapture();
    if (device != nullptr) device_ = device;
    if (cap != nullptr) capParam_ = *cap;
    if (device_.empty()) {
      LogError("[VideoSendMRStream] : UpdateStream CaptureDevice is NULL");
      return kNoDevice;
    }
    const int ret = MakeCapture(false, false);
    if (ret == kNoCapture) LogError("[VideoSendMRStream] : UpdateStream CreateVideoCapture Failed!");
    // Returns before the second pass, so encoders released above are not started and updated_ is
    // not set by this call.
    if (ret != 0) return ret;
    // A running stream would otherwise stay without pictures: its start
    // does nothing.
    if (running_ && capture_->Start() != 0) {
      LogError("[VideoSendMRStream] : UpdateStream start video capture failed");
      DropCapture();
      return -1;
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (!remake[i]) continue;
    LogMessage("[VideoSendMRStream] : UpdateStream recreate video encoder");
    int ret;
    {
      std::lock_guard<std::mutex> encoderLock(encoderMutex_);
      ready_ = false;
      MRVideoEncodeParam& enc = encoders_[i].enc;
      if (enc.width != capParam_.width || enc.height != capParam_.height) {
        enc.width = capParam_.width;
        enc.height = capParam_.height;
      }
      ret = StartEncoder(i);
      if (ret == 0) ready_ = true;
    }
    if (ret != 0) {
      LogError("[VideoSendMRStream] : UpdateStream start %s encoder failed", i == kHD ? "hd" : "sd");
      if (ret != kInvalid) DropCapture();
      return -1;
    }
  }
  // This alone does not select the short start: if no capture exists, for instance because the
  // stream was never started, the next start is still a full one.
  updated_ = true;
  return 0;
}

int VideoSendMRStream::ForcePushIFrame(int value) {
  if (value < 0) {
    LogError("[VideoSendMRStream]: ForcePushIFrame invalid param %d", value);
    return kInvalid;
  }
  // Needs only the encoders' mutex, so the request does not wait for a start or stop holding
  // control_ elsewhere. It goes to every existing encoder, idle ones included.
  std::lock_guard<std::mutex> lock(encoderMutex_);
  for (Encoder& e : encoders_)
    if (e.handle != nullptr) env_.video.encoder.forceIDR(e.handle, value);
  return 0;
}

int VideoSendMRStream::GetQos(StreamQosInfo* info, int i) {
  if (info == nullptr) {
    LogError("[VideoSendMRStream] :GetQos invalid param, param is NULL");
    return kInvalid;
  }
  std::lock_guard<std::mutex> lock(control_);
  if (!running_) {
    LogError("[VideoSendMRStream] :GetQos the stream is not run!");
    return -1;
  }
  // control_ stays held until the figures are written, so a stop cannot release the record while
  // it is being read.
  QosData* qos = qos_.load();
  if (qos == nullptr) {
    LogError("[VideoSendMRStream] : GetQos m_qos is NULL!");
    return -1;
  }
  const int64_t now = env_.video.qosClockMs ? env_.video.qosClockMs() : env_.video.clockMs();
  const EncoderFigures figures = TakeSendQos(qosCalc_, qos, now, &lastQosMs_, streamID_.load(), i, info);
  // Another index still gets what TakeSendQos wrote, with 0 and without the codec's figures.
  if (i != kHD && i != kSD) return 0;
  std::lock_guard<std::mutex> encoderLock(encoderMutex_);
  const Encoder& e = encoders_[i];
  if (e.enc.state != 1) {
    LogMessage("[VideoSendMRStream] : GetQos MRStream state of %s is STREAM_IDLE!", Layer(i));
    return i + 1;
  }
  WriteEncoderQos(e.codec, figures, info);
  return 0;
}

// ----------------------------------------------------------------- outputs

int VideoSendMRStream::RegisterMRFrameSendTypeFunc(FrameSendTypeFunc hd, FrameSendTypeFunc sd) {
  if (hd == nullptr || sd == nullptr) {
    LogError("[VideoSendMRStream] : RegisterMRFrameSendTypeFunc %s Invalid param, param is NULL",
             hd == nullptr ? "HD" : "SD");
    return kInvalid;
  }
  // The lock spans both lookups and both additions, so two hosts registering the same pair cannot
  // both find it missing. The pair is added whole or not at all: a new HD function with a listed
  // SD one adds neither and still returns 0.
  std::lock_guard<std::mutex> lock(control_);
  if (hdSend_.Contains(hd)) {
    LogMessage("[VideoSendMRStream] : RegisterMRFrameSendTypeFunc HD is exist");
    return 0;
  }
  if (sdSend_.Contains(sd)) {
    LogMessage("[VideoSendMRStream] : RegisterMRFrameSendTypeFunc SD is exist");
    return 0;
  }
  hdSend_.Add(hd);
  sdSend_.Add(sd);
  return 0;
}

int VideoSendMRStream::RegisterRawMediaFrameCallback(RawMediaFrameCallback cb) {
  if (cb == nullptr) return kInvalid;
  // A duplicate is logged and counts as success, whereas removing an unknown callback is an error.
  if (!raw_.Add(cb)) LogMessage("[VideoSendMRStream] : RegisterRawMediaFrameCallback is exist");
  return 0;
}

int VideoSendMRStream::UnRegisterRawMediaFrameCallback(RawMediaFrameCallback cb) {
  if (cb != nullptr && raw_.Remove(cb)) return 0;
  LogError("[VideoSendMRStream] : UnRegisterRawMediaFrameCallback is not exist!");
  return kInvalid;
}

int VideoSendMRStream::RegisterLiveStreamID(int liveID) {
  // The reverse of the raw callbacks: registering an identifier twice is an error, while removing
  // an absent one is logged and returns 0.
  if (live_.Add(liveID) == LiveRecordList::Change::kPresent) {
    LogError("[VideoSendMRStream] : streamID[%d] RegisterLiveStreamID[%d] is exist", streamID_.load(), liveID);
    return kInvalid;
  }
  return 0;
}

int VideoSendMRStream::UnRegisterLiveStreamID(int liveID) {
  if (live_.Remove(liveID) == LiveRecordList::Change::kAbsent)
    LogError("[VideoSendMRStream] : streamID[%d] UnRegisterLiveStreamID[%d] is not exist!", streamID_.load(), liveID);
  return 0;
}

int VideoSendMRStream::SetDeviceLostCallback(DeviceLostCallback cb) {
  if (cb == nullptr) {
    LogError("[VideoSendMRStream] : SetDeviceLostCallback devLostCB is NULL!");
    return kInvalid;
  }
  std::lock_guard<std::mutex> lock(control_);
  // FillCaptureParam passes this on when a capture is made, so storing it here does not reach a
  // capture that already exists.
  deviceLost_ = cb;
  return 0;
}

int VideoSendMRStream::SetTimeCallBack(TimePointCallback cb) {
  // A null is logged and ignored with result 0; the earlier callback stays, so this call cannot
  // switch it off.
  if (cb != nullptr) timePoint_.store(cb);
  else LogError("[VideoSendMRStream] : SetTimeCallBack callback is NULL");
  return 0;
}

int VideoSendMRStream::AddMosaicRegion(const MosaicRegionParam* region) {
  if (region == nullptr) return -1;
  // The region is judged against the frame size in shape_, which the frame threads also use, so
  // control_ is not needed. That size is set by MakeCapture, or by SetVideoCaptureParam on a
  // stream that is not running.
  return mosaic_.Add(*region, shape_.Width(), shape_.Height());
}

int VideoSendMRStream::RemoveMosaicRegion(const MosaicRegionParam* region) {
  if (region == nullptr) return -1;
  return mosaic_.Remove(*region);
}

MRSendEnv FrameworkMRSendEnv() {
  MRSendEnv env;
  env.video = FrameworkVideoSendEnv();
  // The path is looked up each time a preview is made, so a changed default picture shows in the
  // next render and not in existing ones.
  env.defaultPicture = [](int kind) { return DefaultPicturePath(kind); };
  return env;
}

}  // namespace avcore
