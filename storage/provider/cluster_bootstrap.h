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
#include "storage/common/zk_auth.h"
#include "storage/provider/http_client.h"

// The largest bootstrap reply body accepted.
inline constexpr uint32_t kBootstrapBodyCap = 10240;

// What a reply must satisfy beyond its form. The cluster's credential goes
// to every meta node the reply names, so each host (and its public address,
// where the reply maps it) must be one the deployment allows
// (zkauth::host_allowed with `credential`); and the cluster clock starts
// from `server_time`, so it must be a plain decimal number, not negative,
// within `max_skew_ms` of this machine's clock.
struct BootstrapChecks {
  zkauth::Credential credential;     // only its allowed hosts are used
  int64_t now_ms = 0;                // this machine's clock (ms since 1970); 0: the system clock
  int64_t max_skew_ms = 24LL * 3600 * 1000;
};

// Asks the meta server at `meta_server` (IPv4) and fills `info`. Returns
// sa_err::kOk, or:
//   kTimedOut   no connection (refused, unreachable, time-out, or an
//               address that names no host: 0.0.0.0 or port 0), or the
//               reply did not arrive in time
//   kCommError  the request could not be sent or the connection broke
//   kProtocol   any reply that is not the expected one: status, length,
//               framing, JSON, a missing or mistyped field, a meta node
//               outside the allowed hosts, an unusable server_time
//               (`checks`)
// `info` may be partly filled when the result is not kOk. `limits` are the
// HTTP client's (tests shorten them); the body cap is kBootstrapBodyCap.
// The whole reply (header and body) arrives within limits.reply_timeout_ms,
// at most 5 s, however slowly the server sends it.
int get_cluster_bootstrap_info(const GMAddrEx& meta_server, BootstrapInfo& info,
                               const HttpClientLimits& limits = HttpClientLimits(),
                               const BootstrapChecks& checks = BootstrapChecks());

// The meta server's address from a dotted IPv4 text and a port; false for a
// text that is not one (never a made-up 0.0.0.0) or port 0.
bool meta_server_address(const char* host, uint16_t port, GMAddrEx& address);
