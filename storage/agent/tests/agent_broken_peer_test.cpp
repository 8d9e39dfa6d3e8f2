// The request engine against a peer that answers what a broken or hostile
// service would (RawPeer): replies of another code, of another completion
// form, read replies whose bytes are not where they say, listings that
// never end, a write whose send the peer keeps in flight. Each ends in the
// exact error, once, and the next request on the same agent works.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "evmodel/aio/tests/unanswering_listener.h"
#include "storage/agent/engine/agent_requests.h"
#include "storage/agent/tests/agent_fixture.h"
#include "storage/agent/tests/raw_peer.h"
#include "storage/common/sa_error.h"
#include "storage/wire/msg_data.h"
#include "storage/wire/msg_file.h"
#include "storage/wire/share_mem_head.h"

namespace {

using agent_test::AgentFixture;
using agent_test::answer_bytes;
using agent_test::Arrival;
using agent_test::DirCB;
using agent_test::eventually;
using agent_test::OpenCB;
using agent_test::RawMessage;
using agent_test::RawPeer;
using agent_test::Read2CB;
using agent_test::ReadCB;
using agent_test::WriteCB;

constexpr uint32_t kTimeout = 10000;

// What a well-behaved service answers to the probe request (create_dir).
std::vector<uint8_t> answer_create_dir(const RawMessage& m) {
  DirCreateCmd request;
  XS_Buffer reader(m.bytes.data(), static_cast<uint32_t>(m.bytes.size()));
  request.unserialize(reader);
  DirCreateCmd r(SA_CREATE_DIR_RESP);
  r.result = 0;
  r.path = request.path;
  return answer_bytes(r, m);
}

// A peer whose answers the test swaps between cases; create_dir is always
// answered well unless the case says otherwise.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(RawPeer::Options options = {})
      : peer_([this](const RawMessage& m) { return answer(m); }, options) {}
  void set(RawPeer::Script script) {
    std::lock_guard<std::mutex> hold(lock_);
    script_ = std::move(script);
  }
  RawPeer& peer() { return peer_; }

 private:
  std::vector<uint8_t> answer(const RawMessage& m) {
    RawPeer::Script script;
    {
      std::lock_guard<std::mutex> hold(lock_);
      script = script_;
    }
    if (script) {
      std::vector<uint8_t> bytes = script(m);
      if (!bytes.empty()) return bytes;
    }
    if (m.head.cmd_type == SA_CREATE_DIR_REQ) return answer_create_dir(m);
    return {};
  }
  std::mutex lock_;
  RawPeer::Script script_;  // guarded by lock_
  RawPeer peer_;            // last: its threads call answer()
};

class BrokenPeerTest : public AgentFixture {
 protected:
  // The probe: a create_dir that the peer answers well.
  void expect_agent_still_works(const GMAddrEx& address) {
    DirCB probe;
    agent().asyn_create_dir("/still", &probe, nullptr, kTimeout, &address);
    ASSERT_TRUE(probe.a.wait());
    EXPECT_EQ(probe.error, 0u);
    EXPECT_EQ(probe.path, "/still");
  }
};

FileReadResp read_reply(const RawMessage& m, uint32_t returned) {
  FileReadReq request;
  XS_Buffer reader(m.bytes.data(), static_cast<uint32_t>(m.bytes.size()));
  request.unserialize(reader);
  FileReadResp r;
  r.result = 0;
  r.handle = request.handle;
  r.offset = request.offset;
  r.requested_length = request.length;
  r.returned_length = returned;
  return r;
}

struct BrokenCase {
  const char* name;
  RawPeer::Script script;
  // Issues the request; its error once it arrived (checked to come once).
  std::function<uint32_t(AsynBlockAgent&, const GMAddrEx&)> run;
  uint32_t expected;
};

uint32_t run_create_dir(AsynBlockAgent& agent, const GMAddrEx& address) {
  DirCB done;
  agent.asyn_create_dir("/broken", &done, nullptr, kTimeout, &address);
  EXPECT_TRUE(done.a.wait());
  EXPECT_EQ(done.a.calls(), 1);
  return done.error;
}

uint32_t run_read(AsynBlockAgent& agent, const GMAddrEx& address) {
  ReadCB done;
  agent.asyn_read_file(5, 0, 100, 1, 0, &done, 2, nullptr, kTimeout, &address);
  EXPECT_TRUE(done.a.wait());
  EXPECT_EQ(done.a.calls(), 1);
  return done.error;
}

uint32_t run_read_object(AsynBlockAgent& agent, const GMAddrEx& address) {
  Read2CB done;
  agent.asyn_read_file_2(5, 0, 100, 1, 0, &done, 2, nullptr, kTimeout, &address);
  EXPECT_TRUE(done.a.wait());
  EXPECT_EQ(done.a.calls(), 1);
  if (done.object != nullptr) done.object->release();
  return done.error;
}

uint32_t run_listing(AsynBlockAgent& agent, const GMAddrEx& address) {
  struct ListCB : ISAGetDirContentCB {
    Arrival a;
    uint32_t error = 0;
    void on_get_dir_content(uint32_t e, const char*, SADirMap*, void*) override { a.arrive([&] { error = e; }); }
  } done;
  agent.asyn_get_dir_content("/endless", &done, 0, 0, nullptr, 600000, &address);
  // The agent gives up after its bound of parts, each a round trip: under a
  // sanitizer on a loaded machine that takes longer than the usual net.
  EXPECT_TRUE(done.a.wait(300));
  EXPECT_EQ(done.a.calls(), 1);
  return done.error;
}

// A listing part that is never the last one.
std::vector<uint8_t> endless_listing(const RawMessage& m) {
  if (m.head.cmd_type != SA_LIST_DIR_REQ) return {};
  DirGetContentResp r;
  r.result = 0;
  r.complete = 0;
  r.path = "/endless";
  r.files.push_back(FileEntry{"again", 1, 2, 3, {}});
  return answer_bytes(r, m);
}

TEST_F(BrokenPeerTest, BrokenRepliesEndWith74AndTheAgentGoesOn) {
  const BrokenCase cases[] = {
      {"reply of another code",
       [](const RawMessage& m) {
         DirDelCmd r(SA_DEL_DIR_RESP);
         r.result = 0;
         r.path = "/broken";
         return m.head.cmd_type == SA_CREATE_DIR_REQ ? answer_bytes(r, m, SA_DEL_DIR_RESP) : std::vector<uint8_t>{};
       },
       run_create_dir, sa_err::kBadMessage},
      {"reply code of a request",
       [](const RawMessage& m) {
         DirCreateCmd r(SA_CREATE_DIR_REQ);
         return m.head.cmd_type == SA_CREATE_DIR_REQ ? answer_bytes(r, m, SA_CREATE_DIR_REQ) : std::vector<uint8_t>{};
       },
       run_create_dir, sa_err::kBadMessage},
      // Over TCP a block descriptor means nothing: the bytes must be in the
      // message, and here none are.
      {"TCP read reply naming a block",
       [](const RawMessage& m) {
         if (m.head.cmd_type != SA_READ_FILE_REQ) return std::vector<uint8_t>{};
         FileReadResp r = read_reply(m, 100);
         r.release = 1;
         r.block.section_handle = 7;
         r.block.block_address = 9;
         r.block.block_size = share_mem::kDataSize;
         return answer_bytes(r, m);
       },
       run_read, sa_err::kBadMessage},
      {"TCP read reply naming a block, object form",
       [](const RawMessage& m) {
         if (m.head.cmd_type != SA_READ_FILE_REQ) return std::vector<uint8_t>{};
         FileReadResp r = read_reply(m, 100);
         r.block.section_handle = 7;
         return answer_bytes(r, m);
       },
       run_read_object, sa_err::kBadMessage},
      {"read reply with fewer bytes than it says",
       [](const RawMessage& m) {
         if (m.head.cmd_type != SA_READ_FILE_REQ) return std::vector<uint8_t>{};
         return answer_bytes(read_reply(m, 100), m, 0, std::vector<uint8_t>(60, 'x'));
       },
       run_read, sa_err::kBadMessage},
      {"read reply with more bytes than asked",
       [](const RawMessage& m) {
         if (m.head.cmd_type != SA_READ_FILE_REQ) return std::vector<uint8_t>{};
         FileReadResp r = read_reply(m, 150);
         r.requested_length = 150;
         return answer_bytes(r, m, 0, std::vector<uint8_t>(150, 'x'));
       },
       run_read, sa_err::kBadMessage},
      {"listing that never completes", endless_listing, run_listing, sa_err::kBadMessage},
  };
  ScriptedPeer scripted;
  const GMAddrEx address = scripted.peer().address();
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    scripted.set(c.script);
    EXPECT_EQ(c.run(agent(), address), c.expected);
    scripted.set({});
    expect_agent_still_works(address);
  }
}

// The later parts of a listing do not start its time again: a service that
// answers every part slowly and never finishes ends in the caller's time.
TEST_F(BrokenPeerTest, ASlowEndlessListingEndsAtTheCallersTimeOut) {
  ScriptedPeer scripted;
  scripted.set([](const RawMessage& m) {
    if (m.head.cmd_type == SA_LIST_DIR_REQ) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return endless_listing(m);
  });
  const GMAddrEx address = scripted.peer().address();
  struct ListCB : ISAGetDirContentCB {
    Arrival a;
    uint32_t error = 0;
    void on_get_dir_content(uint32_t e, const char*, SADirMap*, void*) override { a.arrive([&] { error = e; }); }
  } done;
  agent().asyn_get_dir_content("/endless", &done, 0, 0, nullptr, 300, &address);
  ASSERT_TRUE(done.a.wait());
  EXPECT_EQ(done.error, sa_err::kTimedOut);
  EXPECT_EQ(done.a.calls(), 1);
  // Far fewer parts were asked for than the bound allows.
  EXPECT_LT(scripted.peer().of(SA_LIST_DIR_REQ).size(), kMaxListParts);
}

// The cluster flag of a reply must echo its request's: it picks the
// completion form, so a reply that flips it (a plain open answered as a
// cluster open, a cluster inline-attribute change answered as a plain one,
// ...) answers some other request, and is refused with 74.
TEST_F(BrokenPeerTest, AReplyWithTheOtherClusterFlagIsRefusedWith74) {
  ScriptedPeer scripted;
  scripted.set([](const RawMessage& m) {
    XS_Buffer reader(m.bytes.data(), static_cast<uint32_t>(m.bytes.size()));
    switch (m.head.cmd_type) {
      case SA_OPEN_FILE_REQ: {
        FileOpenCmd request;
        request.unserialize(reader);
        FileOpenCmd r(SA_OPEN_FILE_RESP);
        r.path = request.path;
        r.cluster = request.cluster != 0 ? 0 : 1;  // the other form
        r.results = {0, 0};
        r.handles = {42, 43};
        return answer_bytes(r, m);
      }
      case SA_SET_FILE_ATTR_REQ: {
        FileSetAttrReq request;
        request.unserialize(reader);
        FileSetAttrResp r;
        r.path = request.path;
        r.cluster = request.cluster != 0 ? 0 : 1;
        return answer_bytes(r, m);
      }
      case SA_SET_ENF_OF_FILE_REQ: {
        FileSetEndCmd request;
        request.unserialize(reader);
        FileSetEndCmd r(SA_SET_ENF_OF_FILE_RESP);
        r.path = request.path;
        r.end_of_file = request.end_of_file;
        r.cluster = request.cluster != 0 ? 0 : 1;
        return answer_bytes(r, m);
      }
      default:
        return std::vector<uint8_t>{};
    }
  });
  const GMAddrEx address = scripted.peer().address();

  struct AnyCB : ISAOpenFileCB, ISAOpenClusterFileCB, ISASetFileInlineAttr, ISASetClusterFileInlineAttr,
                 ISASetEndOfFileCB {
    Arrival a;
    uint32_t error = 0;
    std::vector<uint32_t> results;
    void on_open_file(uint32_t e, const char*, uint64_t, uint32_t, void*) override { a.arrive([&] { error = e; }); }
    void on_open_cluster_file(const std::vector<uint32_t>* r, const char*, const std::vector<uint64_t>*, uint32_t,
                              void*) override {
      a.arrive([&] {
        results = *r;
        error = r->empty() ? 0 : (*r)[0];
      });
    }
    void on_set_file_inline_attr(uint32_t e, const char*, const InlineAttr*, uint32_t, uint32_t, void*) override {
      a.arrive([&] { error = e; });
    }
    void on_set_cluster_file_inline_attr(uint32_t e, const char*, const InlineAttr*, uint32_t, uint32_t,
                                         const InlineAttr*, void*) override {
      a.arrive([&] { error = e; });
    }
    void on_set_end_of_file(uint32_t e, const char*, uint64_t, void*) override { a.arrive([&] { error = e; }); }
  };
  const uint8_t bytes[10] = {1, 2, 3};
  const InlineAttr block{};
  const struct {
    const char* what;
    std::function<void(AnyCB&)> issue;
  } cases[] = {
      {"open", [&](AnyCB& cb) { agent().asyn_open_file("/f", &cb, nullptr, kTimeout, &address); }},
      {"cluster open", [&](AnyCB& cb) { agent().asyn_open_cluster_file("/f", &cb, nullptr, kTimeout, {address, address}); }},
      {"inline attribute",
       [&](AnyCB& cb) { agent().asyn_set_file_inline_attr("/f", bytes, 0, 10, &cb, nullptr, kTimeout, &address); }},
      {"cluster inline attribute",
       [&](AnyCB& cb) {
         agent().asyn_set_cluster_file_inline_attr("/f", bytes, 0, 10, &cb, 0, nullptr, kTimeout, &address);
       }},
      {"end of file", [&](AnyCB& cb) { agent().asyn_set_end_of_file("/f", 5, &cb, nullptr, kTimeout, &address); }},
      {"cluster end of file",
       [&](AnyCB& cb) { agent().asyn_set_cluster_file_end("/f", 5, &block, &cb, nullptr, kTimeout, &address); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AnyCB done;
    c.issue(done);
    ASSERT_TRUE(done.a.wait());
    EXPECT_EQ(done.error, sa_err::kBadMessage);
    for (uint32_t r : done.results) EXPECT_EQ(r, sa_err::kBadMessage);
    EXPECT_EQ(done.a.calls(), 1);
  }
  expect_agent_still_works(address);
}

// Remote writes that time out while the peer keeps their sends in flight
// (it reads nothing, so the kernel's buffers fill and later writes wait in
// the connection's queue): a caller hears of it only once its send is
// over, poisons its buffer inside the completion, and the peer never
// receives the poison.
TEST_F(BrokenPeerTest, RemoteWritesTimedOutInFlightHoldTheirCompletionsUntilTheSendIsOver) {
  RawPeer::Options options;
  options.receive_buffer = 4096;
  ScriptedPeer scripted(options);
  const GMAddrEx address = scripted.peer().address();
  expect_agent_still_works(address);  // the handshake is over
  scripted.peer().stall(SA_WRITE_FILE_REQ);

  constexpr int kWrites = 12;  // 12 MiB: more than two connections' kernel buffers hold
  auto byte_of = [](int write, uint32_t i) { return static_cast<char>('a' + (i + static_cast<uint32_t>(write)) % 23); };
  struct PoisonCB : ISAWriteFileCB {
    Arrival a;
    uint32_t error = 0;
    std::unique_ptr<char[]> buffer;
    void on_write_file(uint32_t e, uint64_t, const char*, uint64_t, uint32_t, uint32_t, void*) override {
      std::memset(buffer.get(), 0x5A, kMaxIoLength);  // the caller may reuse it at once
      a.arrive([&] { error = e; });
    }
  };
  std::vector<PoisonCB> writes(kWrites);
  for (int w = 0; w < kWrites; ++w) {
    writes[w].buffer = std::make_unique<char[]>(kMaxIoLength);
    for (uint32_t i = 0; i < kMaxIoLength; ++i) writes[w].buffer[i] = byte_of(w, i);
  }
  for (int w = 0; w < kWrites; ++w) {
    agent().asyn_write_file(5, uint64_t{kMaxIoLength} * w, writes[w].buffer.get(), kMaxIoLength, &writes[w],
                            nullptr, 300, &address);
  }
  ASSERT_TRUE(eventually([&] { return scripted.peer().holding(); }));
  // Every write timed out (none is left in the doing table), yet those
  // whose sends are still in flight have not been told.
  ASSERT_TRUE(eventually([&] { return agent().channel_manager().doing_count() == 0; }));
  int told = 0;
  for (PoisonCB& w : writes) told += w.a.calls();
  EXPECT_LT(told, kWrites);

  scripted.peer().resume();
  for (PoisonCB& w : writes) {
    ASSERT_TRUE(w.a.wait());
    EXPECT_EQ(w.error, sa_err::kTimedOut);
    EXPECT_EQ(w.a.calls(), 1);
  }
  // The peer got whole writes of the callers' bytes, never the poison.
  ASSERT_TRUE(eventually([&] {
    expect_agent_still_works(address);
    return !scripted.peer().of(SA_WRITE_FILE_REQ).empty();
  }));
  for (const RawMessage& sent : scripted.peer().of(SA_WRITE_FILE_REQ)) {
    FileWriteReq request;
    XS_Buffer reader(sent.bytes.data(), static_cast<uint32_t>(sent.bytes.size()));
    request.unserialize(reader);
    ASSERT_EQ(request.data_length, kMaxIoLength);
    const int w = static_cast<int>(request.offset / kMaxIoLength);
    for (uint32_t i = 0; i < kMaxIoLength; ++i) ASSERT_EQ(static_cast<char>(request.data[i]), byte_of(w, i)) << w;
  }
}

// Sockets of this machine in SYN-SENT towards loopback port `port`.
int connects_waiting_for(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the titles
  int n = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const size_t colon = remote.find(':');
    if (colon == std::string::npos) continue;
    if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port && state == "02") ++n;
  }
  return n;
}

// The agent's channel waits in a connect to a service that never answers
// when the agent stops: uninit ends the connect instead of waiting for the
// system to give up, and the request still completes, once.
TEST_F(BrokenPeerTest, UninitEndsAConnectInFlightToAnUnansweringService) {
  aio::test::UnansweringListener nobody;
  const GMAddrEx address = nobody.address();
  DirCB done;
  agent().asyn_create_dir("/nobody", &done, nullptr, 600000, &address);
  ASSERT_TRUE(eventually([&] { return connects_waiting_for(address.port) > 0; }));
  agent().uninit();
  ASSERT_TRUE(done.a.wait());
  // The channel may see its connect fail before the stop reaches the request.
  EXPECT_TRUE(done.error == sa_err::kNotConnected || done.error == sa_err::kCanceled) << done.error;
  EXPECT_EQ(done.a.calls(), 1);
  EXPECT_EQ(connects_waiting_for(address.port), 0);
}

// ---- local reads bounded by the lent block ----

std::atomic<int> g_local_serial{0};

// A section of one block made as the local service would lend it, with
// `data_size` in its header and a pattern in its data area.
class OneBlockSection {
 public:
  OneBlockSection() {
    plat::Error error;
    name_ = share_mem::share_section_name(static_cast<uint32_t>(getpid()), kHandle, error);
    ::shm_unlink(name_.c_str());
    fd_ = ::shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::ftruncate(fd_, share_mem::kBlockSize), 0);
    block_ = static_cast<char*>(
        ::mmap(nullptr, share_mem::kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
    for (uint32_t i = 0; i < share_mem::kDataSize; ++i) block_[share_mem::kHeaderSize + i] = static_cast<char>(i % 251);
  }
  ~OneBlockSection() {
    ::munmap(block_, share_mem::kBlockSize);
    ::close(fd_);
    ::shm_unlink(name_.c_str());
  }
  void set_data_size(uint32_t size) { std::memcpy(block_ + share_mem::kBlockDataSizeAt, &size, 4); }
  static constexpr uint64_t kHandle = 1;

 private:
  std::string name_;
  int fd_ = -1;
  char* block_ = nullptr;
};

struct LocalCase {
  const char* name;
  uint32_t header_size;  // data size written in the block's header
  uint64_t offset;       // of the read
  uint32_t length;       // asked and returned
  uint32_t expected;
  uint64_t section = OneBlockSection::kHandle;  // named in the reply
};

TEST(BrokenLocalPeerTest, ALocalReadIsBoundedByTheLentBlock) {
  agent_test::configure(0);
  const std::string name = "broken-local-" + std::to_string(getpid()) + "-" + std::to_string(g_local_serial++);
  AgentConfig::instance().m_connection_name = name;
  AgentConfig::instance().m_batch_release_sm = false;
  AgentConfig::instance().m_view_save = false;
  AgentConfig::instance().m_view_big_view = false;
  AgentConfig::instance().m_handle_save = false;
  OneBlockSection section;
  std::atomic<uint64_t> section_named{OneBlockSection::kHandle};
  RawPeer::Options options;
  options.local_name = name;
  const uint64_t instance = 0x1234;
  RawPeer peer(
      [&](const RawMessage& m) {
        if (m.head.cmd_type != SA_READ_FILE_REQ) return std::vector<uint8_t>{};
        FileReadResp r = read_reply(m, 0);
        r.returned_length = r.requested_length;
        r.release = 1;
        r.service_pid = static_cast<uint32_t>(getpid());
        r.service_instance = instance;
        r.slots_per_view = 1;
        r.block.section_handle = section_named.load();
        r.block.block_address = 77;
        r.block.block_size = share_mem::kDataSize;
        return answer_bytes(r, m);
      },
      options);
  auto agent = std::make_unique<AsynBlockAgent>();
  ASSERT_TRUE(agent->init(2, false, nullptr));
  const LocalCase cases[] = {
      {"whole block", share_mem::kDataSize, 0, 1000, 0},
      {"end of a small block", 4096, 4000, 96, 0},
      {"past the end of a small block", 4096, 4000, 200, sa_err::kBadMessage},
      {"size 0 in the header", 0, 0, 100, sa_err::kBadMessage},
      {"size above 1 MiB in the header", share_mem::kDataSize + 1, 0, 100, sa_err::kBadMessage},
      // Nothing to map: no bytes are handed over, whatever the reply says.
      {"a section that does not exist", share_mem::kDataSize, 0, 100, sa_err::kFailure, 99},
  };
  for (const LocalCase& c : cases) {
    SCOPED_TRACE(c.name);
    section.set_data_size(c.header_size);
    section_named = c.section;
    ReadCB done;
    agent->asyn_read_file(5, c.offset, c.length, 1, 0, &done, 2, nullptr, kTimeout, nullptr);
    ASSERT_TRUE(done.a.wait());
    EXPECT_EQ(done.error, c.expected);
    EXPECT_EQ(done.a.calls(), 1);
    if (c.expected == sa_err::kFailure) {
      EXPECT_EQ(done.returned, 0u);
      EXPECT_TRUE(done.data.empty());
    }
    if (c.expected == 0) {
      ASSERT_EQ(done.data.size(), c.length);
      const uint32_t position = static_cast<uint32_t>(c.offset % c.header_size);
      for (uint32_t i = 0; i < c.length; ++i) ASSERT_EQ(done.data[i], static_cast<char>((position + i) % 251)) << i;
    }
  }
  // Every lent block was given back, broken ones included.
  auto given_back = [&] {
    size_t n = 0;
    for (const RawMessage& m : peer.of(SA_RELEASE_BLOCK)) {
      ReleaseBlockCmd cmd;
      XS_Buffer reader(m.bytes.data(), static_cast<uint32_t>(m.bytes.size()));
      cmd.unserialize(reader);
      for (const ReleasePair& p : cmd.pairs) n += p.block_address == 77 ? 1 : 0;
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return given_back() == std::size(cases); })) << given_back();
  agent.reset();
  agent_test::configure();
}

}  // namespace
