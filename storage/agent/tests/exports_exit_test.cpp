// The agent of the exports stopped at the program's exit while a request is
// still in flight, whose completion gives back the reference it held (as a
// file's lease does): the stop completes it, and the program ends. And the
// last reference given back by a completion on the thread that delivered
// the answer: the agent stops (not on that thread, which the stop joins),
// and a creation after it gets a new agent that works.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>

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

// Gives back the last reference in its completion, then tells the result.
struct LastReleaseDirCB : ISACreateDirCB {
  void on_create_dir(uint32_t error, const char*, void*) override {
    destroy_asynblock_agent(nullptr);
    result.set_value(error);
  }
  std::promise<uint32_t> result;
};

struct WaitedDirCB : ISACreateDirCB {
  void on_create_dir(uint32_t error, const char*, void*) override { result.set_value(error); }
  std::promise<uint32_t> result;
};

// Its service goes with its folder on return, before the exit.
void release_then_create_again() {
  agent_test::Service service;
  const GMAddrEx address = service.address();
  IAsynBlockAgent3_1* agent = create_asynblock_agent(true, nullptr);
  if (agent == nullptr) std::exit(2);
  static auto* const releasing = new LastReleaseDirCB;  // outlives a late completion
  std::future<uint32_t> released = releasing->result.get_future();
  agent->asyn_create_dir("/released", releasing, nullptr, 60000, &address);
  std::fprintf(stderr, "released in its completion: %u\n", released.get());

  // Waits for that stop to end and starts a new agent.
  IAsynBlockAgent3_1* again = create_asynblock_agent(true, nullptr);
  if (again == nullptr) std::exit(3);
  static auto* const waited = new WaitedDirCB;
  std::future<uint32_t> done = waited->result.get_future();
  again->asyn_create_dir("/again", waited, nullptr, 60000, &address);
  std::fprintf(stderr, "the next agent answers: %u\n", done.get());
  destroy_asynblock_agent(again);
}

void release_the_last_reference_in_a_completion() {
  alarm(60);  // a stop that never ends fails the test by this signal
  agent_test::configure();
  release_then_create_again();
  std::exit(0);
}

TEST(ExportsExitDeathTest, TheLastReferenceGivenBackInACompletionStopsTheAgentOnAnotherThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(release_the_last_reference_in_a_completion(), ::testing::ExitedWithCode(0),
              "released in its completion: 0\nthe next agent answers: 0\n");
}

}  // namespace
