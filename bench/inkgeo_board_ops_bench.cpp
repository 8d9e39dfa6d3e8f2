// What one received annotation packet costs the annotation engine, through
// the real drawing engine: the fake media framework hands every draw record
// and erase to a draw::DrawEngine over one 1920 x 1080 source (its two
// layers real Cairo surfaces), and counts the points drawn.
//
// The work table (BM_Packet): every command kind, fresh (a new target or a
// new position each packet) and repeated (the same packet again), on boards
// of 0, 1,000 (what the ids no sharer hands out may hold, owners 8-15) and
// 29,000 finished strokes of 128 points. Counters: points drawn per packet
// and CPU milliseconds per packet (200 packets a row, or
// INKGEO_TABLE_PACKETS), on the thread that applies it (the
// sharer applies a packet where it relays it). Rows of one board share it
// in registration order: the deletes delete the first strokes, the
// find-backs bring them back. The drawing steps and flags come from an
// owner whose share the board leaves room in (DrawerOf).
//
// The flood (BM_MixedFlood): one peer's mixed stream of 100 packets a
// second (deletes, repeated deletes, find-backs, selects, releases, moves)
// through the engine's receive list and draw thread for
// INKGEO_FLOOD_SECONDS (default 60) on the board of 1,000 strokes; then an
// honest 12-point stroke. Counters: the share of one core the process used
// during the flood, packets still queued when it stopped, and how late the
// honest stroke was drawn after its last packet was handed over.
//
// The full board's deletes: BM_FreshDeleteFullBoard, a fresh delete on the
// board of 29,000 strokes with renders that keep a clip for the area
// repaint and with renders that keep none (points and CPU per delete);
// BM_DeleteFlood, 100 fresh deletes a second on the board of 1,000 and on
// the full one for INKGEO_FLOOD_SECONDS (default 20), then the honest
// stroke.
//
// BM_KeptClip: what the drawing engine's kept clip costs on its own, a
// 40 x 40 area kept and released (and, for scale, erased alone) on a
// layer of 640 x 360, 1920 x 1080 and 3840 x 2160: the area repaint must
// cost what its area does, whatever the layer's size.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "inkgeo/engine/geo_cmd.h"
#include "inkgeo/engine/mouse_action_listen.h"
#include "inkgeo/engine/tests/real_drawing_host.h"
#include "inkgeo/shapes/draw_base.h"
#include "inkgeo/testing/fake_avcore.h"

namespace {

using namespace inkgeo::testing;

constexpr int32_t kWidth = 1920, kHeight = 1080;
constexpr int32_t kStrokePoints = 128;
// Packets per row; INKGEO_TABLE_PACKETS changes it.
int TablePackets() {
  const char* env = std::getenv("INKGEO_TABLE_PACKETS");
  return env ? std::max(1, std::atoi(env)) : 200;
}
constexpr uint8_t kPeer = 9;  // the sender of the table's list commands

// Where stroke `k` lies: spread over the source.
GEO_Point StrokeOrigin(int32_t k) { return {20 + (k * 37) % (kWidth - 300), 20 + (k * 53) % (kHeight - 80)}; }

// Command 15 with a finished stroke's full record: 128 points in a zigzag
// of about 250 x 20 from its origin, moved by `shift`.
std::vector<uint8_t> StrokeSync(int32_t owner, uint16_t geoId, GEO_Point at, int32_t shift = 0) {
  std::vector<uint8_t> out{GEO_CMD_SYNC_GEO, 1, 0};
  auto u16 = [&](int32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  out.push_back(static_cast<uint8_t>(GEO_TYPE_CURVE << 3 | GEO_HEADER_FINISHED << 1));
  out.push_back(static_cast<uint8_t>(kSource << 4 | owner));
  u16(geoId);
  out.insert(out.end(), 4, 0);  // angle 0
  out.push_back(22);            // colour index
  out.push_back(4);             // pen code
  std::vector<GEO_Point> pts;
  for (int32_t i = 0; i < kStrokePoints; ++i) pts.push_back({at.x + shift + i * 2, at.y + shift + (i % 8) * 3});
  u16(pts.front().x), u16(pts.back().x), u16(at.y + shift), u16(at.y + shift + 21);
  u16(kStrokePoints << 1 | 1);
  for (GEO_Point p : pts) u16(p.x), u16(p.y);
  return out;
}

std::vector<uint8_t> List(uint8_t type, int32_t owner, uint16_t geoId) {
  GEO_CmdSelectGeo c(type);
  c.ownerId = kPeer;
  c.AddItem({static_cast<uint8_t>(owner), static_cast<uint8_t>(kSource), geoId});
  return Written(c);
}

std::vector<uint8_t> Move(int32_t owner, uint16_t geoId, GEO_Point from, int32_t by) {
  GEO_CmdMoveGeo c;
  c.ownerId = kPeer;
  c.moveStatus = GEO_MOUSE_UP;
  c.AddItem({static_cast<uint8_t>(owner), static_cast<uint8_t>(kSource), geoId, from, {from.x + by, from.y + by}});
  return Written(c);
}

std::vector<uint8_t> CurveStep(uint8_t owner, uint16_t geoId, GEO_Point from, GEO_Point to, uint8_t status) {
  GEO_CmdDrawCurv c;
  c.sourceId = kSource, c.ownerId = owner, c.geoId = geoId, c.cmdStatus = status;
  c.colorIndex = 22, c.penCode = 4, c.firstPoint = from, c.secondPoint = to, c.optSequence = 1;
  return Written(c);
}

std::vector<uint8_t> LineStep(uint8_t owner, uint16_t geoId, GEO_Point to, uint8_t status) {
  GEO_CmdDrawLine c;
  c.sourceId = kSource, c.geoType = GEO_TYPE_LINE, c.ownerId = owner, c.geoId = geoId, c.cmdStatus = status;
  c.penCode = 4, c.colorIndex = 22, c.startPoint = {300, 300}, c.endPoint = to;
  return Written(c);
}

std::vector<uint8_t> Laser(uint8_t owner, uint16_t geoId, GEO_Point at, uint8_t status) {
  GEO_CmdLaserPen c;
  c.sourceId = kSource, c.ownerId = owner, c.geoId = geoId, c.cmdStatus = status, c.laserSize = 6, c.point = at;
  return Written(c);
}

std::vector<uint8_t> Flag(uint8_t owner, uint16_t geoId, GEO_Point at) {
  GEO_CmdDrawFlag c;
  c.sourceId = kSource, c.geoType = GEO_TYPE_ICON, c.ownerId = owner, c.geoId = geoId;
  c.rect = {at.x, at.y, at.x + 32, at.y + 32};
  return Written(c);
}

// The owner of board stroke `k`: 1,000 strokes fill the share of the ids
// no sharer hands out; the full board spreads over the handed-out ids.
int32_t OwnerOf(int32_t boardSize, int32_t k) { return boardSize <= 1000 ? 8 + k % 8 : k % 8; }

// The owner of the table's drawing steps and flags: one whose share the
// board leaves room in, so that the rows measure drawing, not refusals
// (the board of 1,000 fills the share of owners 8-15; the full board
// leaves theirs empty).
uint8_t DrawerOf(int32_t boardSize) { return boardSize > 0 && boardSize <= 1000 ? 2 : kPeer; }

class Board {
 public:
  // `keepsClip` false: renders that keep no clip for an area repaint (the
  // engine then grows the area until the shapes it reaches lie inside).
  explicit Board(int32_t size, bool keepsClip = true) : size_(size), keepsClip_(keepsClip) {
    drawing_ = std::make_unique<RealDrawing>(kSource, kWidth, kHeight, /*laser=*/true, keepsClip);
    StartLiveBoard(engine_, *drawing_, kWidth, kHeight);
    FakeAvCore& av = FakeAvCore::Instance();
    for (int32_t k = 0; k < size; ++k) {
      const auto packet = StrokeSync(OwnerOf(size, k), static_cast<uint16_t>(k), StrokeOrigin(k));
      engine_.OnPushCmdData(packet.data(), static_cast<int32_t>(packet.size()));
      if (k % 1000 == 999) av.ClearRecords();
    }
    av.ClearRecords();
  }
  ~Board() { engine_.UnInit(); }
  MouseActionListen& engine() { return engine_; }
  int32_t size() const { return size_; }
  bool keepsClip() const { return keepsClip_; }

 private:
  int32_t size_;
  bool keepsClip_;
  std::unique_ptr<RealDrawing> drawing_;
  MouseActionListen engine_;
};

Board& BoardOf(int32_t size, bool keepsClip = true) {
  static std::unique_ptr<Board> board;
  if (!board || board->size() != size || board->keepsClip() != keepsClip) {
    board.reset();
    board = std::make_unique<Board>(size, keepsClip);
  }
  return *board;
}

enum Kind { kCurveStep, kLineStep, kLaserStep, kFlag, kSyncRecord, kSelect, kRelease, kMove, kDelete, kFindBack };
const char* const kKindNames[] = {"curve step", "line step", "laser step", "flag",   "sync record",
                                  "select",     "release",   "move",       "delete", "find-back"};

// The packet of row (kind, fresh) at iteration i on `board`.
std::vector<uint8_t> PacketOf(int kind, bool fresh, int i, const Board& board) {
  const int32_t n = board.size();
  const int32_t k = fresh && n > 0 ? i % n : 0;
  const int32_t owner = n > 0 ? OwnerOf(n, k) : 8;
  const uint16_t geoId = static_cast<uint16_t>(k);
  const int32_t step = fresh ? i : 0;
  const uint8_t drawer = DrawerOf(n);
  switch (kind) {
    case kCurveStep:
      return CurveStep(drawer, 60000, {100 + step, 500}, {101 + step, 502}, GEO_CMD_STATUS_CONTINUE);
    case kLineStep: return LineStep(drawer, 60001, {400 + step, 350}, GEO_CMD_STATUS_CONTINUE);
    case kLaserStep: return Laser(drawer, 60002, {700 + step, 700}, GEO_CMD_STATUS_CONTINUE);
    case kFlag: return Flag(drawer, static_cast<uint16_t>(61000 + (fresh ? i : 0)), {900, 100 + step % 800});
    case kSyncRecord: return StrokeSync(owner, geoId, StrokeOrigin(k), fresh ? 1 + i % 2 : 0);
    case kSelect: return List(GEO_CMD_SELECT, owner, geoId);
    case kRelease: return List(GEO_CMD_RELEASE, owner, geoId);
    case kMove: return Move(owner, geoId, StrokeOrigin(k), fresh ? 3 : 0);
    case kDelete: return List(GEO_CMD_DELETE, owner, geoId);
    default: return List(GEO_CMD_FIND_BACK, owner, geoId);
  }
}

int64_t ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t PointsDrawn() {
  int64_t points = 0;
  for (const auto& e : FakeAvCore::Instance().elements())
    points += e.element.elementType == ELEMENT_CURVE_PATH ? static_cast<int64_t>(e.curvePoints.size()) : 1;
  return points;
}

void BM_Packet(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const bool fresh = state.range(1) != 0;
  Board& board = BoardOf(static_cast<int32_t>(state.range(2)));
  state.SetLabel(std::string(kKindNames[kind]) + (fresh ? ", fresh" : ", repeated"));
  int64_t points = 0, cpuNs = 0;
  int i = 0;
  for (auto _ : state) {
    const std::vector<uint8_t> packet = PacketOf(kind, fresh, i++, board);
    FakeAvCore::Instance().ClearRecords();
    const int64_t t0 = ThreadCpuNs();
    board.engine().OnPushCmdData(packet.data(), static_cast<int32_t>(packet.size()));
    cpuNs += ThreadCpuNs() - t0;
    state.PauseTiming();
    points += PointsDrawn();
    state.ResumeTiming();
  }
  state.counters["points_per_packet"] = static_cast<double>(points) / i;
  state.counters["cpu_ms_per_packet"] = static_cast<double>(cpuNs) / 1e6 / i;
}

void TableRows(benchmark::internal::Benchmark* b) {
  for (int64_t size : {0, 1000, 29000})
    for (int64_t kind = kCurveStep; kind <= kFindBack; ++kind)
      for (int64_t fresh : {1, 0}) b->Args({kind, fresh, size});
}
BENCHMARK(BM_Packet)->Apply(TableRows)->Iterations(TablePackets())->Unit(benchmark::kMillisecond);

// A fresh delete on the full board, with renders that keep a clip for the
// area repaint (1) and renders that keep none (0): points drawn and CPU per
// delete. Iterations: INKGEO_TABLE_PACKETS (the rows without a clip cost
// about half a second each).
void BM_FreshDeleteFullBoard(benchmark::State& state) {
  const bool keepsClip = state.range(0) != 0;
  Board& board = BoardOf(29000, keepsClip);
  state.SetLabel(keepsClip ? "renders keep a clip" : "renders keep no clip");
  int64_t points = 0, cpuNs = 0;
  int i = 0;
  for (auto _ : state) {
    const int32_t k = (i * 97) % board.size();
    ++i;
    const std::vector<uint8_t> packet = List(GEO_CMD_DELETE, OwnerOf(board.size(), k), static_cast<uint16_t>(k));
    FakeAvCore::Instance().ClearRecords();
    const int64_t t0 = ThreadCpuNs();
    board.engine().OnPushCmdData(packet.data(), static_cast<int32_t>(packet.size()));
    cpuNs += ThreadCpuNs() - t0;
    state.PauseTiming();
    points += PointsDrawn();
    state.ResumeTiming();
  }
  state.counters["points_per_packet"] = static_cast<double>(points) / i;
  state.counters["cpu_ms_per_packet"] = static_cast<double>(cpuNs) / 1e6 / i;
}
BENCHMARK(BM_FreshDeleteFullBoard)->Arg(1)->Arg(0)->Iterations(std::min(TablePackets(), 20))
    ->Unit(benchmark::kMillisecond);

// Arguments: the layer's width (height 9/16 of it); 1 keep and release,
// 0 a plain erase.
void BM_KeptClip(benchmark::State& state) {
  const int32_t width = static_cast<int32_t>(state.range(0));
  const int32_t height = width * 9 / 16;
  const bool keep = state.range(1) != 0;
  OneSourceHost host(1, width, height);
  draw::PictureTable pictures;
  draw::DrawEngine engine(host, pictures);
  auto clip = [&](DrawCommandType type) {
    DrawCommandParam cmd = MakeDrawCommand(type);
    cmd.head.sourceId = 1;
    cmd.head.layerPos = LAYER_DOWN;
    cmd.clipRegion.transFlag = 1;
    cmd.clipRegion.rectA = {100, 100, 139, 139};
    return engine.SetRectanglesClipRegion(cmd);
  };
  for (auto _ : state) {
    if (clip(keep ? CMD_KEEP_CLIP_REGION : CMD_SET_CLIP_REGION) != 1 ||
        (keep && clip(CMD_RELEASE_CLIP_REGION) != 1)) {
      state.SkipWithError("the clip region command failed");
      break;
    }
  }
  state.SetLabel(keep ? "keep and release" : "erase alone");
}
BENCHMARK(BM_KeptClip)
    ->ArgsProduct({{640, 1920, 3840}, {1, 0}})
    ->Unit(benchmark::kMicrosecond);

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// After a flood that began at `start`: how busy the process was and what
// was still queued, then how late an honest stroke is drawn (12 points of
// owner 2, handed over at once).
void ReportFloodAndHonestStroke(benchmark::State& state, MouseActionListen& engine, int seconds, double cpu0,
                                std::chrono::steady_clock::time_point start) {
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double busy = (ProcessCpuSeconds() - cpu0) / wall;
  const double queued = static_cast<double>(engine.queuedReceived());
  const auto honest = std::chrono::steady_clock::now();
  for (int32_t i = 1; i < 12; ++i) {
    const uint8_t status = i == 1 ? GEO_CMD_STATUS_START : i == 11 ? GEO_CMD_STATUS_END : GEO_CMD_STATUS_CONTINUE;
    const auto p = CurveStep(2, 50000, {100 + i * 10, 900}, {110 + i * 10, 905}, status);
    engine.PushRecvCmdData(p.data(), static_cast<int32_t>(p.size()));
  }
  engine.WaitUntilDrawn(600000);
  const double late = std::chrono::duration<double>(std::chrono::steady_clock::now() - honest).count();
  state.counters["flood_seconds"] = seconds;
  state.counters["process_core_share"] = busy;
  state.counters["queued_at_end"] = queued;
  state.counters["honest_stroke_late_s"] = late;
  FakeAvCore::Instance().ClearRecords();
}

void BM_MixedFlood(benchmark::State& state) {
  const char* env = std::getenv("INKGEO_FLOOD_SECONDS");
  const int seconds = env ? std::atoi(env) : 60;
  constexpr int kPerSecond = 100;
  constexpr int32_t kShapes = 1000;
  for (auto _ : state) {
    Board& board = BoardOf(kShapes);
    MouseActionListen& engine = board.engine();
    const double cpu0 = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const int total = seconds * kPerSecond;
    for (int i = 0; i < total; ++i) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(i * 1000 / kPerSecond));
      const int32_t k = (i / 6) % kShapes;
      const int32_t owner = OwnerOf(kShapes, k);
      const uint16_t geoId = static_cast<uint16_t>(k);
      std::vector<uint8_t> p;
      switch (i % 6) {
        case 0: p = List(GEO_CMD_DELETE, owner, geoId); break;
        case 1: p = List(GEO_CMD_DELETE, owner, geoId); break;  // repeated
        case 2: p = List(GEO_CMD_FIND_BACK, owner, geoId); break;
        case 3: p = List(GEO_CMD_SELECT, owner, geoId); break;
        case 4: p = Move(owner, geoId, StrokeOrigin(k), 2); break;
        default: p = List(GEO_CMD_RELEASE, owner, geoId); break;
      }
      engine.PushRecvCmdData(p.data(), static_cast<int32_t>(p.size()));
      if (i % 500 == 0) FakeAvCore::Instance().ClearRecords();
    }
    ReportFloodAndHonestStroke(state, engine, seconds, cpu0, start);
  }
}
BENCHMARK(BM_MixedFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The delete flood: one peer deletes a fresh stroke of the board (1,000 or
// 29,000 strokes) 100 times a second through the receive list and draw
// thread for INKGEO_FLOOD_SECONDS (default 20; renders that keep a clip),
// then an honest 12-point stroke. Counters as the mixed flood's.
void BM_DeleteFlood(benchmark::State& state) {
  const char* env = std::getenv("INKGEO_FLOOD_SECONDS");
  const int seconds = env ? std::atoi(env) : 20;
  constexpr int kPerSecond = 100;
  for (auto _ : state) {
    Board& board = BoardOf(static_cast<int32_t>(state.range(0)));
    MouseActionListen& engine = board.engine();
    const double cpu0 = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const int total = seconds * kPerSecond;
    for (int i = 0; i < total; ++i) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(i * 1000 / kPerSecond));
      const int32_t k = (i * 97) % board.size();
      const auto p = List(GEO_CMD_DELETE, OwnerOf(board.size(), k), static_cast<uint16_t>(k));
      engine.PushRecvCmdData(p.data(), static_cast<int32_t>(p.size()));
      if (i % 500 == 0) FakeAvCore::Instance().ClearRecords();
    }
    ReportFloodAndHonestStroke(state, engine, seconds, cpu0, start);
  }
}
BENCHMARK(BM_DeleteFlood)->Arg(1000)->Arg(29000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
