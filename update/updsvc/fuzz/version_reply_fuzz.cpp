// Fuzz target: any bytes as the upgrade service's reply to a version query,
// taken as the update service takes it: HttpHelper::PostForm posts to a
// server on loopback and reads the reply through the HTTP client (status
// line, headers, length or chunked body, the server's close), then
// ParseVersionReply reads the JSON.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cmake/fuzz/fuzz_seeds.h"
#include "cmake/fuzz/loopback_reply_server.h"
#include "update/updsvc/http_helper.h"
#include "update/updsvc/version_reply.h"

namespace {

long reached_post_failed = 0;
long reached_code[8] = {};  // by -ParseVersionReply's result
long reached_newer = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (128u << 10)) return 0;
  fuzz_support::LoopbackReplyServer& server = fuzz_support::LoopbackReplyServer::get();
  server.set_reply(data, size);
  const std::string body = HttpHelper::BuildQueryBody("p", "replayer", "2.0.1", "pc", 1, "n", "s");
  std::string reply;
  if (!HttpHelper::PostForm(server.url("/UpgradeService/callService"), body, reply)) {
    ++reached_post_failed;
    return 0;
  }
  if (reply.size() > HttpHelper::kMaxReply) abort();
  VerQryResult result;
  const int code = ParseVersionReply(reply, result);
  if (code > 0 || code < -7) abort();
  ++reached_code[-code];
  if (code == 0 && result.result_code == 1) ++reached_newer;
  return 0;
}

void fuzz_report() {
  std::printf("version replies: post failed %ld; parsed 0:%ld -1:%ld -2:%ld -3:%ld -4:%ld -5:%ld -6:%ld -7:%ld; "
              "newer version %ld\n",
              reached_post_failed, reached_code[0], reached_code[1], reached_code[2], reached_code[3], reached_code[4],
              reached_code[5], reached_code[6], reached_code[7], reached_newer);
}
