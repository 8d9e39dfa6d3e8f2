// The request engine against our storage service over loopback TCP: reads
// and writes, refusals on the notifier thread, matching by (cmd_id,
// passwd), time-outs, stop with requests in flight, broken replies.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <numeric>

#include "storage/wire/cmd_codes.h"
#include "storage/wire/msg_data.h"
#include "storage/wire/msg_file.h"
#include "storage/agent/tests/agent_fixture.h"
#include "storage/agent/tests/raw_peer.h"

namespace {

using agent_test::AgentFixture;
using agent_test::Arrival;
using agent_test::DirCB;
using agent_test::Service;
using agent_test::CreateCB;
using agent_test::OpenCB;
using agent_test::ReadCB;
using agent_test::Read2CB;
using agent_test::WriteCB;
using agent_test::Write2CB;

constexpr uint32_t kTimeout = 10000;

class EngineTest : public AgentFixture {
 protected:
  // Creates and opens `path` on `service`; returns the handle.
  uint64_t create_open(Service& service, const char* path) {
    const GMAddrEx address = service.address();
    CreateCB created;
    agent().asyn_create_file(path, 0, 3, &created, nullptr, kTimeout, &address);
    EXPECT_TRUE(created.a.wait());
    EXPECT_EQ(created.error, 0u);
    OpenCB opened;
    agent().asyn_open_file(path, &opened, nullptr, kTimeout, &address);
    EXPECT_TRUE(opened.a.wait());
    EXPECT_EQ(opened.error, 0u);
    return opened.handle;
  }
};

TEST_F(EngineTest, OneMebibyteWrittenAndReadBackOverTcp) {
  Service service;
  const GMAddrEx address = service.address();
  const uint64_t handle = create_open(service, "/big.dat");
  std::vector<char> data(kMaxIoLength);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);

  WriteCB written;
  agent().asyn_write_file(handle, 0, data.data(), kMaxIoLength, &written, nullptr, kTimeout, &address);
  ASSERT_TRUE(written.a.wait());
  EXPECT_EQ(written.error, 0u);
  EXPECT_EQ(written.written, kMaxIoLength);

  ReadCB read;
  agent().asyn_read_file(handle, 0, kMaxIoLength, 1, 0, &read, 2, nullptr, kTimeout, &address);
  ASSERT_TRUE(read.a.wait());
  EXPECT_EQ(read.error, 0u);
  EXPECT_EQ(read.returned, kMaxIoLength);
  EXPECT_TRUE(read.data == data);

  // The object form keeps the reply until it is released.
  Read2CB held;
  agent().asyn_read_file_2(handle, 100, 50, 1, 0, &held, 2, nullptr, kTimeout, &address);
  ASSERT_TRUE(held.a.wait());
  ASSERT_EQ(held.error, 0u);
  ASSERT_NE(held.object, nullptr);
  EXPECT_EQ(held.object->length(), 50u);
  EXPECT_EQ(std::memcmp(held.object->data(), data.data() + 100, 50), 0);
  held.object->release();

  // Past the end: 302 with the bytes that were there.
  ReadCB tail;
  agent().asyn_read_file(handle, kMaxIoLength - 40, 100, 1, 0, &tail, 2, nullptr, kTimeout, &address);
  ASSERT_TRUE(tail.a.wait());
  EXPECT_EQ(tail.error, 302u);
  EXPECT_EQ(tail.returned, 40u);
}

TEST_F(EngineTest, RefusalsCompleteOnTheNotifierThreadNeverInsideTheCall) {
  Service service;
  const GMAddrEx address = service.address();
  const GMAddrEx port0 = addr_v4(0x7F000001, 0);
  const std::vector<char> buffer(kMaxIoLength + 1);
  struct Case {
    const char* name;
    std::function<void(ReadCB&, WriteCB&)> issue;
    bool is_read;
  };
  const Case cases[] = {
      {"port 0", [&](ReadCB& r, WriteCB&) { agent().asyn_read_file(1, 0, 10, 1, 0, &r, 2, nullptr, kTimeout, &port0); },
       true},
      {"read of 1 MiB + 1",
       [&](ReadCB& r, WriteCB&) { agent().asyn_read_file(1, 0, kMaxIoLength + 1, 1, 0, &r, 2, nullptr, kTimeout, &address); },
       true},
      {"write of 1 MiB + 1",
       [&](ReadCB&, WriteCB& w) {
         agent().asyn_write_file(1, 0, buffer.data(), kMaxIoLength + 1, &w, nullptr, kTimeout, &address);
       },
       false},
      {"write of 0 bytes",
       [&](ReadCB&, WriteCB& w) { agent().asyn_write_file(1, 0, buffer.data(), 0, &w, nullptr, kTimeout, &address); },
       false},
      {"null write buffer",
       [&](ReadCB&, WriteCB& w) { agent().asyn_write_file(1, 0, nullptr, 10, &w, nullptr, kTimeout, &address); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadCB r;
    WriteCB w;
    c.issue(r, w);
    Arrival& a = c.is_read ? r.a : w.a;
    ASSERT_TRUE(a.wait());
    EXPECT_NE(a.thread(), std::this_thread::get_id());
    EXPECT_EQ(c.is_read ? r.error : w.error, 22u);
    EXPECT_EQ(a.calls(), 1);
  }
  EXPECT_TRUE(service.log.of(SA_READ_FILE_REQ).empty());
  EXPECT_TRUE(service.log.of(SA_WRITE_FILE_REQ).empty());
}

TEST_F(EngineTest, NoRemoteProtocolRefusesEveryAddressWith22) {
  Service service;
  const GMAddrEx address = service.address();
  agent_.reset();
  agent_test::configure(0);
  agent_ = std::make_unique<AsynBlockAgent>();
  ASSERT_TRUE(agent_->init(0, true, nullptr));
  DirCB done;
  agent().asyn_create_dir("/d", &done, nullptr, kTimeout, &address);
  ASSERT_TRUE(done.a.wait());
  EXPECT_EQ(done.error, 22u);
  EXPECT_FALSE(agent().init_remote_channel(&address));
  agent_test::configure();
}

TEST_F(EngineTest, DriveLetterTravelsWithTheTaskNotTheMessage) {
  Service service;
  const GMAddrEx address = service.address();
  DirCB done;
  agent().asyn_create_dir("D:/music", &done, nullptr, kTimeout, &address);
  ASSERT_TRUE(done.a.wait());
  EXPECT_EQ(done.error, 0u);
  EXPECT_EQ(done.path, "D:/music");
  const auto sent = service.log.of(SA_CREATE_DIR_REQ);
  ASSERT_EQ(sent.size(), 1u);
  DirCreateCmd request;
  XS_Buffer reader(sent[0].data(), static_cast<uint32_t>(sent[0].size()));
  request.unserialize(reader);
  EXPECT_EQ(request.path, "/music");
}

TEST_F(EngineTest, RemoteWriteCarriesItsBuffersBehindTheFields) {
  Service service;
  const GMAddrEx address = service.address();
  const uint64_t handle = create_open(service, "/three.dat");
  std::string a(10, 'a'), b(20, 'b'), c(30, 'c');
  GMBUF list[3] = {{10, a.data()}, {20, b.data()}, {30, c.data()}};
  Write2CB done;
  agent().asyn_write_file_2(handle, 0, list, 3, &done, nullptr, kTimeout, &address, uint8_t{1});
  ASSERT_TRUE(done.a.wait());
  EXPECT_EQ(done.error, 0u);
  EXPECT_EQ(done.written, 60u);
  const auto sent = service.log.of(SA_WRITE_FILE_REQ);
  ASSERT_EQ(sent.size(), 1u);
  FileWriteReq request;
  XS_Buffer reader(sent[0].data(), static_cast<uint32_t>(sent[0].size()));
  request.unserialize(reader);
  EXPECT_EQ(request.total_length, 60u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(request.data), 60), a + b + c);
  EXPECT_EQ(request.body_length + 32, sent[0].size());

  // More buffers than one gathered write carries are refused, not cut.
  std::vector<GMBUF> many(20, GMBUF{1, a.data()});
  Write2CB refused;
  agent().asyn_write_file_2(handle, 0, many.data(), 20, &refused, nullptr, kTimeout, &address, uint8_t{1});
  ASSERT_TRUE(refused.a.wait());
  EXPECT_EQ(refused.error, 22u);
}

struct FaultCase {
  const char* name;
  ServiceFaults faults;
  uint32_t timeout;
  uint32_t expected;
};

class EngineFaultTest : public EngineTest, public ::testing::WithParamInterface<FaultCase> {};

// A reply with another tag is late (never delivered); an unanswered request
// and one whose answer comes after its time-out end with 110; a reply cut
// in the middle of its body breaks the connection and the request times out.
TEST_P(EngineFaultTest, UnansweredRequestsEndWith110) {
  ServiceOptions options;
  options.faults = GetParam().faults;
  Service service(options);
  const GMAddrEx address = service.address();
  DirCB done;
  agent().asyn_create_dir("/late", &done, nullptr, GetParam().timeout, &address);
  ASSERT_TRUE(done.a.wait());
  EXPECT_EQ(done.error, GetParam().expected);
  EXPECT_EQ(done.a.calls(), 1);
  // A handshake of a new connection may still be in flight: it ends.
  EXPECT_TRUE(agent_test::eventually([&] { return agent().channel_manager().doing_count() == 0; }));
}

FaultCase fault(const char* name, void (*set)(ServiceFaults&), uint32_t timeout) {
  FaultCase c{name, {}, timeout, 110};
  set(c.faults);
  c.faults.only_cmd = SA_CREATE_DIR_REQ;
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EngineFaultTest,
    ::testing::Values(fault("wrong_tag", [](ServiceFaults& f) { f.wrong_tag = true; }, 300),
                      fault("late_reply", [](ServiceFaults& f) { f.late_reply_ms = 1500; }, 200),
                      fault("close_mid_body",
                            [](ServiceFaults& f) {
                              // Handshakes on the new connections answer whole.
                              f.close_mid_body = true;
                              f.only_cmd = SA_CREATE_DIR_REQ;
                            },
                            300),
                      fault("oversized_body", [](ServiceFaults& f) { f.oversized_body = true; }, 300)),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, UninitCompletesRequestsInFlightWith125) {
  ServiceOptions options;
  options.faults.late_reply_ms = 60000;
  options.faults.only_cmd = SA_CREATE_DIR_REQ;
  Service service(options);
  const GMAddrEx address = service.address();
  DirCB done[3];
  for (DirCB& d : done) agent().asyn_create_dir("/never", &d, nullptr, 600000, &address);
  // All three are sent (the service holds the answers); each connection of
  // the service answers in order, so not all of them reach it.
  ASSERT_TRUE(agent_test::eventually([&] { return !service.log.of(SA_CREATE_DIR_REQ).empty(); }));
  ASSERT_TRUE(agent_test::eventually([&] { return agent().channel_manager().doing_count() >= 3; }));
  agent().uninit();
  for (DirCB& d : done) {
    ASSERT_TRUE(d.a.wait());
    EXPECT_EQ(d.error, 125u);
    EXPECT_EQ(d.a.calls(), 1);
  }
  // After the stop a request completes with 125 as well, on another thread.
  DirCB after;
  agent().asyn_create_dir("/after", &after, nullptr, kTimeout, &address);
  ASSERT_TRUE(after.a.wait());
  EXPECT_EQ(after.error, 125u);
  EXPECT_NE(after.a.thread(), std::this_thread::get_id()) << "completed inside the caller's call";
}

// The agent with its send completions recorded and, on demand, the next
// ones turned into broken-connection failures (what a peer that resets the
// connection under a send causes).
class SendSpyAgent : public AsynBlockAgent {
 public:
  struct Sent {
    uint32_t cmd_id;
    uint32_t tag;
    int kind;
    uint32_t code;  // the request's code, from the bytes sent
  };
  // The transports call into this class: they stop before it goes.
  ~SendSpyAgent() override { uninit(); }
  // The next `break_sends` sends of requests of code `break_code` fail
  // (the agent's own requests, sent by its timers meanwhile, go on).
  std::atomic<int> break_sends{0};
  std::atomic<uint32_t> break_code{0};
  // The send completions of the first request of code `code` numbered
  // `cmd_id_at_least` or later.
  std::vector<Sent> sent_of(uint32_t cmd_id_at_least, uint32_t code) {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<Sent> out;
    for (const Sent& s : sent_) {
      if (s.code == code && s.cmd_id >= cmd_id_at_least && (out.empty() || s.cmd_id == out[0].cmd_id))
        out.push_back(s);
    }
    return out;
  }

 protected:
  void on_write_connection(int error_kind, const ConnHandle& connection, const GMBUF* buffers, uint32_t count,
                           uint32_t transferred, uint64_t stamp, uint32_t cmd_id, uint32_t tag) override {
    CmdHead head;
    const bool read = count > 0 && peek_cmd_head(reinterpret_cast<const uint8_t*>(buffers[0].buf), buffers[0].len, head);
    const uint32_t code = read ? head.cmd_type : 0;
    if (cmd_id != 0 && error_kind == 0 && code == break_code.load() && break_sends.load() > 0) {
      --break_sends;
      error_kind = 3;
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (cmd_id != 0) sent_.push_back(Sent{cmd_id, tag, error_kind, code});
    }
    AsynBlockAgent::on_write_connection(error_kind, connection, buffers, count, transferred, stamp, cmd_id, tag);
  }

 private:
  std::mutex lock_;
  std::vector<Sent> sent_;  // guarded by lock_
};

class ResendTest : public EngineTest {
 protected:
  void SetUp() override {
    agent_test::configure();
    agent_ = std::make_unique<SendSpyAgent>();
    ASSERT_TRUE(agent_->init(0, true, nullptr));
  }
  SendSpyAgent& spy() { return static_cast<SendSpyAgent&>(*agent_); }
};

// A write whose buffer the system refuses (EFAULT) breaks its connection;
// the request goes out again on another connection with the same ids, and
// once every group was tried the caller gets 14, once.
TEST_F(ResendTest, ASendRefusedByTheSystemIsTriedOnAnotherConnectionThenFails) {
  Service service;
  const GMAddrEx address = service.address();
  const uint64_t handle = create_open(service, "/fault.dat");
  ASSERT_TRUE(agent_test::eventually([&] { return agent().tcp_port().connection_count() == 6; }));
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  const uint32_t first_id = next_cmd_id();
  WriteCB done;
  agent().asyn_write_file(handle, 0, static_cast<const char*>(page), 100, &done, nullptr, kTimeout, &address);
  ASSERT_TRUE(done.a.wait());
  EXPECT_EQ(done.error, 14u);
  EXPECT_EQ(done.a.calls(), 1);
  munmap(page, 4096);
  const auto sent = spy().sent_of(first_id, SA_WRITE_FILE_REQ);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].tag, sent[1].tag);
  EXPECT_EQ(sent[0].kind, 5);
  EXPECT_EQ(sent[1].kind, 5);
  // Both connections of the write group were dropped; the channel makes
  // them again and writes work.
  const char good[4] = {1, 2, 3, 4};
  ASSERT_TRUE(agent_test::eventually([&] {
    WriteCB again;
    agent().asyn_write_file(handle, 0, good, 4, &again, nullptr, 500, &address);
    again.a.wait();
    return again.error == 0;
  }));
}

// A send that breaks its connection (kind 3) goes out again with the same
// ids on another connection; when that breaks too and every group was
// tried, the caller gets 70, once. The peer never answers, so no reply can
// complete the request first.
TEST_F(ResendTest, ABrokenSendIsResentWithItsIdsThenFailsWith70) {
  agent_test::RawPeer silent([](const agent_test::RawMessage&) { return std::vector<uint8_t>{}; });
  const GMAddrEx address = silent.address();
  ASSERT_TRUE(agent().init_remote_channel(&address));
  ASSERT_TRUE(agent_test::eventually([&] { return agent().tcp_port().connection_count() == 6; }));
  ASSERT_TRUE(agent_test::eventually([&] { return agent().channel_manager().doing_count() == 0; }));  // handshakes
  spy().break_code = SA_CREATE_DIR_REQ;
  spy().break_sends = 2;
  const uint32_t first_id = next_cmd_id();
  DirCB done;
  agent().asyn_create_dir("/broken", &done, nullptr, kTimeout, &address);
  ASSERT_TRUE(done.a.wait());
  EXPECT_EQ(done.error, 70u);
  EXPECT_EQ(done.a.calls(), 1);
  // Resent on another connection when the channels give one. The agent's
  // own timer requests go to the silent peer too and are never answered,
  // so a connection can be busy with one; when no other is free at that
  // moment, the first failure is the last, by the agent's rule (2 of 640
  // parallel runs).
  const auto sent = spy().sent_of(first_id, SA_CREATE_DIR_REQ);
  ASSERT_GE(sent.size(), 1u);
  ASSERT_LE(sent.size(), 2u);
  for (const auto& s : sent) {
    EXPECT_EQ(s.tag, sent[0].tag);
    EXPECT_EQ(s.kind, 3);
  }
  // What the peer read carries those ids. It may not have read them all:
  // the agent drops each broken connection at once, and a peer that had not
  // read the request by then can lose it with the connection (once in a
  // loaded run, 20 s passed without the second).
  const auto arrived = silent.of(SA_CREATE_DIR_REQ);
  EXPECT_LE(arrived.size(), sent.size());
  for (const agent_test::RawMessage& m : arrived) {
    EXPECT_EQ(m.head.cmd_id, sent[0].cmd_id);
    EXPECT_EQ(m.head.passwd, sent[0].tag);
  }
}

// An open answered after its time-out: the caller got 110, and the handle
// the late answer carries is closed, once.
TEST_F(EngineTest, ALateOpenClosesTheHandleItCarries) {
  ServiceOptions options;
  options.faults.late_reply_ms = 400;
  options.faults.only_cmd = SA_OPEN_FILE_REQ;
  Service service(options);
  const GMAddrEx address = service.address();
  CreateCB created;
  agent().asyn_create_file("/late.dat", 0, 3, &created, nullptr, kTimeout, &address);
  ASSERT_TRUE(created.a.wait());
  OpenCB opened;
  agent().asyn_open_file("/late.dat", &opened, nullptr, 100, &address);
  ASSERT_TRUE(opened.a.wait());
  EXPECT_EQ(opened.error, 110u);
  ASSERT_TRUE(agent_test::eventually([&] { return !service.log.of(SA_CLOSE_FILE_REQ).empty(); }));
  const auto closes = service.log.of(SA_CLOSE_FILE_REQ);
  ASSERT_EQ(closes.size(), 1u);
  FileCloseCmd close;
  XS_Buffer reader(closes[0].data(), static_cast<uint32_t>(closes[0].size()));
  close.unserialize(reader);
  EXPECT_NE(close.handle, 0u);
  EXPECT_EQ(close.instance_id, agent_instance_id());
  EXPECT_EQ(opened.a.calls(), 1);
}

TEST_F(EngineTest, RepliesAreMatchedByIdAndTagAcrossManyRequestsInFlight) {
  Service service;
  const GMAddrEx address = service.address();
  const uint64_t handle = create_open(service, "/many.dat");
  std::vector<char> data(64 * 1024);
  std::iota(data.begin(), data.end(), 0);
  WriteCB written;
  agent().asyn_write_file(handle, 0, data.data(), static_cast<uint32_t>(data.size()), &written, nullptr, kTimeout,
                          &address);
  ASSERT_TRUE(written.a.wait());
  constexpr int kReads = 200;
  std::vector<ReadCB> reads(kReads);
  for (int i = 0; i < kReads; ++i) {
    agent().asyn_read_file(handle, static_cast<uint64_t>(i) * 256, 256, 1, 0, &reads[i], 2, nullptr, kTimeout,
                           &address);
  }
  for (int i = 0; i < kReads; ++i) {
    ASSERT_TRUE(reads[i].a.wait());
    ASSERT_EQ(reads[i].error, 0u);
    ASSERT_EQ(reads[i].returned, 256u);
    EXPECT_EQ(std::memcmp(reads[i].data.data(), data.data() + i * 256, 256), 0) << i;
  }
}

}  // namespace
