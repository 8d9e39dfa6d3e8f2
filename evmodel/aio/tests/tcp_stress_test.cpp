// 32 connections of one TCP completion port exchange messages (client ends
// send, server ends echo) while another thread closes some of them in the
// middle of the traffic. Every request must be answered exactly once, the
// echoes must come back intact, and stop must return. Run under TSan too.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "evmodel/aio/tcp_completion_port.h"
#include "evmodel/aio/tests/event_log.h"

namespace aio {
namespace {

constexpr int kConnections = 32;
constexpr int kRounds = 200;
constexpr uint32_t kMessage = 256;

using test::loopback;

struct Conn {
  bool client = false;
  // Zero until the connection is up. Atomic because completions store it while the test thread
  // picks connections to close.
  std::atomic<uint64_t> cpid{0};
  int round = 0;  // touched only by this connection's completions, one at a time
  char out[kMessage];
  char in[kMessage];
};

// Drives both ends from the port's notifications, with the Conn pointer travelling as ctx1. A
// client end posts a read and a write, checks the echo and starts the next round; a server end
// alternates read and write until a read fails.
class Stress : public TcpAcceptNotifier, public TcpConnectNotifier, public TcpWritevNotifier, public TcpReadvNotifier {
 public:
  TcpCompletionPort port;
  std::mutex mutex;
  std::condition_variable changed;
  // Held by pointer so that each Conn keeps its address when the vector grows; requests in flight
  // carry that address.
  std::vector<std::unique_ptr<Conn>> conns;  // guarded by mutex
  int clients_done = 0;                      // guarded by mutex
  int clients_failed = 0;                    // guarded by mutex
  std::atomic<int> writes_issued{0}, writes_answered{0}, reads_issued{0}, reads_answered{0};
  std::atomic<int> bad_echoes{0}, rounds_done{0};

  void read(Conn* c) {
    reads_issued.fetch_add(1);
    port.asyn_readv(this, c->cpid.load(), GMBUF{kMessage, c->in}, reinterpret_cast<uintptr_t>(c), 0);
  }
  void write(Conn* c, char* data) {
    writes_issued.fetch_add(1);
    GMBUF buf{kMessage, data};
    port.asyn_writev(this, c->cpid.load(), &buf, 1, reinterpret_cast<uintptr_t>(c));
  }
  void next_round(Conn* c) {
    // The letter moves on each round, so an old echo left in the buffer cannot pass the
    // comparison. With cpid 27, round 0 sends 'b' and round 1 sends 'c'.
    std::memset(c->out, 'a' + (c->round + static_cast<int>(c->cpid.load())) % 26, kMessage);
    read(c);
    write(c, c->out);
  }
  // Reached once per client, after its last round or its first failure, because neither path
  // issues another read.
  void client_done(bool failed) {
    std::lock_guard lock(mutex);
    ++clients_done;
    clients_failed += failed;
    changed.notify_all();
  }

  void on_tcp_accept(int result, uint64_t cpid, const ConnID&) override {
    // A failed accept brings no connection, so there is nothing to record or read.
    if (result != kTcpSuccess) return;
    auto conn = std::make_unique<Conn>();
    Conn* c = conn.get();
    c->cpid = cpid;
    {
      std::lock_guard lock(mutex);
      conns.push_back(std::move(conn));
      changed.notify_all();
    }
    read(c);
  }
  void on_tcp_connect(int result, uint64_t cpid, const ConnID&, uint64_t ctx1, uint64_t) override {
    auto* c = reinterpret_cast<Conn*>(ctx1);
    if (result != kTcpSuccess) {
      client_done(true);
      return;
    }
    c->cpid = cpid;
    {
      std::lock_guard lock(mutex);
      changed.notify_all();
    }
    next_round(c);
  }
  void on_tcp_writev(int, uint64_t, const ConnID&, const GMBUF*, uint32_t, uint32_t, uint64_t ctx1,
                     uint64_t) override {
    writes_answered.fetch_add(1);
    auto* c = reinterpret_cast<Conn*>(ctx1);
    // Reading only now matters because the echo is sent straight from `in`, which an earlier read
    // could overwrite. The result is not checked: on a broken connection the next read fails and
    // ends the loop.
    if (!c->client) read(c);  // the echo went out: take the next message
  }
  void on_tcp_readv(int result, uint64_t, const ConnID&, const GMBUF*, uint32_t, uint32_t, uint64_t ctx1,
                    uint64_t) override {
    reads_answered.fetch_add(1);
    auto* c = reinterpret_cast<Conn*>(ctx1);
    if (!c->client) {
      if (result == kTcpSuccess) write(c, c->in);
      return;
    }
    if (result != kTcpSuccess) {
      client_done(true);
      return;
    }
    if (std::memcmp(c->in, c->out, kMessage) != 0) bad_echoes.fetch_add(1);
    rounds_done.fetch_add(1);
    {
      // The counter changes outside the mutex, so the lock is taken before notifying. Otherwise
      // the wake-up could fall between the waiter's check and its sleep and be lost.
      std::lock_guard lock(mutex);
      changed.notify_all();
    }
    if (++c->round == kRounds) {
      client_done(false);
      return;
    }
    next_round(c);
  }
};

TEST(TcpCompletionPortStress, ConnectionsExchangeMessagesWhileSomeClose) {
  Stress stress;
  ThreadGroup workers{0, 4}, sends{0, 2}, receives{0, 2};
  ASSERT_TRUE(stress.port.start(&stress, &workers, 1, &receives, 1, &sends, 1));
  GMAddrEx listen = loopback(0);
  ASSERT_TRUE(stress.port.add_listen_socket(listen, 8));

  std::vector<Conn*> clients;
  {
    std::lock_guard lock(stress.mutex);
    for (int i = 0; i < kConnections; ++i) {
      stress.conns.push_back(std::make_unique<Conn>());
      stress.conns.back()->client = true;
      clients.push_back(stress.conns.back().get());
    }
  }
  for (Conn* c : clients) stress.port.asyn_connect(listen, loopback(0), reinterpret_cast<uintptr_t>(c), 0, &stress);

  // Once traffic flows, close a quarter of the client ends and a quarter
  // of the server ends from this thread.
  std::vector<uint64_t> victims;
  {
    std::unique_lock lock(stress.mutex);
    // Waits for 320 of the 6400 possible rounds. The second condition ends the wait if the clients
    // finish or fail before reaching that number.
    stress.changed.wait(lock, [&] {
      return stress.rounds_done.load() >= kConnections * 10 || stress.clients_done == kConnections;
    });
    int servers = 0;
    for (auto& c : stress.conns)
      if (!c->client && servers < kConnections / 4 && c->cpid.load()) {
        victims.push_back(c->cpid.load());
        ++servers;
      }
  }
  // Picks clients 1, 5, 9 and so on up to 29.
  for (int i = 0; i < kConnections / 4; ++i) victims.push_back(clients[i * 4 + 1]->cpid.load());
  // Closed after the mutex is released, as the notifications take it too.
  for (uint64_t cpid : victims) stress.port.close_connection(cpid);

  {
    std::unique_lock lock(stress.mutex);
    stress.changed.wait(lock, [&] { return stress.clients_done == kConnections; });
    EXPECT_GT(stress.clients_failed, 0);
    // At most 8 server and 8 client ends are closed, so at least 16 of the 32 connections are left
    // to finish their rounds.
    EXPECT_LT(stress.clients_failed, kConnections);
  }
  stress.port.close_all_connections();
  // Server ends still have reads pending when the clients are done. The totals are compared only
  // after the stop, when those must have been answered too.
  stress.port.stop();
  EXPECT_EQ(stress.bad_echoes.load(), 0);
  EXPECT_EQ(stress.writes_answered.load(), stress.writes_issued.load());
  EXPECT_EQ(stress.reads_answered.load(), stress.reads_issued.load());
}

}  // namespace
}  // namespace aio
