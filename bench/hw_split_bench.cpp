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

// Runs three splitters and a reference parser over the same bytes and compares their throughput.
// The stream is read once, on first use, and stays in memory for the whole program, so the
// benchmarks share it and the access units can be kept as offsets into it. Each benchmark reports
// a rate named MB/s, which the reporter in main collects; main then divides each splitter's median
// by the parser's.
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
  // The rate is bytes times passes over elapsed time: 5,000,000 bytes split 100 times in 2 s is
  // 250 MB/s. The other benchmarks use the same formula, which keeps the ratios comparable.
  state.counters["MB/s"] = benchmark::Counter(double(bytes.size()) * double(state.iterations()) / 1e6,
                                              benchmark::Counter::kIsRate);
}

void BM_NvidiaOutputSplitter(benchmark::State& state) {
  const auto& bytes = stream();
  size_t units = 0;
  // Built once outside the loop, so its construction is not timed and the same object serves every
  // pass.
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

// The stream cut into access units, as the AMD runtime hands them out (one
// per output buffer): a unit begins at an SPS, or at a slice that follows a
// slice. `key` when the unit holds an IDR slice.
struct AccessUnit {
  // Byte offsets into stream(); end is exclusive.
  size_t begin, end;
  bool key;
};

const std::vector<AccessUnit>& access_units() {
  static const std::vector<AccessUnit> units = [] {
    const auto& bytes = stream();
    std::vector<AccessUnit> out;
    x264plug::NalSpan nal;
    bool last_slice = false;
    for (size_t from = 0; x264plug::next_nal(bytes.data(), bytes.size(), from, nal);
         from = nal.end) {
      // The low five bits of an H.264 NAL header are its type: 1 and 5 are slices, 5 being IDR,
      // and 7 is an SPS. A NAL without a header byte gets -1, which matches none of them.
      const int type = nal.header < nal.end ? (bytes[nal.header] & 0x1f) : -1;
      const bool slice = type == 1 || type == 5;
      // The types 7, 8, 5, 1, 1 give three units: 7, 8, 5 together with key set, then one for each
      // 1. The test for an empty list opens a unit for whatever NAL comes first, so back() below
      // is valid.
      if (out.empty() || type == 7 || (slice && last_slice))
        out.push_back({nal.begin, nal.end, false});
      out.back().end = nal.end;
      if (type == 5) out.back().key = true;
      last_slice = slice;
    }
    return out;
  }();
  return units;
}

void BM_AmdOutputSplit(benchmark::State& state) {
  const auto& bytes = stream();
  // Cut before the loop starts, so finding the units is not charged to the splitter.
  const auto& units = access_units();
  size_t delivered = 0;
  for (auto _ : state) {
    for (const AccessUnit& unit : units)
      amdplug::split_amd_output(x264plug::NalSyntax::h264, bytes.data() + unit.begin,
                                unit.end - unit.begin, unit.key,
                                [&](const uint8_t* data, size_t) {
                                  benchmark::DoNotOptimize(data);
                                  ++delivered;
                                });
  }
  benchmark::DoNotOptimize(delivered);
  state.counters["MB/s"] = benchmark::Counter(double(bytes.size()) * double(state.iterations()) / 1e6,
                                              benchmark::Counter::kIsRate);
}

void BM_LibavcodecParser(benchmark::State& state) {
  const auto& bytes = stream();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  for (auto _ : state) {
    // A new parser for each pass starts without state from the previous one; creating and freeing
    // it is part of the measured time. The context is never opened, so nothing is decoded.
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    const uint8_t* at = bytes.data();
    // The parser takes its length as an int, so the stream must stay below 2 GiB.
    int left = int(bytes.size());
    while (left > 0) {
      uint8_t* out = nullptr;
      int out_size = 0;
      // One call may consume only part of the input, so the loop advances by the count returned.
      // The output stays empty until a whole picture has been gathered.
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

// No benchmark reads the argument 1080; it only becomes part of the name that main looks up, so
// the two must change together.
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
    // A ratio is printed only when both medians are positive, which also rules out dividing by
    // zero.
    if (speed > 0 && parser > 0)
      std::printf("%s/libavcodec parser MB/s: 1080 %.2f\n", splitter, speed / parser);
  }
  benchmark::Shutdown();
  return 0;
}
