// Test support for the video send stream: a fake codec hub whose encoders
// record what they are given and answer with scripted Annex-B units (or
// stay silent, or fail to initialise, by type code), an in-process capture
// that hands the test's pictures to the stream on the calling thread, the
// receive tests' recording renders, a settable clock and the packets the
// stream's callbacks got. One SendWorld per test.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "avcore/core/stream.h"
#include "avcore/video/encoder_choice.h"
#include "avcore/video/tests/recv_fakes.h"
#include "avcore/video/video_send_env.h"

namespace vstest {

struct EncoderRecord {
  VideoCodecParam param{};  // as asked for at creation
  VideoCodecParam initParam{};  // as given to Init
  int pushes = 0;
  int idrRequests = 0;
  bool released = false;
  bool destroyed = false;
};

struct SentPacket {
  int streamID;
  std::vector<uint8_t> bytes;
  int kind;  // -2 for the plain callback
};

struct SendWorld;
SendWorld*& CurrentSendWorld();

class FakeEncoder;

class FakeCapture final : public IZRMediaCapture {
 public:
  explicit FakeCapture(const VideoCaptureCreateParam& param) : param(param) {}
  int SetMediaCallback(IZRMediaCallback* s) override {
    if (s == nullptr) return -10001;
    sink = s;
    return 0;
  }
  int Start() override;
  int Stop() override {
    ++stops;
    started = false;
    return 0;
  }
  int GetActualParam(int* w, int* h) override {
    *w = param.width;
    *h = param.height;
    return 0;
  }
  int SetTimePointCallback(TimePointCallback) override { return 0; }
  // Hands `frame` to the stream as the capture thread would (only while
  // started); false when not started.
  bool Deliver(const std::vector<uint8_t>& frame) {
    if (!started.load()) return false;
    sink->OnMediaFrame(0, 0, frame.data(), static_cast<int>(frame.size()));
    return true;
  }

  const VideoCaptureCreateParam param;
  IZRMediaCallback* sink = nullptr;
  std::atomic<bool> started{false};
  std::atomic<int> starts{0}, stops{0};
};

struct SendWorld {
  SendWorld() { CurrentSendWorld() = this; }
  ~SendWorld() { CurrentSendWorld() = nullptr; }

  avcore::VideoSendEnv Env();

  // Settings.
  std::atomic<int64_t> clock{1000000};
  std::atomic<int> encoderType{-1};

  // Encoder behaviour by type code.
  std::set<uint32_t> failInit;
  std::set<uint32_t> failCreate;
  std::set<uint32_t> silent;
  int releaseResult = 0;  // what Release answers (guarded by mutex)
  // When set, every push of a delivering encoder answers with these units
  // (key flag from the unit's type) instead of the default script.
  std::vector<std::vector<uint8_t>> units;

  // Capture behaviour.
  int captureStartResult = 0;
  bool failCaptureCreate = false;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::unique_ptr<EncoderRecord>> encoders;  // in creation order
  std::vector<FakeCapture*> captures;                    // alive
  int capturesMade = 0, capturesDestroyed = 0;
  std::vector<VideoCaptureCreateParam> captureParams;
  std::vector<vrtest::FakeRender*> renders;               // alive
  int rendersMade = 0, rendersDestroyed = 0;
  bool failRenderCreate = false;
  int layerRendersMade = 0;
  std::atomic<int> hardwareDecoder{0};
  std::vector<SentPacket> sent;
  size_t picturePackets = 0;  // typed packets of kinds 2, 3 and 4
  int rawPictures = 0;
  std::vector<uint8_t> lastRaw;
  struct Live {
    int liveID;
    LiveSourceInfo info;
    int length;
  };
  std::vector<Live> live;

  FakeCapture* Capture() {
    std::lock_guard<std::mutex> lock(mutex);
    return captures.empty() ? nullptr : captures.back();
  }
  size_t EncoderCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return encoders.size();
  }
  EncoderRecord& Encoder(size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    return *encoders.at(i);
  }
  std::vector<uint32_t> RequestedTypes() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<uint32_t> out;
    for (auto& e : encoders) out.push_back(e->param.type);
    return out;
  }
  // Waits (bounded) until `n` encoders were made.
  bool WaitEncoders(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return encoders.size() >= n; });
  }
  std::vector<SentPacket> Sent() {
    std::lock_guard<std::mutex> lock(mutex);
    return sent;
  }
  std::vector<int> TypedKinds() {
    std::vector<int> kinds;
    for (const SentPacket& p : Sent())
      if (p.kind != -2) kinds.push_back(p.kind);
    return kinds;
  }

  // The stream's callbacks.
  static void OnPacket(int id, const uint8_t* packet, int length) {
    SendWorld* w = CurrentSendWorld();
    std::lock_guard<std::mutex> lock(w->mutex);
    w->sent.push_back({id, std::vector<uint8_t>(packet, packet + length), -2});
  }
  static void OnTypedPacket(int id, const uint8_t* packet, int length, int kind) {
    SendWorld* w = CurrentSendWorld();
    std::lock_guard<std::mutex> lock(w->mutex);
    w->sent.push_back({id, std::vector<uint8_t>(packet, packet + length), kind});
    if (kind == 2 || kind == 3 || kind == 4) ++w->picturePackets;
    w->changed.notify_all();
  }
  // Waits (bounded) until the typed callbacks got `n` picture packets.
  bool WaitPicturePackets(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, bound, [&] { return picturePackets >= n; });
  }
  static void OnRaw(int, const uint8_t* picture, int, int, int length, int) {
    SendWorld* w = CurrentSendWorld();
    std::lock_guard<std::mutex> lock(w->mutex);
    ++w->rawPictures;
    w->lastRaw.assign(picture, picture + length);
  }
};

inline SendWorld*& CurrentSendWorld() {
  static SendWorld* world = nullptr;
  return world;
}

inline int FakeCapture::Start() {
  ++starts;
  const int result = CurrentSendWorld()->captureStartResult;
  if (result == 0) started = true;
  return result;
}

// Annex-B unit with a four-byte start code, header byte(s) and a filled
// payload.
inline std::vector<uint8_t> Unit(std::initializer_list<uint8_t> header, size_t payload, uint8_t fill = 0x5c) {
  std::vector<uint8_t> u(4 + header.size() + payload, fill);
  u[0] = u[1] = u[2] = 0;
  u[3] = 1;
  size_t at = 4;
  for (uint8_t h : header) u[at++] = h;
  return u;
}

class FakeEncoder final : public IVideoCodec {
 public:
  FakeEncoder(SendWorld* world, EncoderRecord* record, void* user) : world_(world), record_(record), user_(user) {}
  int32_t Init(const VideoCodecParam* param) override {
    std::lock_guard<std::mutex> lock(world_->mutex);
    record_->initParam = *param;
    return world_->failInit.count(param->type) != 0 ? -3 : 0;
  }
  int32_t Release() override {
    std::lock_guard<std::mutex> lock(world_->mutex);
    record_->released = true;
    return world_->releaseResult;
  }
  int32_t SetDisplayWindow(void*) override { return 0; }
  int32_t GetDisplayWindow(void**) override { return 0; }
  int32_t SetCodecParam(const VideoCodecParam*) override { return 0; }
  int32_t GetCodecParam(VideoCodecParam* param) override {
    std::lock_guard<std::mutex> lock(world_->mutex);
    *param = record_->param;
    return 0;
  }
  void PushVideoFrame(const VCodecBuffer* frame) override;
  void SetMediaCallback(VideoFrameCallback frame, VideoErrorCallback) override { frame_ = frame; }
  void SetEncodeTypeIDR(int32_t) override {
    std::lock_guard<std::mutex> lock(world_->mutex);
    ++record_->idrRequests;
  }

 private:
  void Emit(const std::vector<uint8_t>& unit, uint64_t ts, bool key) {
    VCodecBuffer out{const_cast<uint8_t*>(unit.data()), static_cast<int32_t>(unit.size()), 0, ts,
                     static_cast<uint8_t>(key)};
    frame_(user_, &out, 0);
  }
  SendWorld* world_;
  EncoderRecord* record_;
  void* user_;
  VideoFrameCallback frame_ = nullptr;
  int count_ = 0;
};

// The default script: H.264 codes give SPS, PPS and an IDR picture on the
// first push and a P picture on the others; HEVC codes give VPS, SPS, PPS
// and a key picture, then other pictures.
inline void FakeEncoder::PushVideoFrame(const VCodecBuffer* frame) {
  uint32_t type;
  {
    std::lock_guard<std::mutex> lock(world_->mutex);
    ++record_->pushes;
    type = record_->param.type;
  }
  if (world_->silent.count(type) != 0 || frame_ == nullptr) return;
  const bool first = count_++ == 0;
  if (!world_->units.empty()) {
    for (const auto& u : world_->units) {
      const int hevcType = (u[4] >> 1) & 0x3f;
      Emit(u, frame->timestamp, avcore::IsHevcEncoder(type) ? hevcType >= 16 && hevcType <= 21 : (u[4] & 0x1f) == 5);
    }
    return;
  }
  if (avcore::IsHevcEncoder(type)) {
    if (first) {
      Emit(Unit({0x40, 0x01}, 20, 0x11), frame->timestamp, false);
      Emit(Unit({0x42, 0x01}, 30, 0x22), frame->timestamp, false);
      Emit(Unit({0x44, 0x01}, 6, 0x33), frame->timestamp, false);
      Emit(Unit({0x26, 0x01}, 200, 0x44), frame->timestamp, true);
    } else {
      Emit(Unit({0x02, 0x01}, 80, 0x55), frame->timestamp, false);
    }
    return;
  }
  if (first) {
    Emit(Unit({0x67}, 12, 0x5a), frame->timestamp, false);
    Emit(Unit({0x68}, 4, 0x6b), frame->timestamp, false);
    Emit(Unit({0x65}, 300, 0x77), frame->timestamp, true);
  } else {
    Emit(Unit({0x41}, 100, 0x78), frame->timestamp, false);
  }
}

inline avcore::VideoSendEnv SendWorld::Env() {
  avcore::VideoSendEnv env;
  env.encoder.create = [](VideoCodecParam* param, uint8_t, void* user) -> IVideoCodec* {
    SendWorld* w = CurrentSendWorld();
    std::lock_guard<std::mutex> lock(w->mutex);
    w->encoders.push_back(std::make_unique<EncoderRecord>());
    w->encoders.back()->param = *param;
    w->changed.notify_all();
    if (w->failCreate.count(param->type) != 0) return nullptr;
    return new FakeEncoder(w, w->encoders.back().get(), user);
  };
  env.encoder.destroy = [](IVideoCodec* codec) { delete codec; };
  env.encoder.setCallBack = [](IVideoCodec* codec, VideoFrameCallback frame, VideoErrorCallback error) {
    codec->SetMediaCallback(frame, error);
    return 0;
  };
  env.encoder.init = [](IVideoCodec* codec, const VideoCodecParam* param) { return codec->Init(param); };
  env.encoder.getCodecParam = [](IVideoCodec* codec, VideoCodecParam* param) { return codec->GetCodecParam(param); };
  env.encoder.release = [](IVideoCodec* codec) { return codec->Release(); };
  env.encoder.push = [](IVideoCodec* codec, const VCodecBuffer* frame) { codec->PushVideoFrame(frame); };
  env.encoder.forceIDR = [](IVideoCodec* codec, int32_t flag) { codec->SetEncodeTypeIDR(flag); };
  env.capture.create = [](const VideoCaptureCreateParam* param) -> IZRMediaCapture* {
    SendWorld* w = CurrentSendWorld();
    std::lock_guard<std::mutex> lock(w->mutex);
    w->captureParams.push_back(*param);
    if (w->failCaptureCreate) return nullptr;
    auto* capture = new FakeCapture(*param);
    w->captures.push_back(capture);
    ++w->capturesMade;
    return capture;
  };
  env.capture.destroy = [](IZRMediaCapture* capture, const char*) {
    SendWorld* w = CurrentSendWorld();
    std::lock_guard<std::mutex> lock(w->mutex);
    auto* fake = static_cast<FakeCapture*>(capture);
    std::erase(w->captures, fake);
    ++w->capturesDestroyed;
    delete fake;
  };
  // The document's virtual-layer renders are fake renders too, counted apart.
  static constexpr auto makeRender = [](const VideoRenderCreateParam* param, bool layer) -> IZRMediaRender* {
    SendWorld* w = CurrentSendWorld();
    std::lock_guard<std::mutex> lock(w->mutex);
    if (w->failRenderCreate) return nullptr;
    auto* render = new vrtest::FakeRender(*param, 0, 0);
    w->renders.push_back(render);
    ++(layer ? w->layerRendersMade : w->rendersMade);
    return render;
  };
  env.render.create = [](const VideoRenderCreateParam* param) { return makeRender(param, false); };
  env.layerRender.create = [](const VideoRenderCreateParam* param) { return makeRender(param, true); };
  env.render.destroy = [](IZRMediaRender* render) {
    SendWorld* w = CurrentSendWorld();
    std::lock_guard<std::mutex> lock(w->mutex);
    auto* fake = static_cast<vrtest::FakeRender*>(render);
    std::erase(w->renders, fake);
    ++w->rendersDestroyed;
    delete fake;
  };
  env.layerRender.destroy = env.render.destroy;
  env.hardwareDecoder = [this] { return hardwareDecoder.load(); };
  env.liveDocFrame = [this](int liveID, const LiveSourceInfo* info, const uint8_t*, int length, int64_t) {
    std::lock_guard<std::mutex> lock(mutex);
    live.push_back({liveID, *info, length});
  };
  env.clockMs = [this] { return clock.load(); };
  env.encoderType = [this] { return encoderType.load(); };
  env.uniqueName = [](const std::string& name) { return "unique:" + name; };
  env.liveFrame = [this](int liveID, const LiveSourceInfo* info, const uint8_t*, int length) {
    std::lock_guard<std::mutex> lock(mutex);
    live.push_back({liveID, *info, length});
  };
  return env;
}

// A captured frame: an I420 picture (luma `y`, chroma 128) followed by its
// trailer: the 8-byte time stamp and, for the desktop captures, 6 bytes.
inline std::vector<uint8_t> CapturedFrame(int width, int height, uint64_t timestamp, uint8_t y = 90,
                                          int extra = 0) {
  const size_t luma = size_t(width) * height;
  std::vector<uint8_t> frame(luma * 3 / 2 + 8 + extra, 0);
  std::memset(frame.data(), y, luma);
  std::memset(frame.data() + luma, 128, luma / 2);
  std::memcpy(frame.data() + luma * 3 / 2, &timestamp, 8);
  return frame;
}

// One round of the stress tests' changes every send stream takes while
// pictures flow: a raw-frame callback and a mosaic region in, the send
// and render switches flipped; Undo takes the callback and region out.
struct ControlChurn {
  static void OtherRaw(int, const uint8_t*, int, int, int, int) {}
  static void Apply(avcore::IIStream& stream, int round) {
    stream.RegisterRawMediaFrameCallback(&OtherRaw);
    const MosaicRegionParam region = Region(round);
    stream.AddMosaicRegion(&region);
    stream.SetIsSendVideo(round % 3 != 0);
    stream.SetIsRenderVideo(round % 2);
  }
  static void Undo(avcore::IIStream& stream, int round) {
    stream.UnRegisterRawMediaFrameCallback(&OtherRaw);
    const MosaicRegionParam region = Region(round);
    stream.RemoveMosaicRegion(&region);
  }
  static MosaicRegionParam Region(int round) { return {round % 32, round % 24, 16, 16}; }
};

// A capture thread for the stress tests: hands `frame` to the capture's
// stream over and over until Stop.
class FrameFeeder {
 public:
  FrameFeeder(FakeCapture* capture, std::vector<uint8_t> frame)
      : frame_(std::move(frame)), thread_([this, capture] {
          while (!done_.load()) {
            capture->Deliver(frame_);
            delivered_.fetch_add(1);
          }
        }) {}
  ~FrameFeeder() { Stop(); }
  // Lets `more` pictures pass, then ends the thread.
  void Stop(int more = 0) {
    if (!thread_.joinable()) return;
    const int seen = delivered_.load();
    while (delivered_.load() < seen + more) std::this_thread::yield();
    done_ = true;
    thread_.join();
  }

 private:
  const std::vector<uint8_t> frame_;
  std::atomic<bool> done_{false};
  std::atomic<int> delivered_{0};
  std::thread thread_;
};

}  // namespace vstest
