// The local participant's input path: queuing a mouse event (the window
// thread's cost per event, with the command list at its 1000-message cap),
// thinning a backlog of moves (what one command-thread cycle does with a
// fast pointer's 1000 queued moves), and executing one drawing step of a
// freehand stroke through the drawing manager to the (fake) renders.
#include <benchmark/benchmark.h>

#include <memory>

#include "inkgeo/engine/cmd_coalesce.h"
#include "inkgeo/engine/mouse_action_listen.h"
#include "inkgeo/testing/fake_avcore.h"

namespace {

using inkgeo::testing::FakeAvCore;

void IgnoreReport(int, const char*) {}

// A player-mode engine (no command thread: the bench executes) with a
// manage id, over one board source.
std::unique_ptr<MouseActionListen> Engine() {
  FakeAvCore& av = FakeAvCore::Instance();
  av.Reset();
  av.AddStream(1401, 2);
  av.AddSource(1401, 1, {0, 0, 8000, 8000});
  auto engine = std::make_unique<MouseActionListen>();
  AvCoreInitParam param{};
  param.reportFunCallBack = &IgnoreReport;
  engine->Init(&param, nullptr, 1, GeoEngineMode::kPlayer);
  GEO_StreamInfo info{0, 2, 1401};
  engine->OnAddStreamInfo(&info, 1);
  engine->OnSetGraphicManagerActor(1);
  engine->SetGeoManagContext(2, 0, 0);
  return engine;
}

void BM_QueueMouseMove(benchmark::State& state) {
  auto engine = Engine();
  engine->OnOperateSelect(1, static_cast<int32_t>(0xff000000), 3);
  int32_t i = 0;
  for (auto _ : state) {
    engine->OnPushActionMsgData(GEO_MSG_MOUSE_MOVE, 100 + (i & 1023), 100, 0);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  engine->UnInit();
}
BENCHMARK(BM_QueueMouseMove);

void BM_ThinMoveBacklog(benchmark::State& state) {
  GeoBlockPool pool;
  int64_t executed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    GeoCmdBatch batch;
    for (int32_t i = 0; i < 1000; ++i) {
      std::unique_ptr<GeoBlock> b = pool.Alloc(nullptr, 0);
      b->msgId = GEO_MSG_MOUSE_MOVE, b->x = 10 + i, b->y = 10 + i;
      batch.push_back(std::move(b));
    }
    state.ResumeTiming();
    GeoLastPoint last;
    while (std::unique_ptr<GeoBlock> next = GeoCmdTakeNext(batch, last, pool)) {
      ++executed;
      last = {next->x, next->y};
      pool.Release(std::move(next));
      GeoCmdCompact(batch, pool);
    }
  }
  state.counters["steps_per_batch"] = static_cast<double>(executed) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ThinMoveBacklog);

void BM_LocalStrokeStep(benchmark::State& state) {
  auto engine = Engine();
  engine->OnOperateSelect(1, static_cast<int32_t>(0xff000000), 3);
  GeoBlock msg;
  int32_t i = 0;
  for (auto _ : state) {
    const int32_t step = i % 200;
    msg.msgId = step == 0 ? GEO_MSG_MOUSE_DOWN : step == 199 ? GEO_MSG_MOUSE_UP : GEO_MSG_MOUSE_MOVE;
    msg.x = 100 + step * 5;
    msg.y = 100 + (i / 200) % 1000 * 3 + step % 2;
    engine->processCmd(&msg);
    ++i;
    if (i % 20000 == 0) {  // keep the fake's record and the store small
      state.PauseTiming();
      engine->processCmd(&msg);
      msg.msgId = GEO_MSG_RESET_STORE;
      engine->processCmd(&msg);
      FakeAvCore::Instance().ClearRecords();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  engine->UnInit();
}
BENCHMARK(BM_LocalStrokeStep);

}  // namespace

BENCHMARK_MAIN();
