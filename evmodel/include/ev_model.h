// The model-wide functions of the message model: start, stop, its size
// limits and the socket options. The _c forms are for callers that pass
// plain pointers: they check their pointers first.
//
// Thread-safety: start and stop are serialised inside the model; the others
// may be called from any thread at any time.
#pragma once

#include <cstdint>

#include "evmodel/include/am_types.h"
#include "evmodel/include/conn_id.h"
#include "evmodel/include/evmodel_api.h"
#include "evmodel/include/evmodel_socket_options.h"
#include "evmodel/include/listen_addr_info.h"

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

// Listen addresses (TCP only so far). add: AM_BAD_PARAMETER for count 0
// (the number of accepts kept pending) or another protocol,
// AM_ADDRESS_ERROR for port 0, AM_UDP_WRITE_FAILD when it cannot listen,
// AM_NOT_STARTED. `lost` is called with AM_LISTEN_LOST when the address
// fails (non-zero: listen again), `relisten` after listening again
// succeeded; either may be null. With `is_default` the address becomes the
// default local TCP address. remove: AM_DEFAULT_ADDR_IN_USE for the
// default. The _c forms refuse null pointers with AM_BAD_PARAMETER.
EVMODEL_API AM_ECODE add_listen_addr(const GMAddrEx* addr, AM_NET_PROTOCOL protocol, ListenLostCallback lost,
                                     RelistenCallback relisten, uint32_t count, bool is_default);
EVMODEL_API AM_ECODE add_listen_addr_c(const GMAddrEx* addr, AM_NET_PROTOCOL protocol, ListenLostCallback lost,
                                       RelistenCallback relisten, uint32_t count, bool is_default);
EVMODEL_API AM_ECODE remove_listen_addr(const GMAddrEx* addr, AM_NET_PROTOCOL protocol);
EVMODEL_API AM_ECODE remove_listen_addr_c(const GMAddrEx* addr, AM_NET_PROTOCOL protocol);
// Writes up to `capacity` entries and adds 1 to *counter per entry.
EVMODEL_API AM_ECODE get_listen_addrs(ListenAddrInfo* infos, uint32_t capacity, int* counter);
EVMODEL_API AM_ECODE get_listen_addrs_c(ListenAddrInfo* infos, uint32_t capacity, int* counter);
// {default UDP address, default TCP address}; AM_UNSET_ALL_DEFAULT_ADDR
// while they are not set.
EVMODEL_API AM_ECODE get_connid(ConnID* conn);
EVMODEL_API AM_ECODE get_connid_c(ConnID* conn);

}  // extern "C"
