// Proactor speed on loopback: TCP throughput with 64 KiB messages gathered
// from 20 buffers, against a plain blocking socket pair in the same run (the
// ratio is printed at the end), connections accepted per second, and UDP
// datagrams per second.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/median_ratio.h"
#include "platform/proactor.h"
#include "platform/socket.h"

namespace {

using plat::Completion;
using plat::Error;
using plat::Fill;
using plat::IoHandle;
using plat::Operation;
using plat::Proactor;
using plat::SocketAddress;

constexpr size_t kMessage = 64 * 1024;
constexpr uint32_t kGather = 20;
// One iteration moves 16 * 64 KiB = 1 MiB, so both TCP benchmarks pay for one latch wait per MiB,
// not per message.
constexpr int kMessagesPerIteration = 16;

// Counts up to a target; the benchmark thread waits for it.
class Latch {
 public:
  // Must run before the batch's first operation is issued, because it zeroes the count and an
  // earlier add() would be lost.
  void reset(long target) {
    std::lock_guard lock(mutex_);
    count_ = 0;
    target_ = target;
  }
  void add() {
    std::lock_guard lock(mutex_);
    // Notifies only on the add() that hits the target. A later wait() still returns, since it
    // tests for at least the target.
    if (++count_ == target_) reached_.notify_all();
  }
  // Lets the waiter go at once (a failure ends the batch).
  void release() {
    std::lock_guard lock(mutex_);
    count_ = target_;
    reached_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    // The predicate is checked under the mutex first, so a batch that finished before this call
    // does not block.
    reached_.wait(lock, [&] { return count_ >= target_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable reached_;
  long count_ = 0;   // guarded by mutex_
  long target_ = 0;  // guarded by mutex_
};

// One worker per lane, handing completions to `handle` until an exit message.
class Workers {
 public:
  // Each thread gets its own copy of the handler, but what the handler captures by reference is
  // shared. With two lanes it can run on two threads at once, hence the atomics in the benchmarks.
  template <class Handler>
  Workers(Proactor& proactor, Handler handle) : proactor_(proactor) {
    for (unsigned lane = 0; lane < proactor.lane_count(); ++lane) {
      threads_.emplace_back([this, lane, handle] {
        Completion batch[16];
        for (;;) {
          size_t n = proactor_.wait(lane, batch, -1);
          for (size_t i = 0; i < n; ++i) {
            // Leaves at once, without handling what follows in the batch. The benchmarks call
            // wait_idle before Workers goes out of scope.
            if (batch[i].kind == Completion::Kind::exit) return;
            handle(batch[i]);
          }
        }
      });
    }
  }
  ~Workers() {
    // A worker returns only on an exit message from its own lane, so each lane needs one before
    // the joins. The join also keeps the handler's captured locals alive until no thread can use
    // them.
    for (unsigned lane = 0; lane < proactor_.lane_count(); ++lane) proactor_.post_exit(lane);
    for (auto& thread : threads_) thread.join();
  }

 private:
  Proactor& proactor_;
  std::vector<std::thread> threads_;
};

struct Pair {
  int client = -1, server = -1;
};

Pair tcp_pair(bool blocking) {
  Error error;
  int listener = plat::open_socket(AF_INET, SOCK_STREAM, error);
  plat::bind_socket(listener, SocketAddress::ipv4_loopback(0));
  plat::listen_socket(listener, 16);
  SocketAddress address;
  plat::local_address(listener, address);
  Pair pair;
  // The mode is set separately on both ends because on Linux an accepted socket does not inherit
  // the listener's non-blocking flag.
  pair.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  ::connect(pair.client, address.get(), address.length);
  // A non-blocking client's connect can return before the handshake is done, so accept4 may find
  // nothing queued and report EAGAIN. The loop retries until the connection is there.
  do {
    pair.server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK));
  } while (pair.server < 0 && errno == EAGAIN);
  plat::close_socket(listener);
  // Only the client end sends data in the TCP benchmarks, so only it needs this.
  plat::set_no_delay(pair.client, true);
  return pair;
}

// The 64 KiB message as 20 buffers (the first a 32-byte header, like the
// storage transport's messages).
struct Message {
  std::vector<char> bytes = std::vector<char>(kMessage, 'm');
  // Points into bytes, so a copied Message would still refer to the original's storage.
  iovec parts[kGather];
  Message() {
    size_t offset = 0;
    parts[0] = {bytes.data(), 32};
    offset = 32;
    // 65504 / 19 gives 3447 with 11 left over. Parts 1 to 18 take 3447 bytes each and the last
    // takes 65536 - 62078 = 3458, so the total is exactly kMessage.
    size_t rest = (kMessage - 32) / (kGather - 1);
    for (uint32_t i = 1; i < kGather; ++i) {
      size_t length = i + 1 == kGather ? kMessage - offset : rest;
      parts[i] = {bytes.data() + offset, length};
      offset += length;
    }
  }
};

void BM_TcpThroughput_Blocking(benchmark::State& state) {
  Pair pair = tcp_pair(true);
  Message message;
  std::vector<char> in(kMessage);
  Latch received;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    for (long count = 1; !stop; ++count) {
      // MSG_WAITALL holds the call until the whole 64 KiB is in, so that one return stands for one
      // message and count can mark the batch's end.
      ssize_t n = ::recv(pair.server, in.data(), kMessage, MSG_WAITALL);
      if (n <= 0) return received.release();
      if (count % kMessagesPerIteration == 0) received.add();  // the batch's last
    }
  });
  for (auto _ : state) {
    // The target is 1 because the reader adds once per 16 messages.
    received.reset(1);
    for (int i = 0; i < kMessagesPerIteration; ++i) {
      size_t sent = 0;
      while (sent < kMessage) {
        // Resume a partial writev after what went out.
        iovec rest[kGather];
        int count = 0;
        size_t skip = sent;
        for (auto& part : message.parts) {
          // With sent = 4000, part 0 takes skip to 3968 and part 1 to 521. Part 2 then goes out
          // from byte 521 with 2926 bytes, and the parts after it go whole.
          if (skip >= part.iov_len) {
            skip -= part.iov_len;
            continue;
          }
          rest[count++] = {static_cast<char*>(part.iov_base) + skip, part.iov_len - skip};
          skip = 0;
        }
        ssize_t n = ::writev(pair.client, rest, count);
        if (n <= 0) return state.SkipWithError("writev failed");
        sent += static_cast<size_t>(n);
      }
    }
    received.wait();
  }
  // The flag alone cannot wake a reader blocked in recv. The shutdown ends the stream, recv
  // returns 0 and the thread leaves, and only after the join are the sockets closed.
  stop = true;
  ::shutdown(pair.client, SHUT_WR);
  reader.join();
  plat::close_socket(pair.client);
  plat::close_socket(pair.server);
  state.SetBytesProcessed(state.iterations() * kMessagesPerIteration * kMessage);
}

void BM_TcpThroughput_Proactor(benchmark::State& state) {
  Error error;
  auto proactor = Proactor::create(2, error);
  Pair pair = tcp_pair(false);
  auto writer = proactor->associate(pair.client, 1, 0, error);
  auto reader = proactor->associate(pair.server, 2, 1, error);
  Message message;
  std::vector<char> in(kMessage);
  // One record per direction, reissued from the handler, so at most one send and one receive are
  // in flight.
  Operation send, receive;
  for (uint32_t i = 0; i < kGather; ++i) send.buffers[i] = message.parts[i];
  send.buffer_count = kGather;
  receive.buffers[0] = {in.data(), kMessage};
  receive.buffer_count = 1;
  Latch received;
  std::atomic<int> to_send{0}, to_receive{0};
  std::atomic<bool> failed{false};
  {
    Workers workers(*proactor, [&](const Completion& c) {
      if (c.error != 0 || c.value == 0) {
        // Set before release(), so the benchmark thread sees it as soon as it wakes.
        failed = true;
        received.release();
        return;
      }
      // The batch's last send and last receive are counted once their record
      // is left alone, so the next batch never issues a record in flight.
      std::atomic<int>& left = c.op == &send ? to_send : to_receive;
      // fetch_sub returns the old value: 16 down to 2 reissue the record 15 times, which with the
      // first issue makes 16 messages. An old value of 1 ends that direction.
      if (left.fetch_sub(1) > 1) {
        if (c.op == &send)
          proactor->send(*writer, send);
        else
          proactor->receive(*reader, receive, Fill::all);
        return;
      }
      received.add();
    });
    for (auto _ : state) {
      received.reset(2);
      // Both counters are set before anything is issued, because a completion can decrement them
      // on a worker right away.
      to_send = kMessagesPerIteration;
      to_receive = kMessagesPerIteration;
      proactor->receive(*reader, receive, Fill::all);
      proactor->send(*writer, send);
      received.wait();
      if (failed) break;
    }
    proactor->wait_idle(-1);
  }
  if (failed) state.SkipWithError("an operation failed");
  proactor->close(*writer);
  proactor->close(*reader);
  state.SetBytesProcessed(state.iterations() * kMessagesPerIteration * kMessage);
}

// Clients connect (blocking) and reset at once; the proactor keeps 16
// accepts posted and closes what it accepts.
void BM_AcceptsPerSecond(benchmark::State& state) {
  Error error;
  auto proactor = Proactor::create(1, error);
  int listen_fd = plat::open_socket(AF_INET, SOCK_STREAM, error);
  plat::bind_socket(listen_fd, SocketAddress::ipv4_loopback(0));
  // A whole batch of 64 clients may connect before one accept is handled, which fits within the
  // 200 asked for.
  plat::listen_socket(listen_fd, 200);
  SocketAddress address;
  plat::local_address(listen_fd, address);
  auto listener = proactor->associate(listen_fd, 1, 0, error);
  std::vector<Operation> accepts(16);
  Latch accepted;
  std::atomic<bool> stopping{false};
  {
    Workers workers(*proactor, [&](const Completion& c) {
      if (c.error == 0) {
        plat::close_socket(c.op->accepted);
        accepted.add();
      }
      // A failed accept is not counted, but its record is posted again, which keeps 16
      // outstanding.
      if (!stopping) proactor->accept(*listener, *c.op);
    });
    for (auto& op : accepts) proactor->accept(*listener, op);
    constexpr int kBatch = 64;
    for (auto _ : state) {
      accepted.reset(kBatch);
      for (int i = 0; i < kBatch; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // On with a zero timeout makes close send a reset. Otherwise the many short connections
        // would tie up local ports.
        linger reset{1, 0};  // no TIME_WAIT left behind
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        if (::connect(fd, address.get(), address.length) != 0) state.SkipWithError("connect failed");
        ::close(fd);
      }
      accepted.wait();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    // Set before the close, so that completions arriving from then on do not post new accepts.
    stopping = true;
    proactor->close(*listener);
    proactor->wait_idle(-1);
  }
}

// Batches of 32 datagrams of 256 bytes, each sent with send_to and received
// with one of 32 posted receive_from records.
void BM_UdpDatagramsPerSecond(benchmark::State& state) {
  constexpr int kBatch = 32;
  Error error;
  auto proactor = Proactor::create(2, error);
  int sender_fd = plat::open_socket(AF_INET, SOCK_DGRAM, error);
  int receiver_fd = plat::open_socket(AF_INET, SOCK_DGRAM, error);
  plat::bind_socket(sender_fd, SocketAddress::ipv4_loopback(0));
  plat::bind_socket(receiver_fd, SocketAddress::ipv4_loopback(0));
  SocketAddress destination;
  plat::local_address(receiver_fd, destination);
  auto sender = proactor->associate(sender_fd, 1, 0, error);
  auto receiver = proactor->associate(receiver_fd, 2, 1, error);
  std::vector<Operation> sends(kBatch), receives(kBatch);
  std::vector<char> out(256, 'u');
  // Each receive has its own buffer since all 32 can be in flight together, while the sends share
  // one that is only read.
  std::vector<std::vector<char>> in(kBatch, std::vector<char>(2048));
  Latch done;
  std::atomic<bool> stopping{false};
  {
    Workers workers(*proactor, [&](const Completion& c) {
      // Key 1 is the sender's. Its records are not reissued here; the loop sends them again after
      // the latch has counted them all.
      if (c.key == 1) return done.add();
      if (c.error == 0) done.add();
      // Runs after add(), so the next batch may start before this record is posted. The socket's
      // queue holds datagrams meanwhile.
      if (!stopping) proactor->receive_from(*receiver, *c.op);
    });
    for (int i = 0; i < kBatch; ++i) {
      receives[i].buffers[0] = {in[i].data(), in[i].size()};
      receives[i].buffer_count = 1;
      proactor->receive_from(*receiver, receives[i]);
      sends[i].buffers[0] = {out.data(), out.size()};
      sends[i].buffer_count = 1;
      sends[i].address = destination;
    }
    for (auto _ : state) {
      done.reset(2 * kBatch);  // every send and every receive
      for (auto& send : sends) proactor->send_to(*sender, send);
      done.wait();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    stopping = true;
    proactor->close(*sender);
    proactor->close(*receiver);
    proactor->wait_idle(-1);
  }
}

// Wall time is the right base for the rates here, as much of the work runs on other threads while
// the benchmark thread waits.
BENCHMARK(BM_TcpThroughput_Blocking)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_TcpThroughput_Proactor)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_AcceptsPerSecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_UdpDatagramsPerSecond)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  // The names must match the registered functions, and bytes_per_second is the counter that
  // SetBytesProcessed yields.
  return bench::run_with_median_ratio(argc, argv, "bytes_per_second", "BM_TcpThroughput_Proactor",
                                      "BM_TcpThroughput_Blocking", "TCP throughput (medians), proactor / blocking pair");
}
