// Whole data between the sharer and a participant, for boards of 100 and
// 1000 shapes (flags and 100-point curves, half each): the sharer building
// its packet from the store (summary records), the sharer sending an
// unchanged board again (no serialisation), and a participant applying a
// packet it has applied before but must check (its resync flag set).
// And one oversized packet: a participant holding 400 short strokes of one
// owner is sent each of them again in full at the longest a record
// carries (about 52 MB), far past the owner's share: what the owner is
// counted and the process's resident memory before and after.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "base/testing/resident_size.h"
#include "inkgeo/engine/geo_frames.h"
#include "inkgeo/engine/geo_receive.h"
#include "inkgeo/engine/geometry_manager.h"
#include "inkgeo/engine/tests/test_packets.h"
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

// Whole data (command 11, the command byte first) holding `records`.
std::vector<uint8_t> WholeDataOf(uint16_t wholeId, const std::vector<uint8_t>& records) {
  std::vector<uint8_t> out(64);
  int32_t len = WriteWholeDataHead(out.data(), static_cast<int32_t>(out.size()), wholeId);
  len += WriteSequenceTable(out.data() + len, static_cast<int32_t>(out.size()) - len, {});
  out.resize(static_cast<size_t>(len));
  out.insert(out.end(), records.begin(), records.end());
  SetWholeDataLength(out.data(), static_cast<int32_t>(out.size()), static_cast<uint32_t>(out.size()));
  return out;
}

void BM_ParticipantAppliesOversizedWholeData(benchmark::State& state) {
  constexpr int32_t kStrokes = 400;
  constexpr int32_t kLongest = 32767;
  constexpr int32_t kOwner = 3;
  std::vector<uint8_t> small, full;
  for (int32_t i = 0; i < kStrokes; ++i) {
    const auto a = inkgeo::testing::FullCurveRecord(kOwner, static_cast<uint16_t>(i), 2);
    const auto b = inkgeo::testing::FullCurveRecord(kOwner, static_cast<uint16_t>(i), kLongest);
    small.insert(small.end(), a.begin(), a.end());
    full.insert(full.end(), b.begin(), b.end());
  }
  const std::vector<uint8_t> first = WholeDataOf(1, small);
  const std::vector<uint8_t> oversized = WholeDataOf(2, full);
  small.clear(), small.shrink_to_fit(), full.clear(), full.shrink_to_fit();
  double countedBefore = 0, countedAfter = 0, residentGrowth = -1;
  for (auto _ : state) {
    state.PauseTiming();
    Board();
    KeepLast exit;
    auto participant = Start(&exit, 5, 1);
    participant->OnPushGeoData(first.data() + 1, static_cast<int32_t>(first.size()) - 1, kBoard);
    countedBefore = static_cast<double>(participant->storeBytes());
    const double before = static_cast<double>(resident_test::ResidentBytes());
    state.ResumeTiming();
    participant->OnPushGeoData(oversized.data() + 1, static_cast<int32_t>(oversized.size()) - 1, kBoard);
    state.PauseTiming();
    // The first pass's growth: later passes reuse what the allocator kept.
    if (residentGrowth < 0) residentGrowth = static_cast<double>(resident_test::ResidentBytes()) - before;
    countedAfter = static_cast<double>(participant->storeBytes());
    participant.reset();
    FakeAvCore::Instance().ClearRecords();
    state.ResumeTiming();
  }
  state.counters["packet_MiB"] = static_cast<double>(oversized.size()) / (1 << 20);
  state.counters["owner_counted_before_MiB"] = countedBefore / (1 << 20);
  state.counters["owner_counted_after_MiB"] = countedAfter / (1 << 20);
  state.counters["resident_growth_MiB"] = residentGrowth / (1 << 20);
}
BENCHMARK(BM_ParticipantAppliesOversizedWholeData)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
