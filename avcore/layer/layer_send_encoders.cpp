// The two encoders of VirtualLayerSendStream: set-up with the hardware to
// software fall-back of encoder_choice.h, the silent-encoder watchdog, the
// encoded units rewritten into video packets (with the layout of a virtual
// camera) and handed to the frame-send callbacks, and the quality report.
#include <cstdio>
#include <cstring>

#include "avcore/video/send_time_point.h"
#include "avcore/core/media_clock.h"
#include "avcore/layer/layer_send_stream.h"
#include "avcore/tracelog/trace_log.h"
#include "avcore/video/encoder_choice.h"
#include "avcore/video/send_qos.h"
#include "avcore/video/video_packet.h"
#include "avcore/video/video_packet_writer.h"
#include "codec/codec_types.h"
#include "libyuv/scale.h"

namespace avcore {
namespace {

// Returned for null or out-of-range arguments, an over-long device name and a codec choice that
// cannot be mapped. Failures of an encoder itself give -1, -9998 or the code of the library call.
constexpr int kInvalid = -10001;
// 8847360 pixels. The cap is tested on a 64-bit product before any scaling, so the plain int
// offset sw * sh in EncodePicture cannot overflow.
constexpr int kMaxSdPixels = 4096 * 2160;

// One counter per encoder index, shared by every stream in the process, so the send log below is
// thinned over all streams together: calls 0, 200, 400 and so on are logged.
std::atomic<unsigned> g_sendCalls[2];
bool EveryTwoHundredth(std::atomic<unsigned>& counter) { return counter.fetch_add(1) % 200 == 0; }

// The unit must begin with a four-byte start code, so byte 4 is the H.264 header and its low five
// bits are the type: 0x67 & 0x1f gives 7, a sequence parameter set.
int NalType(const uint8_t* unit) { return unit[4] & 0x1f; }



const char* Layer(int i) { return i == 0 ? "HD" : "SD"; }

}  // namespace

// The mask maps any argument onto index 0 or 1. The count is of attempts, so one start that falls
// back from hardware to software adds up to three.
int VirtualLayerSendStream::EncoderSetups(int encoder) { return encoders_[encoder & 1].setups.load(); }

// ------------------------------------------------------------- set-up

IVideoCodec* VirtualLayerSendStream::MakeEncoder(Encoder& e, VideoCodecParam* p, int* result) {
  // Three outcomes for the caller: null with -9998 (not created) or -1 (callback refused), where
  // nothing is left to free; a codec with a non-zero result (init failed), which the caller must
  // destroy; a codec with 0, ready to install.
  e.setups.fetch_add(1);
  // The Encoder's address goes in here as the user pointer, which EncodedFrame casts back; the
  // Encoder must therefore outlive the codec.
  IVideoCodec* codec = env_.video.encoder.create(p, 1, &e);
  if (codec == nullptr) {
    *result = -9998;
    return nullptr;
  }
  int ret = env_.video.encoder.setCallBack(codec, &VirtualLayerSendStream::EncodedFrame, nullptr);
  if (ret != 0) {
    LogError("VirtualLayerSendStream::Start%sEncoder VideoEncoderSetCallback Failed!ret=%d", Layer(e.index), ret);
    env_.video.encoder.destroy(codec);
    *result = -1;
    return nullptr;
  }
  ret = env_.video.encoder.init(codec, p);
  if (ret != 0) {
    *result = ret;
    // Kept for the caller to decide; it destroys it.
    return codec;
  }
  *result = 0;
  return codec;
}

// Returns 0 when there is no encoder, else the library's release code. The handle is destroyed and
// cleared even if release reports an error, so a second call, as when UpdateStream releases and
// StartEncoder releases again, does nothing.
int VirtualLayerSendStream::ReleaseEncoder(int i) {
  Encoder& e = encoders_[i];
  if (e.handle == nullptr) return 0;
  // Frames still on their way from this encoder are dropped, never sent as
  // the previous packet again.
  e.accepting.store(false);
  const int ret = env_.video.encoder.release(e.handle);
  env_.video.encoder.destroy(e.handle);
  e.handle = nullptr;
  return ret;
}

// Needs encoderMutex_ held, because it swaps the handle that EncodePicture pushes to under that
// lock. It does not touch ready_; the caller clears it before and sets it again on success.
int VirtualLayerSendStream::StartEncoder(int i) {
  Encoder& e = encoders_[i];
  // Width is in the upper 32 bits and height in the lower: 0x0000078000000438 is 1920 x 1080. Only
  // HD follows the captured size; 0 means no size is known yet and the configured one stays. SD
  // keeps its own size and is scaled to it.
  const uint64_t size = captureSize_.load();
  if (i == 0 && size != 0) {
    e.enc.width = int(size >> 32);
    e.enc.height = int(size & 0xffffffffu);
  }
  // Work is done on a copy. e.codec changes only in InstallEncoder, so a failed start leaves the
  // record of the last installed encoder as it was.
  VideoCodecParam p = e.codec;
  const EncoderChoice choice = ChooseEncoder(e.enc.codecID, e.enc.codecType, &p);
  if (choice != EncoderChoice::kOk) {
    const char* kind = e.enc.codecID == 0 ? "h264" : e.enc.codecID == 2 ? "hevc" : "h264 KP";
    if (choice == EncoderChoice::kBadType)
      LogError("VirtualLayerSendStream::Start%sEncoder using codec id %s, but invalid codec type : %d", Layer(i), kind,
               e.enc.codecType);
    else
      LogError("VirtualLayerSendStream::Start%sEncoder invalid codec id : %d", Layer(i), e.enc.codecID);
    return kInvalid;
  }
  ApplyEncoderOverride(env_.video.encoderType(), true, &p);
  TakeEncodeBlock(e.enc, &p);
  if (kind_.load() == CaptureKind::kDesktop) {
    LogMessage("VirtualLayerSendStream::Start%sEncoder %s stream desktop capture, use desktop encode mode", Layer(i),
               Layer(i));
    p.desktop = 1;
  }
  // The old encoder goes before the new one is made, so the two never exist together. A release
  // error is only logged, since the handle is already cleared and the start can go on.
  const int released = ReleaseEncoder(i);
  if (released != 0) {
    if (i == 0)
      LogError("VirtualLayerSendStream::StartHDEncoder ZRVideoEncoderRelease Failed !ret=%d", released);
    else
      LogError("VirtualLayerSendStream::StartSDEncoder ZRVideoEncoderRelease Failed, ret[%d]", released);
  }

  int result = 0;
  // Null here ends the start at once: the fall-back below is for an encoder that was created but
  // did not initialise.
  IVideoCodec* codec = MakeEncoder(e, &p, &result);
  if (codec == nullptr) {
    LogError("VirtualLayerSendStream::Start%sEncoder CreateVideoEncoder Failed!", Layer(i));
    return result;
  }
  if (result != 0) {
    // Hardware that does not start: the other vendor, then software.
    env_.video.encoder.destroy(codec);
    // A software encoder has nothing to fall back to, so its failure is final.
    if (!IsVendorEncoder(p.type)) {
      LogError("VirtualLayerSendStream::Start%sEncoder soft encoder init failed", Layer(i));
      return -1;
    }
    LogWarrning("VirtualLayerSendStream::Start%sEncoder hardware encoder init failed, try the other vendor", Layer(i));
    p.type = OtherVendorEncoder(e.enc.codecID, p.type);
    codec = MakeEncoder(e, &p, &result);
    if (codec != nullptr && result != 0) {
      env_.video.encoder.destroy(codec);
      codec = nullptr;
    }
    // Software is tried only after the second vendor's encoder also failed in init. The codes
    // -9998 and -1, which MakeEncoder gives for a failed creation or callback, end the attempt
    // instead. For example, init results 5 and then 7 lead on to software, while 5 and then -9998
    // return -9998.
    if (codec == nullptr && result != -9998 && result != -1) {
      LogWarrning("VirtualLayerSendStream::Start%sEncoder hard encoder failed, try soft", Layer(i));
      p.type = SoftwareEncoderOf(e.enc.codecID);
      codec = MakeEncoder(e, &p, &result);
      if (codec != nullptr && result != 0) {
        LogError("VirtualLayerSendStream::Start%sEncoder VideoEncoderInit Failed!ret=%d", Layer(i), result);
        env_.video.encoder.destroy(codec);
        return -1;
      }
    }
    if (codec == nullptr) {
      LogError("VirtualLayerSendStream::Start%sEncoder CreateVideoEncoder Failed!", Layer(i));
      return result == 0 ? -1 : result;
    }
  }
  InstallEncoder(e, codec, &p);
  return 0;
}

// The encoder made and initialised becomes the current one, its output
// accepted from now on and watched from now.
void VirtualLayerSendStream::InstallEncoder(Encoder& e, IVideoCodec* codec, VideoCodecParam* p) {
  // Read back from the codec, so the type, width and height written into packets are those the
  // encoder reports, not those that were asked for.
  env_.video.encoder.getCodecParam(codec, p);
  e.codec = *p;
  e.handle = codec;
  e.type.store(p->type);
  e.width.store(p->width);
  e.height.store(p->height);
  // The silence check gets both times: lastMs of -1 marks that no unit has come out yet, leaving
  // startMs as the time to measure from. SendUnit replaces the -1 with the first unit.
  e.startMs = env_.video.clockMs();
  e.lastMs.store(-1);
  // A new number makes watchdog events raised about the previous encoder stale;
  // ReplaceSilentEncoder compares it and drops them.
  ++e.generation;
  // Set last: until then EncodedFrame drops this encoder's output, so no packet is built with the
  // type or size of the one before.
  e.accepting.store(true);
}

// Returns 0 when stored or restarted, i + 1 when the stream runs but the parameters are idle (1
// for HD, 2 for SD), else an error. An index other than 0 or 1 changes nothing and still gives 0.
// Lock order is control_, then encoderMutex_, as in UpdateStream and GetQos.
int VirtualLayerSendStream::SetVideoEncodeParam(const MRVideoEncodeParam* param, int i) {
  if (param == nullptr) {
    LogError("[VirtualLayerSendStream] : SetVideoEncodeParam Invalid param, param is NULL");
    return kInvalid;
  }
  if (i != 0 && i != 1) {
    LogMessage("[VirtualLayerSendStream] : SetVideoEncodeParam Success!");
    return 0;
  }
  std::lock_guard<std::mutex> lock(control_);
  LogMessage("[VirtualLayerSendStream] : SetVideoEncodeParam to %s encoder", Layer(i));
  std::lock_guard<std::mutex> encoderLock(encoderMutex_);
  Encoder& e = encoders_[i];
  // Stored even when the stream is not running, so that a later start finds it.
  e.enc = *param;
  if (!running_) {
    LogMessage("[VirtualLayerSendStream] : SetVideoEncodeParam Success!");
    return 0;
  }
  if (e.enc.state == 0) {
    LogMessage("[VirtualLayerSendStream] : SetVideoEncodeParam mEnc%sParam state is STREAM_IDLE,param state is "
               "STREAM_IDLE!",
               Layer(i));
    return i + 1;
  }
  // Any non-zero state becomes exactly 1, the only value for which EncodePicture pushes pictures.
  e.enc.state = 1;
  if (i == 0 && device_ == "DesktopCaptureEx" && (capParam_.width == 0 || capParam_.height == 0)) {
    // The size report starts the encoders.
    LogMessage("VirtualLayerSendStream::StartHDEncoder DesktopCaptureEx, could not start encoder before size change");
    ready_ = false;
    return 0;
  }
  // ready_ is one flag for both encoders. If StartEncoder fails it stays false and EncodePicture
  // gives neither of them a picture.
  ready_ = false;
  const int ret = StartEncoder(i);
  if (ret != 0) return ret;
  ready_ = true;
  LogMessage("[VirtualLayerSendStream] : SetVideoEncodeParam Success!");
  return 0;
}

int VirtualLayerSendStream::GetVideoEncodeParam(MRVideoEncodeParam* param, int i) {
  if (param == nullptr) {
    LogError("[VirtualLayerSendStream] : GetVideoEncodeParam Invalid param, param is NULL");
    return kInvalid;
  }
  // For another index the result is 0 and param is left unwritten. For HD the returned size may be
  // the captured one, since StartEncoder writes it into enc.
  if (i != 0 && i != 1) return 0;
  std::lock_guard<std::mutex> lock(encoderMutex_);
  *param = encoders_[i].enc;
  LogMessage("[VirtualLayerSendStream] : GetVideo%sEncodeParam Success!", Layer(i));
  return 0;
}

int VirtualLayerSendStream::ForcePushIFrame(int value) {
  if (value < 0) {
    LogError("[VirtualLayerSendStream]: ForcePushIFrame invalid param %d", value);
    return kInvalid;
  }
  std::lock_guard<std::mutex> lock(encoderMutex_);
  for (Encoder& e : encoders_)
    if (e.handle != nullptr) env_.video.encoder.forceIDR(e.handle, value);
  return 0;
}

// ------------------------------------------------------------ pictures

// Capture thread: hands one picture to each running encoder.
void VirtualLayerSendStream::EncodePicture(const uint8_t* frame, int length, int width, int height) {
  // Size of an I420 picture: a full luma plane and two quarter-size chroma planes, so 1920 x 1080
  // gives 3110400 bytes.
  const int64_t picture = int64_t(width) * height * 3 / 2;
  const CaptureKind kind = kind_.load();
  uint64_t timestamp = 0;
  // The 8-byte timestamp sits 14 bytes before the end of a desktop frame, straight after the
  // picture of a virtual camera (offset 1382400 for 1280 x 720), and in the last 8 bytes
  // otherwise. The frame must be long enough for that; it is not checked here. The copy avoids an
  // unaligned read.
  const int64_t stampAt = kind == CaptureKind::kDesktop ? length - 14 : kind == CaptureKind::kVirtualCam ? picture : length - 8;
  std::memcpy(&timestamp, frame + stampAt, sizeof(timestamp));

  // Held over both pushes, so no other thread can release or replace an encoder while a picture is
  // going into it.
  std::lock_guard<std::mutex> lock(encoderMutex_);
  if (!ready_) return;
  Encoder& hd = encoders_[0];
  if (hd.handle != nullptr && hd.enc.state == 1) {
    VCodecBuffer buffer{const_cast<uint8_t*>(frame), static_cast<int32_t>(picture), 0, timestamp, 0};
    ReportTimePoint(timestamp, 2001, 1);
    env_.video.encoder.push(hd.handle, &buffer);
    WatchdogCheck(0);
  }
  Encoder& sd = encoders_[1];
  if (sd.handle == nullptr || sd.enc.state != 1) return;
  const int sw = sd.enc.width, sh = sd.enc.height;
  const uint8_t* input = nullptr;
  // An equal size is pushed without scaling, and a size no larger in either direction is scaled
  // down. A size larger in even one direction is refused: 1280 x 720 SD from a 1024 x 768 picture
  // is logged and skipped.
  if (sw == width && sh == height) {
    input = frame;
  } else if (sw > 0 && sh > 0 && sw <= width && sh <= height) {
    if (int64_t(sw) * sh > kMaxSdPixels) {
      LogError("[ZRVirtualLayerSendStream]: OnMRMediaFrame invalid SD size");
      return;
    }
    // Scaled from the picture as it arrived, whatever the HD size says.
    const size_t need = size_t(sw) * sh * 3 / 2;
    // The buffer only grows and is reused from picture to picture; encoderMutex_ guards it.
    if (sdPicture_.size() < need) sdPicture_.resize(need);
    uint8_t* out = sdPicture_.data();
    const uint8_t* u = frame + int64_t(width) * height;
    const uint8_t* v = u + int64_t(width / 2) * (height / 2);
    // Planes lie one behind the other: for 640 x 360, U starts at 230400, V at 288000, and the end
    // at 345600 equals `need`.
    uint8_t* ou = out + sw * sh;
    uint8_t* ov = ou + (sw / 2) * (sh / 2);
    libyuv::I420Scale(frame, width, u, width / 2, v, width / 2, width, height, out, sw, ou, sw / 2, ov, sw / 2, sw, sh,
                      libyuv::kFilterBilinear);
    input = out;
  } else {
    LogError("[ZRVirtualLayerSendStream] : OnMRMediaFrame Unviliable SD size !");
    return;
  }
  VCodecBuffer buffer{const_cast<uint8_t*>(input), static_cast<int32_t>(int64_t(sw) * sh * 3 / 2), 0, timestamp, 0};
  ReportTimePoint(timestamp, 2001, 2);
  env_.video.encoder.push(sd.handle, &buffer);
  WatchdogCheck(1);
}

void VirtualLayerSendStream::ReportTimePoint(uint64_t timestamp, int stage, int layer) {
  ReportSendTimePoint(timePoint_.load(), streamID_.load(), timestamp, stage, layer);
}

// ------------------------------------------------------------ watchdog

// encoderMutex_ held, right after a picture was pushed to encoder `i`.
void VirtualLayerSendStream::WatchdogCheck(int i) {
  // Called only after a push, so an encoder that is given no pictures is not tested for silence.
  // The generation goes along to tie an event to this very encoder.
  Encoder& e = encoders_[i];
  CheckTwoEncoderSilence(watchdog_, i, e.generation, &e.posted, e.codec.type, env_.video.clockMs(), e.lastMs.load(),
                         e.startMs, streamID_.load());
}

void VirtualLayerSendStream::ReplaceSilentEncoder(const WatchdogEvent& event) {
  std::lock_guard<std::mutex> lock(encoderMutex_);
  Encoder& e = encoders_[event.encoder];
  const int id = streamID_.load();
  // Events about an encoder already replaced or gone are dropped.
  if (event.generation != e.generation || e.handle == nullptr) return;
  LogWarrning("VirtualLayerSendStream %d, %s encoder not callback data, change to soft encoder", id, Layer(e.index));
  ready_ = false;
  const int released = ReleaseEncoder(e.index);
  if (released != 0)
    LogError("VirtualLayerSendStream %d %s ZRVideoEncoderRelease Failed !ret=%d", id, Layer(e.index), released);
  // Starts from what the silent encoder ran with. If no fall-back type can be chosen, the error is
  // logged and an encoder of the previous type is made again.
  VideoCodecParam p = e.codec;
  if (!WatchdogFallback(e.enc.codecID, e.enc.codecType, &p)) {
    // The record keeps its previous type code.
    if (e.enc.codecID == 0 || e.enc.codecID == 2)
      LogError("VirtualLayerSendStream %d using codec id %s, but invalid codec type : %d", id,
               e.enc.codecID == 0 ? "h264" : "hevc", e.enc.codecType);
    else
      LogError("VirtualLayerSendStream %d invalid codec id : %d", id, e.enc.codecID);
  }
  TakeEncodeBlock(e.enc, &p);
  if (kind_.load() == CaptureKind::kDesktop) {
    LogMessage("VirtualLayerSendStream %d %s stream desktop capture, use desktop encode mode", id, Layer(e.index));
    p.desktop = 1;
  }
  int result = 0;
  IVideoCodec* codec = MakeEncoder(e, &p, &result);
  if (codec == nullptr) {
    LogError("VirtualLayerSendStream %d, %s encoder create failed", id, Layer(e.index));
  } else if (result != 0) {
    LogError("VirtualLayerSendStream %d, %s encoder init failed", id, Layer(e.index));
    env_.video.encoder.destroy(codec);
  } else {
    InstallEncoder(e, codec, &p);
  }
  // Set even if the replacement failed: the handle is then null, EncodePicture skips this encoder,
  // and the other one goes on getting pictures.
  ready_ = true;
}

// -------------------------------------------------------- encoded units

void VirtualLayerSendStream::EncodedFrame(void* user, const VCodecBuffer* frame, uint8_t) {
  if (user == nullptr || frame == nullptr || frame->data == nullptr || frame->length <= 0) return;
  Encoder& e = *static_cast<Encoder*>(user);
  if (!e.accepting.load()) return;
  e.owner->OnEncodedUnit(e, *frame);
}

void VirtualLayerSendStream::OnEncodedUnit(Encoder& e, const VCodecBuffer& frame) {
  // Guards the rewriter and packet buffer of this one encoder. The path from here to the send
  // callbacks does not take encoderMutex_, so output need not wait for a thread that is pushing or
  // releasing; that is why type, width and height are atomics.
  std::lock_guard<std::mutex> lock(e.outMutex);
  struct Out {
    VirtualLayerSendStream* self;
    Encoder* e;
    uint64_t timestamp;
  } out{this, &e, frame.timestamp};
  // The lambda captures nothing and gets its state through `out`, which lives on this stack frame
  // and is valid only during the Rewrite call. Each unit cut from the frame carries the frame's
  // timestamp.
  e.rewriter.Rewrite(e.type.load(), frame, [](void* user, const uint8_t* unit, int length, bool picture) {
    auto* o = static_cast<Out*>(user);
    if (picture) o->self->ReportTimePoint(o->timestamp, 2002, 1);
    o->self->SendUnit(*o->e, unit, length, o->timestamp);
  }, &out);
}

// One packet: header, unit, and for pictures the 15-byte extension (kind 1),
// or for a virtual camera kind 2 with slot 0's layout behind it.
void VirtualLayerSendStream::SendUnit(Encoder& e, const uint8_t* unit, int length, uint64_t timestamp) {
  // Stored before the size check, so even a unit too large to send shows the watchdog that the
  // encoder is alive.
  e.lastMs.store(env_.video.clockMs());
  const uint32_t type = e.type.load();
  const size_t plain = VideoPacketSize(unit, size_t(length));
  const bool virtualCam = kind_.load() == CaptureKind::kVirtualCam;
  const size_t room = e.packet.size();
  if (plain == 0 || plain > room) {
    LogError("[VirtualLayerSendStream] : unit of %d bytes does not fit the packet buffer", length);
    return;
  }
  VideoPacketFields fields;
  fields.width = e.width.load();
  fields.height = e.height.load();
  fields.codecIndex = PacketCodecOf(type);
  fields.timestamp = timestamp;
  uint8_t* packet = e.packet.data();
  int size = static_cast<int>(WriteVideoPacketTo(packet, unit, size_t(length), fields));
  // Types 7 and 8 are the H.264 sequence and picture parameter sets. They get no layout and are
  // not counted as frames, but they are still sent.
  const int nal = NalType(packet + 4);
  const bool parameterSet = nal == 7 || nal == 8;
  if (!parameterSet && virtualCam) {
    // The capture thread rewrites this layout in ParseFrameLayout, so it is read under its own
    // mutex. The layout is appended in place within `room`; if it cannot be written, the whole
    // packet is dropped.
    std::lock_guard<std::mutex> layoutLock(packetLayoutMutex_);
    const int withLayout = AddLayoutToPacket(packet, size, static_cast<int>(room), packetLayout_, packetLayoutCount_);
    if (withLayout < 0) {
      LogError("[VirtualLayerSendStream] : layout of %d items cannot be written", packetLayoutCount_);
      return;
    }
    size = withLayout;
  }
  if (!parameterSet) LogDebug("[VirtualLayerSendStream] : VideoSendData TimeStamp:%llu", (unsigned long long)timestamp);
  QosData* qos = qos_.load();
  if (qos != nullptr && !parameterSet) qosCalc_.UpdateMREncFrames(qos, e.index);
  if (switches_.Sending()) {
    const int id = streamID_.load();
    const int kind = SendFrameKind(nal, IsKpEncoder(type));
    std::vector<FrameSendTypeFunc> callbacks;
    {
      // The list is copied so that callbacks run without callbackMutex_ and may change the
      // registrations. One removed meanwhile can still get this packet. They do run under the
      // encoder's outMutex, so a slow one delays that encoder's next unit, and the packet bytes
      // hold only until that unit overwrites them.
      std::lock_guard<std::mutex> cbLock(callbackMutex_);
      callbacks = e.index == 0 ? hdSend_ : sdSend_;
    }
    for (FrameSendTypeFunc fn : callbacks) {
      if (EveryTwoHundredth(g_sendCalls[e.index]))
        LogMessage("[VirtualLayerSendStream] : FrameSendType %s StreamID[%d] Send VIDEO_DATA len = %d.",
                   Layer(e.index), id, size);
      fn(id, packet, size, kind);
    }
  }
  // Counts the final size, layout included, for parameter sets too and also while sending is
  // switched off.
  if (qos != nullptr) qosCalc_.UpdateMRVideoEncodeFrameLen(qos, size, e.index);
}

// ----------------------------------------------------------------- QoS

int VirtualLayerSendStream::GetQos(StreamQosInfo* info, int i) {
  if (info == nullptr) {
    LogError("[VirtualLayerSendStream] :GetQos invalid param, param is NULL");
    return kInvalid;
  }
  std::lock_guard<std::mutex> lock(control_);
  if (!running_) {
    LogError("[VirtualLayerSendStream] :GetQos the stream is not run!");
    return -1;
  }
  QosData* qos = qos_.load();
  if (qos == nullptr) {
    LogError("[VirtualLayerSendStream] : GetQos m_qos is NULL!");
    return -1;
  }
  // The report is taken before the index and state are looked at, so `info` has been passed on
  // even when the result is i + 1 for an idle encoder.
  const EncoderFigures figures =
      TakeSendQos(qosCalc_, qos, env_.video.clockMs(), &lastQosMs_, streamID_.load(), i, info);
  if (i != 0 && i != 1) return 0;
  std::lock_guard<std::mutex> encoderLock(encoderMutex_);
  const Encoder& e = encoders_[i];
  if (e.enc.state == 0) {
    LogMessage("[VirtualLayerSendStream] : GetQos MRStream state of %s is STREAM_IDLE!", Layer(i));
    return i + 1;
  }
  WriteEncoderQos(e.codec, figures, info);
  return 0;
}

}  // namespace avcore

namespace avcore {

// Works in three steps: compare the encoder parameters and release what changed, remake the
// capture if needed, then start the marked encoders. The starts come last because an HD start
// reads captureSize_.
int VirtualLayerSendStream::UpdateStream(const MRStreamParam* param) {
  if (param == nullptr) {
    LogError("VirtualLayerSendStream::UpdateStream invalid param");
    return kInvalid;
  }
  std::lock_guard<std::mutex> lock(control_);
  const char* device = param->source.source;
  if (device != nullptr) {
    // Looks at no more than one character past the limit, enough to tell a name of exactly the
    // allowed length from one too long.
    if (strnlen(device, kDeviceNameChars + 1) > size_t(kDeviceNameChars)) {
      LogError("VirtualLayerSendStream::UpdateStream video capture name too long");
      return kInvalid;
    }
    LogMessage("VirtualLayerSendStream::UpdateStream video capture name : %s", device);
  }
  const VideoCaptureParam* cap = param->camParam;
  if (cap != nullptr)
    LogMessage("VirtualLayerSendStream::UpdateStream video capture param, width : %d, height : %d, frame rate : %d",
               cap->width, cap->height, cap->fps);

  bool remake[2] = {false, false};
  {
    std::lock_guard<std::mutex> encoderLock(encoderMutex_);
    const MRVideoEncodeParam* next[2] = {param->encHDParam, param->encSDParam};
    for (int i = 0; i < 2; ++i) {
      Encoder& e = encoders_[i];
      if (next[i] == nullptr) continue;
      const MRVideoEncodeParam& n = *next[i];
      // Going idle changes only the state: the encoder stays allocated, EncodePicture stops
      // feeding it, and the other new values are ignored.
      if (e.enc.state == 1 && n.state == 0) {
        e.enc.state = 0;
        continue;
      }
      // Waking an encoder falls through to the comparison below, so a size or rate that changed
      // with it is taken in the same call.
      if (e.enc.state != 1 && n.state != 0) {
        remake[i] = true;
        ReleaseEncoder(i);
        e.enc.state = 1;
      }
      if (e.enc.state != 1) continue;
      // A new size, rate or bit rate makes the encoder again; a new codec
      // alone is not applied.
      if (n.width != e.enc.width || n.height != e.enc.height || n.fps != e.enc.fps || n.bitrate != e.enc.bitrate) {
        remake[i] = true;
        ReleaseEncoder(i);
        e.enc = n;
        e.enc.state = 1;
      }
    }
  }

  const bool newDevice = device != nullptr && device_ != device;
  const bool newCapture = cap != nullptr && (cap->width != capParam_.width || cap->height != capParam_.height ||
                                             cap->fps != capParam_.fps || cap->colorSpace != capParam_.colorSpace);
  bool recreate = newDevice || newCapture;
  if (recreate) {
    if (capture_ != nullptr) {
      capture_->Stop();
      DestroyCapture();
    }
    if (device != nullptr) device_ = device;
    if (cap != nullptr) capParam_ = *cap;
  }
  if (device_ == "DesktopCaptureEx") {
    // With this device the caller must pass a VirtualLayerSendParam, because the window handle
    // lies outside MRStreamParam. A changed window alone is enough to remake the capture.
    const uint64_t hwnd = reinterpret_cast<const VirtualLayerSendParam*>(param)->capHwnd;
    if (hwnd != capHwnd_) {
      recreate = true;
      capHwnd_ = hwnd;
    }
  }
  if (recreate) {
    LogMessage("[VirtualLayerSendStream] : UpdateStream recreate video capture");
    if (device_.empty()) {
      LogError("[VirtualLayerSendStream] : UpdateStream CaptureDevice is NULL");
      return -9978;
    }
    // Finds a live capture when only the window changed, since the block above did not run then.
    if (capture_ != nullptr) {
      capture_->Stop();
      DestroyCapture();
    }
    const int ret = MakeCapture(0, false);
    if (ret != 0) {
      LogError("[VirtualLayerSendStream] : UpdateStream CreateVideoCapture Failed!");
      return ret;
    }
  } else {
    LogMessage("[VirtualLayerSendStream] : UpdateStream do not recreate video capture");
  }
  for (int i = 0; i < 2; ++i) {
    if (!remake[i]) {
      LogMessage("[VirtualLayerSendStream] : UpdateStream do not recreate %s video encoder", Layer(i));
      continue;
    }
    LogMessage("[VirtualLayerSendStream] : UpdateStream recreate video encoder");
    std::lock_guard<std::mutex> encoderLock(encoderMutex_);
    ready_ = false;
    const int ret = StartEncoder(i);
    // HD is handled first, so its failure returns before SD is started, with ready_ false and
    // updated_ not set by this call.
    if (ret != 0) return ret;
    ready_ = true;
  }
  updated_ = true;
  return 0;
}

}  // namespace avcore
