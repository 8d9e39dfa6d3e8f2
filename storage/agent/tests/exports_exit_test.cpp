// The agent of the exports stopped at the program's exit while a request is
// still in flight, whose completion gives back the reference it held (as a
// file's lease does): the stop completes it, and the program ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "storage/agent/block_agent_api.h"
#include "storage/agent/tests/agent_fixture.h"
#include "storage/agent/tests/raw_peer.h"
#include "storage/wire/msg_file.h"

namespace {

using agent_test::eventually;
using agent_test::RawMessage;
using agent_test::RawPeer;

// Gives back its agent reference when its request ends, however it ends.
struct ReleasingDirCB : ISACreateDirCB {
  void on_create_dir(uint32_t error, const char*, void*) override {
    std::fprintf(stderr, "create_dir ended with %u\n", error);
    destroy_asynblock_agent(nullptr);
  }
};

void exit_with_a_request_in_flight() {
  alarm(60);  // a stop that never ends fails the test by this signal, not by the suite's time-out
  agent_test::configure();
  // Reads, never answers. Ended by a handler registered before the agent's
  // own, so after it: the request is still in flight when the agent stops.
  static RawPeer* peer = new RawPeer([](const RawMessage&) { return std::vector<uint8_t>{}; });
  std::atexit([] { delete peer; });
  IAsynBlockAgent3_1* agent = create_asynblock_agent(true, nullptr);
  if (agent == nullptr || create_asynblock_agent(true, nullptr) != agent) std::exit(2);
  // Lives through the exit handlers: a static object made after the agent
  // would be destroyed before the agent's stop calls it.
  static ReleasingDirCB* const callback = new ReleasingDirCB;
  const GMAddrEx address = peer->address();
  agent->asyn_create_dir("/in-flight", callback, nullptr, 600000, &address);
  if (!eventually([&] { return !peer->of(SA_CREATE_DIR_REQ).empty(); })) std::exit(3);
  std::exit(0);
}

TEST(ExportsExitDeathTest, TheStopAtExitCompletesARequestThatGivesBackItsReference) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with_a_request_in_flight(), ::testing::ExitedWithCode(0), "create_dir ended with 125");
}

}  // namespace
