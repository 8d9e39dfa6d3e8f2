// Channels and connection groups against our storage service: configured
// connections, refused connects, the handshake's further addresses,
// keep-alive, the removal of a group that never connects, and which
// connections count as busy when a request picks one.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "platform/clock.h"
#include "storage/wire/msg_admin.h"
#include "storage/wire/msg_file.h"
#include "storage/agent/tests/agent_fixture.h"

namespace {

using agent_test::AgentFixture;
using agent_test::Arrival;
using agent_test::DirCB;
using agent_test::eventually;
using agent_test::Service;

constexpr uint32_t kTimeout = 10000;

ChannelKey key_of(const GMAddrEx& address, uint32_t connections = 2) {
  ChannelKey key;
  key.protocol = kKeyTcp;
  key.service = address;
  key.connection_number = connections;
  return key;
}

// A loopback port where nobody listens.
GMAddrEx closed_port() {
  uint16_t port;
  {
    Service gone;
    port = gone.service().tcp_port();
  }
  return addr_v4(0x7F000001, port);
}

using ChannelTest = AgentFixture;

TEST_F(ChannelTest, GroupsOpenTheirConfiguredConnections) {
  Service service;
  const GMAddrEx address = service.address();
  ASSERT_TRUE(agent().init_remote_channel(&address));
  // Three groups (read, write, other) of two connections each.
  EXPECT_TRUE(eventually([&] { return agent().tcp_port().connection_count() == 6; }));
  size_t read = 0, write = 0, other = 0;
  ASSERT_TRUE(agent().channel_manager().with_channel(key_of(address), [&](Channel& c) { c.group_counts(read, write, other); }));
  EXPECT_EQ(read, 1u);
  EXPECT_EQ(write, 1u);
  EXPECT_EQ(other, 1u);
  // The handshake is answered and not repeated.
  EXPECT_TRUE(eventually([&] {
    bool shaken = false;
    agent().channel_manager().with_channel(key_of(address), [&](Channel& c) { shaken = c.shaken.load(); });
    return shaken;
  }));
}

TEST_F(ChannelTest, ARefusingServiceGives107AndItsGroupIsRemovedAfterTenPasses) {
  const GMAddrEx address = closed_port();
  DirCB done;
  agent().asyn_create_dir("/nobody", &done, nullptr, kTimeout, &address);
  ASSERT_TRUE(done.a.wait());
  EXPECT_EQ(done.error, 107u);
  // Ten passes without a connection remove the groups; the channel is then
  // dead and destroyed.
  EXPECT_TRUE(eventually([&] { return agent().channel_manager().channel_count() == 0; }));
  // A later request makes a new channel and fails the same way.
  DirCB again;
  agent().asyn_create_dir("/nobody", &again, nullptr, kTimeout, &address);
  ASSERT_TRUE(again.a.wait());
  EXPECT_EQ(again.error, 107u);
}

TEST_F(ChannelTest, AHandshakeListingASecondAddressSpreadsRequestsOverBoth) {
  Service second;
  ServiceOptions options;
  options.extra_addresses = {second.address()};
  Service first(options);
  const GMAddrEx address = first.address();
  ASSERT_TRUE(agent().init_remote_channel(&address));
  ASSERT_TRUE(eventually([&] {
    size_t read = 0, write = 0, other = 0;
    agent().channel_manager().with_channel(key_of(address), [&](Channel& c) { c.group_counts(read, write, other); });
    return read == 2 && write == 2 && other == 2;
  }));
  ASSERT_TRUE(eventually([&] { return agent().tcp_port().connection_count() == 12; }));
  // Round robin over the groups: both services get requests of the channel.
  for (int i = 0; i < 40; ++i) {
    DirCB done;
    agent().asyn_create_dir(("/d" + std::to_string(i)).c_str(), &done, nullptr, kTimeout, &address);
    ASSERT_TRUE(done.a.wait());
  }
  EXPECT_FALSE(first.log.of(SA_CREATE_DIR_REQ).empty());
  EXPECT_FALSE(second.log.of(SA_CREATE_DIR_REQ).empty());
  // A second answer listing the same addresses adds nothing.
  size_t read = 0, write = 0, other = 0;
  agent().channel_manager().with_channel(key_of(address), [&](Channel& c) { c.group_counts(read, write, other); });
  EXPECT_EQ(read + write + other, 6u);
}

TEST_F(ChannelTest, KeepAliveGoesOutOnEveryConnection) {
  Service service;
  const GMAddrEx address = service.address();
  ASSERT_TRUE(agent().init_remote_channel(&address));
  // Every third pass: at least two rounds over the six connections.
  ASSERT_TRUE(eventually([&] { return service.log.of(SA_KEEP_CON_ALIVE).size() >= 12; }));
  for (const auto& m : service.log.of(SA_KEEP_CON_ALIVE)) {
    ASSERT_EQ(m.size(), 40u);
    KeepConnetionAlive alive;
    XS_Buffer reader(m.data(), 40);
    alive.unserialize(reader);
    EXPECT_EQ(alive.cmd_id, 0u);
    EXPECT_EQ(alive.body_length, 8u);
    EXPECT_EQ(alive.instance_id, agent_instance_id());
  }
  // The connections stay and carry requests.
  DirCB done;
  agent().asyn_create_dir("/alive", &done, nullptr, kTimeout, &address);
  ASSERT_TRUE(done.a.wait());
  EXPECT_EQ(done.error, 0u);
  EXPECT_EQ(agent().tcp_port().connection_count(), 6u);
}

TEST_F(ChannelTest, ARestartedServiceIsReconnected) {
  ServiceOptions options;
  options.faults.restart_after = 20;
  Service service(options);
  const GMAddrEx address = service.address();
  // The service drops every connection every 20 requests; requests that
  // were on them end with an error, the channel reconnects, later ones work.
  int ok = 0;
  for (int i = 0; i < 60; ++i) {
    DirCB done;
    agent().asyn_create_dir(("/r" + std::to_string(i)).c_str(), &done, nullptr, 500, &address);
    ASSERT_TRUE(done.a.wait());
    ASSERT_EQ(done.a.calls(), 1);
    if (done.error == 0) ++ok;
  }
  EXPECT_GT(ok, 0);
  ASSERT_TRUE(eventually([&] {
    DirCB probe;
    agent().asyn_create_dir("/probe", &probe, nullptr, 500, &address);
    probe.a.wait();
    return probe.error == 0 || probe.error == 308 || probe.error == 17;
  }));
}

// A request takes the first connection of its group with nothing in
// flight. A connection is busy while a request sent on it is unanswered and
// only so long: the reply and the time-out both free it (a count left
// behind would keep a connection out of use for good).
TEST_F(ChannelTest, AConnectionIsBusyOnlyWhileARequestSentOnItIsUnanswered) {
  ChannelManager& manager = agent().channel_manager();
  const std::vector<ConnHandle> pair = {ConnHandle{kConnTcp, 901}, ConnHandle{kConnTcp, 902}};
  auto sent_on = [](const ConnHandle& connection, uint32_t id, uint32_t timeout) {
    auto* task = new AgentTask;
    task->request = new DirCreateCmd;
    task->request->cmd_id = id;
    task->request->created_time = plat::tick_count();
    task->timeout = timeout;
    task->sent_on = connection;
    return task;
  };
  EXPECT_EQ(manager.first_idle(pair), 0);
  AgentTask* answered = sent_on(pair[0], 0x7001, kTimeout);
  manager.add_doing_task(answered);
  EXPECT_EQ(manager.first_idle(pair), 1);
  manager.add_doing_task(sent_on(pair[1], 0x7002, 1));
  EXPECT_EQ(manager.first_idle(pair), -1);
  AgentTask* taken = nullptr;
  ASSERT_TRUE(manager.take_doing_task(answered->doing_key(), taken));
  EXPECT_EQ(manager.first_idle(pair), 0);
  delete taken->request;
  delete taken;
  // The time-out loop fails the other request (it has no completion) and
  // frees its connection.
  EXPECT_TRUE(eventually([&] { return manager.first_idle({pair[1]}) == 0; }));
}

}  // namespace
