// Registry lookups by identifier (LockStream + UnlockStream), as every frame
// does, on 1 and 4 threads; the "allocs/op" counter counts heap allocations
// on that path through a replaced global operator new.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <new>

#include "avcore/core/stream.h"
#include "avcore/core/stream_manager.h"

using namespace avcore;

namespace {

// Per thread, so that each benchmark thread counts only its own path.
thread_local long t_allocations = 0;

class BenchStream : public IIStream {
 public:
  int StartStream() override { return 0; }
  int StopStream() override { return 0; }
  void SetStreamID(int id) override { id_ = id; }
  int GetStreamID() const override { return id_; }

 private:
  int id_ = 0;
};

StreamManager& Registry() {
  static StreamManager* sm = [] {
    auto* made = new StreamManager();
    for (int i = 0; i < 100; ++i) made->AddStream(VIDEO_RECV, std::make_unique<BenchStream>());
    return made;
  }();
  return *sm;
}

void BM_LockUnlockById(benchmark::State& state) {
  StreamManager& sm = Registry();
  // Threads look up different streams, spread over the list.
  int id = 101 + (state.thread_index() * 37 + 50) % 100;
  long before = t_allocations;
  int code = 0;
  for (auto _ : state) {
    IIStream* stream = sm.LockStream(id, &code);
    benchmark::DoNotOptimize(stream);
    sm.UnlockStream(id);
  }
  long allocations = t_allocations - before;
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockUnlockById)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

// GCC pairs the replaced operators by name and warns about free() on memory
// from "new"; here both sides are malloc/free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  ++t_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();
