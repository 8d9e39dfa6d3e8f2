// Two-resolution send path speed: captured 1280x720 pictures per second
// through VideoSendMRStream, each leaving as an HD 1280x720 and an SD
// 640x360 picture packet (the real codec hub and X264Plug, '264s' for
// both), against a plain bilinear libyuv scale and two plain libx264
// encoders set up exactly as the plug-in sets itself up, each on a thread
// of its own as the stream's two encoders are, on the same pictures in the
// same run; one picture in flight on both sides. The ratio is then the
// stream's overhead.
//
//   build/bench/mr_send_bench
//
// The last line gives MR stream/plain fps (medians of interleaved
// repetitions, see median_ratio.h).
#include <benchmark/benchmark.h>
#include <libyuv/scale.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "avcore/video/tests/send_fakes.h"
#include "avcore/video/video_send_mr_stream.h"
#include "codec_hub.h"
#include "median_ratio.h"
#include "plain_x264.h"
#include "send_path_loop.h"

namespace {

constexpr int kW = 1280, kH = 720, kSW = 640, kSH = 360;
constexpr int kFps = 1000;  // the encoders admit pictures as fast as they come
constexpr int kBitrate = 20000000, kSdBitrate = 8000000;
constexpr int kPictures = 8;
constexpr int kCodecID = 0, kEncoderType = 1;  // H.264 in software

bench::PicturePackets g_packets(2);
void OnHD(int, const uint8_t*, int, int kind) { g_packets.Count(0, kind); }
void OnSD(int, const uint8_t*, int, int kind) { g_packets.Count(1, kind); }

const std::vector<std::vector<uint8_t>>& Pictures() {
  static std::vector<std::vector<uint8_t>> pictures;
  if (pictures.empty()) {
    for (int n = 0; n < kPictures; ++n) {
      std::vector<uint8_t> frame = vstest::CapturedFrame(kW, kH, 1000 + 40 * n);
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) frame[size_t(y) * kW + x] = uint8_t((x + 5 * n) / 6 + y / 5 + ((x * y) & 7));
      pictures.push_back(std::move(frame));
    }
  }
  return pictures;
}

void BM_MRSendPath(benchmark::State& state) {
  const auto& pictures = Pictures();
  EnterCodec();
  vstest::SendWorld world;
  avcore::MRSendEnv env{world.Env(), [](int) { return std::string(); }};
  env.video.encoder = avcore::FrameworkVideoSendEnv().encoder;
  auto stream = std::make_unique<avcore::VideoSendMRStream>(env);
  StreamSource source{0, "cam", 3, 0};
  VideoCaptureParam cap{0, 0, kW, kH, kFps, 0};
  MRVideoEncodeParam hd{kW, kH, kFps, kBitrate, 1, 0, kCodecID, kEncoderType},
      sd{kSW, kSH, kFps, kSdBitrate, 1, 0, kCodecID, kEncoderType};
  stream->SetSource(&source);
  stream->SetVideoCaptureParam(&cap);
  stream->SetVideoEncodeParam(&hd, 0);
  stream->SetVideoEncodeParam(&sd, 1);
  stream->RegisterMRFrameSendTypeFunc(&OnHD, &OnSD);
  if (stream->StartStream() != 0) {
    state.SkipWithError("MR stream did not start");
    LeaveCodec();
    return;
  }
  // A picture both encoders' rate gates let through gives one packet each.
  const size_t pushed =
      bench::DrivePictures(state, g_packets, [&](size_t n) { world.Capture()->Deliver(pictures[n % pictures.size()]); });
  stream->StopStream();
  stream.reset();
  LeaveCodec();
  state.counters["fps"] = benchmark::Counter(static_cast<double>(pushed), benchmark::Counter::kIsRate);
}

// The SD side of the plain pipeline on a thread of its own, as the stream's
// two encoders each have their own worker: Start hands it one picture,
// Wait returns once that picture is scaled and encoded.
class PlainSdSide {
 public:
  PlainSdSide(int keyint) : encoder_(kSW, kSH, kFps, kSdBitrate, keyint), scaled_(size_t(kSW) * kSH * 3 / 2) {
    thread_ = std::thread([this] { Run(); });
  }
  ~PlainSdSide() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  bool ok() const { return encoder_.ok(); }
  void Start(const uint8_t* picture) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      picture_ = picture;
    }
    changed_.notify_all();
  }
  size_t Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return picture_ == nullptr; });
    return bytes_;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return quit_ || picture_ != nullptr; });
      if (quit_) return;
      const uint8_t* p = picture_;
      lock.unlock();
      const uint8_t* u = p + kW * kH;
      const uint8_t* v = u + kW * kH / 4;
      uint8_t* su = scaled_.data() + kSW * kSH;
      uint8_t* sv = su + kSW * kSH / 4;
      libyuv::I420Scale(p, kW, u, kW / 2, v, kW / 2, kW, kH, scaled_.data(), kSW, su, kSW / 2, sv, kSW / 2, kSW,
                        kSH, libyuv::kFilterBilinear);
      const size_t bytes = encoder_.Encode(scaled_.data());
      lock.lock();
      bytes_ += bytes;
      picture_ = nullptr;
      changed_.notify_all();
    }
  }

  bench::PlainX264Encoder encoder_;
  std::vector<uint8_t> scaled_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const uint8_t* picture_ = nullptr;  // guarded by mutex_: the picture in work
  size_t bytes_ = 0;                  // guarded by mutex_
  bool quit_ = false;                 // guarded by mutex_
  std::thread thread_;
};

void BM_PlainScaleAndTwoX264(benchmark::State& state) {
  const auto& pictures = Pictures();
  const int keyint = bench::StreamKeyInterval(&avcore::ChooseMREncoder, kCodecID, kEncoderType, kFps);
  bench::PlainX264Encoder hd(kW, kH, kFps, kBitrate, keyint);
  PlainSdSide sd(keyint);
  if (!hd.ok() || !sd.ok()) {
    state.SkipWithError("x264_encoder_open failed");
    return;
  }
  size_t pushed = 0, bytes = 0;
  for (auto _ : state) {
    const uint8_t* p = pictures[pushed++ % pictures.size()].data();
    sd.Start(p);
    bytes += hd.Encode(p);
    sd.Wait();
  }
  bytes += sd.Wait();
  benchmark::DoNotOptimize(bytes);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(pushed), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_PlainScaleAndTwoX264)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MRSendPath)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  return bench::run_with_median_ratio(argc, argv, "fps", "BM_MRSendPath", "BM_PlainScaleAndTwoX264",
                                      "MR stream/plain scale + two x264 fps");
}
