// Speed of corekit's hot paths against their plain alternatives:
//   pool and thread-cache alloc/free pairs against malloc/free, 64 B and
//   64 KiB, on 1 and 8 threads;
//   task dealer: tasks per second through a running dealer;
//   extent lock: an uncontended asyn_lock/unlock pair, which writes three
//   debug records that the (closed) log filters, against a try_lock/unlock
//   pair, which writes none: what the filtered records cost.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "corekit/memcache/xtls_mem_pool.h"
#include "corekit/mempool/xmem_pool.h"
#include "corekit/task/task_dealer.h"
#include "corekit/xlock/xextent_lock.h"

namespace {

void BM_PoolPair(benchmark::State& state) {
  const unsigned size = unsigned(state.range(0));
  for (auto _ : state) {
    char* block = XMemPool::alloc(size, "bench");
    benchmark::DoNotOptimize(block);
    XMemPool::dealloc(block);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ThreadCachePair(benchmark::State& state) {
  const unsigned size = unsigned(state.range(0));
  for (auto _ : state) {
    char* block = XTLSMemPool::alloc(size, "bench");
    benchmark::DoNotOptimize(block);
    XTLSMemPool::dealloc(block);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MallocPair(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  for (auto _ : state) {
    void* block = std::malloc(size);
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
  state.SetItemsProcessed(state.iterations());
}

#define PAIR_BENCH(name) \
  BENCHMARK(name)->Arg(64)->Arg(65536)->Threads(1)->Threads(8)->UseRealTime()

PAIR_BENCH(BM_PoolPair);
PAIR_BENCH(BM_ThreadCachePair);
PAIR_BENCH(BM_MallocPair);

class CountTask : public ITask {
 public:
  CountTask(std::atomic<int64_t>& left, std::mutex& mutex, std::condition_variable& done)
      : left_(left), mutex_(mutex), done_(done) {}
  void execute() override {
    if (left_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard<std::mutex> guard(mutex_);
      done_.notify_all();
    }
    delete this;
  }

 private:
  std::atomic<int64_t>& left_;
  std::mutex& mutex_;
  std::condition_variable& done_;
};

// One producer adds a batch of empty tasks; the time runs until the last
// one has executed.
void BM_TaskDealer(benchmark::State& state) {
  TaskDealer dealer;
  dealer.start(unsigned(state.range(0)));
  constexpr int64_t kBatch = 10000;
  std::mutex mutex;
  std::condition_variable done;
  for (auto _ : state) {
    std::atomic<int64_t> left{kBatch};
    for (int64_t i = 0; i < kBatch; ++i) dealer.add(new CountTask(left, mutex, done));
    std::unique_lock<std::mutex> guard(mutex);
    done.wait(guard, [&] { return left.load() == 0; });
  }
  dealer.stop();
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_TaskDealer)->Arg(1)->Arg(4)->Arg(10)->UseRealTime()->Unit(benchmark::kMillisecond);

struct NoteGrant : ExtentLockNotifier {
  void on_lock(uint64_t, uint64_t) override {}
};

void BM_ExtentLockWithFilteredRecords(benchmark::State& state) {
  XExtentLock lock;
  NoteGrant grant;
  for (auto _ : state) {
    lock.asyn_lock(100, 199, &grant);
    lock.unlock(100, 199);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExtentLockWithFilteredRecords);

void BM_ExtentTryLockWithoutRecords(benchmark::State& state) {
  XExtentLock lock;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lock.try_lock(100, 199));
    lock.unlock(100, 199);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExtentTryLockWithoutRecords);

}  // namespace

BENCHMARK_MAIN();
