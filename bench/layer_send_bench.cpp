// Layer send path speed: pictures per second at 1080p from a virtual
// camera's hand-over (picture with a two-source layout: the document and
// one annotation layer) to the HD video packets with the layout extension,
// through VirtualLayerSendStream, the real codec hub and X264Plug ('264s'),
// against encoding the same pictures with plain libx264 in the same run;
// one picture in flight on both sides.
//
//   build/bench/layer_send_bench
//
// The last line gives layer send/plain fps (medians of interleaved
// repetitions, see median_ratio.h).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "avcore/layer/layer_send_stream.h"
#include "avcore/layer/tests/layer_send_env.h"
#include "codec_hub.h"
#include "median_ratio.h"
#include "plain_x264.h"
#include "send_path_loop.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kFps = 1000;  // the encoder admits pictures as fast as they come
constexpr int kBitrate = 40000000;
constexpr int kPictures = 8;

bench::PicturePackets g_packets(1);
void OnPacket(int, const uint8_t*, int, int kind) { g_packets.Count(0, kind); }
void OnSD(int, const uint8_t*, int, int) {}

// Pictures followed by their time stamp and, for the stream, the layout.
const std::vector<std::vector<uint8_t>>& Pictures() {
  static std::vector<std::vector<uint8_t>> pictures;
  if (pictures.empty()) {
    for (int n = 0; n < kPictures; ++n) {
      std::vector<uint8_t> frame = vstest::CapturedFrame(kWidth, kHeight, 1000 + 40 * n);
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
          frame[size_t(y) * kWidth + x] = uint8_t((x + 5 * n) / 6 + y / 5 + ((x * y) & 7));
      pictures.push_back(std::move(frame));
    }
  }
  return pictures;
}

const std::vector<std::vector<uint8_t>>& LayoutFrames() {
  static std::vector<std::vector<uint8_t>> frames;
  if (frames.empty()) {
    const std::array<std::array<int32_t, 13>, 2> items = {
        {{1, kWidth, kHeight, 0, 0, 0, 0, 0, 0, 0, kWidth, kHeight, 1},
         {7, kWidth, kHeight, 0, 0, 0, 0, 5, 0, 0, kWidth, kHeight, 2}}};
    for (const auto& picture : Pictures()) {
      std::vector<uint8_t> f = picture;
      const int16_t count = 2;
      const auto* c = reinterpret_cast<const uint8_t*>(&count);
      f.insert(f.end(), c, c + 2);
      for (const auto& item : items) {
        const auto* b = reinterpret_cast<const uint8_t*>(item.data());
        f.insert(f.end(), b, b + 52);
      }
      frames.push_back(std::move(f));
    }
  }
  return frames;
}

void BM_LayerSendPath(benchmark::State& state) {
  const auto& frames = LayoutFrames();
  EnterCodec();
  vstest::SendWorld world;
  auto stream = std::make_unique<avcore::VirtualLayerSendStream>(layertest::RealEncoderLayerSendEnv(world));
  StreamSource source{0, "Virtual Cam", 11, 0};
  VideoCaptureParam cap{0, 0, kWidth, kHeight, kFps, 0};
  MRVideoEncodeParam hd{kWidth, kHeight, kFps, kBitrate, 1, 0, 0, 1};
  MRVideoEncodeParam sd{960, 540, kFps, kBitrate / 4, 0, 0, 0, 1};
  stream->SetSource(&source);
  stream->SetVideoCaptureParam(&cap);
  stream->SetVideoEncodeParam(&hd, 0);
  stream->SetVideoEncodeParam(&sd, 1);
  stream->RegisterMRFrameSendTypeFunc(&OnPacket, &OnSD);
  if (stream->StartStream() != 0) {
    state.SkipWithError("layer send stream did not start");
    LeaveCodec();
    return;
  }
  const size_t pushed =
      bench::DrivePictures(state, g_packets, [&](size_t n) { world.Capture()->Deliver(frames[n % frames.size()]); });
  stream->StopStream();
  stream.reset();
  LeaveCodec();
  state.counters["fps"] = benchmark::Counter(static_cast<double>(pushed), benchmark::Counter::kIsRate);
}

void BM_PlainX264(benchmark::State& state) {
  const int keyint = bench::StreamKeyInterval(&avcore::ChooseMREncoder, 0, 1, kFps);
  bench::PlainX264(state, kWidth, kHeight, kFps, kBitrate, keyint, Pictures());
}

}  // namespace

BENCHMARK(BM_PlainX264)->Arg(1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LayerSendPath)->Arg(1080)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  return bench::run_with_median_ratios(argc, argv, "fps", "BM_LayerSendPath", "BM_PlainX264", {"1080"},
                                       "layer send path/plain x264 fps");
}
