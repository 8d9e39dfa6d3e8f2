/*
 * Starts and stops the timer threads, the precise timer and the local and net cpu parts as one
 * unit, and exports them through C functions. A timer set here is wrapped in a TimerRequest with
 * AMManager itself as the target; when it fires, on_timer forwards the call to the real target.
 * The top four bits of a timer id name the thread that holds it, so cancelling needs no lookup
 * table. One mutex keeps start and stop apart, and a shared lock guards the list of timer threads.
 */
#include "evmodel/am_manager.h"

#include <new>

#include "base/gmhelper/gm_singleton.h"
#include "evmodel/ev_model_cfg.h"
#include "evmodel/evmodel_log.h"
#include "evmodel/include/ev_model.h"
#include "evmodel/include/msg_preprocessor.h"

// Carries the caller's target and context through the timer thread, with the index needed to
// rebuild the public id.
struct AMManager::TimerRequest {
  uint32_t index;
  TimerCallBack* target;
  void* context;
};

AMManager* AMManager::instance() { return GMSingleTon<AMManager>::GetInst(); }

AMManager::~AMManager() { stop(); }

bool AMManager::start(const char* directory) {
  std::lock_guard<std::mutex> guard(lock_);
  // A repeated start succeeds without reading the configuration again.
  if (started()) return true;
  EvModelCfg* cfg = EvModelCfg::instance();
  if (!cfg->parse(directory)) {
    EV_LOG(3, "AMManager::start", "fail to parse config");
    return false;
  }
  uint32_t count = static_cast<uint32_t>(cfg->timer_count);
  // The thread index must fit in the four id bits, which hold 0 to 15, and stay distinct from
  // kPreciseTimerIndex.
  if (count > kMaxTimerThreads) {
    EV_LOG(2, "AMManager::start", "最多支持%d个普通定时器. 使用最大值%d", kMaxTimerThreads, kMaxTimerThreads);
    count = kMaxTimerThreads;
  }

  // Built in a local list and installed only when all parts run. Until then set_timer finds no
  // threads and returns 0, and a failure has only local timers to stop.
  std::vector<std::unique_ptr<XTimer>> timers;
  for (uint32_t i = 0; i < count; ++i) {
    auto timer = std::unique_ptr<XTimer>(new (std::nothrow) XTimer());
    if (!timer || !timer->start()) {
      EV_LOG(3, "AMManager::start", "fail to start timer %d", i);
      // The timer that failed is not in the list yet, so this stops only those started before it.
      stop_timers(timers);
      return false;
    }
    timers.push_back(std::move(timer));
  }
  if (!precise_.start()) {
    stop_timers(timers);
    return false;
  }
  if (!local_cpu_.start()) {
    EV_LOG(3, "AMManager::start", "fail to start local cpu");
    precise_.stop();
    stop_timers(timers);
    return false;
  }
  if (!net_cpu_.start()) {
    EV_LOG(3, "AMManager::start", "fail to start net cpu");
    // Undoes the earlier steps in reverse order, so a failed start leaves nothing running and may
    // be tried again.
    local_cpu_.stop();
    precise_.stop();
    stop_timers(timers);
    return false;
  }
  {
    std::unique_lock<std::shared_mutex> install(timers_lock_);
    timers_ = std::move(timers);
    timer_count_.store(count, std::memory_order_release);
  }
  // Set last: set_timer refuses precise timers until this is true, although the precise timer
  // already runs.
  started_.store(true, std::memory_order_release);
  return true;
}

void AMManager::stop() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!started()) return;
  std::vector<std::unique_ptr<XTimer>> timers;
  {
    // Taken out first, so no new timer lands on a thread about to stop;
    // the threads are stopped outside the lock because their cancelled
    // calls may set timers again (those now get 0).
    std::unique_lock<std::shared_mutex> take(timers_lock_);
    timers.swap(timers_);
    timer_count_.store(0, std::memory_order_release);
  }
  stop_timers(timers);
  precise_.stop();
  // The net part stops before the local one, the reverse of their start.
  net_cpu_.stop();
  local_cpu_.stop();
  started_.store(false, std::memory_order_release);
}

void AMManager::stop_timers(std::vector<std::unique_ptr<XTimer>>& timers) {
  for (auto& timer : timers) timer->stop();
  timers.clear();
}

uint64_t AMManager::set_timer(uint32_t interval_ms, uint32_t value, bool periodic, TimerCallBack* target,
                              void* context, bool precise) {
  // on_timer calls the target without a check, so a null one is refused here. The returned 0 means
  // that no timer was set.
  if (!target) return 0;
  auto* request = new (std::nothrow) TimerRequest{0, target, context};
  if (!request) return 0;
  // The request belongs to the timer once armed: a short one may fire, and
  // its last call free the request, before the arming call returns.
  uint64_t id = 0;
  uint32_t index = kPreciseTimerIndex;
  if (precise) {
    // Must be set before arming, because on_timer may read it on another thread at once.
    request->index = index;
    // The precise timer runs only while the model does; its own refusal
    // covers a stopped model.
    if (started()) id = precise_.set_timer(interval_ms, value, periodic, this, request);
  } else {
    // Held until the timer is armed, so stop cannot take the list away in between. Being shared,
    // it does not make callers wait for each other.
    std::shared_lock<std::shared_mutex> use(timers_lock_);
    if (!timers_.empty()) {
      // Spreads timers by session: with 4 threads, last_session_id() 10 gives index 2, and calls
      // that see the same session id share a thread.
      index = static_cast<uint32_t>(last_session_id() % timers_.size());
      request->index = index;
      id = timers_[index]->addTimer(interval_ms, value, periodic, this, request);
    }
  }
  if (id == 0) {
    // Nothing was armed, so no call will ever free the request.
    delete request;
    return 0;
  }
  // Index 2 and service id 5 give 0x2000000000000005.
  return (static_cast<uint64_t>(index) << 60) | (id & kServiceIdMask);
}

AM_ECODE AMManager::cancle_timer(uint64_t id) {
  // Reverses the packing of set_timer: 0x2000000000000005 splits into index 2 and service id 5.
  const uint64_t index = id >> 60;
  const uint64_t service_id = id & kServiceIdMask;
  if (index == kPreciseTimerIndex) return precise_.cancel_timer(service_id) ? AM_SUCCESS : AM_BAD_PARAMETER;
  std::shared_lock<std::shared_mutex> use(timers_lock_);
  // After stop the list is empty, so every id of an ordinary timer is turned away here.
  if (index >= timers_.size()) {
    EV_LOG(3, "AMManager::cancle_timer", "invalid timerid. %llx", static_cast<unsigned long long>(id));
    return AM_BAD_PARAMETER;
  }
  return timers_[index]->cancelTimer(service_id) ? AM_SUCCESS : AM_BAD_PARAMETER;
}

void AMManager::on_timer(int32_t cancelled, uint64_t timer_id, uint64_t periodic, uint64_t reserved,
                         void* context) {
  auto* request = static_cast<TimerRequest*>(context);
  // The timer thread knows only its own service id. Adding the index again gives the target the
  // same id that set_timer returned, so it can cancel with it.
  const uint64_t id = (static_cast<uint64_t>(request->index) << 60) | (timer_id & kServiceIdMask);
  request->target->on_timer(cancelled, id, periodic, reserved, request->context);
  // A one-shot call or a cancelled one is the last for this request. A periodic timer keeps it for
  // the next call. The delete comes after the target's call, which still reads the context from
  // it.
  if (!periodic || cancelled) delete request;
}

void AMManager::set_sock_options(const EvmodelSocketOptions& options) {
  for (int i = 0; i < EvmodelSocketOptions::kCount; ++i) {
    // A negative value leaves that option as it was, so a caller can change one without knowing
    // the others.
    if (options.values[i] >= 0) sock_options_[i].store(options.values[i], std::memory_order_release);
  }
}

EvmodelSocketOptions AMManager::sock_options() const {
  // Each option is read atomically but the set is not, so a concurrent set_sock_options may show
  // up in part.
  EvmodelSocketOptions options;
  for (int i = 0; i < EvmodelSocketOptions::kCount; ++i) {
    options.values[i] = sock_options_[i].load(std::memory_order_acquire);
  }
  return options;
}

extern "C" {

int start_ev_model(const char* directory) {
  AMManager* manager = AMManager::instance();
  // 0 is success, also when the model already runs; 1 is any failure.
  return manager && manager->start(directory) ? 0 : 1;
}

int start_ev_model_c() { return start_ev_model(nullptr); }

void stop_ev_model() {
  if (AMManager* manager = AMManager::instance()) manager->stop();
}

void stop_ev_model_c() { stop_ev_model(); }

AM_ECODE evmodle_params(int params[2]) {
  AMManager* manager = AMManager::instance();
  // The limits come from the configuration that start parses, so they are not handed out before
  // it.
  if (!manager || !manager->started()) return AM_NOT_STARTED;
  const EvModelCfg* cfg = EvModelCfg::instance();
  // The caller's array needs room for two values: the UDP limit first, then the TCP limit.
  params[0] = cfg->udp_max_msg_len;
  params[1] = cfg->tcp_max_msg_len;
  return AM_SUCCESS;
}

AM_ECODE evmodle_params_c(int params[2]) {
  // The _c variants check their pointers and then call the plain function, which dereferences them
  // directly.
  if (!params) return AM_BAD_PARAMETER;
  return evmodle_params(params);
}

AM_ECODE add_listen_addr(const GMAddrEx* addr, AM_NET_PROTOCOL protocol, ListenLostCallback lost,
                         RelistenCallback relisten, uint32_t count, bool is_default) {
  // A count of 0 is refused before the net part is asked. The address must not be null here.
  if (count == 0) return AM_BAD_PARAMETER;
  return AMManager::instance()->net_cpu().add_listen_addr(*addr, protocol, lost, relisten, count, is_default);
}

AM_ECODE add_listen_addr_c(const GMAddrEx* addr, AM_NET_PROTOCOL protocol, ListenLostCallback lost,
                           RelistenCallback relisten, uint32_t count, bool is_default) {
  if (!addr) return AM_BAD_PARAMETER;
  return add_listen_addr(addr, protocol, lost, relisten, count, is_default);
}

AM_ECODE remove_listen_addr(const GMAddrEx* addr, AM_NET_PROTOCOL protocol) {
  return AMManager::instance()->net_cpu().remove_listen_addr(*addr, protocol);
}

AM_ECODE remove_listen_addr_c(const GMAddrEx* addr, AM_NET_PROTOCOL protocol) {
  if (!addr) return AM_BAD_PARAMETER;
  return remove_listen_addr(addr, protocol);
}

AM_ECODE get_listen_addrs(ListenAddrInfo* infos, uint32_t capacity, int* counter) {
  if (!infos || capacity == 0) return AM_BAD_PARAMETER;
  return AMManager::instance()->net_cpu().get_listen_addrs(infos, capacity, counter);
}

AM_ECODE get_listen_addrs_c(ListenAddrInfo* infos, uint32_t capacity, int* counter) {
  // Also insists on a counter, which the plain function passes on unchecked; a capacity of 0 is
  // caught there.
  if (!infos || !counter) return AM_BAD_PARAMETER;
  return get_listen_addrs(infos, capacity, counter);
}

// Writes through `conn`, so it must point to a ConnID.
AM_ECODE get_connid(ConnID* conn) { return AMManager::instance()->net_cpu().get_connid(*conn); }

AM_ECODE get_connid_c(ConnID* conn) {
  if (!conn) return AM_BAD_PARAMETER;
  return get_connid(conn);
}

AM_ECODE reg_preprocessor(IOMsgPreprocessor* preprocessor) {
  if (!preprocessor) return AM_BAD_PARAMETER;
  return AMManager::instance()->net_cpu().reg_preprocessor(preprocessor);
}

AM_ECODE unreg_preprocessor(IOMsgPreprocessor* preprocessor) {
  if (!preprocessor) return AM_BAD_PARAMETER;
  return AMManager::instance()->net_cpu().unreg_preprocessor(preprocessor);
}

void set_evmodle_sock_options(const EvmodelSocketOptions* options) {
  if (!options) return;
  // Does not ask whether the model is started, so options can be set before start_ev_model.
  if (AMManager* manager = AMManager::instance()) manager->set_sock_options(*options);
}

}  // extern "C"
