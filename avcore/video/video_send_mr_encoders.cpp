// The two encoders of VideoSendMRStream and its frame path: set-up with the
// hardware to software fall-back of encoder_choice.h, the silent-encoder
// watchdog, one captured picture to the HD and SD encoders, previews and
// live streams, and each encoder's units to packets for its own typed send
// callbacks.
#include <cstring>

#include "avcore/video/send_time_point.h"
#include "avcore/core/media_clock.h"
#include "avcore/tracelog/trace_log.h"
#include "avcore/video/encoder_choice.h"
#include "avcore/video/sd_picture.h"
#include "avcore/video/video_packet_writer.h"
#include "avcore/video/video_send_mr_stream.h"
#include "codec/codec_types.h"

namespace avcore {
namespace {

constexpr int kInvalid = -10001;
constexpr int kCreateFailed = -9998;

// Per-frame lines are written every 200th time, counted over all streams.
std::atomic<unsigned> g_rawCalls{0}, g_docCalls{0}, g_sendCalls[2];
// fetch_add returns the count before the increment, so the 1st, 201st and 401st calls log. Threads
// calling together get different counts, so a line is not written twice for one count.
bool EveryTwoHundredth(std::atomic<unsigned>& counter) { return counter.fetch_add(1) % 200 == 0; }

const char* Layer(int i) { return i == 0 ? "HD" : "SD"; }
const char* Fn(int i) { return i == 0 ? "VideoSendMRStream::StartHDEncoder" : "VideoSendMRStream::StartSDEncoder"; }

}  // namespace

// ------------------------------------------------------------------ set-up

// Creates, calls back into and initialises one encoder. Null with *result
// -9998 (not created) or -1 (callback refused); else the codec with the
// initialisation's result (the caller destroys a failed one).
IVideoCodec* VideoSendMRStream::TryEncoder(int i, VideoCodecParam* p, int* result) {
  Output& out = out_[i];
  out.setups.fetch_add(1);
  // &out comes back as the user pointer of EncodedFrame; through it a unit finds its resolution
  // and its owning stream.
  IVideoCodec* codec = env_.video.encoder.create(p, 1, &out);
  if (codec == nullptr) {
    LogError("%s CreateVideoEncoder Failed!", Fn(i));
    *result = kCreateFailed;
    return nullptr;
  }
  int ret = env_.video.encoder.setCallBack(codec, &VideoSendMRStream::EncodedFrame, nullptr);
  if (ret != 0) {
    LogError("%s VideoEncoderSetCallback Failed!ret=%d", Fn(i), ret);
    env_.video.encoder.destroy(codec);
    *result = -1;
    return nullptr;
  }
  // p is the caller's record, so the flag set here stays in it for the fall-back attempts that
  // reuse p.
  if (desktopEncode_.load()) {
    LogMessage("%s %s stream desktop capture, use desktop encode mode", Fn(i), Layer(i));
    p->desktop = 1;
  }
  *result = env_.video.encoder.init(codec, p);
  return codec;
}

// One set-up from the encoder's block; encoderMutex_ held, the previous
// encoder released. 0, -1, -9998 or -10001 (nothing made).
int VideoSendMRStream::StartEncoder(int i) {
  Encoder& e = encoders_[i];
  // The attempts change this copy. e.codec is written only by InstallEncoder, so a failed set-up
  // leaves the last installed parameters in place.
  VideoCodecParam p = e.codec;
  const EncoderChoice choice = ChooseMREncoder(e.enc.codecID, e.enc.codecType, &p);
  if (choice != EncoderChoice::kOk) {
    const char* kind = e.enc.codecID == 0 ? "h264" : e.enc.codecID == 2 ? "hevc" : "h264 KP";
    if (choice == EncoderChoice::kBadType)
      LogError("%s using codec id %s, but invalid codec type : %d", Fn(i), kind, e.enc.codecType);
    else
      LogError("%s invalid codec id : %d", Fn(i), e.enc.codecID);
    return kInvalid;
  }
  // The configured encoder replaces the choice, and the block then names
  // it, so that the fall-backs below and the watchdog follow it.
  const int configured = env_.video.encoderType();
  ApplyEncoderOverride(configured, true, &p);
  EncoderOverrideIdentity(configured, &e.enc.codecID, &e.enc.codecType);
  TakeEncodeBlock(e.enc, &p);

  int result = 0;
  IVideoCodec* codec = TryEncoder(i, &p, &result);
  // The fall-backs below serve a codec that was made but failed to initialise. One that could not
  // be created, or refused its callback, ends the set-up at once.
  if (codec == nullptr) return result;
  if (result == 0) {
    InstallEncoder(i, codec, &p);
    return 0;
  }
  // Hardware that does not start: the other vendor once, then software.
  env_.video.encoder.destroy(codec);
  // A software type ends here after one attempt. A vendor type gets up to three: itself, the other
  // vendor, then software. Only p.type is assigned between attempts, the rest of p carries over.
  if (!IsVendorEncoder(p.type)) {
    LogError("%s soft encoder init failed", Fn(i));
    return -1;
  }
  LogWarrning("%s hardware encoder init failed, try the other vendor", Fn(i));
  p.type = OtherVendorEncoder(e.enc.codecID, p.type);
  codec = TryEncoder(i, &p, &result);
  if (codec == nullptr) return result;
  if (result != 0) {
    env_.video.encoder.destroy(codec);
    LogWarrning("%s hard encoder failed, try soft", Fn(i));
    p.type = SoftwareEncoderOf(e.enc.codecID);
    codec = TryEncoder(i, &p, &result);
    if (codec == nullptr) return result;
    if (result != 0) {
      LogError("%s VideoEncoderInit Failed!ret=%d", Fn(i), result);
      env_.video.encoder.destroy(codec);
      return -1;
    }
  }
  InstallEncoder(i, codec, &p);
  return 0;
}

// The encoder made and initialised becomes the current one: its output is
// accepted from now on and watched from now.
void VideoSendMRStream::InstallEncoder(int i, IVideoCodec* codec, VideoCodecParam* p) {
  Encoder& e = encoders_[i];
  Output& out = out_[i];
  // The parameters are read back from the codec first, because the stored block and the type and
  // size written into packets are all taken from p.
  env_.video.encoder.getCodecParam(codec, p);
  e.codec = *p;
  e.handle = codec;
  e.startMs = env_.video.clockMs();
  // A new number makes watchdog events raised for the previous encoder stale; ReplaceSilentEncoder
  // compares it and ignores them.
  ++e.generation;
  // The output side reads these atomics without encoderMutex_. accepting is raised last, so a unit
  // that is let through finds the new encoder's type and size.
  out.type.store(p->type);
  out.width.store(p->width);
  out.height.store(p->height);
  // Wipes the output time left by the previous encoder; SendUnit writes a real one with the first
  // unit.
  out.lastMs.store(-1);
  out.accepting.store(true);
}

// With no encoder this returns 0, so a repeated call does nothing. The codec is destroyed even
// when its release reports an error, and that error is returned.
int VideoSendMRStream::ReleaseEncoder(int i) {
  Encoder& e = encoders_[i];
  if (e.handle == nullptr) return 0;
  // Units still on their way from this encoder are dropped.
  out_[i].accepting.store(false);
  const int ret = env_.video.encoder.release(e.handle);
  if (ret != 0) LogError("[VideoSendMRStream] : StopStream ZRVideoEncoderRelease %s Failed !ret=%d", Layer(i), ret);
  env_.video.encoder.destroy(e.handle);
  e.handle = nullptr;
  return ret;
}

int VideoSendMRStream::ReleaseEncoders() {
  // While this is false EncodePicture pushes nothing but still returns true, so previews and live
  // streams go on.
  ready_ = false;
  const int hd = ReleaseEncoder(kHD);
  const int sd = ReleaseEncoder(kSD);
  // Both encoders have been released by now, whatever the first returned. The HD error comes
  // first: HD 0 with SD -3 gives -3, HD -2 with SD -3 gives -2.
  return hd != 0 ? hd : sd;
}

// --------------------------------------------------------------- watchdog

// encoderMutex_ held, right after a picture was pushed to encoder `i`.
void VideoSendMRStream::WatchdogCheck(int i) {
  Encoder& e = encoders_[i];
  // The generation goes in with the times, so that an event can later be matched to the encoder it
  // was raised for.
  CheckTwoEncoderSilence(watchdog_, i, e.generation, &e.posted, e.codec.type, env_.video.clockMs(), out_[i].lastMs.load(),
                         e.startMs, streamID_.load());
}

// Watchdog thread: the silent encoder becomes the software one; when that
// cannot be made the stream goes on without it.
void VideoSendMRStream::ReplaceSilentEncoder(const WatchdogEvent& event) {
  // EncodePicture pushes under the same mutex, so no picture can reach the codec between its
  // release and the installation of its successor. Capture waits for the whole change.
  std::lock_guard<std::mutex> lock(encoderMutex_);
  const int i = event.encoder;
  Encoder& e = encoders_[i];
  const int id = streamID_.load();
  if (event.generation != e.generation || e.handle == nullptr) return;  // replaced or gone meanwhile
  LogWarrning("VideoSendMRStream %d, %s encoder not callback data, change to soft encoder", id, Layer(i));
  ready_ = false;
  ReleaseEncoder(i);
  // ReleaseEncoder clears the handle but leaves e.codec, so the replacement starts from the
  // released encoder's parameters.
  VideoCodecParam p = e.codec;
  if (!WatchdogFallback(e.enc.codecID, e.enc.codecType, &p))
    LogError("VideoSendMRStream %d invalid codec id : %d or type : %d", id, e.enc.codecID, e.enc.codecType);
  TakeEncodeBlock(e.enc, &p);
  int result = 0;
  IVideoCodec* codec = TryEncoder(i, &p, &result);
  // After either failure the handle stays null and EncodePicture skips this resolution, while the
  // other one keeps encoding once ready_ is raised again.
  if (codec == nullptr) {
    LogError("VideoSendMRStream %d, %s encoder create failed", id, Layer(i));
  } else if (result != 0) {
    LogError("VideoSendMRStream %d, %s encoder init failed", id, Layer(i));
    env_.video.encoder.destroy(codec);
  } else {
    InstallEncoder(i, codec, &p);
  }
  ready_ = true;
}

// -------------------------------------------------------------- pictures

void VideoSendMRStream::OnMediaFrame(int source, int type, const uint8_t* data, int length) {
  if (source < 0 || source > 7) {
    LogError("[VideoSendMRStream] : OnMediaFrame Invalid mediaSource[%d]", source);
    return;
  }
  if (type < 0 || type > 2) {
    LogError("[VideoSendMRStream] : OnMediaFrame Invalid mediaType[%d]", type);
    return;
  }
  if (type != 0 || data == nullptr || length <= 0) return;
  // Sources 1 to 3 and 5 to 7 pass the range check but have no path here, so they are dropped
  // without a log line.
  if (source == 0) return OnMRMediaFrame(source, type, data, length);
  if (source == 4) return DocPicture(data, length);
}

void VideoSendMRStream::OnMRMediaFrame(int source, int type, const uint8_t* data, int length) {
  // The checks are made again, so this entry does not depend on OnMediaFrame having been called in
  // front of it.
  if (source < 0 || source > 7) {
    LogError("[VideoSendMRStream] : OnMRMediaFrame Invalid mediaSource[%d]", source);
    return;
  }
  if (type < 0 || type > 2) {
    LogError("[VideoSendMRStream] : OnMediaFrame Invalid mediaType[%d]", type);
    return;
  }
  // Only captured pictures are taken: anything else is not a picture the
  // live streams could show.
  if (source != 0 || type != 0 || data == nullptr || length <= 0) return;
  CapturedFrame(data, length);
}

void VideoSendMRStream::CapturedFrame(const uint8_t* data, int length) {
  int width = 0, height = 0;
  if (!shape_.Fits(length, &width, &height, "VideoSendMRStream")) return;
  // I420 takes one and a half bytes per pixel: 1280x720 gives 1382400, which is also the offset of
  // the time stamp behind the picture. The 64-bit cast keeps the product from overflowing an int.
  const int64_t picture = int64_t(width) * height * 3 / 2;
  // A 14-byte trailer is the 8-byte time stamp and 6 bytes more. For 1280x720 the buffer is then
  // 1382414 bytes long and live streams get 1382408; with another trailer they get the full
  // length.
  const int trailer = shape_.Trailer();
  if (QosData* qos = qos_.load()) qosCalc_.UpdateCapFrames(qos);

  // Everything below reads frame and not data, so raw callbacks, encoders, previews and live
  // streams all get the masked picture.
  const uint8_t* frame = mosaic_.Masked(data, length, width, height, &masked_);
  const int id = streamID_.load();
  auto raw = raw_.Snapshot();
  for (RawMediaFrameCallback cb : *raw) {
    if (EveryTwoHundredth(g_rawCalls))
      LogMessage("[VideoSendMRStream] : StreamID[%d] RawCallback VIDEO_DATA width = %d, height = %d.", id, width,
                 height);
    cb(id, frame, width, height, length, 0);
  }
  uint64_t timestamp = 0;
  // memcpy reads the eight bytes without requiring that address to be aligned for a 64-bit value.
  std::memcpy(&timestamp, frame + picture, sizeof(timestamp));
  // False comes only from an SD picture that could not be made. The picture is then neither shown
  // nor forwarded, though the HD encoder may already have it.
  if (!EncodePicture(frame, width, height, timestamp)) return;
  // Live streams get the picture and its time stamp only.
  ShowAndForward(frame, width, height, trailer == 14 ? length - 6 : length, false);
}

bool VideoSendMRStream::EncodePicture(const uint8_t* frame, int width, int height, uint64_t timestamp) {
  std::lock_guard<std::mutex> lock(encoderMutex_);
  // True tells the caller to go on with previews and live streams, not that something was encoded.
  // It is also returned for a capture of the wrong size and when the SD encoder is absent or
  // switched off.
  if (!ready_) return true;
  Encoder& hd = encoders_[kHD];
  const int hdWidth = hd.enc.width, hdHeight = hd.enc.height;
  if (hdWidth != width || hdHeight != height) {
    // The encoders read the picture at the HD size: a capture of another
    // size is shown and forwarded but not encoded.
    const uint64_t sizes = uint64_t(uint32_t(hdWidth)) << 32 | uint32_t(hdHeight);
    // The HD width and height share one 64-bit value, and exchange stores it while returning the
    // last one reported. The error is thus logged once per HD size instead of for each picture;
    // another capture size under the same HD size adds no line.
    if (unfitHd_.exchange(sizes) != sizes)
      LogError("[VideoSendMRStream] : OnMRMediaFrame capture %dx%d is not the HD size %dx%d, not encoded", width,
               height, hdWidth, hdHeight);
    return true;
  }
  const int picture = width * height * 3 / 2;
  if (hd.handle != nullptr && hd.enc.state == 1) {
    VCodecBuffer buffer{const_cast<uint8_t*>(frame), picture, 0, timestamp, 0};
    // Stage 2001 is reported just before the push and 2002 when the coded picture comes out, with
    // the same time stamp. The last argument is 1 for HD and 2 for SD at both stages.
    ReportTimePoint(timestamp, 2001, 1);
    // The same memory is afterwards scaled for SD, shown and forwarded, so the encoder must not
    // write to it despite the const_cast.
    env_.video.encoder.push(hd.handle, &buffer);
    WatchdogCheck(kHD);
  }
  Encoder& sd = encoders_[kSD];
  if (sd.handle == nullptr || sd.enc.state != 1) return true;
  const int sdWidth = sd.enc.width, sdHeight = sd.enc.height;
  const uint8_t* input = nullptr;
  // Only the two good outcomes leave the switch; each listed failure returns, so its input is not
  // pushed.
  switch (MakeSdPicture(frame, hdWidth, hdHeight, sdWidth, sdHeight, sdPicture_.data(), sdPicture_.size(), &input)) {
    case SdPicture::kScaled:
    case SdPicture::kSame: break;
    case SdPicture::kTooLarge:
      LogError("[ZRVideoSendMRStream]: OnMRMediaFrame invalid SD size");
      return false;
    case SdPicture::kUnfitSize:
      LogError("[ZRVideoSendMRStream] : OnMRMediaFrame Unviliable SD size !");
      return false;
    case SdPicture::kScaleFailed:
      LogError("[ZRVideoSendMRStream] : OnMRMediaFrame DownSample Failed !");
      return false;
  }
  // The length of the picture made, whatever size the hub reports.
  VCodecBuffer buffer{const_cast<uint8_t*>(input), static_cast<int32_t>(int64_t(sdWidth) * sdHeight * 3 / 2), 0,
                      timestamp, 0};
  ReportTimePoint(timestamp, 2001, 2);
  env_.video.encoder.push(sd.handle, &buffer);
  WatchdogCheck(kSD);
  return true;
}

// Last step of both picture paths. Captured pictures reach the previews only while rendering is
// on, document pictures regardless. If a preview refuses the picture the function returns early
// and the live streams do not get it either.
void VideoSendMRStream::ShowAndForward(const uint8_t* picture, int width, int height, int liveLength, bool document) {
  if (switches_.Rendering() || document) {
    const int failed = slots_.Each(RenderSlots::Walk::kStarted, [&](int, IZRMediaRender* render) {
      return render->InputMediaFrame(picture, 0, width, height) != 0 ? 1 : 0;
    });
    if (failed != 0) {
      LogError("[ZRVideoSendMRStream] : OnMediaFrame VideoRender InputMediaFrame Failed !");
      return;
    }
  }
  // The loop runs over its own copy, so live streams added or removed meanwhile take effect with a
  // later picture.
  const std::vector<int> live = live_.Copy();
  if (live.empty()) return;
  // One record on this stack serves all the live streams, so its address is valid only during the
  // calls. Its rate is a fixed 25, not the capture's.
  LiveSourceInfo info{};
  info.streamID = streamID_.load();
  info.width = width;
  info.height = height;
  info.fps = 25;
  for (int liveID : live) {
    if (document) env_.video.liveDocFrame(liveID, &info, picture, liveLength, 0);
    else env_.video.liveFrame(liveID, &info, picture, liveLength);
  }
}

// A decoded document picture (source 4): at the document decoder's size.
void VideoSendMRStream::DocPicture(const uint8_t* picture, int length) {
  std::lock_guard<std::mutex> lock(docInput_);
  const int width = docWidth_.load(), height = docHeight_.load();
  // The buffer does not state its size, so the decoder's is used and the length must cover it:
  // 640x480 needs 460800 bytes. A longer buffer is accepted; a shorter one would be read past its
  // end.
  if (width <= 0 || height <= 0 || length < width * height * 3 / 2) {
    LogError("[VideoSendMRStream] : document picture of %d bytes is not %dx%d I420", length, width, height);
    return;
  }
  if (QosData* qos = qos_.load()) qosCalc_.UpdateCapFrames(qos);
  const int id = streamID_.load();
  auto raw = raw_.Snapshot();
  for (RawMediaFrameCallback cb : *raw) {
    if (EveryTwoHundredth(g_docCalls))
      LogMessage("[VideoSendMRStream] : StreamID[%d] RawCallback DOCSHARE_DATA width = %d, height = %d.", id, width,
                 height);
    cb(id, picture, width, height, length, 0);
  }
  // This path has no encoding step: document pictures go to the raw callbacks, previews and live
  // streams, with their full length.
  ShowAndForward(picture, width, height, length, true);
}

void VideoSendMRStream::ReportTimePoint(uint64_t timestamp, int stage, int mark) {
  ReportSendTimePoint(timePoint_.load(), streamID_.load(), timestamp, stage, mark);
}

// ---------------------------------------------------------- encoded units

void VideoSendMRStream::EncodedFrame(void* user, const VCodecBuffer* frame, uint8_t) {
  if (user == nullptr || frame == nullptr || frame->data == nullptr || frame->length <= 0) return;
  Output& out = *static_cast<Output*>(user);
  // After a release the flag stays down until InstallEncoder raises it, so units a replacement
  // codec puts out during its own initialisation are dropped as well.
  if (!out.accepting.load()) {
    LogError("[VideoSendMRStream] : %s encoder do not exists", Layer(out.index));
    return;
  }
  out.owner->OnEncodedUnit(out, *frame);
}

void VideoSendMRStream::OnEncodedUnit(Output& out, const VCodecBuffer& frame) {
  // One mutex per resolution: HD and SD units can be handled side by side, while units of the same
  // resolution take turns with the shared rewriter and packet buffer.
  std::lock_guard<std::mutex> lock(out.mutex);
  // The lambda passed to Rewrite captures nothing, so this record carries what it needs. It lives
  // on the stack, so Rewrite must make its calls before it returns.
  struct Sink {
    VideoSendMRStream* self;
    Output* out;
    uint64_t timestamp;
  } sink{this, &out, frame.timestamp};
  out.rewriter.Rewrite(out.type.load(), frame, [](void* user, const uint8_t* unit, int length, bool picture) {
    auto* s = static_cast<Sink*>(user);
    // Units not flagged as a picture are sent with the same time stamp but report no time point.
    if (picture) s->self->ReportTimePoint(s->timestamp, 2002, s->out->index + 1);
    s->self->SendUnit(*s->out, unit, length, s->timestamp);
  }, &sink);
}

// One packet in this resolution's buffer, handed to its typed callbacks.
void VideoSendMRStream::SendUnit(Output& out, const uint8_t* unit, int length, uint64_t timestamp) {
  // Stored before the size check, so a unit too big to send still counts as output from this
  // encoder for the watchdog.
  out.lastMs.store(env_.video.clockMs());
  const size_t need = VideoPacketSize(unit, size_t(length));
  // WriteVideoPacketTo is given no buffer size, so this test is what keeps it inside out.packet. A
  // unit that does not fit is dropped whole, not cut.
  if (need == 0 || need > out.packet.size()) {
    LogError("[VideoSendMRStream] : %s unit of %d bytes does not fit the %zu-byte packet buffer", Layer(out.index),
             length, out.packet.size());
    return;
  }
  const uint32_t type = out.type.load();
  VideoPacketFields fields;
  fields.width = out.width.load();
  fields.height = out.height.load();
  fields.codecIndex = PacketCodecOf(type);
  fields.timestamp = timestamp;
  uint8_t* packet = out.packet.data();
  const int size = static_cast<int>(WriteVideoPacketTo(packet, unit, size_t(length), fields));
  // In H.264 the low five bits of this byte are the unit type: 0x67 gives 7, a sequence parameter
  // set, and 0x68 gives 8, a picture parameter set. Neither holds a picture, so they are kept out
  // of the frame count.
  const int nal = packet[8] & 0x1f;
  const bool parameterSet = nal == 7 || nal == 8;
  if (!parameterSet) LogDebug("[VideoSendMRStream] : VideoSendData TimeStamp:%llu", (unsigned long long)timestamp);
  // Loaded once, so the frame count and the length below go to the same record even if the pointer
  // is changed in between.
  QosData* qos = qos_.load();
  if (qos != nullptr && !parameterSet) qosCalc_.UpdateMREncFrames(qos, out.index);
  if (switches_.Sending()) {
    const int id = streamID_.load();
    const int kind = SendFrameKind(nal, IsKpEncoder(type));
    auto callbacks = (out.index == kHD ? hdSend_ : sdSend_).Snapshot();
    for (FrameSendTypeFunc fn : *callbacks) {
      if (EveryTwoHundredth(g_sendCalls[out.index]))
        LogMessage("[VideoSendMRStream] : FrameSendType %s StreamID[%d] Send VIDEO_DATA len = %d.", Layer(out.index),
                   id, size);
      // The packet lies in out.packet and the next unit overwrites it, so a callback that needs
      // the bytes later must copy them. out.mutex is held here, so a slow callback delays this
      // resolution's next unit.
      fn(id, packet, size, kind);
    }
  }
  // Counts the whole packet, header included, for parameter sets too and also while sending is
  // switched off.
  if (qos != nullptr) qosCalc_.UpdateMRVideoEncodeFrameLen(qos, size, out.index);
}

}  // namespace avcore
