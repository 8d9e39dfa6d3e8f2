/*
 * Turns libpulse's asynchronous requests into blocking calls. A query or setter takes the main
 * loop's lock, starts an operation with a small call record on its own stack, and sleeps in
 * wait_operation until the callback on the loop thread has filled the record and signalled. The
 * record can live on the stack because the wait returns only once the operation has ended.
 * Connecting waits in the same way, but on the context's state instead of an operation.
 */
#include "platform/pulse_context.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>
#include <pulse/thread-mainloop.h>
#include <pulse/volume.h>

#include "platform/pulse_loop_lock.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cmath>
#include <cstring>

namespace plat {

// An error number of 0 would read as success, so it becomes PA_ERR_UNKNOWN. The code is therefore
// nonzero after a failed query, which lets callers of find_sink_by_description tell a failure from
// no match.
Error pulse_error(const char* what, int pa_errno) {
  Error error;
  error.code = pa_errno != 0 ? pa_errno : PA_ERR_UNKNOWN;
  error.message = std::string(what) + ": " + pa_strerror(error.code);
  return error;
}

namespace {

// The context's state callback. It wakes connect() while that waits for readiness, and also
// wait_operation when the connection breaks in the middle of a request; without it that waiter
// could sleep forever. The signal carries no news itself: a woken thread reads the state again.
void signal_loop(pa_context*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

// Waits (loop locked) until the operation has ended. false when the
// operation could not be started or the connection failed meanwhile.
bool wait_operation(pa_threaded_mainloop* loop, pa_operation* op) {
  if (op == nullptr) return false;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
  // A lost connection cancels the operation, so it can leave RUNNING without reaching DONE. The
  // state is read before the unref, which may free the operation. DONE means only that an answer
  // came: a refusal also ends this way and has to be found in the call record.
  bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return done;
}

struct DeviceListCall {
  pa_threaded_mainloop* loop;
  std::vector<PulseDeviceInfo>* devices;
};

// Sink and source records share the fields read here.
bool monitors(const pa_sink_info*) { return false; }
// PA_INVALID_INDEX here means that the source does not record a sink. The argument's type picks
// the overload, so on_device_info needs no case for sinks.
bool monitors(const pa_source_info* info) { return info->monitor_of_sink != PA_INVALID_INDEX; }

// Runs once for each device with eol 0, then once more with a nonzero eol and no device.
// Signalling on each call is harmless, since wait_operation goes back to sleep while the operation
// is still running.
template <class Info>
void on_device_info(pa_context*, const Info* info, int eol, void* user) {
  auto* call = static_cast<DeviceListCall*>(user);
  if (eol == 0 && info != nullptr) {
    // The strings belong to the library and last only for this callback, so they are copied. For
    // the volume, channels at 65536 and 32768 average 49152, which divided by PA_VOLUME_NORM
    // (65536) gives 0.75.
    call->devices->push_back(PulseDeviceInfo{info->index, info->name ? info->name : "",
                                             info->description ? info->description : "",
                                             info->volume.channels,
                                             double(pa_cvolume_avg(&info->volume)) / PA_VOLUME_NORM,
                                             monitors(info)});
  }
  pa_threaded_mainloop_signal(call->loop, 0);
}

// Besides giving callers a stable order, this is what makes find_sink_by_description return the
// match with the lowest index.
void sort_by_index(std::vector<PulseDeviceInfo>* devices) {
  std::sort(devices->begin(), devices->end(),
            [](const PulseDeviceInfo& a, const PulseDeviceInfo& b) { return a.index < b.index; });
}

// Serves device and stream records alike, as it reads nothing but their channel count.
template <class Record>
pa_cvolume volume_of(const Record& device, double volume) {
  pa_cvolume cv;
  // Rounding up keeps a percentage intact when it is read back and truncated: 0.35 * 65536 =
  // 22937.6 becomes 22938, which reads as 35 %, while 22937 would read as 34 %. Values above 1.0
  // are cut to 100 %, so no amplification can be set.
  double steps = std::ceil(std::clamp(volume, 0.0, 1.0) * PA_VOLUME_NORM);
  // A default-constructed record has 0 channels, which is no valid volume; the upper bound is the
  // most a pa_cvolume can hold.
  uint8_t channels = static_cast<uint8_t>(std::clamp<uint32_t>(device.channels, 1, PA_CHANNELS_MAX));
  pa_cvolume_set(&cv, channels, static_cast<pa_volume_t>(steps));
  return cv;
}

// The index starts out invalid, so load_module sees a failure unless the callback stored a real
// one.
struct IndexCall {
  pa_threaded_mainloop* loop;
  uint32_t index = PA_INVALID_INDEX;
};

void on_index(pa_context*, uint32_t index, void* user) {
  auto* call = static_cast<IndexCall*>(user);
  call->index = index;
  pa_threaded_mainloop_signal(call->loop, 0);
}

// Starts as failure; success becomes nonzero only when the server's answer says so.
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
  // Set before the loop thread starts, so no lock is needed yet and no state change can be missed.
  pa_context_set_state_callback(self->context_, signal_loop, self->mainloop_);
  if (pa_threaded_mainloop_start(self->mainloop_) < 0) {
    *error = pulse_error("pa_threaded_mainloop_start", PA_ERR_INTERNAL);
    return nullptr;
  }
  // Declared after self, so an early return releases the lock before self's destructor stops the
  // loop. Stopping the loop with the lock held would deadlock.
  PulseLoopLock lock(self->mainloop_);
  if (pa_context_connect(self->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    *error = pulse_error("pa_context_connect", pa_context_errno(self->context_));
    return nullptr;
  }
  // The state is tested under the lock before each wait. The loop thread needs that lock to change
  // it, so a change cannot slip in between the test and the sleep.
  for (;;) {
    pa_context_state_t state = pa_context_get_state(self->context_);
    if (state == PA_CONTEXT_READY) break;
    // The intermediate connecting and authorizing states count as good and keep the loop waiting;
    // failed and terminated do not.
    if (!PA_CONTEXT_IS_GOOD(state)) {
      *error = pulse_error("connect to the sound server", pa_context_errno(self->context_));
      return nullptr;
    }
    pa_threaded_mainloop_wait(self->mainloop_);
  }
  return self;
}

// The thread is stopped first, without the lock, after which no callback can run beside this code.
// The state callback is cleared because disconnecting changes the state and would call it. The
// loop goes last, since the context uses its API. The null checks serve connect(), which may drop
// a half-built object.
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
  PulseLoopLock lock(mainloop_);
  return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

// The loop thread appends straight to the caller's vector. After a failure it may hold the devices
// that arrived before the break, unsorted.
bool PulseContext::list_sinks(std::vector<PulseSinkInfo>* sinks, Error* error) {
  sinks->clear();
  PulseLoopLock lock(mainloop_);
  DeviceListCall call{mainloop_, sinks};
  if (!wait_operation(mainloop_,
                      pa_context_get_sink_info_list(context_, on_device_info<pa_sink_info>, &call))) {
    *error = pulse_error("list the sinks", pa_context_errno(context_));
    return false;
  }
  sort_by_index(sinks);
  return true;
}

bool PulseContext::list_sources(std::vector<PulseDeviceInfo>* sources, Error* error) {
  sources->clear();
  PulseLoopLock lock(mainloop_);
  DeviceListCall call{mainloop_, sources};
  if (!wait_operation(mainloop_,
                      pa_context_get_source_info_list(context_, on_device_info<pa_source_info>, &call))) {
    *error = pulse_error("list the sources", pa_context_errno(context_));
    return false;
  }
  sort_by_index(sources);
  return true;
}

namespace {

// Runs one volume setter (sink or source) and waits for its answer.
template <class Setter, class Record>
bool set_volume(pa_threaded_mainloop* loop, pa_context* context, Setter setter, const Record& device,
                double volume, const char* what, Error* error) {
  pa_cvolume cv = volume_of(device, volume);
  // Held until the error number has been read, so no other thread's request can replace it between
  // the wake-up and that read.
  PulseLoopLock lock(loop);
  SuccessCall call{loop};
  // The first test catches a request that could not start or lost its connection, the second one
  // that the server answered with a refusal.
  if (!wait_operation(loop, setter(context, device.index, &cv, on_success, &call)) || call.success == 0) {
    *error = pulse_error(what, pa_context_errno(context));
    return false;
  }
  return true;
}

}  // namespace

// Only the index and channel count of the record are used, and its volume field keeps the old
// value; list again to see the new one.
bool PulseContext::set_sink_volume(const PulseDeviceInfo& sink, double volume, Error* error) {
  return set_volume(mainloop_, context_, pa_context_set_sink_volume_by_index, sink, volume, "set the sink volume",
                    error);
}

bool PulseContext::set_source_volume(const PulseDeviceInfo& source, double volume, Error* error) {
  return set_volume(mainloop_, context_, pa_context_set_source_volume_by_index, source, volume,
                    "set the source volume", error);
}

namespace {

struct StreamListCall {
  pa_threaded_mainloop* loop;
  std::vector<PulseStreamInfo>* streams;
};

template <class Info>
void on_stream_info(pa_context*, const Info* info, int eol, void* user) {
  auto* call = static_cast<StreamListCall*>(user);
  if (eol == 0 && info != nullptr) {
    PulseStreamInfo stream;
    stream.index = info->index;
    stream.channels = info->volume.channels;
    stream.volume = double(pa_cvolume_avg(&info->volume)) / PA_VOLUME_NORM;
    if (const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
      char* end = nullptr;
      const unsigned long value = std::strtoul(pid, &end, 10);
      // The client supplies this text, so it counts only when all of it is a number that fits:
      // "4242" is taken, while "42a", an empty text or "4294967296" leaves process_id at 0.
      if (end != pid && *end == '\0' && value <= UINT32_MAX) stream.process_id = static_cast<uint32_t>(value);
    }
    if (const char* name = pa_proplist_gets(info->proplist, PA_PROP_MEDIA_NAME)) stream.name = name;
    call->streams->push_back(stream);
  }
  pa_threaded_mainloop_signal(call->loop, 0);
}

void sort_streams(std::vector<PulseStreamInfo>* streams) {
  std::sort(streams->begin(), streams->end(),
            [](const PulseStreamInfo& a, const PulseStreamInfo& b) { return a.index < b.index; });
}

struct ServerInfoCall {
  pa_threaded_mainloop* loop;
  std::string* default_sink;
};

void on_server_info(pa_context*, const pa_server_info* info, void* user) {
  auto* call = static_cast<ServerInfoCall*>(user);
  // With no default sink the name stays as default_sink_name left it, empty, and the call still
  // succeeds.
  if (info != nullptr && info->default_sink_name != nullptr) *call->default_sink = info->default_sink_name;
  pa_threaded_mainloop_signal(call->loop, 0);
}

}  // namespace

bool PulseContext::list_sink_inputs(std::vector<PulseStreamInfo>* streams, Error* error) {
  streams->clear();
  PulseLoopLock lock(mainloop_);
  StreamListCall call{mainloop_, streams};
  if (!wait_operation(mainloop_,
                      pa_context_get_sink_input_info_list(context_, on_stream_info<pa_sink_input_info>, &call))) {
    *error = pulse_error("list the sink inputs", pa_context_errno(context_));
    return false;
  }
  sort_streams(streams);
  return true;
}

bool PulseContext::list_source_outputs(std::vector<PulseStreamInfo>* streams, Error* error) {
  streams->clear();
  PulseLoopLock lock(mainloop_);
  StreamListCall call{mainloop_, streams};
  if (!wait_operation(mainloop_, pa_context_get_source_output_info_list(
                                     context_, on_stream_info<pa_source_output_info>, &call))) {
    *error = pulse_error("list the source outputs", pa_context_errno(context_));
    return false;
  }
  sort_streams(streams);
  return true;
}

// Sink inputs and source outputs are numbered separately, so the record must come from
// list_sink_inputs; an index from the other list could name an unrelated stream.
bool PulseContext::set_sink_input_volume(const PulseStreamInfo& stream, double volume, Error* error) {
  return set_volume(mainloop_, context_, pa_context_set_sink_input_volume, stream, volume,
                    "set the sink input volume", error);
}

bool PulseContext::set_source_output_volume(const PulseStreamInfo& stream, double volume, Error* error) {
  return set_volume(mainloop_, context_, pa_context_set_source_output_volume, stream, volume,
                    "set the source output volume", error);
}

bool PulseContext::default_sink_name(std::string* name, Error* error) {
  name->clear();
  PulseLoopLock lock(mainloop_);
  ServerInfoCall call{mainloop_, name};
  if (!wait_operation(mainloop_, pa_context_get_server_info(context_, on_server_info, &call))) {
    *error = pulse_error("ask the server", pa_context_errno(context_));
    return false;
  }
  return true;
}

// Takes no lock itself: list_sinks has released it by the time the search runs over the local
// copy. An empty part matches the first sink.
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

// The destructor unloads nothing, so a caller that wants the module gone must keep the index for
// unload_module. On failure *index is left untouched.
bool PulseContext::load_module(const char* name, const char* arguments, uint32_t* index,
                               Error* error) {
  PulseLoopLock lock(mainloop_);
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
  PulseLoopLock lock(mainloop_);
  SuccessCall call{mainloop_};
  if (!wait_operation(mainloop_, pa_context_unload_module(context_, index, on_success, &call)) ||
      call.success == 0) {
    *error = pulse_error("unload a server module", pa_context_errno(context_));
    return false;
  }
  return true;
}

}  // namespace plat
