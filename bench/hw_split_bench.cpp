// Output splitting speed: the Intel, NVIDIA and AMD encoders' output
// splitters over an x264-made 1080p stream, against splitting the same
// stream with libavcodec's H.264 parser in the same run.
//
//   build/bench/hw_split_bench
//
// The last lines give each splitter's MB/s / parser MB/s (medians of
// interleaved repetitions, see median_ratio.h).
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <string>
#include <vector>

#include "amd_rules.h"
#include "annexb_stream.h"
#include "encode_rules.h"
#include "median_ratio.h"
#include "nv_rules.h"

namespace {

const std::vector<uint8_t>& stream() {
  static const std::vector<uint8_t> bytes =
      codec_test::read_file(std::string(CODEC_FIXTURE_DIR) + "/h264_bench_1920x1080.h264");
  return bytes;
}

void BM_IntelOutputFilter(benchmark::State& state) {
  const auto& bytes = stream();
  size_t units = 0;
  for (auto _ : state) {
    qsvcodec::split_encoded_units(x264plug::NalSyntax::h264, bytes.data(), bytes.size(),
                                  [&](const uint8_t* unit, size_t) {
                                    benchmark::DoNotOptimize(unit);
                                    ++units;
                                  });
  }
  benchmark::DoNotOptimize(units);
  state.counters["MB/s"] = benchmark::Counter(double(bytes.size()) * double(state.iterations()) / 1e6,
                                              benchmark::Counter::kIsRate);
}

void BM_NvidiaOutputSplitter(benchmark::State& state) {
  const auto& bytes = stream();
  size_t units = 0;
  nvplug::OutputSplitter splitter(x264plug::NalSyntax::h264);
  for (auto _ : state) {
    splitter.split(bytes.data(), bytes.size(), [&](const uint8_t* unit, size_t) {
      benchmark::DoNotOptimize(unit);
      ++units;
    });
  }
  benchmark::DoNotOptimize(units);
  state.counters["MB/s"] = benchmark::Counter(double(bytes.size()) * double(state.iterations()) / 1e6,
                                              benchmark::Counter::kIsRate);
}

void BM_AmdOutputSplit(benchmark::State& state) {
  const auto& bytes = stream();
  size_t units = 0;
  for (auto _ : state) {
    // The whole stream as one key access unit: the window rule at work.
    amdplug::split_amd_output(x264plug::NalSyntax::h264, bytes.data(), bytes.size(), true,
                              [&](const uint8_t* unit, size_t) {
                                benchmark::DoNotOptimize(unit);
                                ++units;
                              });
  }
  benchmark::DoNotOptimize(units);
  state.counters["MB/s"] = benchmark::Counter(double(bytes.size()) * double(state.iterations()) / 1e6,
                                              benchmark::Counter::kIsRate);
}

void BM_LibavcodecParser(benchmark::State& state) {
  const auto& bytes = stream();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  for (auto _ : state) {
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    const uint8_t* at = bytes.data();
    int left = int(bytes.size());
    while (left > 0) {
      uint8_t* out = nullptr;
      int out_size = 0;
      int used = av_parser_parse2(parser, context, &out, &out_size, at, left, AV_NOPTS_VALUE,
                                  AV_NOPTS_VALUE, 0);
      benchmark::DoNotOptimize(out);
      at += used;
      left -= used;
    }
    avcodec_free_context(&context);
    av_parser_close(parser);
  }
  state.counters["MB/s"] = benchmark::Counter(double(bytes.size()) * double(state.iterations()) / 1e6,
                                              benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_IntelOutputFilter)->Arg(1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NvidiaOutputSplitter)->Arg(1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AmdOutputSplit)->Arg(1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibavcodecParser)->Arg(1080)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  bench::MedianReporter reporter("MB/s");
  bench::run_interleaved(argc, argv, reporter);
  const double parser = reporter.median("BM_LibavcodecParser/1080");
  for (const char* splitter : {"BM_IntelOutputFilter", "BM_NvidiaOutputSplitter", "BM_AmdOutputSplit"}) {
    const double speed = reporter.median(std::string(splitter) + "/1080");
    if (speed > 0 && parser > 0)
      std::printf("%s/libavcodec parser MB/s: 1080 %.2f\n", splitter, speed / parser);
  }
  benchmark::Shutdown();
  return 0;
}
