// The main of a benchmark program that compares two of its benchmarks: the
// machine is shared, so by default every benchmark runs 5 times with the
// runs of all benchmarks interleaved at random (both sides of the ratio see
// the same load) and only the aggregates are reported; command-line flags
// override. After the runs it prints the ratio of the two medians of one
// counter. Header-only; one program includes it once.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// The console reporter that also keeps each benchmark's median of `counter`
// (with repetitions the median stands for the benchmark).
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  explicit MedianReporter(std::string counter) : counter_(std::move(counter)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      auto found = run.counters.find(counter_);
      if (found == run.counters.end()) continue;
      medians_[run.run_name.function_name] = found->second;
      // With arguments also under "<function>/<args>" ("BM_Read/1").
      if (!run.run_name.args.empty()) medians_[run.run_name.function_name + "/" + run.run_name.args] = found->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // 0 when the benchmark did not run or had no such counter. A function
  // name alone stands for its last run; "<function>/<args>" for one run.
  double median(const std::string& function_name) const {
    auto found = medians_.find(function_name);
    return found == medians_.end() ? 0 : found->second;
  }

 private:
  std::string counter_;
  std::map<std::string, double> medians_;
};

// Runs the benchmarks with the defaults said above, reporting to `reporter`.
inline void run_interleaved(int argc, char** argv, MedianReporter& reporter) {
  std::vector<char*> args(argv, argv + argc);
  char repetitions[] = "--benchmark_repetitions=5";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {repetitions, interleave, aggregates});
  argc = static_cast<int>(args.size());
  benchmark::Initialize(&argc, args.data());
  benchmark::RunSpecifiedBenchmarks(&reporter);
}

// Runs the benchmarks as said above and prints, as the last line,
// "<label>: <arg> <ratio>, <arg> <ratio>" with the median `counter` of
// `numerator`/<arg> over that of `denominator`/<arg> for each of `args`
// where both ran.
inline int run_with_median_ratios(int argc, char** argv, const char* counter, const char* numerator,
                                  const char* denominator, const std::vector<std::string>& variants,
                                  const char* label) {
  MedianReporter reporter(counter);
  run_interleaved(argc, argv, reporter);
  std::string line;
  for (const std::string& variant : variants) {
    const double top = reporter.median(std::string(numerator) + "/" + variant);
    const double bottom = reporter.median(std::string(denominator) + "/" + variant);
    if (top <= 0 || bottom <= 0) continue;
    char ratio[64];
    std::snprintf(ratio, sizeof(ratio), "%s%s %.2f", line.empty() ? "" : ", ", variant.c_str(), top / bottom);
    line += ratio;
  }
  if (!line.empty()) std::printf("%s: %s\n", label, line.c_str());
  benchmark::Shutdown();
  return 0;
}

// Runs the benchmarks as said above and prints "<label>: <ratio>" with the
// median `counter` of `numerator` over that of `denominator` when both ran.
inline int run_with_median_ratio(int argc, char** argv, const char* counter, const char* numerator,
                                 const char* denominator, const char* label) {
  MedianReporter reporter(counter);
  run_interleaved(argc, argv, reporter);
  const double top = reporter.median(numerator), bottom = reporter.median(denominator);
  if (top > 0 && bottom > 0) std::printf("%s: %.2f\n", label, top / bottom);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
