// AMManager: the one manager of the message model in a process. It owns
// the running pieces (the event-loop timer threads, the precise timer, the
// local event cores, the network event core) and the socket options,
// starts them in that order and stops them timers first (then the network
// core, then the local cores), so no timer callback or arriving message is
// posted to a stopped core.
//
// Timers: set_timer hands a timer to a timer thread (index = the most
// recently issued session id modulo the thread count) or, when precise, to
// the precise timer (index 15). The id handed out carries the index in its
// top 4 bits and the id the service gave in the low 60, so cancle_timer
// finds the service from the id alone. The target's on_timer is called with
// that same combined id; every timer gets exactly one last call (a one-shot
// expiry, or a cancellation), after which the manager frees its request.
//
// Thread-safety: start and stop serialise on the manager's lock and must
// not be called from a timer callback or a core thread. set_timer,
// cancle_timer, next_session_id and the socket options from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/gmhelper/timer_callback.h"
#include "base/gmhelper/x_timer.h"
#include "evmodel/include/am_types.h"
#include "evmodel/include/evmodel_socket_options.h"
#include "evmodel/local_event_cpu.h"
#include "evmodel/net_event_cpu.h"
#include "evmodel/precise_timer.h"

class AMManager final : public TimerCallBack {
 public:
  static constexpr uint32_t kMaxTimerThreads = 15;
  static constexpr uint32_t kPreciseTimerIndex = 15;
  static constexpr uint64_t kServiceIdMask = 0x0FFFFFFFFFFFFFFFull;

  // The process-wide manager, made on first use (stopped).
  static AMManager* instance();

  AMManager() = default;
  ~AMManager();
  AMManager(const AMManager&) = delete;
  AMManager& operator=(const AMManager&) = delete;

  // See ev_model.h (start_ev_model). True when running.
  bool start(const char* directory);
  void stop();
  bool started() const { return started_.load(std::memory_order_acquire); }

  // Arms a timer calling target->on_timer(cancelled, id, periodic, value,
  // context) on a timer thread; `target` must outlive the timer's last
  // call. The combined id, or 0 when nothing was armed (not started, no
  // target, the service refused); then no call ever comes.
  uint64_t set_timer(uint32_t interval_ms, uint32_t value, bool periodic, TimerCallBack* target, void* context,
                     bool precise);
  // AM_SUCCESS: the timer was pending and its cancelled call follows.
  // AM_BAD_PARAMETER: an id whose index names no running service (logged
  // "invalid timerid. %llx"), or a timer no longer pending.
  AM_ECODE cancle_timer(uint64_t id);

  // The process-wide session-id counter: the next id (from 1), and the one
  // issued last (timer threads are chosen by it).
  uint64_t next_session_id() { return last_session_id_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  uint64_t last_session_id() const { return last_session_id_.load(std::memory_order_acquire); }

  uint32_t timer_count() const { return timer_count_.load(std::memory_order_acquire); }
  LocalEventCPU& local_cpu() { return local_cpu_; }
  NetEventCPU& net_cpu() { return net_cpu_; }

  void set_sock_options(const EvmodelSocketOptions& options);
  EvmodelSocketOptions sock_options() const;

  void on_timer(int32_t cancelled, uint64_t timer_id, uint64_t periodic, uint64_t reserved, void* context) override;

 private:
  struct TimerRequest;

  void stop_timers(std::vector<std::unique_ptr<XTimer>>& timers);

  std::mutex lock_;  // held for the whole of start and stop
  // Shared by set_timer and cancle_timer while they use a timer thread;
  // exclusive only to install or take out the threads.
  std::shared_mutex timers_lock_;
  std::vector<std::unique_ptr<XTimer>> timers_;  // guarded by timers_lock_
  std::atomic<uint32_t> timer_count_{0};
  PreciseTimer precise_;
  LocalEventCPU local_cpu_;
  NetEventCPU net_cpu_;
  std::atomic<bool> started_{false};
  std::atomic<uint64_t> last_session_id_{0};
  std::atomic<int32_t> sock_options_[EvmodelSocketOptions::kCount] = {-1, -1, -1, -1, -1, -1, -1, -1};
};
