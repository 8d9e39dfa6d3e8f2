// PulseAudio access: one connection to the sound server with its own
// threaded main loop, the sinks (playback devices, named by description) and
// modules of the server. Streams on a connection are in pulse_stream.h.
//
// Part of the separate static target `platform_pulse`, so that programs that
// play no sound do not link libpulse. The server is the one named by
// PULSE_SERVER (else the user's default); nothing is ever autospawned.
//
// Thread-safety: every member may be called from any thread; calls are
// serialised on the main loop's lock. No member may be called from inside a
// PulseAudio callback (they all wait for the main loop).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

struct pa_context;
struct pa_threaded_mainloop;

namespace plat {

// A sink (playback device) or source (capture device, a sink's monitor
// included) of the server.
struct PulseDeviceInfo {
  uint32_t index = 0;
  std::string name;         // the server's name ("out", "out.monitor")
  std::string description;  // the text users see, matched by device lookups
  uint32_t channels = 0;    // of the device's volume
  double volume = 0;        // average of its channels; 1.0 is 100 %
  bool is_monitor = false;  // a source that records a sink's output
};
using PulseSinkInfo = PulseDeviceInfo;

// A playback stream (sink input) or recording stream (source output) of
// any client of the server.
struct PulseStreamInfo {
  uint32_t index = 0;
  uint32_t channels = 0;  // of the stream's volume
  double volume = 0;      // average of its channels; 1.0 is 100 %
  // "application.process.id" of the stream's properties, as its client
  // gave it; 0 when absent or unreadable.
  uint32_t process_id = 0;
  std::string name;  // "media.name"
};

class PulseContext {
 public:
  // Starts a main loop thread and connects to the server; null with `error`
  // filled when the server cannot be reached. `client_name` is what the
  // server shows for this connection.
  static std::unique_ptr<PulseContext> connect(const char* client_name, Error* error);

  // Disconnects and ends the main loop thread. Streams made on this context
  // must be destroyed first.
  ~PulseContext();
  PulseContext(const PulseContext&) = delete;
  PulseContext& operator=(const PulseContext&) = delete;

  // The server's sinks in index order; false with `error` when the query fails.
  bool list_sinks(std::vector<PulseSinkInfo>* sinks, Error* error);

  // The server's sources (a sink's monitor included) in index order; false
  // with `error` when the query fails.
  bool list_sources(std::vector<PulseDeviceInfo>* sources, Error* error);

  // Sets every channel of a sink's or source's volume (1.0 is 100 %; values
  // are rounded up to the server's next step, so that reading back and
  // truncating gives the figure set). false with `error` when refused.
  bool set_sink_volume(const PulseDeviceInfo& sink, double volume, Error* error);
  bool set_source_volume(const PulseDeviceInfo& source, double volume, Error* error);

  // The server's playback streams (sink inputs) or recording streams
  // (source outputs) of every client, in index order; false with `error`
  // when the query fails.
  bool list_sink_inputs(std::vector<PulseStreamInfo>* streams, Error* error);
  bool list_source_outputs(std::vector<PulseStreamInfo>* streams, Error* error);

  // Sets every channel of one stream's volume (1.0 is 100 %, rounded up to
  // the server's next step). false with `error` when refused (the stream
  // has gone, or its volume cannot be set).
  bool set_sink_input_volume(const PulseStreamInfo& stream, double volume, Error* error);
  bool set_source_output_volume(const PulseStreamInfo& stream, double volume, Error* error);

  // The name of the server's default sink; false with `error` when the
  // query fails, true with an empty name when there is none.
  bool default_sink_name(std::string* name, Error* error);

  // The first sink (lowest index) whose description contains `part`
  // (case-sensitive). false when the query fails (`error` filled) or when no
  // sink matches (`error->code` is 0 then).
  bool find_sink_by_description(const char* part, PulseSinkInfo* sink, Error* error);

  // Loads a server module ("module-null-sink", "sink_name=x ..."); its index
  // in `index`. false with `error` when the server refuses.
  bool load_module(const char* name, const char* arguments, uint32_t* index, Error* error);
  bool unload_module(uint32_t index, Error* error);

  // False once the connection has failed or was ended by the server.
  bool connected();

  // For the stream classes: the loop and the context. Lock the loop
  // (pa_threaded_mainloop_lock) around any use of the context.
  pa_threaded_mainloop* mainloop() const { return mainloop_; }
  pa_context* context() const { return context_; }

 private:
  PulseContext() = default;
  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
};

// An Error from a PulseAudio error number: "what: text".
Error pulse_error(const char* what, int pa_errno);

}  // namespace plat
