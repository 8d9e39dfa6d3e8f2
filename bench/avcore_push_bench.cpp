// PushFrame overhead: finding the stream by identifier under the registry's
// shared lock and handing a 1 KiB frame to its sink, on 1 and 4 threads
// (each thread pushes to its own video receive stream). The sink only reads
// one byte, so the figure is the export's own cost per call.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "avcore/core/framework.h"
#include "avcore/core/stream.h"
#include "avcore/core/stream_manager.h"
#include "avcore/include/avcore_frame_input.h"
#include "avcore/include/avcore_stream_lifecycle.h"

using namespace avcore;

namespace {

class SinkStream : public IIStream, public IZRMediaCallback {
 public:
  int StartStream() override { return 0; }
  int StopStream() override { return 0; }
  void SetStreamID(int id) override { id_ = id; }
  int GetStreamID() const override { return id_; }
  int SetSynID(const char*) override { return 0; }
  IZRMediaCallback* GetMediaCallback() override { return this; }
  void OnMediaFrame(int, int, const uint8_t* data, int length) override {
    benchmark::DoNotOptimize(data[length - 1]);
  }
  void OnMRMediaFrame(int, int, const uint8_t*, int) override {}

 private:
  int id_ = 0;
};

void NoReport(int, const char*) {}

// The framework started in a temporary directory with 100 video receive
// streams (identifiers 101-200).
bool Setup() {
  static bool ready = [] {
    char pattern[] = "/tmp/avcore-push-bench-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr) return false;
    AvCoreInitParam param{};
    std::snprintf(param.RozidovConfigPath, sizeof(param.RozidovConfigPath), "%s", dir);
    std::snprintf(param.TraceLogPath, sizeof(param.TraceLogPath), "%s", dir);
    param.reportFunCallBack = &NoReport;
    if (InitFramework(&param, InitEnvironment{dir}) != 0) return false;
    FrameworkRegistry()->SetStreamFactory(VIDEO_RECV, [](const StreamCreateRequest&) -> std::unique_ptr<IIStream> {
      return std::make_unique<SinkStream>();
    });
    for (int i = 0; i < 100; ++i)
      if (CreateStream(1, "1", nullptr) <= 0) return false;
    return true;
  }();
  return ready;
}

void BM_PushFrame1KiB(benchmark::State& state) {
  if (!Setup()) {
    state.SkipWithError("framework set-up failed");
    return;
  }
  uint8_t frame[1024] = {};
  int id = 101 + (state.thread_index() * 37 + 50) % 100;
  for (auto _ : state) PushFrame(id, 1, frame, sizeof(frame));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushFrame1KiB)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
