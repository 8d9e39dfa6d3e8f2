// Caller cost of log_sink records: one that passes the filter (formatted
// and queued), one that does not (one mask test), and the rate of passing
// records from 8 threads. The writer sends to a LogHost on loopback; the
// log files are off, so the figures are the callers' side.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "log/log_sink.h"
#include "log/tests/log_host_harness.h"

namespace {

constexpr int64_t kPassing = 0x10;
constexpr int64_t kFiltered = 0x1000;

struct OpenLog {
  log_test::HostProcess host;
  gm_test::TempDir temp;
  std::string dir = temp.path();
  OpenLog() {
    log_test::LogXml xml;
    xml.port = host.port();
    xml.save = false;
    xml.write(dir + "/Log.xml");
    Log::open2(false, "", false, (dir + "/Log.xml").c_str(), dir.c_str());
  }
  ~OpenLog() { Log::close(); }
};

OpenLog& open_log() {
  static OpenLog log;
  return log;
}

void BM_PassingRecord(benchmark::State& state) {
  open_log();
  int i = 0;
  for (auto _ : state) Log::writeMessage(kPassing, 1, "bench record %d with a short text", ++i);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PassingRecord)->Threads(1)->Threads(8)->UseRealTime();

void BM_FilteredRecord(benchmark::State& state) {
  open_log();
  int i = 0;
  for (auto _ : state) Log::writeMessage(kFiltered, 1, "bench record %d with a short text", ++i);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredRecord)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
