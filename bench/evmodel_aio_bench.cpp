// The completion-port layer on loopback: TCP throughput of 64 KiB messages
// gathered from 20 buffers through the TCP completion port (one send in
// flight per connection, reads that fill their buffer), against a plain
// blocking socket pair in the same run (the ratio is printed at the end);
// connections accepted per second; UDP datagrams per second.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/median_ratio.h"
#include "evmodel/aio/addr_convert.h"
#include "evmodel/aio/tcp_completion_port.h"
#include "evmodel/aio/udp_completion_port.h"
#include "platform/socket.h"
#include "platform/socket_connect.h"

namespace {

using namespace aio;

constexpr uint32_t kMessage = 64 * 1024;
constexpr uint32_t kGather = 20;
constexpr int kBatch = 16;

GMAddrEx loopback(uint16_t port) {
  GMAddrEx address(port);
  address.ipv4 = 0x7F000001;
  return address;
}

// Counts events; the benchmark thread waits for a target.
class Counter {
 public:
  // The count changes under the mutex, so a waiter cannot miss an update between testing the count
  // and going to sleep.
  void add(long n = 1) {
    std::lock_guard lock(mutex_);
    count_ += n;
    changed_.notify_all();
  }
  // The count is not reset between iterations, so callers pass a running total: batches of 16 give
  // targets 16, 32, 48. The test is >= because the count can jump past the target, as it does when
  // a failed or finished reader adds 1 << 40.
  void wait_for(long target) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return count_ >= target; });
  }
  long value() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  long count_ = 0;
};

// 64 KiB in 20 buffers, the first a 32-byte header.
struct Gather {
  std::vector<char> bytes = std::vector<char>(kMessage, 'g');
  GMBUF bufs[kGather];
  Gather() {
    // The division rounds down, so the last buffer takes the remainder: 65504 / 19 gives 3447
    // bytes for buffers 1 to 18, which end at offset 32 + 18 * 3447 = 62078, and buffer 19 gets
    // 65536 - 62078 = 3458.
    uint32_t offset = 32, rest = (kMessage - 32) / (kGather - 1);
    bufs[0] = {32, bytes.data()};
    for (uint32_t i = 1; i < kGather; ++i) {
      uint32_t length = i + 1 == kGather ? kMessage - offset : rest;
      bufs[i] = {length, bytes.data() + offset};
      offset += length;
    }
  }
};

void BM_TcpThroughput_BlockingPair(benchmark::State& state) {
  plat::Error error;
  int listener = plat::open_socket(AF_INET, SOCK_STREAM, error);
  plat::bind_socket(listener, plat::SocketAddress::ipv4_loopback(0));
  plat::listen_socket(listener, 4);
  plat::SocketAddress address;
  // The bind asked for port 0, so the port to connect to has to be read back from the listener.
  plat::local_address(listener, address);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(client, address.get(), address.length);
  int server = -1;
  // Retries while a non-blocking listener reports that no connection is ready yet. On Linux the
  // accepted socket does not inherit the non-blocking flag, so the reader's recv below can block
  // for a whole message.
  while ((server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) < 0 && errno == EAGAIN) {
  }
  plat::close_socket(listener);
  plat::set_no_delay(client, true);
  Gather message;
  iovec parts[kGather];
  for (uint32_t i = 0; i < kGather; ++i) parts[i] = {message.bufs[i].buf, message.bufs[i].len};
  Counter received;
  std::thread reader([&] {
    std::vector<char> in(kMessage);
    while (::recv(server, in.data(), kMessage, MSG_WAITALL) == kMessage) received.add();
    // Runs once recv returns anything but a full message, at end of stream or on an error. The
    // huge count releases a benchmark thread that would otherwise wait for messages that cannot
    // come.
    received.add(1L << 40);
  });
  long target = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      size_t sent = 0;
      while (sent < kMessage) {
        // writev may take only part of the message, so the list is rebuilt from the bytes already
        // sent. With sent = 1000, the 32-byte header is skipped whole, skip drops to 968, the
        // second buffer goes in from byte 968 with 2479 left, and the later ones go in whole.
        iovec rest[kGather];
        int count = 0;
        size_t skip = sent;
        for (const iovec& part : parts) {
          if (skip >= part.iov_len) {
            skip -= part.iov_len;
            continue;
          }
          rest[count++] = {static_cast<char*>(part.iov_base) + skip, part.iov_len - skip};
          skip = 0;
        }
        ssize_t n = ::writev(client, rest, count);
        if (n <= 0) return state.SkipWithError("writev failed");
        sent += static_cast<size_t>(n);
      }
    }
    received.wait_for(target += kBatch);
  }
  ::shutdown(client, SHUT_WR);
  // The shutdown before this gives the reader an end of stream, which ends its loop. The
  // descriptors are closed only after the join, so the reader does not use a closed one.
  reader.join();
  plat::close_socket(client);
  plat::close_socket(server);
  state.SetBytesProcessed(state.iterations() * kBatch * int64_t{kMessage});
}

class TcpSide : public TcpAcceptNotifier, public TcpConnectNotifier, public TcpWritevNotifier, public TcpReadvNotifier {
 public:
  TcpCompletionPort port;
  Counter accepted, connected, received, sent;
  // Written in the port's callbacks and read by the benchmark thread, hence atomic. Zero means
  // that no connection has been made.
  std::atomic<uint64_t> server_cpid{0}, client_cpid{0};
  // One buffer is enough for the throughput run: its single connection has one read pending at a
  // time, since the next is posted only from the completion of the last.
  std::vector<char> in = std::vector<char>(kMessage);
  bool close_accepted = false;

  void on_tcp_accept(int result, uint64_t cpid, const ConnID&) override {
    if (result != kTcpSuccess) return;
    if (close_accepted) {
      port.close_connection(cpid);
    } else {
      server_cpid = cpid;
      port.asyn_readv(this, cpid, GMBUF{kMessage, in.data()}, 0, 0);
    }
    accepted.add();
  }
  void on_tcp_connect(int result, uint64_t cpid, const ConnID&, uint64_t, uint64_t) override {
    // The id is stored before the count goes up, so a thread that returns from
    // connected.wait_for(1) sees it. A failed connect is counted too; the waiter then wakes and
    // finds the id still 0.
    if (result == kTcpSuccess) client_cpid = cpid;
    connected.add();
  }
  // Counts each completion whatever its result, so waiting for the number of posted sends also
  // ends when some of them failed.
  void on_tcp_writev(int, uint64_t, const ConnID&, const GMBUF*, uint32_t, uint32_t, uint64_t, uint64_t) override {
    sent.add();
  }
  void on_tcp_readv(int result, uint64_t cpid, const ConnID&, const GMBUF*, uint32_t, uint32_t, uint64_t,
                    uint64_t) override {
    // A failed read is not posted again, so no more messages would be counted; the jump lets the
    // benchmark thread finish its waits.
    if (result != kTcpSuccess) return received.add(1L << 40);
    received.add();
    port.asyn_readv(this, cpid, GMBUF{kMessage, in.data()}, 0, 0);
  }
};

void BM_TcpThroughput_Layer(benchmark::State& state) {
  TcpSide side;
  ThreadGroup workers{0, 2};
  side.port.start(&side, &workers, 1, nullptr, 0, nullptr, 0);
  // The same variable is the connect target below, so this relies on add_listen_socket writing the
  // bound port back into it.
  GMAddrEx listen = loopback(0);
  side.port.add_listen_socket(listen, 1);
  side.port.asyn_connect(listen, loopback(0), 0, 0, &side);
  side.connected.wait_for(1);
  side.accepted.wait_for(1);
  if (!side.client_cpid) return state.SkipWithError("no connection");
  Gather message;
  long target = 0;
  for (auto _ : state) {
    // The 16 sends are posted without waiting in between, and they share the same buffers, which
    // nothing modifies while they are pending.
    for (int i = 0; i < kBatch; ++i) side.port.asyn_writev(&side, side.client_cpid, message.bufs, kGather, 0);
    side.received.wait_for(target += kBatch);
  }
  // Receipt of the last message does not mean its send has been reported. Waiting for the send
  // completions keeps the buffers of message alive until the port is done with them.
  side.sent.wait_for(target);
  side.port.stop();
  state.SetBytesProcessed(state.iterations() * kBatch * int64_t{kMessage});
}

void BM_AcceptsPerSecond_Layer(benchmark::State& state) {
  TcpSide side;
  // Set before the port starts, so the first accept callback already sees it and closes the
  // connection instead of posting a read.
  side.close_accepted = true;
  ThreadGroup workers{0, 2};
  side.port.start(&side, &workers, 1, nullptr, 0, nullptr, 0);
  GMAddrEx listen = loopback(0);
  side.port.add_listen_socket(listen, 16);
  plat::SocketAddress address = to_socket_address(listen);
  constexpr int kConnects = 32;
  long target = 0;
  for (auto _ : state) {
    for (int i = 0; i < kConnects; ++i) {
      plat::Error error;
      int fd = plat::open_socket(AF_INET, SOCK_STREAM, error);
      plat::connect_and_wait(fd, address);
      linger reset{1, 0};  // no TIME_WAIT pile-up on the client side
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      plat::close_socket(fd);
    }
    // Waiting after every 32 connects keeps the accepting side from falling further and further
    // behind the connecting loop.
    side.accepted.wait_for(target += kConnects);
  }
  side.port.stop();
  state.SetItemsProcessed(state.iterations() * kConnects);
}

class UdpSide : public UdpReadvNotifier, public UdpWritevNotifier {
 public:
  UdpCompletionPort port;
  Counter sent, received;
  uint64_t receiver = 0;
  std::vector<std::vector<char>> buffers;
  // While true, a completed read is posted again at once, so the number of pending reads stays at
  // the 64 posted at the start.
  std::atomic<bool> rearm{true};

  void on_udp_readv(int result, uint64_t cpid, const GMAddrEx&, const GMBUF* bufs, uint32_t, uint32_t, uint64_t ctx1,
                    uint64_t) override {
    if (result == kUdpSuccess) received.add();
    // Reuses the buffer that has just completed, after failures too; only successful reads are
    // counted.
    if (rearm) port.asyn_readv(this, cpid, bufs[0], ctx1);
  }
  void on_udp_writev(int, uint64_t, const GMAddrEx&, const GMBUF*, uint32_t, uint32_t, uint64_t, uint64_t) override {
    sent.add();
  }
};

void BM_UdpDatagramsPerSecond_Layer(benchmark::State& state) {
  UdpSide side;
  ThreadGroup workers{0, 2};
  side.port.start(&workers, 1, nullptr, 0, nullptr, 0);
  uint64_t from = 0;
  GMAddrEx sender = loopback(0), receiver = loopback(0);
  side.port.add_socket(from, sender, -1, -1);
  side.port.add_socket(side.receiver, receiver, 1 << 20, -1);
  constexpr int kReads = 64;
  side.buffers.assign(kReads, std::vector<char>(2048));
  // Each read gets its own 2048-byte buffer, because many are pending at once; a 1024-byte
  // datagram fits with room to spare.
  for (auto& buffer : side.buffers) side.port.asyn_readv(&side, side.receiver, GMBUF{2048, buffer.data()}, 0);
  std::vector<char> payload(1024, 'u');
  GMBUF buf{1024, payload.data()};
  constexpr int kSends = 64;
  long target = 0;
  for (auto _ : state) {
    for (int i = 0; i < kSends; ++i) side.port.asyn_writev(&side, from, receiver, &buf, 1, 0);
    // Waits for send completions, not arrivals: UDP may drop datagrams, and waiting for a lost one
    // would hang. The rate is therefore that of sending, and received_share tells how many got
    // through.
    side.sent.wait_for(target += kSends);
  }
  // Cleared before stop, so that reads completing during the shutdown are not posted again.
  side.rearm = false;
  long received = side.received.value();
  side.port.stop();
  state.SetItemsProcessed(state.iterations() * kSends);
  // 1.0 means every datagram sent had been read when the count was taken; dropped ones and ones
  // still on their way lower it.
  state.counters["received_share"] = static_cast<double>(received) / static_cast<double>(target);
}

// The work is spread over several threads, so rates are taken over wall time; the CPU time of the
// benchmark thread alone would leave out the others and its own waits.
BENCHMARK(BM_TcpThroughput_BlockingPair)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_TcpThroughput_Layer)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_AcceptsPerSecond_Layer)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_UdpDatagramsPerSecond_Layer)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_median_ratio(argc, argv, "bytes_per_second", "BM_TcpThroughput_Layer",
                                      "BM_TcpThroughput_BlockingPair",
                                      "TCP throughput (medians), completion-port layer / blocking pair");
}
