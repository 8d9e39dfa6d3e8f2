// Video send path speed: pictures per second from the capture's hand-over
// to the video packets of the typed callback, through the send stream, the
// real codec hub and X264Plug ('264s'), against encoding the same pictures
// with plain libx264 set up exactly as the plug-in sets itself up for this
// stream, in the same run; one picture in flight on both sides. The ratio
// is then the send path's overhead.
//
//   build/bench/video_send_bench
//
// Counters: "fps"; "allocs/picture" on the send path (a replaced global
// operator new counts every thread's allocations once the stream runs, the
// hub's worker included). The last line gives send/plain fps for 720p and
// 1080p (medians of interleaved repetitions, see median_ratio.h).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <new>
#include <vector>

#include "avcore/video/tests/send_fakes.h"
#include "avcore/video/video_send_stream.h"
#include "codec_hub.h"
#include "median_ratio.h"
#include "plain_x264.h"
#include "send_path_loop.h"

namespace {

std::atomic<long> g_allocations{0};

// The encoder admits at most `fps` pictures a second of real time: a high
// rate lets both sides go as fast as they encode. The GOP follows it.
constexpr int kFps = 1000;
constexpr int kBitrate = 40000000;
constexpr int kCodecID = 0, kEncoderType = 1;  // H.264 in software
constexpr int kPictures = 8;

// The typed callback counts picture packets without keeping them.
bench::PicturePackets g_packets(1);
void OnPacket(int, const uint8_t*, int, int kind) { g_packets.Count(0, kind); }

int WidthOf(int height) { return height == 720 ? 1280 : 1920; }

const std::vector<std::vector<uint8_t>>& Pictures(int height) {
  static std::vector<std::vector<uint8_t>> p720, p1080;
  auto& pictures = height == 720 ? p720 : p1080;
  if (pictures.empty()) {
    const int w = WidthOf(height), h = height;
    for (int n = 0; n < kPictures; ++n) {
      std::vector<uint8_t> frame = vstest::CapturedFrame(w, h, 1000 + 40 * n);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) frame[size_t(y) * w + x] = uint8_t((x + 5 * n) / 6 + y / 5 + ((x * y) & 7));
      pictures.push_back(std::move(frame));
    }
  }
  return pictures;
}

void BM_SendPath(benchmark::State& state) {
  const int h = static_cast<int>(state.range(0)), w = WidthOf(h);
  const auto& pictures = Pictures(h);
  EnterCodec();
  vstest::SendWorld world;
  avcore::VideoSendEnv env = world.Env();
  env.encoder = avcore::FrameworkVideoSendEnv().encoder;
  auto stream = std::make_unique<avcore::VideoSendStream>(env);
  StreamSource source{0, "cam", 3, 0};
  VideoCaptureParam cap{0, 0, w, h, kFps, 0};
  VideoEncodeParam enc{w, h, kFps, kBitrate, 0, kCodecID, kEncoderType};
  stream->SetSource(&source);
  stream->SetVideoCaptureParam(&cap);
  stream->SetVideoEncodeParam(&enc);
  stream->RegisterFrameSendTypeFunc(&OnPacket);
  if (stream->StartStream() != 0) {
    state.SkipWithError("send stream did not start");
    LeaveCodec();
    return;
  }
  long before = 0;
  const size_t pushed = bench::DrivePictures(
      state, g_packets, [&](size_t n) { world.Capture()->Deliver(pictures[n % pictures.size()]); },
      [&] { before = g_allocations.load(); });
  const long allocations = g_allocations.load() - before;
  stream->StopStream();
  stream.reset();
  LeaveCodec();
  state.counters["fps"] = benchmark::Counter(static_cast<double>(pushed), benchmark::Counter::kIsRate);
  state.counters["allocs/picture"] = static_cast<double>(allocations) / static_cast<double>(pushed ? pushed : 1);
}

void BM_PlainX264(benchmark::State& state) {
  const int h = static_cast<int>(state.range(0));
  const int keyint = bench::StreamKeyInterval(&avcore::ChooseEncoder, kCodecID, kEncoderType, kFps);
  bench::PlainX264(state, WidthOf(h), h, kFps, kBitrate, keyint, Pictures(h));
}

}  // namespace

BENCHMARK(BM_PlainX264)->Arg(720)->Arg(1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SendPath)->Arg(720)->Arg(1080)->Unit(benchmark::kMillisecond)->UseRealTime();

// GCC pairs the replaced operators by name and warns about free() on memory
// from "new"; here both sides are malloc/free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  return bench::run_with_median_ratios(argc, argv, "fps", "BM_SendPath", "BM_PlainX264", {"720", "1080"},
                                       "send path/plain x264 fps");
}
