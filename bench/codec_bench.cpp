// Codec speed: decoding H.264 through the hub's exports (queue, worker,
// packed I420 copy, callback) against plain single-threaded libavcodec
// decoding of the same frames in the same run, and encoding 720p25.
//
//   build/bench/codec_bench
//
// The last line gives hub fps / plain fps for 720p and 1080p (medians of
// interleaved repetitions, see median_ratio.h).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "annexb_stream.h"
#include "codec/codec_types.h"
#include "codec_hub.h"
#include "median_ratio.h"
#include "reference_decode.h"
#include "soft_encode.h"
#include "worker_priority.h"

namespace {

int quiet_log(const char*, ...) { return 0; }

struct Stream {
  std::vector<codec_test::PushUnit> units;
  int pictures = 0;
};

const Stream& stream(int height) {
  static Stream s720, s1080;
  Stream& s = height == 720 ? s720 : s1080;
  if (s.units.empty()) {
    std::string file = std::string(CODEC_FIXTURE_DIR) +
                       (height == 720 ? "/h264_bench_1280x720.h264" : "/h264_bench_1920x1080.h264");
    s.units = codec_test::split_stream(codec_test::read_file(file), x264plug::NalSyntax::h264);
    for (const auto& unit : s.units) s.pictures += unit.picture;
  }
  return s;
}

// Counts pictures; the pusher waits while too many are in flight so the
// decoder's overflow rule never drops frames.
struct Counter {
  std::mutex mutex;
  std::condition_variable changed;
  int64_t delivered = 0;
  uint64_t checksum = 0;
  static void on_frame(void* user, const VCodecBuffer* frame, uint8_t) {
    auto* self = static_cast<Counter*>(user);
    {
      std::lock_guard lock(self->mutex);
      ++self->delivered;
      self->checksum += frame->data[frame->length / 2];
    }
    self->changed.notify_one();
  }
  void wait_until(int64_t count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return delivered >= count; });
  }
};

void BM_DecodeThroughHub(benchmark::State& state) {
  const int height = static_cast<int>(state.range(0));
  const Stream& s = stream(height);
  SetLogFun(quiet_log, quiet_log, quiet_log, quiet_log);
  EnterCodec();
  Counter counter;
  VideoCodecParam param{};
  param.type = codec::kType264Soft;
  param.width = height == 720 ? 1280 : 1920;
  param.height = height;
  param.fps = 25;
  IVideoCodec* decoder = ZRVideoCodecCreate(&param, 0, &counter);
  ZRVideoCodecSetCallBack(decoder, Counter::on_frame, nullptr);
  ZRVideoCodecInit(decoder, &param);
  int64_t expected = 0;
  for (auto _ : state) {
    for (const auto& unit : s.units) {
      VCodecBuffer frame{const_cast<uint8_t*>(unit.bytes.data()), static_cast<int32_t>(unit.bytes.size()),
                         0, 0, static_cast<uint8_t>(unit.key)};
      if (unit.picture) {
        ++expected;
        counter.wait_until(expected - 6);  // keep a few queued, never 10
      }
      ZRPushVideoFrame(decoder, &frame);
    }
    counter.wait_until(expected);
  }
  ZRVideoCodecRelease(decoder);
  ZRVideoCodecDestroy(decoder);
  LeaveCodec();
  state.counters["fps"] = benchmark::Counter(static_cast<double>(expected), benchmark::Counter::kIsRate);
}

void BM_DecodePlainLibavcodec(benchmark::State& state) {
  const int height = static_cast<int>(state.range(0));
  const Stream& s = stream(height);
  int64_t pictures = 0;
  uint64_t checksum = 0;
  for (auto _ : state) {
    codec_test::ReferenceDecoder decoder(AV_CODEC_ID_H264);
    for (const auto& unit : s.units)
      decoder.decode(unit.bytes, [&](const AVFrame& frame) {
        ++pictures;
        checksum += frame.data[0][0];
      });
  }
  benchmark::DoNotOptimize(checksum);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
}

// The encoder's own speed: the frame-rate gate is fed a clock that always
// lets the next picture in, and pacing is off; a real 25 fps source is
// served as long as this stays above 25.
void BM_Encode720p25(benchmark::State& state) {
  codec::CodecLogger log;
  log.set_writers(quiet_log, quiet_log, quiet_log, quiet_log);
  uint64_t clock = 1000000;
  Counter counter;
  x264plug::SoftEncode::Timing timing{[&clock] { return clock; }, false, nullptr, nullptr};
  x264plug::SoftEncode encoder(&counter, log, timing);
  VideoCodecParam param{};
  param.type = static_cast<uint32_t>(state.range(0));
  param.rateControl = codec::kRateCrf;
  param.width = 1280;
  param.height = 720;
  param.fps = 25;
  param.bitrate = 1500000;
  param.pix_fmt = codec::kPixI420;
  encoder.SetMediaCallback(Counter::on_frame, nullptr);
  if (encoder.Init(&param) != 0) {
    state.SkipWithError("encoder init failed");
    return;
  }
  std::vector<std::vector<uint8_t>> pictures(25);
  for (int i = 0; i < 25; ++i) {
    pictures[i].resize(1280 * 720 * 3 / 2);
    for (size_t j = 0; j < pictures[i].size(); ++j) pictures[i][j] = uint8_t((j % 1280) + (j / 1280) + i * 3);
  }
  VCodecBuffer frame{pictures[0].data(), static_cast<int32_t>(pictures[0].size()), 0, 0, 0};
  encoder.PushVideoFrame(&frame);  // the gate's first push is refused
  int64_t pushed = 0;
  for (auto _ : state) {
    for (int i = 0; i < 25; ++i) {
      clock += 40;
      // One picture in flight: the next waits until this one came out.
      int64_t before;
      {
        std::lock_guard lock(counter.mutex);
        before = counter.delivered;
      }
      frame.data = pictures[i].data();
      frame.value = static_cast<int32_t>(pushed++);
      encoder.PushVideoFrame(&frame);
      counter.wait_until(before + 1);
    }
  }
  encoder.Release();
  state.counters["fps"] = benchmark::Counter(static_cast<double>(pushed), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_DecodePlainLibavcodec)->Arg(720)->Arg(1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeThroughHub)->Arg(720)->Arg(1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Encode720p25)->Arg(codec::kType264Soft)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  // The hub decodes on a worker of raised priority (where the system allows
  // it); plain decoding runs on this thread, which gets the same priority so
  // that a loaded machine does not favour one side.
  x264plug::raise_worker_priority();
  return bench::run_with_median_ratios(argc, argv, "fps", "BM_DecodeThroughHub", "BM_DecodePlainLibavcodec",
                                       {"720", "1080"}, "hub/plain decoding fps");
}
