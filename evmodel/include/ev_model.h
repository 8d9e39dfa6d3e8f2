// The model-wide functions of the message model: start, stop, its size
// limits and the socket options. The _c forms are for callers that pass
// plain pointers: they check their pointers first.
//
// Thread-safety: start and stop are serialised inside the model; the others
// may be called from any thread at any time.
#pragma once

#include <cstdint>

#include "evmodel/include/am_types.h"
#include "evmodel/include/evmodel_api.h"
#include "evmodel/include/evmodel_socket_options.h"

extern "C" {

// Reads "<directory>/evmodel.xml" (a null directory: the program's own
// directory) and starts the timer threads, the precise timer and the local
// event cores. 0 when running (also when it was running already), 1 when
// the start failed; a failed start leaves nothing running and may be
// retried.
EVMODEL_API int start_ev_model(const char* directory);
EVMODEL_API int start_ev_model_c();

// Stops everything start began: timers first (their callbacks see the
// cancellation), then the cores (their sessions end with reason 3). Nothing
// when not started. Must not be called from a callback of the model.
EVMODEL_API void stop_ev_model();
EVMODEL_API void stop_ev_model_c();

// AM_NOT_STARTED (nothing written) before start; else params[0] = the UDP
// and params[1] = the TCP maximum message length of "evmodel.xml".
EVMODEL_API AM_ECODE evmodle_params(int params[2]);
// AM_BAD_PARAMETER for a null pointer, else as evmodle_params.
EVMODEL_API AM_ECODE evmodle_params_c(int params[2]);

// Every value >= 0 replaces the model's value of that index; negative ones
// leave it. Sockets made afterwards use the new values. A null pointer
// changes nothing.
EVMODEL_API void set_evmodle_sock_options(const EvmodelSocketOptions* options);

}  // extern "C"
