// KP codec speed, each against its plain counterpart in the same run:
//   - decoding a 720p KP stream made by BaseEncPlug (an IDR every 25
//     pictures, each followed by its KP frame) through SoftKpPlug via the
//     hub (queue, worker, the IDR's re-decode before each KP frame, packed
//     I420 copy, callback), against plain single-threaded libavcodec on the
//     same pictures as ordinary H.264 (index bytes cut, KP frames as P);
//   - encoding 720p25 pictures through the KP engine and BaseEncPlug
//     against plain x264 with the same settings.
//
//   build/bench/kp_codec_bench
//
// The last lines give KP fps / plain fps for each (medians of interleaved
// repetitions, see median_ratio.h).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "codec/codec_types.h"
#include "codec_hub.h"
#include "median_ratio.h"
#include "reference_decode.h"
#include "soft_kp_encode.h"
#include "standin_stream.h"

namespace {

constexpr int kWidth = 1280, kHeight = 720;
// Pictures in one pass of the decode stream. At one IDR every 25 pictures that is four groups per
// pass, so each pass starts on an IDR and can follow the previous one in the same decoder.
constexpr int kStreamPictures = 100;
constexpr int kEncodePictures = 25;

// Takes the place of all four log writers, so printing log text doesn't count towards the timings.
int quiet_log(const char*, ...) { return 0; }

// Built on the first call and kept. Both decode benchmarks start from this one stream, and they
// fetch it before their timed loops.
const std::vector<kp_test::AccessUnit>& kp_stream() {
  static const auto units = kp_test::standin_stream(BASE_ENC_PLUG_PATH, kWidth, kHeight,
                                                    kStreamPictures, 25);
  return units;
}

// The same pictures as ordinary H.264.
const std::vector<codec_test::PushUnit>& plain_stream() {
  // Works on copies, so the KP stream itself keeps its index bytes and type 23 units for the hub
  // benchmark.
  static const auto units = [] {
    std::vector<codec_test::PushUnit> plain;
    for (const auto& unit : kp_stream()) {
      codec_test::PushUnit out;
      out.bytes = unit.bytes;
      out.key = unit.key;
      out.picture = true;
      // A start code is 00 00 01 or 00 00 00 01. If byte 2 is already 1 the NAL header sits at
      // index 3, otherwise at index 4.
      const size_t header = out.bytes[2] == 1 ? 3 : 4;
      const int type = out.bytes[header] & 0x1f;
      // Units that open with type 7 (an SPS) or type 23 (a KP frame) carry one index byte at the
      // end, which an ordinary H.264 decoder has no use for.
      if (type == 7 || type == 23) out.bytes.pop_back();
      // Keeps the top three header bits and sets the type to 1, a non-IDR slice: 0x77 becomes
      // 0x61.
      if (type == 23) out.bytes[header] = static_cast<uint8_t>((out.bytes[header] & 0xe0) | 1);
      plain.push_back(std::move(out));
    }
    return plain;
  }();
  return units;
}

// Counts pictures handed back by the decoder and lets the pushing thread wait for a total. The
// mutex guards delivered, since the callback runs on the hub's worker.
struct Counter {
  std::mutex mutex;
  std::condition_variable changed;
  int64_t delivered = 0;
  static void on_frame(void* user, const VCodecBuffer*, uint8_t) {
    auto* self = static_cast<Counter*>(user);
    {
      std::lock_guard lock(self->mutex);
      ++self->delivered;
    }
    // Notified after the lock is released, so the woken thread needn't wait for it. One is enough
    // because only the benchmark thread waits.
    self->changed.notify_one();
  }
  // Returns at once when count is zero or negative, as for the first four pushes of a run.
  void wait_until(int64_t count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return delivered >= count; });
  }
};

void BM_KpDecodeThroughHub(benchmark::State& state) {
  const auto& units = kp_stream();
  SetLogFun(quiet_log, quiet_log, quiet_log, quiet_log);
  EnterCodec();
  Counter counter;
  VideoCodecParam param{};
  param.type = codec::kType264KpSoft;
  param.width = kWidth;
  param.height = kHeight;
  param.fps = 25;
  // The counter's address goes in here and on_frame casts its user pointer back to it, so the
  // counter has to outlive the decoder.
  IVideoCodec* decoder = ZRVideoCodecCreate(&param, 0, &counter);
  ZRVideoCodecSetCallBack(decoder, Counter::on_frame, nullptr);
  ZRVideoCodecInit(decoder, &param);
  std::vector<uint8_t> bytes;
  int64_t pushed = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < units.size(); ++i) {
      // A few pictures in flight, never enough for the overflow rule.
      counter.wait_until(pushed - 4);
      // VCodecBuffer takes a writable pointer while the stream is const and shared, so each push
      // works on a copy. The vector is reused to save allocations.
      bytes = units[i].bytes;
      VCodecBuffer frame{bytes.data(), static_cast<int32_t>(bytes.size()), 0, 0,
                         static_cast<uint8_t>(units[i].key)};
      ZRPushVideoFrame(decoder, &frame);
      ++pushed;
    }
    // Drains the pictures still in flight, so every picture pushed in an iteration is also
    // delivered within its time.
    counter.wait_until(pushed);
  }
  ZRVideoCodecRelease(decoder);
  ZRVideoCodecDestroy(decoder);
  LeaveCodec();
  state.counters["fps"] = benchmark::Counter(static_cast<double>(pushed), benchmark::Counter::kIsRate);
}

void BM_PlainDecode(benchmark::State& state) {
  const auto& units = plain_stream();
  int64_t pictures = 0;
  for (auto _ : state) {
    // A fresh decoder for each pass, so opening it is part of the measured time, unlike in the hub
    // benchmark.
    codec_test::ReferenceDecoder decoder(AV_CODEC_ID_H264);
    for (const auto& unit : units) decoder.decode(unit.bytes, [&](const AVFrame&) { ++pictures; });
  }
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
}

const std::vector<std::vector<uint8_t>>& source_pictures() {
  static const auto pictures = [] {
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < kEncodePictures; ++i)
      out.push_back(kp_test::make_picture(codec::kPixI420, kWidth, kHeight, i));
    return out;
  }();
  return pictures;
}

// Size, frame rate and bitrate must stay equal to those in BM_PlainX264Encode, or the printed
// ratio compares different work.
VideoCodecParam encode_param() {
  VideoCodecParam param{};
  param.type = codec::kType264KpSoft;
  param.rateControl = codec::kRateCrf;
  param.width = kWidth;
  param.height = kHeight;
  param.fps = 25;
  param.bitrate = 2000000;
  param.pix_fmt = codec::kPixI420;
  return param;
}

void BM_KpEncode(benchmark::State& state) {
  codec::CodecLogger log;
  log.set_writers(quiet_log, quiet_log, quiet_log, quiet_log);
  softkpplug::KpEncodeEngine engine(log, {BASE_ENC_PLUG_PATH, nullptr});
  VideoCodecParam param = encode_param();
  if (engine.open(param) != 0) {
    state.SkipWithError("BaseEncPlug cannot be opened");
    return;
  }
  x264plug::VideoFrame entry;
  int64_t pictures = 0, bytes = 0;
  const x264plug::EncodeEngine::Deliver deliver = [&](const uint8_t*, int size, int64_t, bool) {
    bytes += size;
  };
  for (auto _ : state) {
    for (const auto& picture : source_pictures()) {
      entry.assign(picture.data(), static_cast<int32_t>(picture.size()), 0);
      // The picture number keeps rising across iterations because the same engine stays open
      // throughout.
      engine.encode(entry, pictures++, deliver);
    }
  }
  engine.close();
  state.counters["fps"] = benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
  // Bytes to kilobits per picture: 1,250,000 bytes over 125 pictures gives 80. It shows whether
  // both encoders spend similar bits for their speed.
  state.counters["kbit_per_picture"] = static_cast<double>(bytes) * 8 / 1000 / static_cast<double>(pictures);
}

void BM_PlainX264Encode(benchmark::State& state) {
  x264_param_t p;
  x264_param_default(&p);
  x264_param_default_preset(&p, "veryfast", "zerolatency");
  softkpplug::apply_kp_normal_settings(p, {kWidth, kHeight, 25, 2000000, 300 * 25});
  // As BaseEncPlug opens it.
  p.i_threads = 1;
  // The zerolatency tune turns sliced threads on, so this has to come after the preset.
  p.b_sliced_threads = 0;
  p.i_slice_count = 1;
  p.i_frame_reference = 1;
  p.i_bframe = 0;
  p.i_log_level = X264_LOG_NONE;
  x264_t* encoder = x264_encoder_open(&p);
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  int64_t pictures = 0, bytes = 0;
  for (auto _ : state) {
    for (const auto& picture : source_pictures()) {
      // x264's plane pointers aren't const, hence the cast. The encoder copies the input into its
      // own frame and leaves the shared picture unchanged.
      x264plug::point_x264_picture(in, const_cast<uint8_t*>(picture.data()), kWidth, kHeight, false);
      // Timestamps must keep increasing while one encoder is open, so the count isn't reset
      // between iterations.
      in.i_pts = pictures++;
      x264_nal_t* nals = nullptr;
      int count = 0;
      x264_picture_t out;
      bytes += x264_encoder_encode(encoder, &nals, &count, &in, &out);
    }
  }
  x264_encoder_close(encoder);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
  state.counters["kbit_per_picture"] = static_cast<double>(bytes) * 8 / 1000 / static_cast<double>(pictures);
}

// Wall time matters here: decoding runs on the hub's worker, and the benchmark thread's CPU time
// would miss it.
BENCHMARK(BM_KpDecodeThroughHub)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainDecode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KpEncode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainX264Encode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench::MedianReporter reporter("fps");
  bench::run_interleaved(argc, argv, reporter);
  // These names must match the registered functions exactly.
  const double kp_decode = reporter.median("BM_KpDecodeThroughHub");
  const double plain_decode = reporter.median("BM_PlainDecode");
  const double kp_encode = reporter.median("BM_KpEncode");
  const double plain_encode = reporter.median("BM_PlainX264Encode");
  // Printed only when both medians are above zero, so the division never meets a zero. 150 fps
  // against 300 prints 0.50, meaning KP runs at half the plain speed.
  if (kp_decode > 0 && plain_decode > 0)
    std::printf("720p KP decode through SoftKpPlug / plain libavcodec fps: %.2f\n",
                kp_decode / plain_decode);
  if (kp_encode > 0 && plain_encode > 0)
    std::printf("720p25 KP encode through BaseEncPlug / plain x264 fps: %.2f\n",
                kp_encode / plain_encode);
  benchmark::Shutdown();
  return 0;
}
