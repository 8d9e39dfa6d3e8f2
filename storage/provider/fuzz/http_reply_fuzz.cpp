// Fuzz target: any bytes as the reply of an HTTP server on loopback, read
// by the provider's HTTP client through its real socket path: the status
// line, the header lines (byte by byte up to the empty line), chunked
// bodies and length-delimited ones, and the server's close anywhere.
//
// Input: byte 0 picks the reader, the rest is the reply as it arrives.
//   even  GMHttpClient::openUrl, then read() in small pieces until the body
//         ends or the connection fails (what a download does)
//   odd   get_cluster_bootstrap_info: the same reply as the meta server's
//         answer, its body parsed as the bootstrap JSON
// Redirects are not followed (their targets would be other hosts).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/gmhelper/gm_exception.h"
#include "cmake/fuzz/fuzz_seeds.h"
#include "cmake/fuzz/loopback_reply_server.h"
#include "storage/common/sa_error.h"
#include "storage/provider/cluster_bootstrap.h"
#include "storage/provider/http_client.h"

namespace {

// Outcomes reached, for the run's report.
struct Reached {
  long ok = 0, chunked = 0, bad_status = 0, transfer = 0, too_long = 0, too_large = 0, redirect = 0, other = 0;
  long body_bytes = 0;
  long bootstrap_ok = 0, bootstrap_protocol = 0, bootstrap_other = 0, meta_nodes = 0;
} reached;

HttpClientLimits limits() {
  HttpClientLimits l;
  l.reply_timeout_ms = 5000;  // the server always closes: never reached
  l.redirect_cap = 0;
  return l;
}

void download(fuzz_support::LoopbackReplyServer& server) {
  GMHttpClient client(limits());
  if (!client.connect(server.url("/").c_str())) abort();  // our own server
  std::string header;
  const int result = client.openUrl(server.url("/file").c_str(), false, 0, 0, &header);
  switch (result) {
    case http_result::kOk: ++reached.ok; break;
    case http_result::kBadStatus: ++reached.bad_status; return;
    case http_result::kTransfer: ++reached.transfer; return;
    case http_result::kHeaderTooLong: ++reached.too_long; return;
    case http_result::kBodyTooLarge: ++reached.too_large; return;
    case http_result::kRedirectFailed: case http_result::kNoLocation: ++reached.redirect; return;
    default: ++reached.other; return;
  }
  if (header.size() > GMHttpClient::kMaxHeader || header.compare(header.size() - 4, 4, "\r\n\r\n") != 0) abort();
  if (client.isChunked()) ++reached.chunked;
  const uint64_t length = client.contentLength();
  uint64_t got = 0;
  char piece[7];
  try {
    while (got < length) {
      const uint32_t n = client.read(piece, sizeof piece);
      if (n == 0 || n > sizeof piece) break;
      got += n;
    }
  } catch (const GMGeneralException&) {
    // the server closed before the body's end
  }
  if (got > length) abort();  // never more than the reply said
  reached.body_bytes += static_cast<long>(got);
}

// The clock the bootstrap replies are judged by: the seeds' server time,
// so that they reach a whole bootstrap whatever day the run is on.
constexpr int64_t kSeedsNowMs = 1765694400000;

void bootstrap(fuzz_support::LoopbackReplyServer& server) {
  GMAddrEx address;
  if (!meta_server_address("127.0.0.1", server.port(), address)) abort();
  BootstrapInfo info;
  BootstrapChecks checks;
  checks.now_ms = kSeedsNowMs;
  const int result = get_cluster_bootstrap_info(address, info, limits(), checks);
  if (result == static_cast<int>(sa_err::kOk)) {
    ++reached.bootstrap_ok;
    reached.meta_nodes += static_cast<long>(info.meta_nodes.size());
    (void)info.mapped_host_list();
  } else if (result == static_cast<int>(sa_err::kProtocol)) {
    ++reached.bootstrap_protocol;
  } else {
    ++reached.bootstrap_other;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (64u << 10)) return 0;
  fuzz_support::LoopbackReplyServer& server = fuzz_support::LoopbackReplyServer::get();
  server.set_reply(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    download(server);
  } else {
    bootstrap(server);
  }
  return 0;
}

void fuzz_report() {
  std::printf(
      "http replies: ok %ld (chunked %ld, %ld body bytes), bad status %ld, transfer %ld, header too long %ld, "
      "body too large %ld, redirect %ld, other %ld; bootstrap: ok %ld (%ld meta nodes), protocol %ld, other %ld\n",
      reached.ok, reached.chunked, reached.body_bytes, reached.bad_status, reached.transfer, reached.too_long,
      reached.too_large, reached.redirect, reached.other, reached.bootstrap_ok, reached.meta_nodes,
      reached.bootstrap_protocol, reached.bootstrap_other);
}
