// The message model's local event cores and precise timer:
//   - events per second through one core (one producer, priority 0; and
//     the three priorities mixed);
//   - the hand-over latency of a priority-2 event, from its push to the
//     start of its execute, on an idle core and on a core whose priority-0
//     worker is running one of a stream of 20 us events when the event is
//     pushed (it waits for the rest of that one, then overtakes the queue);
//   - the lateness of precise timers of 1 ms and 20 ms (one-shot; the
//     counters p50_us and p99_us are microseconds past the deadline).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "evmodel/local_event_cpu.h"
#include "evmodel/precise_timer.h"

namespace {

using Clock = std::chrono::steady_clock;

// A session that is always running and never ends.
class RunningTarget final : public LocalEventTarget {
 public:
  void AddRef() override {}
  void Release() override {}
  int32_t dispatch_state() const override { return kRunning; }
  void hold(LocalEvent* event) override { delete event; }
  AM_ECODE terminate(SESSION_TERMINATE_REASON, uint64_t) override { return AM_SUCCESS; }
};

RunningTarget g_target;

class CountEvent final : public LocalEvent {
 public:
  CountEvent(int32_t priority, std::atomic<long>& done) : LocalEvent(priority, 0, &g_target), done_(done) {}
  void execute() override { done_.fetch_add(1, std::memory_order_release); }

 private:
  std::atomic<long>& done_;
};

void wait_for(std::atomic<long>& done, long target) {
  while (done.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

void BM_EventsThroughOneCore(benchmark::State& state) {
  const bool mixed = state.range(0) != 0;
  LocalEventCPU cpu;
  cpu.start({{0, 1}});
  std::atomic<long> done{0};
  long pushed = 0;
  constexpr int kBatch = 10000;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) cpu.push_event(new CountEvent(mixed ? i % 3 : 0, done));
    pushed += kBatch;
    wait_for(done, pushed);
  }
  state.SetItemsProcessed(pushed);
  cpu.stop();
}
BENCHMARK(BM_EventsThroughOneCore)->Arg(0)->Arg(1)->ArgName("mixed")->UseRealTime();

class StampEvent final : public LocalEvent {
 public:
  StampEvent(Clock::time_point pushed, std::atomic<long>& latency_ns, std::atomic<long>& done)
      : LocalEvent(MSG_PRIORITY_HIGH, 0, &g_target), pushed_(pushed), latency_ns_(latency_ns), done_(done) {}
  void execute() override {
    latency_ns_.store(long(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - pushed_).count()));
    done_.fetch_add(1, std::memory_order_release);
  }

 private:
  Clock::time_point pushed_;
  std::atomic<long>& latency_ns_;
  std::atomic<long>& done_;
};

std::atomic<bool> g_spinning{false};

// Keeps a priority-0 worker busy with events of about 20 us each.
class SpinEvent final : public LocalEvent {
 public:
  explicit SpinEvent(std::atomic<long>& done) : LocalEvent(0, 0, &g_target), done_(done) {}
  void execute() override {
    g_spinning.store(true);
    const Clock::time_point until = Clock::now() + std::chrono::microseconds(20);
    while (Clock::now() < until) {
    }
    g_spinning.store(false);
    done_.fetch_add(1, std::memory_order_release);
  }

 private:
  std::atomic<long>& done_;
};

void report_percentiles(benchmark::State& state, std::vector<double> samples_us) {
  if (samples_us.empty()) return;
  std::sort(samples_us.begin(), samples_us.end());
  state.counters["p50_us"] = samples_us[samples_us.size() / 2];
  state.counters["p99_us"] = samples_us[std::min(samples_us.size() - 1, samples_us.size() * 99 / 100)];
}

void BM_PriorityTwoHandOver(benchmark::State& state) {
  const bool busy = state.range(0) != 0;
  LocalEventCPU cpu;
  cpu.start({{0, 1}});
  std::atomic<long> done{0}, spins{0}, latency_ns{0};
  long spins_pushed = 0;
  std::vector<double> samples;
  long count = 0;
  for (auto _ : state) {
    if (busy) {
      // Keep a few queued, and push while one of them runs.
      for (;;) {
        for (; spins_pushed - spins.load() < 8; ++spins_pushed) cpu.push_event(new SpinEvent(spins));
        if (g_spinning.load()) break;
        std::this_thread::yield();
      }
    }
    cpu.push_event(new StampEvent(Clock::now(), latency_ns, done));
    wait_for(done, ++count);
    samples.push_back(double(latency_ns.load()) / 1000.0);
    state.SetIterationTime(double(latency_ns.load()) / 1e9);
  }
  wait_for(spins, spins_pushed);
  report_percentiles(state, samples);
  cpu.stop();
}
BENCHMARK(BM_PriorityTwoHandOver)->Arg(0)->Arg(1)->ArgName("busy")->UseManualTime()->Iterations(5000);

class LatenessRecorder final : public TimerCallBack {
 public:
  void on_timer(int32_t kind, uint64_t, uint64_t, uint64_t, void*) override {
    if (kind != 0) return;
    std::lock_guard guard(lock_);
    fired_at_ = Clock::now();
    fired_ = true;
    changed_.notify_all();
  }
  Clock::time_point wait() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return fired_; });
    fired_ = false;
    return fired_at_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool fired_ = false;
  Clock::time_point fired_at_;
};

void BM_PreciseTimerLateness(benchmark::State& state) {
  const uint32_t delay_ms = uint32_t(state.range(0));
  PreciseTimer timer;
  timer.start();
  LatenessRecorder recorder;
  std::vector<double> samples;
  for (auto _ : state) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(delay_ms);
    timer.set_timer(delay_ms, 0, false, &recorder, nullptr);
    const Clock::time_point fired = recorder.wait();
    const double late_us = double(std::chrono::duration_cast<std::chrono::nanoseconds>(fired - deadline).count()) / 1000.0;
    samples.push_back(late_us);
    state.SetIterationTime(double(delay_ms) / 1000.0 + late_us / 1e6);
  }
  report_percentiles(state, samples);
  timer.stop();
}
BENCHMARK(BM_PreciseTimerLateness)->Arg(1)->Arg(20)->ArgName("ms")->UseManualTime()->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
