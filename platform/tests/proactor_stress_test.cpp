// 32 connections exchange messages on four lanes while a closer thread
// closes connections under their feet. Every operation issued must be
// answered exactly once, the proactor must end idle, and ThreadSanitizer
// must find nothing (this program is labelled tsan).
#include "platform/proactor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "proactor_test_support.h"

namespace plat {
namespace {

using testing::tcp_pair;
using testing::Workers;

constexpr unsigned kLanes = 4;
constexpr unsigned kConnections = 32;
constexpr uint32_t kMessages = 300;
constexpr size_t kMessageBytes = 512;

// One end of a connection: it echoes (server) or sends and checks (client).
struct End {
  std::shared_ptr<IoHandle> handle;
  Operation receive, send;
  unsigned char in[kMessageBytes] = {};
  unsigned char out[kMessageBytes] = {};
  std::atomic<uint32_t> exchanged{0};  // written by the lane's worker only
  bool corrupt = false;                // touched by the lane's worker only
  std::atomic<int> answers{0};
  std::atomic<int> issued{0};
  std::atomic<bool> done{false};
};

void fill(unsigned char* data, uint32_t seed) {
  for (size_t i = 0; i < kMessageBytes; ++i) data[i] = static_cast<unsigned char>(seed * 31 + i);
}

TEST(ProactorStress, ConnectionsExchangeWhileOthersClose) {
  Error error;
  auto proactor = Proactor::create(kLanes, error);
  ASSERT_TRUE(proactor) << error.message;

  std::vector<End> ends(2 * kConnections);  // 2i client, 2i+1 server
  auto issue_receive = [&](End& end) {
    end.issued.fetch_add(1);
    end.receive.buffers[0] = {end.in, kMessageBytes};
    end.receive.buffer_count = 1;
    proactor->receive(*end.handle, end.receive, Fill::all);
  };
  auto issue_send = [&](End& end) {
    end.issued.fetch_add(1);
    end.send.buffers[0] = {end.out, kMessageBytes / 2};
    end.send.buffers[1] = {end.out + kMessageBytes / 2, kMessageBytes / 2};
    end.send.buffer_count = 2;
    proactor->send(*end.handle, end.send);
  };

  // Clients that ran to the end or lost their connection, and clients that
  // got a quarter through; the main thread and the closer wait on these.
  std::mutex progress_mutex;
  std::condition_variable progress;
  unsigned finished = 0;  // guarded by progress_mutex
  auto client_finished = [&](End& end) {
    if (end.done.exchange(true)) return;
    std::lock_guard lock(progress_mutex);
    ++finished;
    progress.notify_all();
  };
  Workers workers(*proactor, [&](const Completion& c, unsigned) {
    End& end = ends[c.key];
    end.answers.fetch_add(1);
    bool client = c.key % 2 == 0;
    if (c.error != 0 || c.value == 0 || c.op->peer_closed) {
      // Closed under us (or the peer was): close our side too, from inside
      // our own completion; everything still in flight is answered.
      proactor->close(*end.handle);
      if (client) client_finished(end);
      return;
    }
    if (c.op == &end.send) return;
    // A whole message arrived.
    if (client) {
      unsigned char expect[kMessageBytes];
      fill(expect, static_cast<uint32_t>(c.key * 1000 + end.exchanged.load()));
      if (memcmp(expect, end.in, kMessageBytes) != 0) end.corrupt = true;
      uint32_t exchanged = end.exchanged.fetch_add(1) + 1;
      if (exchanged == kMessages / 4) {
        std::lock_guard lock(progress_mutex);
        progress.notify_all();
      }
      if (exchanged == kMessages) {
        proactor->close(*end.handle);
        client_finished(end);
        return;
      }
      fill(end.out, static_cast<uint32_t>(c.key * 1000 + end.exchanged.load()));
    } else {
      memcpy(end.out, end.in, kMessageBytes);  // echo
      ++end.exchanged;
    }
    issue_send(end);
    issue_receive(end);
  });

  for (unsigned i = 0; i < kConnections; ++i) {
    auto fds = tcp_pair();
    End& client = ends[2 * i];
    End& server = ends[2 * i + 1];
    client.handle = proactor->associate(fds.client, 2 * i, i % kLanes, error);
    server.handle = proactor->associate(fds.server, 2 * i + 1, (i + 1) % kLanes, error);
    ASSERT_TRUE(client.handle && server.handle) << error.message;
  }
  for (unsigned i = 0; i < kConnections; ++i) {
    End& client = ends[2 * i];
    End& server = ends[2 * i + 1];
    issue_receive(server);
    issue_receive(client);
    fill(client.out, 2 * i * 1000);
    issue_send(client);
  }

  // The closer ends a quarter of the connections part way, from outside,
  // alternating which side it closes.
  std::thread closer([&] {
    for (unsigned i = 0; i < kConnections; i += 4) {
      End& client = ends[2 * i];
      {
        std::unique_lock lock(progress_mutex);
        progress.wait(lock, [&] { return client.exchanged.load() >= kMessages / 4 || client.done; });
      }
      proactor->close(*ends[2 * i + (i / 4) % 2].handle);
    }
  });
  closer.join();
  {
    std::unique_lock lock(progress_mutex);
    progress.wait(lock, [&] { return finished == kConnections; });
  }
  // The other side of each finished connection sees the close and ends too.
  for (auto& end : ends) proactor->close(*end.handle);
  ASSERT_TRUE(proactor->wait_idle(-1));
  workers.stop();

  unsigned completed = 0;
  long operations = 0;
  for (unsigned i = 0; i < 2 * kConnections; ++i) {
    End& end = ends[i];
    operations += end.answers.load();
    EXPECT_EQ(end.answers.load(), end.issued.load()) << "end " << i;
    EXPECT_FALSE(end.corrupt) << "end " << i;
    if (i % 2 == 0 && end.exchanged == kMessages) ++completed;
  }
  // Three quarters were left alone and ran to the end.
  EXPECT_GE(completed, kConnections * 3 / 4);
  std::printf("%ld operations answered, %u of %u connections ran to the end\n", operations,
              completed, kConnections);
  EXPECT_EQ(proactor->pending(), 0);
}

}  // namespace
}  // namespace plat
