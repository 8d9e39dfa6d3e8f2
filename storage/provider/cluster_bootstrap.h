// The cluster bootstrap: one HTTP request to a meta server of the cluster,
// "GET /bootstrap_info", whose JSON reply names the meta nodes, the
// cluster's time and the private-to-public address mappings.
//
// Synchronous: it runs on the calling thread and returns when the reply is
// parsed or the request has failed; every wait is bounded by the HTTP
// client's time-outs. Thread-safe (no shared state).
#pragma once

#include <cstdint>

#include "base/gmhelper/gm_addr_ex.h"
#include "storage/common/bootstrap_info.h"
#include "storage/provider/http_client.h"

// The largest bootstrap reply body accepted.
inline constexpr uint32_t kBootstrapBodyCap = 10240;

// Asks the meta server at `meta_server` (IPv4) and fills `info`. Returns
// sa_err::kOk, or:
//   kTimedOut   no connection (refused, unreachable, time-out, or an
//               address that names no host: 0.0.0.0 or port 0), or the
//               reply did not arrive in time
//   kCommError  the request could not be sent or the connection broke
//   kProtocol   any reply that is not the expected one: status, length,
//               framing, JSON, a missing or mistyped field
// `info` may be partly filled when the result is not kOk. `limits` are the
// HTTP client's (tests shorten them); the body cap is kBootstrapBodyCap.
int get_cluster_bootstrap_info(const GMAddrEx& meta_server, BootstrapInfo& info,
                               const HttpClientLimits& limits = HttpClientLimits());

// The meta server's address from a dotted IPv4 text and a port; false for a
// text that is not one (never a made-up 0.0.0.0) or port 0.
bool meta_server_address(const char* host, uint16_t port, GMAddrEx& address);
