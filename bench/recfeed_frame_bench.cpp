// The feed's frame side: writer-made x264 camera video (320x240, parity 2
// per group) and AAC camera audio pushed through the frame assembler's
// intake and delivery, message by message, the tick stepped by hand.
// Counters: packets per second, heap allocations per packet once the
// receiver pairs exist (a replaced global operator new counts them), and
// the resident bytes one video and one audio pair take.
//
//   build/bench/recfeed_frame_bench
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>

#include "recfeed/frame_assembler.h"
#include "tools/recwriter/media_packets.h"
#include "tools/recwriter/recording_writer.h"

namespace {

thread_local uint64_t t_allocations = 0;

struct Message {
  recwriter::Message bytes;
  int32_t id;
  uint32_t advance_ms;  // tick step after it
};

recwriter::StreamIdentity identity(uint8_t code, uint16_t resid) {
  return recwriter::StreamIdentity{8, 1, 2, 3, resid, code};
}

// Camera video at 25 frames/s with the AAC frames that fall between its
// frames, for the whole 10-second media. Set 1 numbers its frames from
// 30000, so alternating the sets restarts both receivers every pass.
std::vector<Message> make_messages(uint16_t first_id) {
  {
    recwriter::MediaSources media;
    std::string error;
    if (!recwriter::load_media(recwriter::media_paths_in(RECWRITER_MEDIA_DIR), media, error)) {
      std::fprintf(stderr, "recfeed_frame_bench: %s\n", error.c_str());
      std::abort();
    }
    std::vector<Message> out;
    recwriter::VideoPacketizer video(identity(0, 1), 2, first_id);
    recwriter::AudioPacketizer audio(identity(1, 2), 1, first_id);
    size_t a = 0;
    for (size_t v = 0; v < media.big_video.size(); ++v) {
      for (auto& m : video.packetize(media.big_video[v])) out.push_back({std::move(m), 19, 0});
      for (; a < media.aac.size() && a * 64 < (v + 1) * 40; ++a) {
        for (auto& m : audio.packetize(media.aac[a])) out.push_back({std::move(m), 20, 0});
      }
      out.back().advance_ms = 40;
    }
    return out;
  }
}

const std::vector<Message>& messages(int set) {
  static const std::vector<Message> sets[2] = {make_messages(0), make_messages(30000)};
  return sets[set];
}

class NullOwner final : public recfeed::IMEET_MRConverTool {
 public:
  int IMEET_MRConverTool_cb(const recfeed::MRFrameInfo* f) override {
    bytes += static_cast<uint64_t>(f->length);
    ++frames;
    return 0;
  }
  uint64_t bytes = 0;
  uint64_t frames = 0;
};

void run_once(recfeed::MEET_MRConverTool& tool, recfeed::ManualMsTicks& ticks, int set) {
  recfeed::MediaRecordInfo info;
  for (const Message& m : messages(set)) {
    info.message_id = m.id;
    tool.CheckTimeout();
    tool.InputMediaData(&info, m.bytes.data(), static_cast<uint32_t>(m.bytes.size()));
    ticks.advance(m.advance_ms);
  }
  for (int i = 0; i < 100; ++i) {
    ticks.advance(20);
    tool.CheckTimeout();
  }
}

uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

void BM_IntakeAndAssembly(benchmark::State& state) {
  recfeed::ManualMsTicks ticks(1000);
  recfeed::MEET_MRConverTool tool(ticks);
  NullOwner owner;
  tool.set_owner(&owner);
  run_once(tool, ticks, 1);  // set-up: the pairs and their buffers
  const uint64_t set_up_frames = owner.frames;
  uint64_t allocations = 0;
  uint64_t packets = 0;
  int set = 0;
  for (auto _ : state) {
    // Each pass restarts both streams: its frame ids are far from the last.
    ticks.advance(2000);
    const uint64_t before = t_allocations;
    run_once(tool, ticks, set);
    allocations += t_allocations - before;
    packets += messages(set).size();
    set ^= 1;
  }
  state.SetItemsProcessed(static_cast<int64_t>(packets));
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  state.counters["allocs/packet"] = static_cast<double>(allocations) / static_cast<double>(packets);
  state.counters["frames/pass"] =
      static_cast<double>(owner.frames - set_up_frames) / static_cast<double>(state.iterations());
  state.counters["frames in set-up"] = static_cast<double>(set_up_frames);
}
BENCHMARK(BM_IntakeAndAssembly)->Unit(benchmark::kMillisecond);

void BM_ResidentBytesPerStreamPair(benchmark::State& state) {
  for (auto _ : state) {
    malloc_trim(0);
    const uint64_t before = resident_bytes();
    recfeed::ManualMsTicks ticks(1000);
    auto tool = std::make_unique<recfeed::MEET_MRConverTool>(ticks);
    NullOwner owner;
    tool->set_owner(&owner);
    run_once(*tool, ticks, 0);
    state.counters["resident bytes (video + audio pair)"] =
        static_cast<double>(resident_bytes() - before);
    benchmark::DoNotOptimize(owner.frames);
  }
}
BENCHMARK(BM_ResidentBytesPerStreamPair)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// The replaced operators pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  ++t_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  ++t_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++t_allocations;
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  ++t_allocations;
  return std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();
