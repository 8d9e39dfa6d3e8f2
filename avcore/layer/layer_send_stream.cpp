/*
 * Sends one captured video stream: a picture that passes the length check gets its mosaic painted,
 * goes to the raw callbacks, has its layout read, is encoded and is drawn in up to two windows.
 * Starts, stops and window changes build and take down the capture, encoders, renders and counters
 * under control_. The capture then drives the frame path through OnMediaFrame, which works from
 * atomics and narrower locks instead. Record pictures from slot 0's render come back through
 * OnMediaFrame too and go on to the listed live identifiers. Where control_ and encoderMutex_ are
 * both needed, control_ is taken first.
 */
#include "avcore/layer/layer_send_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "avcore/core/framework.h"
#include "avcore/core/live/live_frame.h"
#include "avcore/core/render_factory.h"
#include "avcore/core/stream_manager.h"
#include "avcore/tracelog/trace_log.h"
#include "avcore/video/send_capture.h"

namespace avcore {
namespace {

// Returned for refused arguments: null pointers, values out of range, a source text that is too
// long, a live identifier already listed.
constexpr int kInvalid = -10001;
// Replaces the codes -9996 (no render) and -9999 (no capture) when a running stream makes one
// again; a start passes those two codes through unchanged.
constexpr int kNoMemory = -10000;

// Per-frame lines are written every 200th time, counted over all streams.
std::atomic<unsigned> g_rawCalls{0};
// fetch_add gives the value before the increment, so calls 1, 201, 401 and so on answer true.
bool EveryTwoHundredth(std::atomic<unsigned>& counter) { return counter.fetch_add(1) % 200 == 0; }

// The capture kind is told by the text the capture was made with.
bool IsDesktopText(const char* text) { return std::strstr(text, "DesktopCapture") != nullptr; }
// A virtual camera: the text occurs within "Virtual Cam" (so the name
// itself, and only non-empty parts of it, qualify).
bool IsVirtualCamText(const char* text) { return text[0] != '\0' && std::strstr("Virtual Cam", text) != nullptr; }

// A plain function, so that its address can be handed to slots_.End as the step to run on slot 0's
// render.
void DetachRecordOutput(IZRMediaRender* render) { render->SetCallback(nullptr); }

// The size holds the width in its upper and the height in its lower 32 bits. A picture takes one
// and a half bytes per pixel: 1280 x 720 gives 1382400. The product is formed in 64 bits so that
// large sizes do not overflow an int, and a size of 0 gives 0.
int64_t PictureBytes(uint64_t size) {
  const int64_t w = int64_t(size >> 32), h = int64_t(size & 0xffffffffu);
  return w * h * 3 / 2;
}

}  // namespace

VirtualLayerSendStream::VirtualLayerSendStream(LayerSendEnv env)
    : env_(std::move(env)), qosCalc_(env_.video.qosClockMs) {
  // The buffers are made once; a stream without them still runs and drops
  // what does not fit.
  for (int i = 0; i < 2; ++i) {
    // Index 0 is the HD encoder and index 1 the SD encoder throughout.
    encoders_[i].owner = this;
    encoders_[i].index = i;
    try {
      encoders_[i].packet.resize(kBufferBytes);
    } catch (const std::bad_alloc&) {
      // The exception ends here, so the constructor goes on and this encoder's packet stays empty.
      LogError("[ZRVirtualLayerSendStream] : mSendFrame%s malloc Failed", i == 0 ? "HD" : "SD");
    }
  }
}

// Does a full, releasing stop whatever state the stream is in; its result has nowhere to go and is
// dropped.
VirtualLayerSendStream::~VirtualLayerSendStream() {
  std::lock_guard<std::mutex> lock(control_);
  StopLocked(true, true);
}

// Can be true while the stream is stopped, because StopStreamEx leaves the thread running.
bool VirtualLayerSendStream::HasWatchdogThread() {
  std::lock_guard<std::mutex> lock(control_);
  return watchdog_.Running();
}

// ------------------------------------------------------------------ life

int VirtualLayerSendStream::StartStream() {
  std::lock_guard<std::mutex> lock(control_);
  LogMessage("VirtualLayerSendStream::StartStream stream id : %d", streamID_.load());
  if (running_) {
    LogMessage("[VirtualLayerSendStream] : StartStream the stream is already start");
    return 0;
  }
  const int ret = StartLocked();
  if (ret == 0) LogMessage("[VirtualLayerSendStream] : StartStream Success!");
  return ret;
}

// Expects control_ to be held. A full start works in a fixed order: counters, capture object,
// encoders, renders, and only then the capture's Start, so that the receivers exist before
// pictures are asked for.
int VirtualLayerSendStream::StartLocked() {
  // SetSource accepts types 0 to 3, but only type 0 can be started here.
  if (sourceType_ != 0) {
    LogError("[VirtualLayerSendStream] : StartStream source type[%d] cannot be started", sourceType_);
    return -1;
  }
  // A capture left in place by a stop without release can be started again as it is; otherwise
  // everything is made anew.
  if (updated_ && capture_ != nullptr) {
    LogMessage("[VirtualLayerSendStream] : StartStream update");
    return StartShort();
  }
  LogMessage("[VirtualLayerSendStream] : StartStream no update");
  if (device_.empty()) {
    LogError("[VirtualLayerSendStream] : StartStream CaptureDevice is NULL");
    return -9978;
  }
  // A capture-only stop keeps capture, renders and counters: they are ended
  // here and made again, never held twice.
  StopLocked(false, true);
  QosData* qos = nullptr;
  int ret = qosCalc_.QosInit(&qos);
  if (ret != 0) {
    LogError("[VirtualLayerSendStream] : Start QosInit Failed!ret=%d", ret);
    return ret;
  }
  // An atomic pointer, because the frame path loads it without holding control_.
  qos_.store(qos);
  // From here on a failure releases whatever has been made so far. The caller gets the code of the
  // step that failed, not that of the clean-up, and the watchdog is left as it was.
  auto fail = [this](int code) {
    StopLocked(false, true);
    return code;
  };
  // The capture must be made before the encoders and renders: it sets kind_, which decides whether
  // the encoders wait and which sort of render a slot gets.
  ret = MakeCapture(slots_.Window(0), true);
  if (ret != 0) return fail(ret);
  {
    std::lock_guard<std::mutex> encoderLock(encoderMutex_);
    // A desktop capture starts its encoders at its first size report.
    for (int i = 0; i < 2 && ret == 0; ++i) {
      if (encoders_[i].enc.state != 1 || kind_.load() == CaptureKind::kDesktop) {
        LogMessage("[VirtualLayerSendStream] : StartStream %s encoder is idle", i == 0 ? "HD" : "SD");
        continue;
      }
      ret = StartEncoder(i);
    }
    // Also true when both encoders were idle and none was started; only a failed start leaves it
    // false.
    ready_ = ret == 0;
  }
  // Checked after the encoder lock's block has closed: fail runs StopLocked, which locks
  // encoderMutex_ itself, and a std::mutex must not be locked twice by one thread.
  if (ret != 0) return fail(ret);
  for (int i = 0; i < 2; ++i) {
    // A window of 0 means the slot has none, so it needs no render.
    if (slots_.Window(i) == 0) continue;
    ret = MakeSlotRender(i);
    if (ret != 0) {
      LogError("[VirtualLayerSendStream] : StartStream CreateVideoRender Failed !");
      return fail(ret);
    }
  }
  ret = capture_->Start();
  if (ret != 0) {
    LogError("[VirtualLayerSendStream] : StartStream mVideoCapture->Start Failed!ret=%d", ret);
    // The capture's own code appears only in the log; the caller gets -1.
    return fail(-1);
  }
  // The clock value and running_ are set before the watchdog is started, so that a new thread
  // finds both in place.
  lastQosMs_ = env_.video.clockMs();
  running_ = true;
  EnsureWatchdog();
  return 0;
}

// Starts the kept capture again without touching encoders or making renders, and makes counters
// only if there are none. On failure the capture and counters stay, so a later start can try
// again, and the caller gets the capture's own code.
int VirtualLayerSendStream::StartShort() {
  if (qos_.load() == nullptr) {
    QosData* qos = nullptr;
    const int ret = qosCalc_.QosInit(&qos);
    if (ret != 0) {
      LogError("[VirtualLayerSendStream] : Start QosInit Failed!ret=%d", ret);
      return ret;
    }
    qos_.store(qos);
  }
  const int ret = capture_->Start();
  if (ret != 0) {
    LogError("[VirtualLayerSendStream] : StartStream start video capture failed");
    slots_.StopStarted();
    return ret;
  }
  lastQosMs_ = env_.video.clockMs();
  running_ = true;
  EnsureWatchdog();
  return 0;
}

// Has no check of running_, so it also releases a capture, renders and counters that StopStreamEx
// kept, and ends the watchdog.
int VirtualLayerSendStream::StopStream() {
  std::lock_guard<std::mutex> lock(control_);
  LogMessage("VirtualLayerSendStream::StopStream stream id : %d", streamID_.load());
  const int ret = StopLocked(true, true);
  IdleEncoders();
  if (ret == 0) LogMessage("[VirtualLayerSendStream] : StopStream Success !");
  return ret;
}

// Stops leave both encoders idle; the host sets them running again through
// SetVideoEncodeParam.
void VirtualLayerSendStream::IdleEncoders() {
  // StartLocked and SizeReport start an encoder only when its state is 1, so a stream started
  // again right after a stop runs without encoding until the state is set anew.
  std::lock_guard<std::mutex> encoderLock(encoderMutex_);
  encoders_[0].enc.state = 0;
  encoders_[1].enc.state = 0;
}

// Never ends the watchdog. With release false only the capture is stopped and the rest is kept for
// StartShort; what was kept goes at the next StopStream or full start.
int VirtualLayerSendStream::StopStreamEx(bool release) {
  std::lock_guard<std::mutex> lock(control_);
  LogMessage("VirtualLayerSendStream::StopStream stream id : %d, delete instance : %s", streamID_.load(),
             release ? "YES" : "NO");
  if (!running_) {
    LogMessage("[VirtualLayerSendStream] : StopStream the stream is already stop");
    return 0;
  }
  const int ret = StopLocked(false, release);
  IdleEncoders();
  if (ret == 0) LogMessage("[VirtualLayerSendStream] : StopStream Success !");
  return ret;
}

// Stops the capture (destroyed when releasing); on release also the renders
// and the counters; on a full stop the watchdog thread. Every step runs;
// the first failure is returned.
int VirtualLayerSendStream::StopLocked(bool full, bool release) {
  int first = 0;
  // Keeps the first non-zero code, so later failures are logged but do not replace it.
  auto note = [&first](int ret) {
    if (first == 0) first = ret;
  };
  // The capture goes first because it is the source of the pictures that the encoders and renders
  // below receive.
  if (capture_ != nullptr) {
    const int ret = capture_->Stop();
    if (ret != 0) {
      LogError("[VirtualLayerSendStream] : StopStream mVideoCapture->Stop Failed !ret=%d", ret);
      note(ret);
    }
    // Runs even when Stop failed, so a releasing stop does not leave a capture behind.
    if (release) DestroyCapture();
  }
  running_ = false;
  {
    std::lock_guard<std::mutex> encoderLock(encoderMutex_);
    if (release) {
      // Cleared under the same lock and before the encoders are released, so that a holder of
      // encoderMutex_ does not find ready_ set beside released encoders.
      ready_ = false;
      for (int i = 0; i < 2; ++i) {
        const int ret = ReleaseEncoder(i);
        if (ret != 0) {
          LogError("[VirtualLayerSendStream] : StopStream ZRVideoEncoderRelease Failed !ret=%d", ret);
          note(ret);
        }
      }
    }
  }
  if (release) {
    for (int i = 0; i < 2; ++i) note(EndSlotRender(i));
    // The pointer is swapped out before the release, so a frame that loads it afterwards sees null
    // and skips the counting.
    QosData* qos = qos_.exchange(nullptr);
    if (qos != nullptr) {
      const int ret = qosCalc_.QosRelease(qos);
      if (ret != 0) {
        LogError("[VirtualLayerSendStream] :QosRelease Failed!ret=%d", ret);
        note(ret);
      }
    }
  }
  // The clean-ups within a start and StopStreamEx pass full as false, which lets one watchdog
  // thread span several starts.
  if (full) EndWatchdog();
  return first;
}

// --------------------------------------------------------------- capture

void VirtualLayerSendStream::FillCaptureParam(ZRWindowHandle window) {
  // createParam_ is a member reused for every capture made, so a field not written here keeps its
  // earlier value; the colour space relies on that.
  VideoCaptureCreateParam& p = createParam_;
  p.width = capParam_.width;
  p.height = capParam_.height;
  p.fps = capParam_.fps;
  p.capHwnd = static_cast<ZRWindowHandle>(capHwnd_);
  p.displayWindow = window;
  p.deviceLostCallback = deviceLost_;
  p.streamID = streamID_.load();
  std::string name = device_;
  if (device_ != "Virtual Cam" && device_ != "DesktopCaptureEx" && device_ != "DesktopCapture")
    name = env_.video.uniqueName(device_);
  // uniqueName may return a longer text than SetSource let in; snprintf cuts it to the field and
  // ends it with a zero byte.
  std::snprintf(p.deviceName, sizeof(p.deviceName), "%s", name.c_str());
  // A colour space outside 0-6 keeps the previous one.
  if (capParam_.colorSpace >= 0 && capParam_.colorSpace <= 6) {
    p.colorSpace = capParam_.colorSpace;
  } else {
    LogError("[VirtualLayerSendStream] : Start CreateVideoCapture COLORSPACE is invalid!");
  }
}

// Returns -9999 when no capture could be made and -1 when it refused a callback, in which case it
// is destroyed again. timePoint is true for a full start and false when a running stream renews
// its capture.
int VirtualLayerSendStream::MakeCapture(ZRWindowHandle window, bool timePoint) {
  FillCaptureParam(window);
  IZRMediaCapture* capture = env_.video.capture.create(&createParam_);
  if (capture == nullptr) {
    LogError("[VirtualLayerSendStream] : Start CreateVideoCapture Failed!");
    return -9999;
  }
  capture_ = capture;
  // The name is kept apart because destroying the capture needs the name it was made with, and
  // SetSource may have changed device_ by then.
  captureDevice_ = createParam_.deviceName;
  const char* text = createParam_.deviceName;
  // Judged by the name actually passed on, after uniqueName. The desktop test is a substring
  // search, so "DesktopCaptureEx" counts as desktop as well as "DesktopCapture".
  kind_.store(IsDesktopText(text) ? CaptureKind::kDesktop
                                  : IsVirtualCamText(text) ? CaptureKind::kVirtualCam : CaptureKind::kCamera);
  // Both sides share one atomic, so a reader cannot pair a new width with an old height. Size and
  // kind are stored before the callback is set, because the first picture is already checked
  // against them.
  captureSize_.store(uint64_t(uint32_t(capParam_.width)) << 32 | uint32_t(capParam_.height));
  int ret = capture->SetMediaCallback(this);
  if (ret != 0) {
    LogError("[VirtualLayerSendStream] : VideoCapture SetMediaCallback Failed!ret=%d", ret);
    DestroyCapture();
    return -1;
  }
  if (timePoint) {
    ret = capture->SetTimePointCallback(timePoint_.load());
    if (ret != 0) {
      LogError("[VirtualLayerSendStream] : VideoCapture SetTimePointCallback Failed!ret=%d", ret);
      DestroyCapture();
      return -1;
    }
  }
  return 0;
}

// May be called with no capture. The pointer is cleared afterwards, so a second call does nothing.
void VirtualLayerSendStream::DestroyCapture() {
  if (capture_ == nullptr) return;
  env_.video.capture.destroy(capture_, captureDevice_.c_str());
  capture_ = nullptr;
}

// --------------------------------------------------------------- renders

int VirtualLayerSendStream::MakeSlotRender(int i) {
  VideoRenderCreateParam param{};
  // Returns -9996 when no render could be made and -1 when its set-up or start failed, after
  // destroying it. The render enters the slot only once it has started.
  param.displayWindow = slots_.Window(i);
  param.isMirror = mirror_.load();
  param.aspx = slots_.Aspx();
  param.aspy = slots_.Aspy();
  const bool board = kind_.load() == CaptureKind::kDesktop;
  IZRMediaRender* render;
  if (board) {
    // A whiteboard render made with a size of 0 x 0 is a capture-side
    // render with one layer: the captured picture.
    render = env_.boardRender.create(&param);
    if (render == nullptr) return -9996;
    VirtualLayerInfo layer{};
    layer.sourceid = 7;
    // The layer record holds 16-bit sizes, so the width and height must not exceed 32767. Source
    // and destination are both the capture size, so the picture is not scaled.
    layer.srcW = static_cast<int16_t>(capParam_.width);
    layer.srcH = static_cast<int16_t>(capParam_.height);
    layer.fmt = 5;
    layer.dstW = static_cast<int16_t>(capParam_.width);
    layer.dstH = static_cast<int16_t>(capParam_.height);
    layer.order = 1;
    if (render->SetVirtualLayerInfo(capParam_.width, capParam_.height, &layer, 1) != 0) {
      LogError("[VirtualLayerSendStream] : StartStream SetVirtualLayerInfo Failed !");
      env_.boardRender.destroy(render);
      return -1;
    }
    LogMessage("[VirtualLayerSendStream] : StartStream VideoRender[%d] SetInputInfo Success!", i);
  } else {
    param.width = capParam_.width;
    param.height = capParam_.height;
    render = env_.video.render.create(&param);
    if (render == nullptr) return -9996;
  }
  // The default pictures are optional: an empty path is skipped, and the result of setting one
  // does not affect the start.
  for (int kind = 0; kind < 3; ++kind) {
    const std::string path = env_.defaultPicture(kind);
    if (!path.empty()) render->SetDefaultPicture(kind, path.c_str());
  }
  // A render must be destroyed by the partner of the call that made it, so the matching pair is
  // chosen here and handed to the slot along with the render.
  const VideoRenderCalls& calls = board ? env_.boardRender : env_.video.render;
  const int ret = render->Start();
  if (ret != 0) {
    LogError("[VirtualLayerSendStream] : StartStream mVideoRender->Start Failed !ret=%d", ret);
    calls.destroy(render);
    return -1;
  }
  {
    // The slot holds no render yet, so no frame thread reads its layout.
    std::lock_guard<std::mutex> slotLock(slots_.Mutex(i));
    // The new render has been given no layout yet, so the mark left by the slot's previous render
    // must not count for it.
    layouts_[i].sent = false;
  }
  // Slot 0's render feeds the record output while live identifiers are
  // listed, including a render made after they registered (control_ held,
  // as by the registrations).
  if (i == 0 && !live_.Empty()) render->SetCallback(this);
  slots_.Install(i, render, calls);
  return 0;
}

int VirtualLayerSendStream::EndSlotRender(int i) {
  // Slot 0's render feeds the record output: it is detached first.
  const int ret = slots_.End(i, i == 0 ? &DetachRecordOutput : nullptr);
  if (ret != 0) LogError("[VirtualLayerSendStream] : Stop VideoRender Stop Failed !ret=%d", ret);
  return ret;
}

RenderSlots::Owner VirtualLayerSendStream::SlotOwner() {
  // These calls let slots_ end and make renders without knowing the stream. They touch state
  // guarded by control_, so the functions that pass this on hold it.
  return {"VirtualLayerSendStream", streamID_.load(), [this](int slot) { return EndSlotRender(slot); },
          [this](int slot) { return MakeSlotRender(slot); }, [this] { WindowsChanged(); }};
}

int VirtualLayerSendStream::SetDisplayWindow(ZRWindowHandle window, int aspx, int aspy) {
  std::lock_guard<std::mutex> lock(control_);
  RenderSlots::ShowRules rules;
  // A window without its render is not kept: the record output counts the
  // windows.
  rules.makeFailure = RenderSlots::MakeFailure::kForgetWindow;
  // Borrows the arguments by reference, so it may be used only during this call.
  rules.reshow = [&](int slot) { return NewAspect(slot, aspx, aspy); };
  return slots_.SetDisplayWindow(window, aspx, aspy, running_, SlotOwner(), rules);
}

int VirtualLayerSendStream::NewAspect(int slot, int aspx, int aspy) {
  // Stored before anything else: MakeSlotRender reads the aspect from slots_, and a stopped stream
  // uses it at its next start.
  slots_.SetAspect(aspx, aspy);
  if (!running_) return 0;
  // A board render is made again; a layer render takes the new values as
  // its render mode, as does the other slot's.
  if (BoardSlot(slot)) {
    int ret = EndSlotRender(slot);
    if (ret != 0) {
      LogError("[VirtualLayerSendStream] : SetDisplayWindow Stop mVideoRender  Failed!ret=%d", ret);
      return ret;
    }
    ret = MakeSlotRender(slot);
    if (ret != 0) return ret == -9996 ? kNoMemory : ret;
  }
  // The call carries no picture, only the aspect values; null data and zero sizes mark it as such.
  slots_.Each(RenderSlots::Walk::kHeld, [&](int i, IZRMediaRender* render) {
    if (!BoardSlot(i))
      render->InputMediaFrame(nullptr, 0, 0, 0, 0, static_cast<int16_t>(aspx), static_cast<int16_t>(aspy));
    return 0;
  });
  return 0;
}

int VirtualLayerSendStream::GetDisplayWindow(ZRWindowHandle* window, int* aspx, int* aspy) {
  std::lock_guard<std::mutex> lock(control_);
  return slots_.GetDisplayWindow(window, aspx, aspy);
}

int VirtualLayerSendStream::RemoveDisplayWindow(ZRWindowHandle window, int, int) {
  std::lock_guard<std::mutex> lock(control_);
  return slots_.RemoveDisplayWindow(window, SlotOwner());
}

int VirtualLayerSendStream::SetIsMirror(int mirror) {
  std::lock_guard<std::mutex> lock(control_);
  // Stored before slots_ acts, so that a render made again during the call already reads the new
  // value.
  mirror_.store(mirror);
  return slots_.SetIsMirror(mirror, running_, SlotOwner());
}

// ------------------------------------------------------------ parameters

int VirtualLayerSendStream::SetSource(const StreamSource* source) {
  if (source == nullptr) {
    LogError("[VirtualLayerSendStream] : SetSource Invalid param, param is NULL");
    return kInvalid;
  }
  // All checks come before the lock and before any member is written, so a refused call leaves the
  // stream as it was.
  if (source->type < 0 || source->type > 3) {
    LogError("[VirtualLayerSendStream] : SetSource source->type invalid param[%d]", source->type);
    return kInvalid;
  }
  std::string text;
  if (source->source != nullptr) {
    // The device name has room for 255 bytes; a longer one is refused, not cut.
    const size_t length = strnlen(source->source, kDeviceNameChars + 1);
    // The scan stops one byte past the limit, which is enough to tell a fitting text from one that
    // is too long without reading further.
    if (length > kDeviceNameChars) {
      LogError("[VirtualLayerSendStream] : SetSource source text too long");
      return kInvalid;
    }
    text.assign(source->source, length);
  }
  std::lock_guard<std::mutex> lock(control_);
  // A null text keeps the present device and changes only the type and the two numbers.
  if (source->source != nullptr) {
    device_ = text;
    sourceText_ = std::move(text);  // the previous copy is freed
    hasSourceText_ = true;
  }
  sourceType_ = source->type;
  sourceLen_ = source->sourceLen;
  sourceReserved_ = source->reserved;
  // A running stream is taken down fully and started from the new source, with both encoders idle
  // afterwards. If the stop or the start fails, the new source stays set and the stream stays
  // stopped.
  if (running_) {
    int ret = StopLocked(true, true);
    IdleEncoders();
    if (ret != 0) {
      LogError("[VirtualLayerSendStream] : StopStream Failed!ret=%d", ret);
      return ret;
    }
    ret = StartLocked();
    if (ret != 0) {
      LogError("[VirtualLayerSendStream] : StartStream Failed!ret=%d", ret);
      return ret;
    }
  }
  LogMessage("[VirtualLayerSendStream] : SetSource Success!");
  return 0;
}

int VirtualLayerSendStream::GetSource(StreamSource* source) {
  if (source == nullptr) return kInvalid;
  std::lock_guard<std::mutex> lock(control_);
  source->type = sourceType_;
  // The pointer refers to the stream's own string: the caller must not free it, and it holds only
  // until SetSource sets another text.
  source->source = hasSourceText_ ? sourceText_.c_str() : nullptr;
  source->sourceLen = sourceLen_;
  source->reserved = sourceReserved_;
  return 0;
}

int VirtualLayerSendStream::SetVideoCaptureParam(const VideoCaptureParam* param) {
  // A caller's record may end after its 24 bytes: nothing behind it is read.
  return ApplyCaptureParam(param, nullptr);
}

int VirtualLayerSendStream::SetVideoCaptureParamEx(const VideoCaptureParamEx* param) {
  // A null record is passed on as two null pointers, so that no address is formed from it and
  // ApplyCaptureParam refuses it.
  return ApplyCaptureParam(param != nullptr ? &param->capture : nullptr, param != nullptr ? &param->capHwnd : nullptr);
}

int VirtualLayerSendStream::ApplyCaptureParam(const VideoCaptureParam* param, const uint64_t* capHwnd) {
  LogMessage("VirtualLayerSendStream::SetVideoCaptureParam");
  if (param == nullptr) {
    LogError("[VirtualLayerSendStream] : SetVideoCaptureParam Invalid param, param is NULL");
    return kInvalid;
  }
  std::lock_guard<std::mutex> lock(control_);
  capParam_ = *param;
  // The window handle belongs to "DesktopCaptureEx" alone and is reset for other devices. For that
  // device, a call through the record without a handle keeps the one set earlier.
  if (device_ != "DesktopCaptureEx") {
    capHwnd_ = 0;
  } else if (capHwnd != nullptr) {
    capHwnd_ = *capHwnd;
  }
  if (!running_) {
    LogMessage("[VirtualLayerSendStream] : SetVideoCaptureParam Success!");
    return 0;
  }
  const auto make = [this] {
    const int ret = MakeCapture(slots_.Window(0), false);
    return ret == -9999 ? kNoMemory : ret;
  };
  // A running stream needs a new capture for the new values. RenewCapture is handed the steps for
  // it: ending the old one, fitting the HD encoder and making the new one.
  return RenewCapture(&capture_, {"VirtualLayerSendStream", [this] { DestroyCapture(); },
                                   [this] { return CaptureSizeToHD(); }, make});
}

int VirtualLayerSendStream::CaptureSizeToHD() {
  std::lock_guard<std::mutex> encoderLock(encoderMutex_);
  Encoder& hd = encoders_[0];
  // Only a changed rate or size restarts the HD encoder: with it at 1280 x 720 and 25 frames, a
  // request for the same size at 30 does so, and a repeat of the same values does not. The SD
  // encoder is left alone.
  if (hd.handle == nullptr ||
      (capParam_.fps == hd.enc.fps && capParam_.width == hd.enc.width && capParam_.height == hd.enc.height))
    return 0;
  // Stays false if the restart below fails.
  ready_ = false;
  hd.enc.fps = capParam_.fps;
  captureSize_.store(uint64_t(uint32_t(capParam_.width)) << 32 | uint32_t(capParam_.height));
  const int ret = StartEncoder(0);
  if (ret == 0) ready_ = true;
  return ret;
}

int VirtualLayerSendStream::GetVideoCaptureParam(VideoCaptureParam* param) {
  if (param == nullptr) return kInvalid;
  std::lock_guard<std::mutex> lock(control_);
  *param = capParam_;
  return 0;
}

int VirtualLayerSendStream::SetIsSendVideo(int flag) { return switches_.SetIsSendVideo(flag); }
int VirtualLayerSendStream::GetIsSendVideo(int* flag) { return switches_.GetIsSendVideo(flag); }
int VirtualLayerSendStream::SetIsRenderVideo(int flag) { return switches_.SetIsRenderVideo(flag); }
int VirtualLayerSendStream::GetIsRenderVideo(int* flag) { return switches_.GetIsRenderVideo(flag); }

// --------------------------------------------------------- registrations

int VirtualLayerSendStream::SetDeviceLostCallback(DeviceLostCallback cb) {
  if (cb == nullptr) {
    LogError("[VirtualLayerSendStream] : SetDeviceLostCallback devLostCB is NULL!");
    return kInvalid;
  }
  std::lock_guard<std::mutex> lock(control_);
  // Reaches a capture only through FillCaptureParam, so it applies from the next capture made, not
  // to the present one.
  deviceLost_ = cb;
  LogMessage("[VirtualLayerSendStream] : SetDeviceLostCallback Success!");
  return 0;
}

int VirtualLayerSendStream::SetTimeCallBack(TimePointCallback cb) {
  if (cb == nullptr) {
    // Null is logged and answered with 0, and the callback set before stays in force.
    LogError("[VirtualLayerSendStream]: SetTimeCallBack failed invalid param");
    return 0;
  }
  timePoint_.store(cb);
  LogMessage("[VirtualLayerSendStream]: SetTimeCallBack success");
  return 0;
}

int VirtualLayerSendStream::RegisterRawMediaFrameCallback(RawMediaFrameCallback cb) {
  if (cb == nullptr) {
    LogError("[VirtualLayerSendStream] : RegisterRawMediaFrameCallback Invalid param, param is NULL");
    return kInvalid;
  }
  std::lock_guard<std::mutex> lock(callbackMutex_);
  // Registering the same callback again succeeds and adds no second entry, so it is called once
  // per picture.
  if (std::find(raw_->begin(), raw_->end(), cb) != raw_->end()) {
    LogMessage("[VirtualLayerSendStream]: RegisterRawMediaFrameCallback is exist");
    return 0;
  }
  // The list is replaced, never changed in place: a frame thread may be walking the old one
  // without the lock, and its shared pointer keeps that one alive.
  auto next = std::make_shared<std::vector<RawMediaFrameCallback>>(*raw_);
  next->push_back(cb);
  raw_ = std::move(next);
  LogMessage("[VirtualLayerSendStream]: RegisterRawMediaFrameCallback Success!");
  return 0;
}

int VirtualLayerSendStream::UnRegisterRawMediaFrameCallback(RawMediaFrameCallback cb) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  auto it = std::find(raw_->begin(), raw_->end(), cb);
  if (cb == nullptr || it == raw_->end()) {
    LogError("[VirtualLayerSendStream] : UnRegisterRawMediaFrameCallback is not exist!");
    return kInvalid;
  }
  auto next = std::make_shared<std::vector<RawMediaFrameCallback>>(*raw_);
  // The iterator belongs to the old list, so its offset is used to find the same entry in the
  // copy.
  next->erase(next->begin() + (it - raw_->begin()));
  // A picture already being handed round uses the old list, so the callback may still be called
  // shortly after this returns.
  raw_ = std::move(next);
  LogMessage("[VirtualLayerSendStream] : UnRegisterRawMediaFrameCallback Success!");
  return 0;
}

int VirtualLayerSendStream::RegisterMRFrameSendTypeFunc(FrameSendTypeFunc hd, FrameSendTypeFunc sd) {
  if (hd == nullptr) {
    LogError("[VirtualLayerSendStream] : RegisterMRFrameSendTypeFunc HD Invalid param, param is NULL");
    return kInvalid;
  }
  if (sd == nullptr) {
    LogError("[VirtualLayerSendStream] : RegisterMRFrameSendTypeFunc SD Invalid param, param is NULL");
    return kInvalid;
  }
  std::lock_guard<std::mutex> lock(callbackMutex_);
  // The functions are added in pairs or not at all, which keeps both lists the same length. After
  // (A, X), a call with (A, Y) returns 0 and Y is not added.
  if (std::find(hdSend_.begin(), hdSend_.end(), hd) != hdSend_.end()) {
    LogMessage("[VirtualLayerSendStream]:RegisterMRFrameSendTypeFunc HD is exist");
    return 0;
  }
  if (std::find(sdSend_.begin(), sdSend_.end(), sd) != sdSend_.end()) {
    LogMessage("[VirtualLayerSendStream]:RegisterMRFrameSendTypeFunc SD is exist");
    return 0;
  }
  hdSend_.push_back(hd);
  sdSend_.push_back(sd);
  LogMessage("[VirtualLayerSendStream]: RegisterMRFrameSendTypeFunc Success!");
  return 0;
}

int VirtualLayerSendStream::RegisterLiveStreamID(int liveID) {
  std::lock_guard<std::mutex> lock(control_);
  const LiveRecordList::Change change = live_.Add(liveID);
  if (change == LiveRecordList::Change::kPresent) {
    LogError("[VirtualLayerSendStream] : streamID[%d] RegisterLiveStreamID[%d] is exist", streamID_.load(), liveID);
    return kInvalid;
  }
  // One attached record output serves all listed identifiers, so only the first one needs to
  // attach it. The walk is held to the first slot, as only that render feeds the record.
  if (change == LiveRecordList::Change::kFirst) {
    slots_.Each(
        RenderSlots::Walk::kHeld,
        [this](int, IZRMediaRender* render) {
          render->SetCallback(this);
          return 0;
        },
        1);
  }
  LogMessage("[VirtualLayerSendStream] : streamID[%d] RegisterLiveStreamID[%d] Success!", streamID_.load(), liveID);
  return 0;
}

int VirtualLayerSendStream::UnRegisterLiveStreamID(int liveID) {
  std::lock_guard<std::mutex> lock(control_);
  const LiveRecordList::Change change = live_.Remove(liveID);
  // Removing an identifier that is not listed counts as success, whereas adding a listed one is an
  // error.
  if (change == LiveRecordList::Change::kAbsent) return 0;
  LogMessage("[VirtualLayerSendStream] : streamID[%d] UnRegisterLiveStreamID[%d] Success!", streamID_.load(),
             liveID);
  // While other identifiers remain they still need the pictures, so the output is detached only
  // with the last.
  if (change == LiveRecordList::Change::kLast) {
    slots_.Each(
        RenderSlots::Walk::kHeld,
        [](int, IZRMediaRender* render) {
          DetachRecordOutput(render);
          return 0;
        },
        1);
  }
  return 0;
}

int VirtualLayerSendStream::AddMosaicRegion(const MosaicRegionParam* region) {
  if (region == nullptr) return -1;
  const uint64_t size = captureSize_.load();
  int width = int(size >> 32), height = int(size & 0xffffffffu);
  // No capture has been made or has reported a size yet, so the region is measured against the
  // configured size. Only this case needs control_.
  if (size == 0) {
    std::lock_guard<std::mutex> lock(control_);
    width = capParam_.width;
    height = capParam_.height;
  }
  return mosaic_.Add(*region, width, height);
}

int VirtualLayerSendStream::RemoveMosaicRegion(const MosaicRegionParam* region) {
  if (region == nullptr) return -1;
  return mosaic_.Remove(*region);
}

// ------------------------------------------------------------ frame path

void VirtualLayerSendStream::OnMediaFrame(int mediaSource, int mediaType, const uint8_t* data, int length) {
  if (mediaSource < 0 || mediaSource > 10) {
    LogError("[VirtualLayerSendStream] : OnMediaFrame Invalid mediaSource[%d]", mediaSource);
    return;
  }
  if (mediaType < 0 || mediaType > 2) {
    LogError("[VirtualLayerSendStream] : OnMediaFrame Invalid mediaType[%d]", mediaType);
    return;
  }
  if (data == nullptr || length <= 0) {
    LogError("[VirtualLayerSendStream] : OnMediaFrame pFrame NULL or Invalid frameLen [%d]", length);
    return;
  }
  // Source 0 with type 0 is a captured picture, 10 with 0 a record picture from the render, and 0
  // with 1 a size report. Other pairs within the ranges are ignored without a log line.
  if (mediaSource == 0 && mediaType == 0) {
    OnMRMediaFrame(0, 0, data, length);
  } else if (mediaSource == 10 && mediaType == 0) {
    ForwardRecordPicture(data, length);
  } else if (mediaSource == 0 && mediaType == 1) {
    SizeReport(data, length);
  }
}

void VirtualLayerSendStream::ForwardRecordPicture(const uint8_t* picture, int length) {
  const uint64_t size = captureSize_.load();
  // The match must be exact, with no trailer: at 1280 x 720 only 1382400 bytes pass. Around a
  // change of size, record pictures of the old size are refused here.
  if (length != PictureBytes(size)) {
    LogError("[VirtualLayerSendStream] : OnMediaFrame ZR_MEDIA_RENDER_RECORD frameLen wrong : %d, should be %lld",
             length, static_cast<long long>(PictureBytes(size)));
    return;
  }
  LiveSourceInfo info{};
  info.streamID = streamID_.load();
  info.width = int(size >> 32);
  info.height = int(size & 0xffffffffu);
  info.fps = 25;
  // Works on a copy of the list, so the calls do not depend on it staying unchanged meanwhile.
  for (int liveID : live_.Copy()) env_.liveRecordFrame(liveID, &info, picture, length);
}

void VirtualLayerSendStream::SizeReport(const uint8_t* data, int length) {
  if (length < 8) return;
  int32_t wh[2];
  // Copied rather than read through a cast, since the bytes need not be aligned for an int32_t.
  std::memcpy(wh, data, sizeof(wh));
  if (wh[0] <= 0 || wh[1] <= 0) return;
  const uint64_t next = uint64_t(uint32_t(wh[0])) << 32 | uint32_t(wh[1]);
  // Only the log line depends on a change. The encoders are started for every valid report,
  // because a desktop capture's first one may equal the configured size and its encoders are still
  // waiting for it.
  if (captureSize_.exchange(next) != next)
    LogMessage("[VirtualLayerSendStream] : Video capture size changed : %d * %d", wh[0], wh[1]);
  std::lock_guard<std::mutex> encoderLock(encoderMutex_);
  ready_ = false;
  for (int i = 0; i < 2; ++i) {
    if (encoders_[i].enc.state != 1) continue;
    if (StartEncoder(i) != 0) LogError("[VirtualLayerSendStream] : Start%sEncoder failed.", i == 0 ? "HD" : "SD");
  }
  // Set even when an encoder failed to start, so that one failure does not hold up the other.
  ready_ = true;
}

void VirtualLayerSendStream::OnMRMediaFrame(int mediaSource, int mediaType, const uint8_t* frame, int length) {
  if (mediaSource < 0 || mediaSource > 7) {
    LogError("[VirtualLayerSendStream] : OnMRMediaFrame Invalid mediaSource[%d]", mediaSource);
    return;
  }
  if (mediaType < 0 || mediaType > 2) {
    LogError("[VirtualLayerSendStream] : OnMediaFrame Invalid mediaType[%d]", mediaType);
    return;
  }
  if (mediaSource != 0 || mediaType != 0 || frame == nullptr) return;
  // Loaded once, so the whole frame is handled with one size even if a report changes it
  // meanwhile.
  const uint64_t size = captureSize_.load();
  const int width = int(size >> 32), height = int(size & 0xffffffffu);
  const int64_t picture = PictureBytes(size);
  // Every kind is checked before its bytes are used: the desktop trailer is
  // 14 bytes, the others carry at least the 8-byte time stamp.
  const CaptureKind kind = kind_.load();
  // At 1920 x 1080 a desktop frame must be exactly 3110400 + 14 = 3110414 bytes; a 640 x 480
  // camera frame must have at least 460800 + 8 = 460808.
  const bool fits = kind == CaptureKind::kDesktop ? length == picture + 14 : length >= picture + 8;
  // A size of 0 gives a picture of 0 bytes, which a short buffer would otherwise pass.
  if (picture == 0 || !fits) {
    LogError("[VirtualLayerSendStream] : OnMediaFrame ZR_MEDIA_SOURCE_CAPTURE frameLen wrong : %d, should be %lld",
             length, static_cast<long long>(picture + (kind == CaptureKind::kDesktop ? 14 : 8)));
    return;
  }
  QosData* qos = qos_.load();
  if (qos != nullptr) qosCalc_.UpdateCapFrames(qos);
  // The capture hands a frame it does not read again; the mosaic is
  // painted into it in place.
  uint8_t* writable = const_cast<uint8_t*>(frame);
  // Done before anything else receives the frame, so callbacks, encoders and renders all get the
  // covered picture.
  mosaic_.Paint(writable, width, height);

  std::shared_ptr<const std::vector<RawMediaFrameCallback>> raw;
  {
    // The lock covers only the copy of the pointer, so a callback may itself register or
    // unregister without blocking on it.
    std::lock_guard<std::mutex> lock(callbackMutex_);
    raw = raw_;
  }
  for (RawMediaFrameCallback cb : *raw) {
    // Counts callback calls, not frames: with two callbacks on one stream, a line appears every
    // 100 frames.
    if (EveryTwoHundredth(g_rawCalls))
      LogMessage("[VirtualLayerSendStream] : StreamID[%d] RawCallback VIDEO_DATA width = %d, height = %d.",
                 streamID_.load(), width, height);
    // The length passed on includes the trailer bytes, so it is larger than the picture itself.
    cb(streamID_.load(), frame, width, height, length, 0);
  }

  // The layout is read first, so that a frame's packets carry its own
  // layout and a frame whose layout does not fit it is not encoded either.
  if (ParseFrameLayout(frame, length) != 0) {
    LogError("[ZRVideoSendStream] : OnMediaFrame ParseFrameLayout failed.");
    // The frame is not rendered either, though the raw callbacks have already had it.
    return;
  }
  EncodePicture(frame, length, width, height);

  // The switch governs only the windows; by now the picture has gone through EncodePicture.
  if (!switches_.Rendering()) return;
  if (slots_.Each(RenderSlots::Walk::kStarted, [&](int, IZRMediaRender* render) {
        return render->InputMediaFrame(frame, 0, width, height);
      }) != 0)
    LogError("[ZRVirtualLayerSendStream] : OnMediaFrame VideoRender InputMediaFrame Failed !");
}

// -------------------------------------------------------------- watchdog

void VirtualLayerSendStream::EnsureWatchdog() { watchdog_.Start(); }

void VirtualLayerSendStream::EndWatchdog() { watchdog_.Stop(); }

// --------------------------------------------------------------- factory

LayerSendEnv FrameworkLayerSendEnv() {
  LayerSendEnv env;
  env.video = FrameworkVideoSendEnv();
  // Replaces the render calls of the plain video environment; both must be replaced together,
  // since a render is destroyed by the partner of its maker.
  env.video.render = {&ZRMediaRenderFactory::CreateVirtualLayerRender,
                      &ZRMediaRenderFactory::DestroyVirtualLayerRender};
  env.boardRender = {&ZRMediaRenderFactory::CreateWhiteBoardRender, &ZRMediaRenderFactory::DestroyWhiteBoardRender};
  env.defaultPicture = [](int kind) { return DefaultPicturePath(kind); };
  env.liveRecordFrame = [](int liveID, const LiveSourceInfo* info, const uint8_t* picture, int length) {
    // Passes on 10 and 0, the same source and type under which OnMediaFrame received the record
    // picture.
    OnLiveFrame(liveID, info, 10, 0, picture, length);
  };
  return env;
}

void InstallVirtualLayerSendStreamFactory(StreamManager* registry) {
  registry->SetStreamFactory(VIRTUAL_LAYER_SEND, [](const StreamCreateRequest&) -> std::unique_ptr<IIStream> {
    // If there is no memory for the object, new gives null and the registry receives an empty
    // pointer instead of an exception.
    return std::unique_ptr<IIStream>(new (std::nothrow) VirtualLayerSendStream(FrameworkLayerSendEnv()));
  });
}

}  // namespace avcore
