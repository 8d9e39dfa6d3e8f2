// Recorded annotation packets through the engine: from GEO_PushCmdData's
// copy into the receive list, through the draw thread's dispatch, the
// drawing manager and the curve, to the draw records handed to the (fake)
// media framework. One iteration is a recording's worth of strokes: 200
// curves of 100 segments each, pushed at once and drawn in the draw
// thread's batches; the figure is packets per second.
#include <benchmark/benchmark.h>

#include <vector>

#include "inkgeo/engine/mouse_action_listen.h"
#include "inkgeo/testing/fake_avcore.h"

namespace {

using inkgeo::testing::FakeAvCore;

void IgnoreReport(int, const char*) {}

constexpr int kStrokes = 200;
constexpr int kSegments = 100;

std::vector<std::vector<uint8_t>> Recording() {
  std::vector<std::vector<uint8_t>> packets;
  for (int s = 0; s < kStrokes; ++s) {
    for (int i = 0; i < kSegments; ++i) {
      GEO_CmdDrawCurv c;
      c.sourceId = 1, c.ownerId = static_cast<uint8_t>(s % 8), c.geoId = static_cast<uint16_t>(s);
      c.cmdStatus = GEO_CMD_STATUS_CONTINUE, c.colorIndex = 22, c.penCode = 4;
      c.firstPoint = {10 + i * 5, 10 + s * 3 + i % 2}, c.secondPoint = {15 + i * 5, 10 + s * 3 + (i + 1) % 2};
      std::vector<uint8_t> p(GEO_CmdDrawCurv::kSize);
      c.Serlize(p.data(), GEO_CmdDrawCurv::kSize);
      packets.push_back(std::move(p));
    }
  }
  return packets;
}

void BM_RecordedCurvesToDrawCalls(benchmark::State& state) {
  const std::vector<std::vector<uint8_t>> packets = Recording();
  FakeAvCore& av = FakeAvCore::Instance();
  AvCoreInitParam param{};
  param.reportFunCallBack = &IgnoreReport;
  size_t elements = 0;
  for (auto _ : state) {
    state.PauseTiming();
    av.Reset();
    av.AddStream(1401, 2);
    av.AddSource(1401, 1, {0, 0, 8000, 8000});
    auto engine = std::make_unique<MouseActionListen>();
    engine->Init(&param, nullptr, 1, GeoEngineMode::kPlayer);
    GEO_StreamInfo info{0, 2, 1401};
    engine->OnAddStreamInfo(&info, 1);
    engine->OnSetGraphicManagerActor(1);
    state.ResumeTiming();
    for (const auto& p : packets) engine->PushRecvCmdData(p.data(), static_cast<int32_t>(p.size()));
    engine->WaitUntilDrawn(600000);
    state.PauseTiming();
    elements = av.elements().size();
    engine->UnInit();
    engine.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(packets.size()));
  state.counters["draw_records"] = static_cast<double>(elements);
}
BENCHMARK(BM_RecordedCurvesToDrawCalls)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
