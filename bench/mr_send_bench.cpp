// Two-resolution send path speed: captured 1280x720 pictures per second
// through VideoSendMRStream, each leaving as an HD 1280x720 and an SD
// 640x360 picture packet (the real codec hub and X264Plug, '264s' for
// both), against a plain bilinear libyuv scale and two plain libx264
// encoders (the plug-in's settings) on the same pictures in the same run;
// one picture in flight on both sides.
//
//   build/bench/mr_send_bench
//
// The last line gives MR stream/plain fps (medians of interleaved
// repetitions, see median_ratio.h).
#include <benchmark/benchmark.h>
#include <libyuv/scale.h>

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
  MRVideoEncodeParam hd{kW, kH, kFps, kBitrate, 1, 0, 0, 1}, sd{kSW, kSH, kFps, kSdBitrate, 1, 0, 0, 1};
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

void BM_PlainScaleAndTwoX264(benchmark::State& state) {
  const auto& pictures = Pictures();
  bench::PlainX264Encoder hd(kW, kH, kFps, kBitrate), sd(kSW, kSH, kFps, kSdBitrate);
  if (!hd.ok() || !sd.ok()) {
    state.SkipWithError("x264_encoder_open failed");
    return;
  }
  std::vector<uint8_t> scaled(size_t(kSW) * kSH * 3 / 2);
  uint8_t* su = scaled.data() + kSW * kSH;
  uint8_t* sv = su + kSW * kSH / 4;
  size_t pushed = 0, bytes = 0;
  for (auto _ : state) {
    const uint8_t* p = pictures[pushed++ % pictures.size()].data();
    const uint8_t* u = p + kW * kH;
    const uint8_t* v = u + kW * kH / 4;
    bytes += hd.Encode(p);
    libyuv::I420Scale(p, kW, u, kW / 2, v, kW / 2, kW, kH, scaled.data(), kSW, su, kSW / 2, sv, kSW / 2, kSW, kSH,
                      libyuv::kFilterBilinear);
    bytes += sd.Encode(scaled.data());
  }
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
