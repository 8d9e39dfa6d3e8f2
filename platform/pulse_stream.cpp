#include "platform/pulse_stream.h"

#include <pulse/error.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include "platform/pulse_loop_lock.h"
#include <pulse/timeval.h>
#include <pulse/volume.h>

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace plat {

size_t PulseFormat::frame_bytes() const {
  size_t sample_bytes = 2;
  switch (sample) {
    case Sample::u8: sample_bytes = 1; break;
    case Sample::s16le: sample_bytes = 2; break;
    case Sample::s32le:
    case Sample::float32le: sample_bytes = 4; break;
  }
  return sample_bytes * channels;
}

bool pulse_sample_for_bits(int bits, PulseFormat::Sample* sample) {
  switch (bits) {
    case 8: *sample = PulseFormat::Sample::u8; return true;
    case 16: *sample = PulseFormat::Sample::s16le; return true;
    case 32: *sample = PulseFormat::Sample::s32le; return true;
    default: return false;
  }
}

namespace {

pa_sample_spec sample_spec(const PulseFormat& format) {
  pa_sample_spec spec{};
  switch (format.sample) {
    case PulseFormat::Sample::u8: spec.format = PA_SAMPLE_U8; break;
    case PulseFormat::Sample::s16le: spec.format = PA_SAMPLE_S16LE; break;
    case PulseFormat::Sample::s32le: spec.format = PA_SAMPLE_S32LE; break;
    case PulseFormat::Sample::float32le: spec.format = PA_SAMPLE_FLOAT32LE; break;
  }
  spec.rate = format.rate;
  spec.channels = static_cast<uint8_t>(format.channels);
  return spec;
}

void signal_stream(pa_stream*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

// Waits (loop locked) until the stream is ready; false when it failed.
bool wait_ready(pa_threaded_mainloop* loop, pa_stream* stream) {
  for (;;) {
    pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) return true;
    if (!PA_STREAM_IS_GOOD(state)) return false;
    pa_threaded_mainloop_wait(loop);
  }
}

// Disconnects and frees a stream (loop locked).
void drop_stream(pa_stream* stream) {
  if (stream == nullptr) return;
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_underflow_callback(stream, nullptr, nullptr);
  pa_stream_set_started_callback(stream, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

}  // namespace

std::unique_ptr<PulsePlayback> PulsePlayback::open(PulseContext& context, const char* stream_name,
                                                   const char* sink_name,
                                                   const PulseFormat& format, uint32_t latency_ms,
                                                   uint32_t start_ms, Moves moves, Error* error) {
  std::unique_ptr<PulsePlayback> self(new PulsePlayback(context));
  self->format_ = format;
  pa_sample_spec spec = sample_spec(format);
  if (!pa_sample_spec_valid(&spec)) {
    *error = pulse_error("playback format", PA_ERR_INVALID);
    return nullptr;
  }
  PulseLoopLock lock(context.mainloop());
  self->stream_ = pa_stream_new(context.context(), stream_name, &spec, nullptr);
  if (self->stream_ == nullptr) {
    *error = pulse_error("pa_stream_new", pa_context_errno(context.context()));
    return nullptr;
  }
  pa_stream_set_state_callback(self->stream_, signal_stream, context.mainloop());
  pa_stream_set_underflow_callback(self->stream_, &PulsePlayback::on_underflow, self.get());
  pa_stream_set_started_callback(self->stream_, &PulsePlayback::on_started, self.get());

  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(uint64_t(latency_ms) * PA_USEC_PER_MSEC, &spec));
  attr.prebuf = static_cast<uint32_t>(pa_usec_to_bytes(uint64_t(start_ms) * PA_USEC_PER_MSEC, &spec));
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(-1);
  if (attr.prebuf == 0) attr.prebuf = static_cast<uint32_t>(pa_frame_size(&spec));

  int flags = PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
              PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_NOT_MONOTONIC;
  if (moves == Moves::forbidden) flags |= PA_STREAM_DONT_MOVE;
  pa_cvolume volume;
  pa_cvolume_set(&volume, spec.channels, PA_VOLUME_NORM);
  if (pa_stream_connect_playback(self->stream_, sink_name, &attr,
                                 static_cast<pa_stream_flags_t>(flags), &volume, nullptr) < 0 ||
      !wait_ready(context.mainloop(), self->stream_)) {
    *error = pulse_error("connect the playback stream", pa_context_errno(context.context()));
    drop_stream(self->stream_);
    self->stream_ = nullptr;
    return nullptr;
  }
  return self;
}

PulsePlayback::~PulsePlayback() {
  PulseLoopLock lock(context_.mainloop());
  for (pa_operation* operation : {drain_, timing_, trigger_}) {
    if (operation == nullptr) continue;
    pa_operation_cancel(operation);
    pa_operation_unref(operation);
  }
  drop_stream(stream_);
}

void PulsePlayback::on_underflow(pa_stream*, void* user) {
  auto* self = static_cast<PulsePlayback*>(user);
  ++self->underflows_;
  self->waiting_ = true;
}

void PulsePlayback::on_started(pa_stream*, void* user) { static_cast<PulsePlayback*>(user)->waiting_ = false; }

uint64_t PulsePlayback::underflows() {
  PulseLoopLock lock(context_.mainloop());
  return underflows_;
}

void PulsePlayback::on_drained(pa_stream*, int success, void* user) {
  auto* self = static_cast<PulsePlayback*>(user);
  if (self->drain_ != nullptr) {
    pa_operation_unref(self->drain_);
    self->drain_ = nullptr;
  }
  // The server tells a drained stream's end instead of an underflow.
  if (success) self->waiting_ = true;
  if (success && self->drained_) {
    std::function<void()> drained = std::move(self->drained_);
    self->drained_ = nullptr;
    drained();
  }
}

bool PulsePlayback::notify_drained(std::function<void()> drained, Error* error) {
  PulseLoopLock lock(context_.mainloop());
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
    *error = pulse_error("playback stream", PA_ERR_BADSTATE);
    return false;
  }
  if (drain_ != nullptr) {
    pa_operation_cancel(drain_);
    pa_operation_unref(drain_);
    drain_ = nullptr;
  }
  drained_ = std::move(drained);
  // A stream still below its start threshold would never play out.
  if (pa_operation* trigger = pa_stream_trigger(stream_, nullptr, nullptr)) pa_operation_unref(trigger);
  drain_ = pa_stream_drain(stream_, &PulsePlayback::on_drained, this);
  if (drain_ == nullptr) {
    drained_ = nullptr;
    *error = pulse_error("pa_stream_drain", pa_context_errno(context_.context()));
    return false;
  }
  return true;
}

// Only while the stream waits: a writer with a full buffer asks again at
// every block it cannot queue, and each trigger is a message to the server.
void PulsePlayback::start_now() {
  PulseLoopLock lock(context_.mainloop());
  if (!waiting_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
  if (trigger_ != nullptr) {
    if (pa_operation_get_state(trigger_) == PA_OPERATION_RUNNING) return;
    pa_operation_unref(trigger_);
  }
  trigger_ = pa_stream_trigger(stream_, nullptr, nullptr);
}

bool PulsePlayback::write(const void* data, size_t length, Error* error) {
  PulseLoopLock lock(context_.mainloop());
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
    *error = pulse_error("playback stream", PA_ERR_BADSTATE);
    return false;
  }
  if (pa_stream_write(stream_, data, length, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
    *error = pulse_error("pa_stream_write", pa_context_errno(context_.context()));
    return false;
  }
  written_ += length;
  return true;
}

uint64_t PulsePlayback::written_bytes() {
  PulseLoopLock lock(context_.mainloop());
  return written_;
}

uint64_t PulsePlayback::played_bytes() {
  PulseLoopLock lock(context_.mainloop());
  pa_usec_t time = 0;
  if (pa_stream_get_state(stream_) != PA_STREAM_READY || pa_stream_get_time(stream_, &time) < 0)
    return 0;
  pa_sample_spec spec = sample_spec(format_);
  uint64_t played = pa_usec_to_bytes(time, &spec);
  if (played < written_) refresh_timing();
  return played < written_ ? played : written_;
}

uint64_t PulsePlayback::taken_bytes() {
  PulseLoopLock lock(context_.mainloop());
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return 0;
  // A read index the library marked stale (after the stream started again,
  // say) stands for nothing until the next report: the last one known
  // holds meanwhile, as what was taken is never given back.
  const pa_timing_info* info = pa_stream_get_timing_info(stream_);
  if (info != nullptr && !info->read_index_corrupt && info->read_index > 0 && uint64_t(info->read_index) > taken_)
    taken_ = uint64_t(info->read_index);
  if (taken_ < written_) refresh_timing();
  return taken_ < written_ ? taken_ : written_;
}

// The estimate stands still from a report taken while the stream was not
// playing (it ran dry, or waited to start) until the next report, and the
// library's own reports come up to 1.5 s apart (later on a loaded
// machine). A caller that waits for its blocks to be played before it
// writes more (a render's ring) would write nothing in that time and run
// the stream dry again; on a heavily loaded machine the estimate stood
// still for over 2 s. So a report older than 50 ms is renewed while
// written bytes wait.
void PulsePlayback::refresh_timing() {
  constexpr pa_usec_t kFreshUsec = 50 * PA_USEC_PER_MSEC;
  if (timing_ != nullptr) {
    if (pa_operation_get_state(timing_) == PA_OPERATION_RUNNING) return;
    pa_operation_unref(timing_);
    timing_ = nullptr;
  }
  if (const pa_timing_info* info = pa_stream_get_timing_info(stream_)) {
    timeval now;
    pa_gettimeofday(&now);
    if (pa_timeval_diff(&now, &info->timestamp) < kFreshUsec) return;
  }
  timing_ = pa_stream_update_timing_info(stream_, nullptr, nullptr);
}

bool PulsePlayback::good() {
  PulseLoopLock lock(context_.mainloop());
  return pa_stream_get_state(stream_) == PA_STREAM_READY;
}

// What the read callback has taken off the stream, for read() to collect.
struct RecordedData {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<uint8_t> bytes;  // guarded by mutex
  bool failed = false;         // guarded by mutex
};

namespace {

RecordedData& recorded_of(void* user) { return *static_cast<RecordedData*>(user); }

void on_record(pa_stream* stream, size_t, void* user) {
  RecordedData& data = recorded_of(user);
  const void* bytes = nullptr;
  size_t length = 0;
  while (pa_stream_readable_size(stream) > 0) {
    if (pa_stream_peek(stream, &bytes, &length) < 0) break;
    if (length == 0) break;
    {
      std::lock_guard lock(data.mutex);
      if (bytes != nullptr) {
        auto* begin = static_cast<const uint8_t*>(bytes);
        data.bytes.insert(data.bytes.end(), begin, begin + length);
      } else {
        data.bytes.insert(data.bytes.end(), length, 0);  // a hole: silence
      }
    }
    pa_stream_drop(stream);
  }
  data.arrived.notify_all();
}

}  // namespace

PulseRecorder::PulseRecorder(PulseContext& context) : context_(context) {}

std::unique_ptr<PulseRecorder> PulseRecorder::open(PulseContext& context, const char* stream_name,
                                                   const char* source_name,
                                                   const PulseFormat& format, Error* error,
                                                   PulsePlayback::Moves moves) {
  std::unique_ptr<PulseRecorder> self(new PulseRecorder(context));
  pa_sample_spec spec = sample_spec(format);
  PulseLoopLock lock(context.mainloop());
  self->stream_ = pa_stream_new(context.context(), stream_name, &spec, nullptr);
  if (self->stream_ == nullptr) {
    *error = pulse_error("pa_stream_new", pa_context_errno(context.context()));
    return nullptr;
  }
  self->data_ = std::make_unique<RecordedData>();
  pa_stream_set_state_callback(self->stream_, signal_stream, context.mainloop());
  pa_stream_set_read_callback(self->stream_, on_record, self->data_.get());
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &spec));
  int flags = PA_STREAM_ADJUST_LATENCY;
  if (moves == PulsePlayback::Moves::forbidden) flags |= PA_STREAM_DONT_MOVE;
  if (pa_stream_connect_record(self->stream_, source_name, &attr, static_cast<pa_stream_flags_t>(flags)) < 0 ||
      !wait_ready(context.mainloop(), self->stream_)) {
    *error = pulse_error("connect the record stream", pa_context_errno(context.context()));
    drop_stream(self->stream_);
    self->stream_ = nullptr;
    return nullptr;
  }
  return self;
}

PulseRecorder::~PulseRecorder() {
  PulseLoopLock lock(context_.mainloop());
  drop_stream(stream_);
}

bool PulseRecorder::read(std::vector<uint8_t>* out, size_t bytes, int timeout_ms, Error* error) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    {
      std::unique_lock lock(data_->mutex);
      out->insert(out->end(), data_->bytes.begin(), data_->bytes.end());
      data_->bytes.clear();
      if (out->size() >= bytes) return true;
      if (data_->arrived.wait_until(lock, deadline) == std::cv_status::timeout && data_->bytes.empty()) {
        lock.unlock();
        // A stream the server ended delivers nothing more: that is a
        // failure, not a quiet spell.
        PulseLoopLock loop(context_.mainloop());
        if (pa_stream_get_state(stream_) != PA_STREAM_READY)
          *error = pulse_error("record stream", PA_ERR_BADSTATE);
        else
          *error = pulse_error("record: not enough data in time", PA_ERR_TIMEOUT);
        return false;
      }
    }
    PulseLoopLock lock(context_.mainloop());
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      *error = pulse_error("record stream", PA_ERR_BADSTATE);
      return false;
    }
  }
}

namespace {

struct TimingAsked {
  pa_threaded_mainloop* loop;
  bool done = false;
};

void on_timing(pa_stream*, int, void* user) {
  auto* asked = static_cast<TimingAsked*>(user);
  asked->done = true;
  pa_threaded_mainloop_signal(asked->loop, 0);
}

}  // namespace

bool PulseRecorder::update_timing(Error* error) {
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
    *error = pulse_error("record stream", PA_ERR_BADSTATE);
    return false;
  }
  TimingAsked asked{context_.mainloop()};
  pa_operation* update = pa_stream_update_timing_info(stream_, on_timing, &asked);
  if (update == nullptr) {
    *error = pulse_error("pa_stream_update_timing_info", pa_context_errno(context_.context()));
    return false;
  }
  // A stream that fails meanwhile cancels the request (its state callback
  // wakes this wait too).
  while (!asked.done && pa_operation_get_state(update) == PA_OPERATION_RUNNING)
    pa_threaded_mainloop_wait(context_.mainloop());
  pa_operation_unref(update);
  if (!asked.done) *error = pulse_error("record stream timing", PA_ERR_BADSTATE);
  return asked.done;
}

bool PulseRecorder::latency_us(int64_t* latency, Error* error) {
  PulseLoopLock lock(context_.mainloop());
  if (!update_timing(error)) return false;
  pa_usec_t usec = 0;
  int negative = 0;
  if (pa_stream_get_latency(stream_, &usec, &negative) < 0) {
    *error = pulse_error("record stream latency", pa_context_errno(context_.context()));
    return false;
  }
  *latency = negative ? -static_cast<int64_t>(usec) : static_cast<int64_t>(usec);
  return true;
}

bool PulseRecorder::heard_origin_us(int64_t* origin, Error* error) {
  PulseLoopLock lock(context_.mainloop());
  if (!update_timing(error)) return false;
  // The stream's time is the position of the byte the sink plays now (for
  // a monitor: what the source passes on less what its sink still holds),
  // counted from the stream's first byte, as of the report just received.
  pa_usec_t heard = 0;
  if (pa_stream_get_time(stream_, &heard) < 0) {
    *error = pulse_error("record stream time", pa_context_errno(context_.context()));
    return false;
  }
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  *origin = int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000 - static_cast<int64_t>(heard);
  return true;
}

}  // namespace plat
