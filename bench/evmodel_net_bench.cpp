// The message model over loopback:
//   - reliable-UDP round trips per second between two sessions of one
//     process (each on its own UDP address; answers through the Sender);
//   - TCP messages per second with 1 KiB bodies from one session to
//     another through the process's own listen address, against the same
//     22 + 1024-byte frames written through a plain Unix socket pair and
//     read whole by a second thread.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "evmodel/include/ev_model.h"
#include "evmodel/include/session.h"
#include "evmodel/tests/evmodel_test_config.h"
#include "evmodel/tests/net_test_support.h"

namespace {

using evmodel_test::free_port;
using evmodel_test::loopback;

// Body size shared by the two throughput benchmarks. With the 22 bytes added in the socket pair
// benchmark, a frame is 1046 bytes.
constexpr uint32_t kBody = 1024;
constexpr int kBatch = 1000;

// Counts what arrives; answers through the sender when asked to.
class BenchSession : public Session {
 public:
  explicit BenchSession(bool echo) : Session(false, true), echo_(echo) {}

  // received_ counts from the start of the session and is not reset, so callers pass the running
  // total of messages, not the size of the last batch.
  void wait_for(uint64_t count) {
    std::unique_lock<std::mutex> guard(lock_);
    arrived_.wait(guard, [&] { return received_ >= count; });
  }
  void wait_started() {
    std::unique_lock<std::mutex> guard(lock_);
    arrived_.wait(guard, [&] { return started_; });
  }
  uint64_t received() {
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
  }

 protected:
  void on_start(AM_ECODE) override {
    std::lock_guard<std::mutex> guard(lock_);
    started_ = true;
    arrived_.notify_all();
  }
  void on_msg(unsigned int msg_id, GMEmbedSmartPtr<ArrivedMsg>& msg, const GMEmbedSmartPtr<Sender>& sender) override {
    // The answer is posted to the sender object that came with the message, under the same message
    // id, so the echoing session needs no address of its peer.
    if (echo_) {
      GMBUF body{msg->length(), const_cast<char*>(msg->body())};
      post_remote_msg(MsgDest(sender), msg_id, body, POST_NOTIFY_NEVER, MSG_PRIORITY_NORMAL, {}, 0, GMAddrEx(),
                      AM_SIP_ANY, AM_SPORT_ANY);
    }
    // Taken only after the answer is posted, so lock_ is not held during the call into the model.
    std::lock_guard<std::mutex> guard(lock_);
    ++received_;
    arrived_.notify_all();
  }

 private:
  const bool echo_;
  std::mutex lock_;
  std::condition_variable arrived_;
  uint64_t received_ = 0;
  bool started_ = false;
};

struct Model {
  Model() {
    // The configuration has to be on disk before start_ev_model is given its folder.
    dir.write(2);
    ok = start_ev_model(dir.path()) == 0;
  }
  // The benchmarks declare their Model before their session pointers, so those pointers are
  // released first and the model stops last. The folder in dir is a member, so it outlasts this
  // call.
  ~Model() { stop_ev_model(); }
  evmodel_test::ConfigDir dir;
  bool ok = false;
};

// Returns only once on_start has run, so no benchmark posts to a session that is still starting.
GMEmbedSmartPtr<BenchSession> started_session(bool echo) {
  GMEmbedSmartPtr<BenchSession> session(new BenchSession(echo));
  session->start(Session::kNoLifeTime);
  session->wait_started();
  return session;
}

void BM_ReliableUdpRoundTrip(benchmark::State& state) {
  Model model;
  if (!model.ok) return state.SkipWithError("model did not start");
  // The two sessions need separate addresses: a is the given source of the pings, and b is the
  // destination they are sent to.
  const GMAddrEx a = loopback(free_port(SOCK_DGRAM));
  const GMAddrEx b = loopback(free_port(SOCK_DGRAM));
  add_listen_addr(&a, AM_NET_PROTOCOL_UDP, nullptr, nullptr, 8, true);
  add_listen_addr(&b, AM_NET_PROTOCOL_UDP, nullptr, nullptr, 8, false);
  GMEmbedSmartPtr<BenchSession> pinger = started_session(false);
  GMEmbedSmartPtr<BenchSession> echo = started_session(true);
  const MsgDest dest(echo->session_id(), ConnID(b, GMAddrEx()), AM_PROTOCOL_RUDP);
  std::string text(64, 'r');
  GMBUF body{uint32_t(text.size()), text.data()};
  uint64_t sent = 0;
  for (auto _ : state) {
    pinger->post_remote_msg(dest, 1, body, POST_NOTIFY_NEVER, MSG_PRIORITY_NORMAL, {}, 0, a, AM_SIP_GIVEN,
                            AM_SPORT_GIVEN);
    // Only one ping is outstanding at a time, so the result measures round-trip latency, not how
    // many messages the path could carry at once.
    pinger->wait_for(++sent);
  }
  state.SetItemsProcessed(int64_t(sent));
  // Both sessions are ended while the model still runs; it stops when this function returns.
  pinger->terminate(0);
  echo->terminate(0);
}
BENCHMARK(BM_ReliableUdpRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TcpMessages1KiB(benchmark::State& state) {
  Model model;
  if (!model.ok) return state.SkipWithError("model did not start");
  const GMAddrEx addr = loopback(free_port(SOCK_STREAM));
  add_listen_addr(&addr, AM_NET_PROTOCOL_TCP, nullptr, nullptr, 2, true);
  GMEmbedSmartPtr<BenchSession> sender = started_session(false);
  GMEmbedSmartPtr<BenchSession> receiver = started_session(false);
  // The listen address goes in the second place of ConnID here, whereas the reliable-UDP benchmark
  // puts its destination in the first.
  const MsgDest dest(receiver->session_id(), ConnID(GMAddrEx(), addr), AM_PROTOCOL_TCP);
  std::string text(kBody, 't');
  GMBUF body{kBody, text.data()};
  uint64_t sent = 0;
  for (auto _ : state) {
    // Posts 1000 messages without waiting, then waits for the whole batch, so messages can queue
    // and overlap on the way. They share one body, which is not changed during the run.
    for (int i = 0; i < kBatch; ++i) {
      sender->post_remote_msg(dest, 2, body, POST_NOTIFY_NEVER, MSG_PRIORITY_NORMAL, {}, 0, GMAddrEx(), AM_SIP_ANY,
                              AM_SPORT_ANY);
    }
    sent += kBatch;
    receiver->wait_for(sent);
  }
  state.SetItemsProcessed(int64_t(sent));
  // Counts bodies only, without the frame header. The socket pair benchmark does the same, so the
  // two byte rates can be compared.
  state.SetBytesProcessed(int64_t(sent) * kBody);
  sender->terminate(0);
  receiver->terminate(0);
}
BENCHMARK(BM_TcpMessages1KiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainSocketPair1KiB(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return state.SkipWithError("socketpair");
  const size_t frame = 22 + kBody;
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    std::vector<char> buffer(frame);
    for (;;) {
      size_t got = 0;
      // A stream read may return part of a frame, so the loop collects 1046 bytes before counting
      // one; a read of 600 leaves 446 to ask for.
      while (got < frame) {
        const ssize_t n = read(fds[1], buffer.data() + got, frame - got);
        // A result of 0 means the writing end was closed, which is how the benchmark ends this
        // thread.
        if (n <= 0) return;
        got += size_t(n);
      }
      received.fetch_add(1, std::memory_order_release);
      received.notify_all();
    }
  });
  std::vector<char> out(frame, 'p');
  uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      size_t put = 0;
      while (put < frame) put += size_t(write(fds[0], out.data() + put, frame - put));
    }
    sent += kBatch;
    // wait(now) sleeps only while the count still equals now, so an increment between the load and
    // the wait is not missed. Each wake-up may bring just one more frame, hence the loop until the
    // batch is complete.
    for (uint64_t now = received.load(); now < sent; now = received.load()) received.wait(now);
  }
  state.SetItemsProcessed(int64_t(sent));
  state.SetBytesProcessed(int64_t(sent) * kBody);
  // Closing the writing end makes the reader's next read return 0. The reading end is closed after
  // the join, when the thread no longer uses it.
  close(fds[0]);
  reader.join();
  close(fds[1]);
}
BENCHMARK(BM_PlainSocketPair1KiB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
