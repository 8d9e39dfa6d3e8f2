// Encoding speed of a 60 s session (1500 composed 1280 x 720 pictures at
// 25 fps) through the recorder's encoder (X264Plug's SoftEncode with the
// parameters the recorder gives it) against the ffmpeg program encoding the
// same pictures with libx264 and the same settings, in the same run. The
// last line prints our time over ffmpeg's (target: at most 1.2).
//
// The pictures are 25 composed canvases (20 tiles each) repeated; ffmpeg
// reads them from a raw file looped 60 times. The encoder's frame-rate gate
// is fed a clock that always lets the next picture in, and its pacing is
// off, so both sides run as fast as they can on one encoding thread.
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "codec/codec_logger.h"
#include "codec/codec_types.h"
#include "median_ratio.h"
#include "platform/spawn.h"
#include "recording/blend/frame_blend_impl.h"
#include "soft_encode.h"

namespace {

constexpr int kW = 1280, kH = 720, kFps = 25, kSeconds = 60, kBitrate = 1500000;
constexpr int kPictures = kFps * kSeconds;

int quiet_log(const char*, ...) { return 0; }

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// 25 canvases of a 20-tile session with moving content.
const std::vector<std::vector<uint8_t>>& Pictures() {
  static const auto* made = [] {
    auto* pictures = new std::vector<std::vector<uint8_t>>();
    frameblend::FrameBlend blend;
    BlendParam p{kFps, kW, kH, 2, 0x30A0FF00};
    blend.FrameBlendInit(&p);
    std::vector<VideoStreamInfo> tiles(20);
    for (int k = 0; k < 20; ++k) {
      VideoStreamInfo& t = tiles[size_t(k)];
      t = VideoStreamInfo{25, 320, 180, kW / 5, kH / 4, (k % 5) * (kW / 5), (k / 5) * (kH / 4), 0, k + 1, 0, {}};
      std::snprintf(t.label, sizeof t.label, "participant %d", k + 1);
    }
    BlendStreamList list{20, tiles.data()};
    blend.UpdateVideoStreamInfo(&list);
    std::vector<uint8_t> source(320 * 180 * 3 / 2);
    std::vector<uint8_t> canvas(size_t(kW) * kH * 3 / 2, 0);
    for (int i = 0; i < kFps; ++i) {
      for (int k = 0; k < 20; ++k) {
        for (size_t j = 0; j < source.size(); ++j) source[j] = uint8_t((j % 320) + (j / 320) * 2 + size_t(i * 5 + k * 11));
        BlendFrame f{25, 320, 180, k + 1, int32_t(source.size()), i, 0, source.data()};
        blend.PushFrame(&f);
      }
      blend.ComposeOnce(canvas.data());
      pictures->push_back(canvas);
    }
    return pictures;
  }();
  return *made;
}

// Counts encoded pictures by the value of their slice units.
struct Counter {
  std::mutex mutex;
  std::condition_variable changed;
  int64_t lastPicture = -1;
  static void on_frame(void* user, const VCodecBuffer* frame, uint8_t) {
    auto* self = static_cast<Counter*>(user);
    const uint8_t* d = frame->data;
    size_t start = (frame->length > 3 && d[2] == 1) ? 3 : 4;
    int type = frame->length > int(start) ? (d[start] & 0x1F) : 0;
    if (type != 1 && type != 5) return;
    {
      std::lock_guard lock(self->mutex);
      self->lastPicture = frame->value;
    }
    self->changed.notify_one();
  }
  void wait_for(int64_t picture) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return lastPicture >= picture; });
  }
};

void BM_SessionThroughPlugin(benchmark::State& state) {
  const auto& pictures = Pictures();
  codec::CodecLogger log;
  log.set_writers(quiet_log, quiet_log, quiet_log, quiet_log);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    uint64_t clock = 1000000;
    Counter counter;
    x264plug::SoftEncode::Timing timing{[&clock] { return clock; }, false, nullptr, nullptr};
    x264plug::SoftEncode encoder(&counter, log, timing);
    // What the recorder sets for H.264, software CBR.
    VideoCodecParam param{};
    param.type = codec::kType264Soft;
    param.rateControl = codec::kRateCbr;
    param.width = kW;
    param.height = kH;
    param.fps = kFps;
    param.bitrate = kBitrate;
    param.pix_fmt = codec::kPixI420;
    encoder.SetMediaCallback(Counter::on_frame, nullptr);
    if (encoder.Init(&param) != 0) {
      state.SkipWithError("encoder init failed");
      return;
    }
    VCodecBuffer frame{const_cast<uint8_t*>(pictures[0].data()), int32_t(pictures[0].size()), -1, 0, 0};
    encoder.PushVideoFrame(&frame);  // the gate refuses the first push
    for (int i = 0; i < kPictures; ++i) {
      clock += 1000 / kFps;
      frame.data = const_cast<uint8_t*>(pictures[size_t(i % kFps)].data());
      frame.value = i;
      frame.timestamp = uint64_t(i) * 40;
      encoder.PushVideoFrame(&frame);
      counter.wait_for(i);
    }
    encoder.Release();
  }
  state.counters["session_s"] = Seconds(start) / double(state.iterations());
}

std::string RawFile() {
  static const std::string path = [] {
    std::string p = (std::filesystem::temp_directory_path() / ("session_encode_bench_" + std::to_string(getpid()) + ".yuv")).string();
    std::ofstream out(p, std::ios::binary);
    for (const auto& picture : Pictures()) out.write(reinterpret_cast<const char*>(picture.data()), std::streamsize(picture.size()));
    return p;
  }();
  return path;
}

void BM_SessionWithFfmpeg(benchmark::State& state) {
  const std::string raw = RawFile();
  // The x264 settings of SoftEncode for this record, spelled for ffmpeg.
  const std::string x264 =
      "keyint=25:min-keyint=1:scenecut=0:bframes=0:ref=1:cabac=1:me=hex:merange=64:subme=3:trellis=0:"
      "8x8dct=0:weightp=0:partitions=i4x4,p8x8,b8x8:crf=23:qpmin=20:qpmax=35:qpstep=4:ratetol=0.3:"
      "vbv-maxrate=1500:vbv-bufsize=1500:vbv-init=0.9:ipratio=1.4:pbratio=1.3:aq-mode=2:aq-strength=0.5:"
      "mbtree=0:rc-lookahead=0:sync-lookahead=0:sliced-threads=1:level=4.1:deterministic=1:psy-rd=1.0,0.0:"
      "repeat-headers=1";
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    plat::Error error;
    pid_t pid = plat::spawn_program(
        "/usr/bin/ffmpeg",
        {"-nostdin", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "1280x720", "-r", "25",
         "-stream_loop", std::to_string(kSeconds - 1), "-i", raw, "-c:v", "libx264", "-preset", "veryfast", "-tune",
         "zerolatency", "-threads", "1", "-x264-params", x264, "-f", "h264", "/dev/null"},
        "", error);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
  }
  state.counters["session_s"] = Seconds(start) / double(state.iterations());
}

}  // namespace

BENCHMARK(BM_SessionThroughPlugin)->Arg(kSeconds)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SessionWithFfmpeg)->Arg(kSeconds)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv) {
  Pictures();
  int rc = bench::run_with_median_ratios(argc, argv, "session_s", "BM_SessionThroughPlugin", "BM_SessionWithFfmpeg",
                                         {std::to_string(kSeconds)}, "plugin/ffmpeg encoding time of a 60 s session");
  std::error_code ignored;
  std::filesystem::remove(RawFile(), ignored);
  return rc;
}
