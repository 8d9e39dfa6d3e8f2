// Test support for the video receive stream: a fake codec hub (decoders
// that record what they are given and may hand pictures back at once), a
// fake render loader (renders that record what they draw) and the
// environment that wires them, a fake clock and settings into a stream.
// One FakeWorld per test; its members are read after the stream stops.
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "avcore/video/video_recv_env.h"
#include "codec/codec_types.h"

namespace vrtest {

struct PushedFrame {
  std::vector<uint8_t> bytes;
  int64_t timestamp;
  int value;
  int keyFrame;
};

struct FakeDecoderState {
  VideoCodecParam param{};
  std::vector<PushedFrame> pushes;
  bool released = false;
};

struct FakeWorld;
FakeWorld*& CurrentWorld();

class FakeDecoder final : public IVideoCodec {
 public:
  FakeDecoder(FakeWorld* world, FakeDecoderState* state, void* user) : world_(world), state_(state), user_(user) {}
  int32_t Init(const VideoCodecParam* param) override;
  int32_t Release() override;
  int32_t SetDisplayWindow(void*) override { return 0; }
  int32_t GetDisplayWindow(void**) override { return 0; }
  int32_t SetCodecParam(const VideoCodecParam*) override { return 0; }
  int32_t GetCodecParam(VideoCodecParam* param) override;
  void PushVideoFrame(const VCodecBuffer* frame) override;
  void SetMediaCallback(VideoFrameCallback frame, VideoErrorCallback error) override {
    frame_ = frame;
    error_ = error;
  }
  void SetEncodeTypeIDR(int32_t) override {}
  void RaiseError(int32_t event) { error_(user_, event, 0); }
  // With deliverPictures off: hands back the pictures of the next `count`
  // pushes not answered yet, in order.
  void Answer(size_t count);

 private:
  void Deliver(const PushedFrame& frame);
  size_t answered_ = 0;
  FakeWorld* world_;
  FakeDecoderState* state_;
  void* user_;
  VideoFrameCallback frame_ = nullptr;
  VideoErrorCallback error_ = nullptr;
};

struct RenderCall {
  int64_t timestamp;
  int length, width, height;
  uint8_t first;  // the picture's first byte
  uint8_t uFirst; // the first byte of its U plane
};

class FakeRender final : public IZRMediaRender {
 public:
  explicit FakeRender(const VideoRenderCreateParam& param, int inputResult, int startResult)
      : param(param), inputResult_(inputResult), startResult_(startResult) {}
  int InputNewestMediaFrame(const uint8_t*, int, int64_t, int, int) override { return 0; }
  int InputMediaFrame(const uint8_t* picture, int, int, int, int16_t, int16_t aspx, int16_t aspy) override {
    if (picture == nullptr) renderModes.emplace_back(aspx, aspy);
    return 0;
  }
  int InputMediaFrame(const uint8_t* picture, int length, int64_t timestamp, int width, int height) override {
    std::lock_guard<std::mutex> lock(mutex);
    pictures.push_back({timestamp, length, width, height, picture[0], picture[width * height]});
    return inputResult_;
  }
  // Form 3 (send streams' previews): kept as the last queued picture; a
  // null picture (the background request) is counted apart.
  int InputMediaFrame(const uint8_t* picture, int length, int width, int height) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (picture == nullptr) {
      ++backgrounds;
      return backgroundResult;
    }
    ++queued;
    lastQueued.assign(picture, picture + (length > 0 ? length : width * height * 3 / 2));
    return queuedResult;
  }
  int Start() override {
    ++starts;
    return startResult_;
  }
  int Stop() override {
    ++stops;
    return 0;
  }
  void SetAudioTimeStamp(int64_t time) override { audioTimes.push_back(time); }
  int SetVideoOrientation(int orientation, int) override {
    lastOrientation = orientation;
    return 0;
  }
  int SetTimePointCallback(TimePointCallback, int) override {
    ++timePointCalls;
    return 0;
  }
  int GetDrawDelayMs(int64_t* ms) override {
    if (drawDelayMs.load() < 0) return -1;
    *ms = drawDelayMs.load();
    return 0;
  }
  int NotifyStopReceiving(int reason) override {
    lastStopReason = reason;
    return 0;
  }
  int SetDefaultPicture(int kind, const char* path) override {
    defaults.push_back(std::to_string(kind) + ":" + path);
    return 0;
  }
  int SetVirtualLayerInfo(int width, int height, const VirtualLayerInfo* items, int count) override {
    layouts.push_back({width, height, std::vector<VirtualLayerInfo>(items, items + count)});
    return count > 0 ? layoutResult : -1;
  }
  int DrawElement(DrawElementParam*) override { return ++draws; }
  int DrawCommand(DrawCommandParam*) override { return ++draws; }
  int SetCallback(IZRMediaCallback* sink) override {
    sinks.push_back(sink);
    return 0;
  }
  size_t PictureCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return pictures.size();
  }

  const VideoRenderCreateParam param;
  std::mutex mutex;
  std::vector<RenderCall> pictures;  // guarded by mutex
  std::atomic<int> starts{0}, stops{0}, timePointCalls{0};
  std::atomic<int64_t> drawDelayMs{-1};  // what it says its drawing takes; -1: it cannot tell
  std::atomic<int> lastOrientation{-1}, lastStopReason{-1};
  std::vector<std::string> defaults;
  // Layout and annotation calls (document and whiteboard streams), made on
  // the test's thread.
  struct Layout {
    int width, height;
    std::vector<VirtualLayerInfo> items;
  };
  std::vector<Layout> layouts;
  int layoutResult = 0;  // count 0 is always refused, as the real render does
  std::vector<std::pair<int, int>> renderModes;
  std::vector<int64_t> audioTimes;
  std::vector<IZRMediaCallback*> sinks;
  std::atomic<int> draws{0};
  // Form 3 inputs; guarded by mutex.
  int queued = 0;
  int backgrounds = 0;
  std::vector<uint8_t> lastQueued;
  int queuedResult = 0;
  int backgroundResult = 0;

 private:
  int inputResult_;
  int startResult_;
};

struct LivePicture {
  int liveID;
  LiveSourceInfo info;
  int64_t timestamp;
};

// Everything the fakes share with a test. Settings may be changed between
// steps; counters are atomics where a stream thread writes them.
struct FakeWorld {
  FakeWorld() { CurrentWorld() = this; }
  ~FakeWorld() { CurrentWorld() = nullptr; }

  avcore::VideoRecvEnv Env(avcore::DecodeDriver driver = avcore::DecodeDriver::kCaller);

  // Settings.
  std::atomic<int64_t> clock{100000};
  std::atomic<int> renderVideo{1}, isPlayer{0}, hardware{0}, configured{-1}, margin{100};
  std::string defaultPictures[3];
  std::atomic<FrameworkEventCallback> event{nullptr};

  // Decoder behaviour.
  uint32_t pixFmt = codec::kPixI420;
  bool deliverPictures = true;  // each push hands back one picture at once
  int64_t decodeMs = 0;         // the fake clock moves on this much while a push decodes
  bool failCreate = false;
  std::atomic<int> releaseResult{0};

  // Render behaviour.
  bool failRenderCreate = false;
  int renderStartResult = 0;
  int renderInputResultOfFirst = 0;  // the first render made refuses pictures with it

  std::mutex mutex;
  std::vector<std::unique_ptr<FakeDecoderState>> decoders;  // in creation order
  std::vector<FakeRender*> liveRenders;                     // not yet destroyed
  std::vector<VideoRenderCreateParam> renderParams;         // every creation
  int rendersDestroyed = 0;
  FakeDecoder* lastDecoder = nullptr;
  std::vector<LivePicture> livePictures;
  std::vector<LivePicture> recordPictures;  // composed record pictures (document streams)

  FakeDecoderState& Decoder(size_t i) { return *decoders.at(i); }
  FakeRender* RenderFor(ZRWindowHandle window) {
    for (FakeRender* r : liveRenders)
      if (r->param.displayWindow == window) return r;
    return nullptr;
  }
};

inline FakeWorld*& CurrentWorld() {
  static FakeWorld* world = nullptr;
  return world;
}

inline int32_t FakeDecoder::Init(const VideoCodecParam*) { return 0; }
inline int32_t FakeDecoder::Release() {
  int result = world_->releaseResult.load();
  if (result == 0) state_->released = true;
  return result;
}
inline int32_t FakeDecoder::GetCodecParam(VideoCodecParam* param) {
  *param = state_->param;
  param->pix_fmt = world_->pixFmt;
  return 0;
}

// A picture of the decoder's size: luma bytes (ts & 0xff); in NV12 the
// chroma plane alternates 0x40 (U) and 0xc0 (V), in I420 U is 0x40.
inline void FakeDecoder::PushVideoFrame(const VCodecBuffer* frame) {
  state_->pushes.push_back({std::vector<uint8_t>(frame->data, frame->data + frame->length),
                            static_cast<int64_t>(frame->timestamp), frame->value, frame->keyFrame});
  if (!world_->deliverPictures) return;
  answered_ = state_->pushes.size();
  Deliver(state_->pushes.back());
}

inline void FakeDecoder::Answer(size_t count) {
  for (; count > 0 && answered_ < state_->pushes.size(); --count) Deliver(state_->pushes[answered_++]);
}

inline void FakeDecoder::Deliver(const PushedFrame& frame) {
  world_->clock += world_->decodeMs;
  const int w = state_->param.width, h = state_->param.height;
  std::vector<uint8_t> picture(static_cast<size_t>(w) * h * 3 / 2);
  std::memset(picture.data(), static_cast<int>(frame.timestamp & 0xff), static_cast<size_t>(w) * h);
  uint8_t* chroma = picture.data() + w * h;
  for (int i = 0; i < w * h / 2; ++i)
    chroma[i] = world_->pixFmt == codec::kPixNv12 ? (i % 2 ? 0xc0 : 0x40) : (i < w * h / 4 ? 0x40 : 0xc0);
  VCodecBuffer out{picture.data(), static_cast<int32_t>(picture.size()), frame.value,
                   static_cast<uint64_t>(frame.timestamp), 0};
  frame_(user_, &out, 1);
}

inline avcore::VideoRecvEnv FakeWorld::Env(avcore::DecodeDriver driver) {
  avcore::VideoRecvEnv env;
  env.driver = driver;
  env.decoder.create = [](VideoCodecParam* param, uint8_t, void* user) -> IVideoCodec* {
    FakeWorld* w = CurrentWorld();
    if (w->failCreate) return nullptr;
    std::lock_guard<std::mutex> lock(w->mutex);
    w->decoders.push_back(std::make_unique<FakeDecoderState>());
    w->decoders.back()->param = *param;
    w->lastDecoder = new FakeDecoder(w, w->decoders.back().get(), user);
    return w->lastDecoder;
  };
  env.decoder.destroy = [](IVideoCodec* codec) { delete codec; };
  env.decoder.setCallBack = [](IVideoCodec* codec, VideoFrameCallback frame, VideoErrorCallback error) {
    codec->SetMediaCallback(frame, error);
    return 0;
  };
  env.decoder.init = [](IVideoCodec* codec, const VideoCodecParam* param) { return codec->Init(param); };
  env.decoder.getCodecParam = [](IVideoCodec* codec, VideoCodecParam* param) { return codec->GetCodecParam(param); };
  env.decoder.release = [](IVideoCodec* codec) { return codec->Release(); };
  env.decoder.push = [](IVideoCodec* codec, const VCodecBuffer* frame) { codec->PushVideoFrame(frame); };
  env.render.create = [](const VideoRenderCreateParam* param) -> IZRMediaRender* {
    FakeWorld* w = CurrentWorld();
    std::lock_guard<std::mutex> lock(w->mutex);
    w->renderParams.push_back(*param);
    if (w->failRenderCreate) return nullptr;
    const int input = w->renderParams.size() == 1 ? w->renderInputResultOfFirst : 0;
    auto* render = new FakeRender(*param, input, w->renderStartResult);
    w->liveRenders.push_back(render);
    return render;
  };
  env.render.destroy = [](IZRMediaRender* render) {
    FakeWorld* w = CurrentWorld();
    std::lock_guard<std::mutex> lock(w->mutex);
    auto* fake = static_cast<FakeRender*>(render);
    std::erase(w->liveRenders, fake);
    ++w->rendersDestroyed;
    delete fake;
  };
  env.clockMs = [this] { return clock.load(); };
  env.qosClockMs = nullptr;
  env.renderVideo = [this] { return renderVideo.load(); };
  env.isPlayer = [this] { return isPlayer.load(); };
  env.hardwareDecoder = [this] { return hardware.load(); };
  env.configuredDecoderType = [this] { return configured.load(); };
  env.rightMarginMs = [this] { return margin.load(); };
  env.defaultPicture = [this](int kind) { return defaultPictures[kind]; };
  env.eventCallback = [this] { return event.load(); };
  env.liveFrame = [this](int liveID, const LiveSourceInfo* info, const uint8_t*, int, int64_t timestamp, int) {
    std::lock_guard<std::mutex> lock(mutex);
    livePictures.push_back({liveID, *info, timestamp});
  };
  env.liveRecordFrame = [this](int liveID, const LiveSourceInfo* info, const uint8_t*, int) {
    std::lock_guard<std::mutex> lock(mutex);
    recordPictures.push_back({liveID, *info, 0});
  };
  return env;
}

// The fakes' environment around the codec hub's real decoders and the real
// clock (pictures are paced by their stamps), on the stream's own thread:
// a receive stream that decodes what a send stream made.
inline avcore::VideoRecvEnv RealDecoderEnv(FakeWorld& world) {
  avcore::VideoRecvEnv env = world.Env(avcore::DecodeDriver::kOwnThread);
  const avcore::VideoRecvEnv real = avcore::FrameworkVideoRecvEnv();
  env.decoder = real.decoder;
  env.clockMs = real.clockMs;
  return env;
}

}  // namespace vrtest
