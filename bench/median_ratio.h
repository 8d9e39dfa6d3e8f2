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

// Runs the benchmarks as said above and prints "<label>: <ratio>" with the
// median `counter` of `numerator` over that of `denominator` when both ran.
inline int run_with_median_ratio(int argc, char** argv, const char* counter, const char* numerator,
                                 const char* denominator, const char* label) {
  std::vector<char*> args(argv, argv + argc);
  char repetitions[] = "--benchmark_repetitions=5";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {repetitions, interleave, aggregates});
  argc = static_cast<int>(args.size());
  benchmark::Initialize(&argc, args.data());
  MedianReporter reporter(counter);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double top = reporter.median(numerator), bottom = reporter.median(denominator);
  if (top > 0 && bottom > 0) std::printf("%s: %.2f\n", label, top / bottom);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
