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

struct PulseSinkInfo {
  uint32_t index = 0;
  std::string name;         // the server's sink name ("out")
  std::string description;  // the text users see, matched by device lookups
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
