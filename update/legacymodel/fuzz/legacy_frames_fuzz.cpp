// Fuzz target: any bytes as a TCP stream into the legacy message model's
// listening address on loopback, read by its real transport (prefix and
// head checks, lengths, frames cut anywhere, the peer's close), and the
// update messages it hands to a session read by the body readers that the
// update service and the player use.
//
// Input: the stream as it arrives. When it holds a whole head, the first
// frame's destination session (bytes 18..21) is set to the session's id,
// so well-formed frames reach it. Each input is written on a connection of
// its own, which is then half-closed; the input is done when the model has
// closed its side.
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmake/fuzz/fuzz_seeds.h"
#include "cmake/fuzz/loopback_stream.h"
#include "update/legacymodel/ev_model_flat.h"
#include "update/legacymodel/io_processor.h"
#include "update/legacymodel/manager.h"
#include "update/legacymodel/session.h"
#include "update/updsvc/upd_messages.h"

namespace {

std::atomic<long> reached_messages{0}, reached_update{0}, reached_texts{0}, reached_result{0};

class UpdateReader : public legacymodel::Session {
 protected:
  int32_t OnMsg(uint32_t msg_id, const uint8_t* data, uint32_t length, uint32_t, legacymodel::ISender*) override {
    ++reached_messages;
    if (msg_id < updmsg::kVersionQuery || msg_id > updmsg::kForceUpdate) return 0;
    ++reached_update;
    std::string texts[3];
    if (updmsg::read_texts_lenient(data, length, 3, texts) == 3) ++reached_texts;
    if (updmsg::read_texts_strict(data, length, 3, texts) == 0) ++reached_texts;
    updmsg::QueryResultMsg result;
    if (updmsg::read_query_result(data, length, result) == 0) {
      ++reached_result;
      (void)result.describe();
    }
    return 0;
  }
};

struct World {
  World() {
    if (legacymodel::InitEvModel(2) != legacymodel::kOk || legacymodel::StartEvModel() != legacymodel::kOk) abort();
    port = fuzz_support::free_loopback_port(SOCK_STREAM);
    if (legacymodel::SetDefaultLocalTcpAddr("127.0.0.1", port) != legacymodel::kOk) abort();
    session = new UpdateReader();
    if (session->Start(legacymodel::kNoTimeOut, 0) != 0) abort();
  }
  uint16_t port = 0;
  UpdateReader* session = nullptr;  // held by the model for the whole run
};

World& world() {
  static World* made = new World();  // never ended: the model serves every input
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  World& w = world();
  std::string stream(reinterpret_cast<const char*>(data), size);
  if (stream.size() >= 22) {
    const uint32_t sid = w.session->GetSessionID();
    for (int i = 0; i < 4; ++i) stream[18 + i] = static_cast<char>(sid >> (8 * i));
  }
  fuzz_support::stream_to_loopback(w.port, reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
  return 0;
}

void fuzz_report() {
  std::printf("legacy frames: %ld messages reached the session, %ld update messages (%ld text bodies, %ld query "
              "results read whole)\n",
              reached_messages.load(), reached_update.load(), reached_texts.load(), reached_result.load());
}
