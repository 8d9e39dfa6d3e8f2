// The video receive path for 720p H.264: packets pushed into a
// VideoRecvStream (intake, decode thread, codec hub, X264Plug, picture
// delivery to a render) against plain libavcodec decoding of the same
// stream in the same run. Reports push-to-render latency, frames per second
// and, as the last line, the ratio of the two rates.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "avcore/video/tests/fixture_packets.h"
#include "avcore/video/video_recv_env.h"
#include "avcore/video/video_recv_stream.h"
#include "codec_hub.h"
#include "median_ratio.h"
#include "reference_decode.h"

using namespace avcore;

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::vector<uint8_t>>& Packets() {
  static const auto packets =
      vrtest::FixturePackets(std::string(CODEC_FIXTURE_DIR) + "/h264_bench_1280x720.h264", 1280, 720);
  return packets;
}

bool IsPicture(const std::vector<uint8_t>& packet) {
  const int type = packet[8] & 0x1f;
  return type != 7 && type != 8;
}

// A render that only notes when a picture arrives.
struct ArrivalRender final : IZRMediaRender {
  std::mutex mutex;
  std::condition_variable arrived;
  size_t count = 0;  // guarded by mutex
  Clock::time_point last;

  int InputNewestMediaFrame(const uint8_t*, int, int64_t, int, int) override { return 0; }
  int InputMediaFrame(const uint8_t*, int, int, int, int16_t, int16_t, int16_t) override { return 0; }
  int InputMediaFrame(const uint8_t*, int, int64_t, int, int) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++count;
    last = Clock::now();
    arrived.notify_all();
    return 0;
  }
  int InputMediaFrame(const uint8_t*, int, int, int) override { return 0; }
  int Start() override { return 0; }
  int Stop() override { return 0; }
  void SetAudioTimeStamp(int64_t) override {}
  int SetVideoOrientation(int, int) override { return 0; }
  int SetTimePointCallback(TimePointCallback, int) override { return 0; }
};
ArrivalRender* g_render = nullptr;

int32_t Quiet(const char*, ...) { return 0; }

void BM_ReceivePath720p(benchmark::State& state) {
  SetLogFun(&Quiet, &Quiet, &Quiet, &Quiet);
  EnterCodec();
  avcore::VideoRecvEnv env = avcore::FrameworkVideoRecvEnv();
  env.render.create = [](const VideoRenderCreateParam*) -> IZRMediaRender* { return g_render; };
  env.render.destroy = [](IZRMediaRender*) {};
  env.renderVideo = [] { return 1; };
  env.configuredDecoderType = [] { return 0; };
  double latencyMs = 0;
  size_t frames = 0;
  for (auto _ : state) {
    ArrivalRender render;
    g_render = &render;
    VideoRecvStream stream(env);
    stream.SetStreamID(101);
    stream.SetDisplayWindow(1, -2, -2);
    stream.StartStream();
    size_t pictures = 0;
    for (const auto& packet : Packets()) {
      const Clock::time_point pushed = Clock::now();
      stream.OnMediaFrame(6, 0, packet.data(), static_cast<int>(packet.size()));
      if (!IsPicture(packet)) continue;
      // One picture in flight: the time from push to render is the latency.
      ++pictures;
      std::unique_lock<std::mutex> lock(render.mutex);
      render.arrived.wait(lock, [&] { return render.count >= pictures; });
      latencyMs += std::chrono::duration<double, std::milli>(render.last - pushed).count();
    }
    frames += pictures;
    stream.StopStream();
    g_render = nullptr;
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["push_to_render_ms"] = latencyMs / static_cast<double>(frames ? frames : 1);
}

void BM_PlainLibavcodec720p(benchmark::State& state) {
  size_t frames = 0;
  for (auto _ : state) {
    codec_test::ReferenceDecoder decoder(AV_CODEC_ID_H264);
    std::vector<uint8_t> key;  // parameter sets go in front of the next picture
    for (const auto& packet : Packets()) {
      std::vector<uint8_t> unit(packet.begin() + 4, packet.begin() + 4 + (packet.size() - 4 - (IsPicture(packet) ? 15 : 0)));
      if (!IsPicture(packet)) {
        key.insert(key.end(), unit.begin(), unit.end());
        continue;
      }
      key.insert(key.end(), unit.begin(), unit.end());
      decoder.decode(key, [&](const AVFrame& frame) { benchmark::DoNotOptimize(frame.data[0]); ++frames; });
      key.clear();
    }
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PlainLibavcodec720p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReceivePath720p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The last line: receive path fps / plain decoding fps (medians of
// interleaved repetitions).
int main(int argc, char** argv) {
  return bench::run_with_median_ratio(argc, argv, "fps", "BM_ReceivePath720p", "BM_PlainLibavcodec720p",
                                      "receive path/plain decoding fps");
}
