// PulseAudio streams on a PulseContext: a low-latency playback stream bound
// to one sink, and a record stream (a sink's monitor, for tests and level
// meters).
//
// Thread-safety: each member may be called from any thread (serialised on
// the context's main loop lock), never from a PulseAudio callback. A stream
// must be destroyed before its context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/error.h"
#include "platform/pulse_context.h"

struct pa_stream;
struct pa_operation;

namespace plat {

struct RecordedData;

struct PulseFormat {
  enum class Sample { u8, s16le, s32le, float32le };
  Sample sample = Sample::s16le;
  uint32_t rate = 48000;
  uint32_t channels = 2;

  // Bytes of one frame (one sample of every channel).
  size_t frame_bytes() const;
};

// The sample type for a bits-per-sample figure (8 unsigned, 16 and 32
// signed little-endian); false for any other.
bool pulse_sample_for_bits(int bits, PulseFormat::Sample* sample);

class PulsePlayback {
 public:
  enum class Moves { allowed, forbidden };

  // Connects a playback stream to sink `sink_name` and waits until the server
  // has accepted it. `latency_ms` is the target buffer length; playback
  // starts once `start_ms` of audio are queued and pauses when the buffer
  // runs dry (so nothing written is ever skipped). With Moves::forbidden the
  // server fails the stream when its sink goes away instead of moving it to
  // another sink, which is how a lost device shows. `volume` 1.0 is 100 %.
  // Null with `error` on failure.
  static std::unique_ptr<PulsePlayback> open(PulseContext& context, const char* stream_name,
                                             const char* sink_name, const PulseFormat& format,
                                             uint32_t latency_ms, uint32_t start_ms, Moves moves,
                                             Error* error);
  ~PulsePlayback();
  PulsePlayback(const PulsePlayback&) = delete;
  PulsePlayback& operator=(const PulsePlayback&) = delete;

  // Queues `length` bytes (whole frames) behind what was written before;
  // never waits for room. false with `error` when the stream has failed (its
  // sink is gone, the server ended it) or the server refuses the data;
  // nothing is queued then.
  bool write(const void* data, size_t length, Error* error);

  // Bytes written since open.
  uint64_t written_bytes();

  // Bytes the sink has played since open (an estimate interpolated between
  // the server's timing reports; 0 before the first report). Never more
  // than written_bytes(). While written bytes wait to be played, a report
  // older than 50 ms makes it ask the server for a new one (answered on
  // the main loop thread; a later call sees it).
  uint64_t played_bytes();

  // Bytes the server has taken off the stream since open, by its latest
  // timing report (what its sink played or holds to play: the server takes
  // a byte only while the stream plays); 0 before the first report. Never
  // more than written_bytes(). Unlike played_bytes() it is no estimate:
  // it stands still only while the server takes nothing, and it has taken
  // everything written once the stream ran dry. While written bytes wait it
  // renews a report older than 50 ms, as played_bytes() does.
  uint64_t taken_bytes();

  // False once the stream has failed or was ended by the server.
  bool good();

  // Starts playback now when the stream waits for its start threshold (it
  // was just opened, or it ran dry): what is queued plays even though it is
  // less. Nothing while the stream plays. For a writer that can queue no
  // more (its own buffer is full below the threshold); a stream that runs
  // dry again waits for the threshold again.
  void start_now();

  // Times the server found the stream empty while playing it (a hole was
  // heard) since open.
  uint64_t underflows();

  // Asks to be told once everything written so far has been played:
  // playback starts at once (even below the start threshold) and `drained`
  // runs once on the context's main loop thread when the server reports the
  // buffer played out. It must neither block nor call into PulseAudio. A
  // new request replaces an earlier one; destroying the stream cancels it
  // (`drained` is then never called). false with `error` when the stream
  // has failed.
  bool notify_drained(std::function<void()> drained, Error* error);

 private:
  explicit PulsePlayback(PulseContext& context) : context_(context) {}
  static void on_drained(pa_stream* stream, int success, void* user);
  static void on_underflow(pa_stream* stream, void* user);
  static void on_started(pa_stream* stream, void* user);
  // Asks for a new timing report unless the last one is fresh or one is
  // on its way. Main loop lock held.
  void refresh_timing();
  PulseContext& context_;
  pa_stream* stream_ = nullptr;
  PulseFormat format_;
  uint64_t written_ = 0;                // guarded by the main loop lock
  uint64_t underflows_ = 0;             // guarded by the main loop lock
  uint64_t taken_ = 0;                  // guarded by the main loop lock
  // Until the server says it started playing, and again once it says the
  // stream ran dry: the stream then waits for its start threshold.
  bool waiting_ = true;                 // guarded by the main loop lock
  std::function<void()> drained_;       // guarded by the main loop lock
  pa_operation* drain_ = nullptr;  // guarded by the main loop lock
  pa_operation* timing_ = nullptr;  // guarded by the main loop lock
  pa_operation* trigger_ = nullptr;  // guarded by the main loop lock
};

class PulseRecorder {
 public:
  // Records from source `source_name` (a sink's monitor is "<sink>.monitor")
  // in `format` with small fragments; null with `error` on failure. With
  // Moves::forbidden the server fails the stream when its source goes away
  // instead of moving it to another source (read() then fails).
  static std::unique_ptr<PulseRecorder> open(PulseContext& context, const char* stream_name,
                                             const char* source_name, const PulseFormat& format,
                                             Error* error,
                                             PulsePlayback::Moves moves = PulsePlayback::Moves::allowed);
  ~PulseRecorder();
  PulseRecorder(const PulseRecorder&) = delete;
  PulseRecorder& operator=(const PulseRecorder&) = delete;

  // Appends recorded bytes to `out` until it holds at least `bytes` or
  // `timeout_ms` passed; false when the stream failed (PA_ERR_BADSTATE) or
  // time ran out (PA_ERR_TIMEOUT); what arrived is kept in `out`.
  bool read(std::vector<uint8_t>* out, size_t bytes, int timeout_ms, Error* error);

  // How long ago the last byte read was recorded at the source, in
  // microseconds, asked of the server now (one round trip). Negative for a
  // sink's monitor whose sink hands it the sound before playing it (a null
  // sink renders ahead of its clock): the byte is heard that much later.
  // false with `error` when the stream has failed or the server cannot tell.
  bool latency_us(int64_t* latency, Error* error);

  // The CLOCK_MONOTONIC time (microseconds) at which the sink plays, or
  // played, the first byte this stream recorded: byte n is heard n's
  // duration later (a hole the server left counts as the silence read()
  // gives for it). For a sink's monitor that is when a listener hears it,
  // whatever the monitor's own buffering. Asked of the server now (one
  // round trip); the answer comes late by however long its reply waited to
  // be read here, so of several answers the earliest are the closest.
  // false with `error` when the stream has failed or the server cannot
  // tell.
  bool heard_origin_us(int64_t* origin, Error* error);

 private:
  explicit PulseRecorder(PulseContext& context);
  // Asks the server for a new timing report and waits for it. Main loop
  // lock held.
  bool update_timing(Error* error);
  PulseContext& context_;
  pa_stream* stream_ = nullptr;
  std::unique_ptr<RecordedData> data_;  // filled on the main loop thread
};

}  // namespace plat
