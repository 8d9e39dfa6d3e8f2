// Video send path speed: pictures per second from the capture's hand-over
// to the video packets of the typed callback, through the send stream, the
// real codec hub and X264Plug ('264s'), against encoding the same pictures
// with plain libx264 (the plug-in's preset, tune, threading, rate control
// and GOP) in the same run; one picture in flight on both sides.
//
//   build/bench/video_send_bench
//
// Counters: "fps"; "allocs/picture" on the send path (a replaced global
// operator new counts every thread's allocations once the stream runs, the
// hub's worker included). The last line gives send/plain fps for 720p and
// 1080p (medians of interleaved repetitions, see median_ratio.h).
#include <benchmark/benchmark.h>
#include <x264.h>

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

namespace {

std::atomic<long> g_allocations{0};

// The encoder admits at most `fps` pictures a second of real time: a high
// rate lets both sides go as fast as they encode. The GOP follows it.
constexpr int kFps = 1000;
constexpr int kBitrate = 40000000;
constexpr int kPictures = 8;

// The typed callback counts picture packets without keeping them.
struct Packets {
  std::mutex mutex;
  std::condition_variable changed;
  size_t pictures = 0;
  static void OnPacket(int, const uint8_t*, int, int kind);
  bool Wait(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(20), [&] { return pictures >= n; });
  }
};
Packets g_packets;
void Packets::OnPacket(int, const uint8_t*, int, int kind) {
  if (kind != 2 && kind != 3) return;
  {
    std::lock_guard<std::mutex> lock(g_packets.mutex);
    ++g_packets.pictures;
  }
  g_packets.changed.notify_all();
}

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
  VideoEncodeParam enc{w, h, kFps, kBitrate, 0, 0, 1};
  stream->SetSource(&source);
  stream->SetVideoCaptureParam(&cap);
  stream->SetVideoEncodeParam(&enc);
  stream->RegisterFrameSendTypeFunc(&Packets::OnPacket);
  if (stream->StartStream() != 0) {
    state.SkipWithError("send stream did not start");
    LeaveCodec();
    return;
  }
  size_t sent = 0;
  {
    std::lock_guard<std::mutex> lock(g_packets.mutex);
    g_packets.pictures = 0;
  }
  auto one = [&](size_t n) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      world.Capture()->Deliver(pictures[n % pictures.size()]);
      if (g_packets.Wait(sent + 1)) break;
    }
    std::lock_guard<std::mutex> lock(g_packets.mutex);
    sent = g_packets.pictures;
  };
  for (int i = 0; i < 4; ++i) one(i);  // warm-up: first picture, buffers
  const long before = g_allocations.load();
  size_t pushed = 0;
  for (auto _ : state) one(pushed++);
  const long allocations = g_allocations.load() - before;
  stream->StopStream();
  stream.reset();
  LeaveCodec();
  state.counters["fps"] = benchmark::Counter(static_cast<double>(pushed), benchmark::Counter::kIsRate);
  state.counters["allocs/picture"] = static_cast<double>(allocations) / static_cast<double>(pushed ? pushed : 1);
}

void BM_PlainX264(benchmark::State& state) {
  const int h = static_cast<int>(state.range(0)), w = WidthOf(h);
  const auto& pictures = Pictures(h);
  x264_param_t p;
  x264_param_default_preset(&p, "veryfast", "zerolatency");
  p.i_threads = 1;
  p.b_sliced_threads = 1;
  p.i_sync_lookahead = 0;
  p.i_width = w;
  p.i_height = h;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = kFps;
  p.i_fps_den = 1;
  p.i_keyint_max = kFps;
  p.i_keyint_min = 1;
  p.i_bframe = 0;
  p.i_frame_reference = 1;
  p.analyse.i_me_method = X264_ME_HEX;
  p.analyse.i_subpel_refine = 3;
  p.analyse.b_transform_8x8 = 0;
  p.rc.i_rc_method = X264_RC_CRF;
  p.rc.f_rf_constant = 23.0f;
  p.rc.i_vbv_max_bitrate = kBitrate / 1000;
  p.rc.i_vbv_buffer_size = kBitrate / 1000;
  p.rc.b_mb_tree = 0;
  p.rc.i_lookahead = 0;
  p.i_log_level = X264_LOG_NONE;
  x264_t* encoder = x264_encoder_open(&p);
  if (encoder == nullptr) {
    state.SkipWithError("x264_encoder_open failed");
    return;
  }
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  in.img.i_stride[0] = w;
  in.img.i_stride[1] = in.img.i_stride[2] = w / 2;
  int64_t pts = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    uint8_t* base = const_cast<uint8_t*>(pictures[size_t(pts) % pictures.size()].data());
    in.img.plane[0] = base;
    in.img.plane[1] = base + size_t(w) * h;
    in.img.plane[2] = base + size_t(w) * h * 5 / 4;
    in.i_pts = pts++;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(encoder, &nals, &count, &in, &out);
    if (size > 0) bytes += size_t(size);
  }
  x264_encoder_close(encoder);
  benchmark::DoNotOptimize(bytes);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(pts), benchmark::Counter::kIsRate);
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
