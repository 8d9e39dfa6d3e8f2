#include "platform/pulse_context.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/thread-mainloop.h>

#include <algorithm>
#include <cstring>

namespace plat {

Error pulse_error(const char* what, int pa_errno) {
  Error error;
  error.code = pa_errno != 0 ? pa_errno : PA_ERR_UNKNOWN;
  error.message = std::string(what) + ": " + pa_strerror(error.code);
  return error;
}

namespace {

// Holds the main loop's lock for one scope.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

void signal_loop(pa_context*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

// Waits (loop locked) until the operation has ended. false when the
// operation could not be started or the connection failed meanwhile.
bool wait_operation(pa_threaded_mainloop* loop, pa_operation* op) {
  if (op == nullptr) return false;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
  bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return done;
}

struct SinkListCall {
  pa_threaded_mainloop* loop;
  std::vector<PulseSinkInfo>* sinks;
};

void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* user) {
  auto* call = static_cast<SinkListCall*>(user);
  if (eol == 0 && info != nullptr) {
    call->sinks->push_back(PulseSinkInfo{info->index, info->name ? info->name : "",
                                         info->description ? info->description : ""});
  }
  pa_threaded_mainloop_signal(call->loop, 0);
}

struct IndexCall {
  pa_threaded_mainloop* loop;
  uint32_t index = PA_INVALID_INDEX;
};

void on_index(pa_context*, uint32_t index, void* user) {
  auto* call = static_cast<IndexCall*>(user);
  call->index = index;
  pa_threaded_mainloop_signal(call->loop, 0);
}

struct SuccessCall {
  pa_threaded_mainloop* loop;
  int success = 0;
};

void on_success(pa_context*, int success, void* user) {
  auto* call = static_cast<SuccessCall*>(user);
  call->success = success;
  pa_threaded_mainloop_signal(call->loop, 0);
}

}  // namespace

std::unique_ptr<PulseContext> PulseContext::connect(const char* client_name, Error* error) {
  std::unique_ptr<PulseContext> self(new PulseContext());
  self->mainloop_ = pa_threaded_mainloop_new();
  if (self->mainloop_ == nullptr) {
    *error = pulse_error("pa_threaded_mainloop_new", PA_ERR_INTERNAL);
    return nullptr;
  }
  self->context_ = pa_context_new(pa_threaded_mainloop_get_api(self->mainloop_), client_name);
  if (self->context_ == nullptr) {
    *error = pulse_error("pa_context_new", PA_ERR_INTERNAL);
    return nullptr;
  }
  pa_context_set_state_callback(self->context_, signal_loop, self->mainloop_);
  if (pa_threaded_mainloop_start(self->mainloop_) < 0) {
    *error = pulse_error("pa_threaded_mainloop_start", PA_ERR_INTERNAL);
    return nullptr;
  }
  LoopLock lock(self->mainloop_);
  if (pa_context_connect(self->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    *error = pulse_error("pa_context_connect", pa_context_errno(self->context_));
    return nullptr;
  }
  for (;;) {
    pa_context_state_t state = pa_context_get_state(self->context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) {
      *error = pulse_error("connect to the sound server", pa_context_errno(self->context_));
      return nullptr;
    }
    pa_threaded_mainloop_wait(self->mainloop_);
  }
  return self;
}

PulseContext::~PulseContext() {
  if (mainloop_ != nullptr) pa_threaded_mainloop_stop(mainloop_);
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (mainloop_ != nullptr) pa_threaded_mainloop_free(mainloop_);
}

bool PulseContext::connected() {
  LoopLock lock(mainloop_);
  return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

bool PulseContext::list_sinks(std::vector<PulseSinkInfo>* sinks, Error* error) {
  sinks->clear();
  LoopLock lock(mainloop_);
  SinkListCall call{mainloop_, sinks};
  if (!wait_operation(mainloop_, pa_context_get_sink_info_list(context_, on_sink_info, &call))) {
    *error = pulse_error("list the sinks", pa_context_errno(context_));
    return false;
  }
  std::sort(sinks->begin(), sinks->end(),
            [](const PulseSinkInfo& a, const PulseSinkInfo& b) { return a.index < b.index; });
  return true;
}

bool PulseContext::find_sink_by_description(const char* part, PulseSinkInfo* sink, Error* error) {
  std::vector<PulseSinkInfo> sinks;
  if (!list_sinks(&sinks, error)) return false;
  for (const PulseSinkInfo& candidate : sinks) {
    if (candidate.description.find(part) != std::string::npos) {
      *sink = candidate;
      return true;
    }
  }
  *error = Error{};
  return false;
}

bool PulseContext::load_module(const char* name, const char* arguments, uint32_t* index,
                               Error* error) {
  LoopLock lock(mainloop_);
  IndexCall call{mainloop_};
  if (!wait_operation(mainloop_,
                      pa_context_load_module(context_, name, arguments, on_index, &call)) ||
      call.index == PA_INVALID_INDEX) {
    *error = pulse_error("load a server module", pa_context_errno(context_));
    return false;
  }
  *index = call.index;
  return true;
}

bool PulseContext::unload_module(uint32_t index, Error* error) {
  LoopLock lock(mainloop_);
  SuccessCall call{mainloop_};
  if (!wait_operation(mainloop_, pa_context_unload_module(context_, index, on_success, &call)) ||
      call.success == 0) {
    *error = pulse_error("unload a server module", pa_context_errno(context_));
    return false;
  }
  return true;
}

}  // namespace plat
