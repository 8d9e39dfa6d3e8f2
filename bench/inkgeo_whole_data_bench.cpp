// Whole data between the sharer and a participant, for boards of 100 and
// 1000 shapes (flags and 100-point curves, half each): the sharer building
// its packet from the store (summary records), the sharer sending an
// unchanged board again (no serialisation), and a participant applying a
// packet it has applied before but must check (its resync flag set).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "inkgeo/engine/geo_receive.h"
#include "inkgeo/engine/geometry_manager.h"
#include "inkgeo/testing/fake_avcore.h"

namespace {

using inkgeo::testing::FakeAvCore;

constexpr int32_t kBoard = 1401;

class KeepLast : public DrawDataCallBackClass {
 public:
  int32_t OnDrawCmdCallBack(int32_t, const uint8_t* data, int32_t len, int32_t, int32_t, int32_t) override {
    if (len > 0 && data[0] == GEO_CMD_WHOLE_DATA) last.assign(data, data + len);
    return 0;
  }
  std::vector<uint8_t> last;
};

void IgnoreReport(int, const char*) {}

std::unique_ptr<InkGeometryManager> Start(DrawDataCallBackClass* exit, int32_t user, int32_t manageId) {
  auto m = std::make_unique<InkGeometryManager>();
  AvCoreInitParam p{};
  p.reportFunCallBack = &IgnoreReport;
  m->Init(&p, exit, user);
  m->OnSetShareUserInfo(1, kBoard);
  m->SetGeoManagContext(manageId, -1, -1);
  return m;
}

void Fill(InkGeometryManager& m, int shapes) {
  for (int s = 0; s < shapes; ++s) {
    const int32_t y = 10 + (s % 400) * 8;
    if (s % 2 == 0) {
      GEO_CmdDrawFlag c;
      c.sourceId = 1, c.geoType = 8, c.ownerId = 2, c.geoId = static_cast<uint16_t>(s);
      c.rect = {10 + s % 7, y, 40 + s % 7, y + 30};
      GEO_DrawActionParam a = DrawActionFromCmd(c, kBoard);
      m.DrawGeoElement(&a);
      continue;
    }
    for (int i = 0; i < 100; ++i) {
      GEO_CmdDrawCurv c;
      c.sourceId = 1, c.ownerId = 3, c.geoId = static_cast<uint16_t>(s), c.colorIndex = 22, c.penCode = 4;
      c.cmdStatus = i == 0 ? GEO_CMD_STATUS_START : (i == 99 ? GEO_CMD_STATUS_END : GEO_CMD_STATUS_CONTINUE);
      c.firstPoint = {100 + i * 5, y}, c.secondPoint = {105 + i * 5, y + 1};
      GEO_DrawActionParam a = DrawActionFromCmd(c, kBoard, m);
      a.mouseStatus = i == 0 ? GEO_MOUSE_DOWN : (i == 99 ? GEO_MOUSE_UP : GEO_MOUSE_MOVE);
      m.DrawGeoElement(&a);
    }
  }
  FakeAvCore::Instance().ClearRecords();
}

void Board() {
  FakeAvCore& av = FakeAvCore::Instance();
  av.Reset();
  av.AddStream(kBoard, 1);
  av.AddSource(kBoard, 1, {0, 0, 8000, 8000});
}

void BM_SharerBuildsWholeData(benchmark::State& state) {
  Board();
  KeepLast exit;
  auto sharer = Start(&exit, 1, 0);
  Fill(*sharer, static_cast<int>(state.range(0)));
  int32_t wait = 0;
  for (auto _ : state) {
    sharer->SetChanged(true);
    sharer->OnBroadcastWholeData(&wait);
  }
  state.counters["bytes"] = static_cast<double>(exit.last.size());
}
BENCHMARK(BM_SharerBuildsWholeData)->Arg(100)->Arg(1000);

void BM_SharerResendsUnchangedBoard(benchmark::State& state) {
  Board();
  KeepLast exit;
  auto sharer = Start(&exit, 1, 0);
  Fill(*sharer, static_cast<int>(state.range(0)));
  int32_t wait = 0;
  sharer->OnBroadcastWholeData(&wait);
  for (auto _ : state) sharer->OnBroadcastWholeData(&wait);
}
BENCHMARK(BM_SharerResendsUnchangedBoard)->Arg(100)->Arg(1000);

void BM_ParticipantAppliesWholeData(benchmark::State& state) {
  Board();
  KeepLast sharerExit, participantExit;
  auto sharer = Start(&sharerExit, 1, 0);
  Fill(*sharer, static_cast<int>(state.range(0)));
  int32_t wait = 0;
  sharer->OnBroadcastWholeData(&wait);
  const std::vector<uint8_t> packet = sharerExit.last;
  auto participant = Start(&participantExit, 2, 1);
  participant->OnPushGeoData(packet.data() + 1, static_cast<int32_t>(packet.size()) - 1, kBoard);
  for (auto _ : state) {
    participant->setEditFlag(true);  // forces the packet to be applied again
    participant->OnPushGeoData(packet.data() + 1, static_cast<int32_t>(packet.size()) - 1, kBoard);
    FakeAvCore::Instance().ClearRecords();
  }
}
BENCHMARK(BM_ParticipantAppliesWholeData)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
