// The storage agent against our storage service over the local socket:
// the local transport, reads and writes in lent shared-memory blocks, the
// caches of the shared-memory manager, block release in batches.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/gmhelper/gm_interval.h"
#include "storage/wire/cmd_codes.h"
#include "storage/wire/msg_data.h"
#include "storage/wire/share_mem_head.h"
#include "storage/agent/tests/agent_fixture.h"

namespace {

using agent_test::Arrival;
using agent_test::CreateCB;
using agent_test::DirCB;
using agent_test::eventually;
using agent_test::OpenCB;
using agent_test::Read2CB;
using agent_test::ReadCB;
using agent_test::Service;
using agent_test::Write2CB;
using agent_test::WriteCB;

constexpr uint32_t kTimeout = 10000;
constexpr uint32_t kMiB = 0x100000;

std::atomic<int> g_pipe_serial{0};

std::vector<char> pattern(size_t n, int seed) {
  std::vector<char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>(i * 31 + seed + (i >> 12));
  return v;
}

// The completion of asyn_get_file_mapping_block.
struct MapCB : ISAGetFileMappingBlockCB {
  Arrival a;
  uint32_t error = 0;
  IFileMappingBlock* block = nullptr;
  void on_get_file_mapping_block(uint32_t e, uint64_t, uint64_t, IFileMappingBlock* got, void*) override {
    a.arrive([&] {
      error = e;
      block = got;
    });
  }
};

// A service with a local socket and an agent that reaches it (and nothing
// else: no remote protocol). Settings are set before the agent starts.
class LocalAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_test::configure(0);
    pipe_ = "sa-local-" + std::to_string(getpid()) + "-" + std::to_string(g_pipe_serial++);
    AgentConfig& c = AgentConfig::instance();
    c.m_connection_name = pipe_;
    c.m_view_save = false;
    c.m_view_big_view = false;
    c.m_handle_save = false;
    c.m_batch_release_sm = false;
  }
  void TearDown() override {
    agent_.reset();
    service_.reset();
    gm::testing::reset_intervals();
    agent_test::configure();
  }
  void start_service(ServiceOptions options = {}) {
    options.pipe_name = pipe_;
    service_ = std::make_unique<Service>(options);
  }
  void start_agent() {
    agent_ = std::make_unique<AsynBlockAgent>();
    ASSERT_TRUE(agent_->init(2, false, nullptr));
  }
  void start() {
    start_service();
    start_agent();
  }
  AsynBlockAgent& agent() { return *agent_; }
  StorageService& service() { return service_->service(); }

  uint64_t create_open(const char* path) {
    CreateCB created;
    agent().asyn_create_file(path, 0, 3, &created, nullptr, kTimeout, nullptr);
    EXPECT_TRUE(created.a.wait());
    EXPECT_EQ(created.error, 0u);
    OpenCB opened;
    agent().asyn_open_file(path, &opened, nullptr, kTimeout, nullptr);
    EXPECT_TRUE(opened.a.wait());
    EXPECT_EQ(opened.error, 0u);
    return opened.handle;
  }
  uint32_t write(uint64_t handle, uint64_t offset, const std::vector<char>& data, uint32_t* written = nullptr) {
    WriteCB cb;
    agent().asyn_write_file(handle, offset, data.data(), static_cast<uint32_t>(data.size()), &cb, nullptr, kTimeout,
                            nullptr);
    EXPECT_TRUE(cb.a.wait());
    if (written != nullptr) *written = cb.written;
    return cb.error;
  }
  // Every lent block back at the service.
  bool all_given_back() {
    return eventually([&] { return service().lent_blocks() == 0 && ShareMemManager::mapped_count() == 0; });
  }
  std::vector<char> file_bytes(const std::string& name) {
    std::ifstream in(service_->data(name), std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
  }

  std::string pipe_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<AsynBlockAgent> agent_;
};

// ---- the local transport ----

TEST_F(LocalAgentTest, NoListenerGivesTheEmptyHandleAfterTwoTries) {
  start_agent();
  ChannelKey key;
  key.protocol = kKeyPipe;
  std::snprintf(key.pipe_name, sizeof key.pipe_name, "%s", "nobody-listens-here");
  const uint32_t before = agent().pipe_connect_tries();
  ConnHandle out;
  EXPECT_FALSE(agent().connect(key, out, 1000));
  EXPECT_EQ(out.kind, static_cast<uint32_t>(kConnPipe));
  EXPECT_EQ(out.id, 0u);
  EXPECT_EQ(agent().pipe_connect_tries() - before, 2u);
}

TEST_F(LocalAgentTest, ManyRequestsInFlightKeepTheirMessageBoundaries) {
  start();
  constexpr int kCount = 64;
  std::vector<DirCB> done(kCount);
  for (int i = 0; i < kCount; ++i) {
    agent().asyn_create_dir(("/d" + std::to_string(i)).c_str(), &done[i], nullptr, kTimeout, nullptr);
  }
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(done[i].a.wait());
    EXPECT_EQ(done[i].error, 0u);
    EXPECT_EQ(done[i].path, "/d" + std::to_string(i));
  }
  EXPECT_EQ(service_->log.of(SA_CREATE_DIR_REQ).size(), static_cast<size_t>(kCount));
}

TEST_F(LocalAgentTest, ServiceExitFailsTheReadAndClosesTheConnection) {
  start();
  DirCB first;
  agent().asyn_create_dir("/a", &first, nullptr, kTimeout, nullptr);
  ASSERT_TRUE(first.a.wait());
  ASSERT_EQ(first.error, 0u);
  ASSERT_GT(agent().pipe_port().connection_count(), 0u);
  service().stop();
  // The posted read fails; the agent drops and closes the connection.
  EXPECT_TRUE(eventually([&] { return agent().pipe_port().connection_count() == 0; }));
  DirCB later;
  agent().asyn_create_dir("/b", &later, nullptr, 500, nullptr);
  ASSERT_TRUE(later.a.wait());
  EXPECT_NE(later.error, 0u);
}

// ---- reads and writes in lent blocks ----

TEST_F(LocalAgentTest, LocalWriteSpanningTwoBlocksReachesTheFile) {
  start();
  const uint64_t handle = create_open("/span.dat");
  const std::vector<char> data = pattern(kMaxIoLength, 5);
  uint32_t written = 0;
  EXPECT_EQ(write(handle, 0x80000, data, &written), 0u);
  EXPECT_EQ(written, kMaxIoLength);
  // Only the request went over the socket: the data went into two blocks.
  const auto requests = service_->log.of(SA_WRITE_FILE_REQ);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_LT(requests[0].size(), 1024u);
  ASSERT_TRUE(all_given_back());
  const std::vector<char> on_disk = file_bytes("span.dat");
  ASSERT_EQ(on_disk.size(), 0x80000u + kMaxIoLength);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), on_disk.begin() + 0x80000));
  // A list of buffers crossing the block boundary inside one buffer.
  const std::vector<char> second = pattern(3 * 4096, 9);
  GMBUF list[3] = {{4096, const_cast<char*>(second.data())},
                   {4096, const_cast<char*>(second.data()) + 4096},
                   {4096, const_cast<char*>(second.data()) + 8192}};
  Write2CB cb;
  agent().asyn_write_file_2(handle, kMiB - 6000, list, 3, &cb, nullptr, kTimeout, nullptr, 1);
  ASSERT_TRUE(cb.a.wait());
  EXPECT_EQ(cb.error, 0u);
  EXPECT_EQ(cb.written, 3u * 4096);
  ReadCB back;
  agent().asyn_read_file(handle, kMiB - 6000, 6000, 1, 0, &back, 2, nullptr, kTimeout, nullptr);
  ASSERT_TRUE(back.a.wait());
  EXPECT_EQ(back.error, 0u);
  EXPECT_TRUE(std::equal(back.data.begin(), back.data.end(), second.begin()));
}

TEST_F(LocalAgentTest, ReadAtTheEndOfABlockIsHandedOverInPlace) {
  start();
  const uint64_t handle = create_open("/r.dat");
  const std::vector<char> data = pattern(2 * kMiB, 1);
  ASSERT_EQ(write(handle, 0, std::vector<char>(data.begin(), data.begin() + kMiB)), 0u);
  ASSERT_EQ(write(handle, kMiB, std::vector<char>(data.begin() + kMiB, data.end())), 0u);
  ASSERT_TRUE(all_given_back());
  struct InPlace : ISAReadFileCB {
    Arrival a;
    uint32_t error = 0, returned = 0;
    uintptr_t address = 0;
    std::vector<char> bytes;
    uint32_t mapped_during = 0;
    void on_read_file(uint32_t e, uint64_t, const char* d, uint64_t, uint32_t, uint32_t r, void*) override {
      a.arrive([&] {
        error = e;
        returned = r;
        address = reinterpret_cast<uintptr_t>(d);
        bytes.assign(d, d + r);
        mapped_during = ShareMemManager::mapped_count();
      });
    }
  } read;
  agent().asyn_read_file(handle, kMiB - 16, 16, 1, 0, &read, 2, nullptr, kTimeout, nullptr);
  ASSERT_TRUE(read.a.wait());
  EXPECT_EQ(read.error, 0u);
  ASSERT_EQ(read.returned, 16u);
  // Block address + 8192 + 1,048,560: the block starts on a page.
  EXPECT_EQ((read.address - share_mem::kHeaderSize - (kMiB - 16)) % 4096, 0u);
  EXPECT_TRUE(std::equal(read.bytes.begin(), read.bytes.end(), data.begin() + kMiB - 16));
  EXPECT_EQ(read.mapped_during, 1u);
  // Afterwards the view is released and the block given back.
  EXPECT_TRUE(all_given_back());
  // Past the end of the file: 302 with what there is.
  ReadCB tail;
  agent().asyn_read_file(handle, 2 * kMiB - 10, 100, 1, 0, &tail, 2, nullptr, kTimeout, nullptr);
  ASSERT_TRUE(tail.a.wait());
  EXPECT_EQ(tail.error, 302u);
  EXPECT_EQ(tail.returned, 10u);
}

TEST_F(LocalAgentTest, HeldBlockIsReadOnlyAndWritableAfterRelease) {
  AgentConfig::instance().m_view_save = true;  // the view outlives the hold
  start();
  const uint64_t handle = create_open("/ro.dat");
  ASSERT_EQ(write(handle, 0, pattern(8192, 2)), 0u);
  Read2CB held;
  agent().asyn_read_file_2(handle, 0, 8192, 1, 0, &held, 2, nullptr, kTimeout, nullptr);
  ASSERT_TRUE(held.a.wait());
  ASSERT_EQ(held.error, 0u);
  ASSERT_NE(held.object, nullptr);
  ASSERT_EQ(held.object->length(), 8192u);
  char* data = const_cast<char*>(held.object->data());
  const char first = data[0];
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_DEATH({ *reinterpret_cast<volatile char*>(data) = 1; }, "");
  held.object->release();
  // The cached view's data area is writable again.
  *reinterpret_cast<volatile char*>(data) = first;
  EXPECT_EQ(data[0], first);
  EXPECT_TRUE(all_given_back());
}

TEST_F(LocalAgentTest, FaultingBufferGives14AndEveryBlockBack) {
  start();
  const uint64_t handle = create_open("/fault.dat");
  const long page = sysconf(_SC_PAGESIZE);
  void* bad = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(bad, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<char*>(bad) + page, page, PROT_NONE), 0);
  // The second block's part starts in the inaccessible page.
  WriteCB cb;
  agent().asyn_write_file(handle, kMiB - page, static_cast<char*>(bad), static_cast<uint32_t>(2 * page), &cb, nullptr,
                          kTimeout, nullptr);
  ASSERT_TRUE(cb.a.wait());
  EXPECT_EQ(cb.error, 14u);
  EXPECT_EQ(cb.written, 0u);
  EXPECT_TRUE(all_given_back());
  munmap(bad, 2 * page);
}

TEST_F(LocalAgentTest, TheHundredAndFirstRangeOfABlockGives75) {
  start();
  const uint64_t handle = create_open("/ranges.dat");
  // One byte at every even offset: each write adds a range that does not
  // touch the others to the block's existing list.
  for (uint32_t i = 0; i < share_mem::kMaxRanges; ++i) {
    ASSERT_EQ(write(handle, 2 * i, {'x'}), 0u) << i;
  }
  ASSERT_TRUE(all_given_back());
  EXPECT_EQ(write(handle, 2 * share_mem::kMaxRanges, {'y'}), 75u);
  // Even a range that would close a gap: the full list refuses before it
  // merges.
  EXPECT_EQ(write(handle, 1, {'z'}), 75u);
  EXPECT_TRUE(all_given_back());
}

TEST_F(LocalAgentTest, NewServiceInstanceDropsTheCaches) {
  AgentConfig& c = AgentConfig::instance();
  c.m_view_save = true;
  c.m_handle_save = true;
  start();
  const uint64_t handle = create_open("/cache.dat");
  ASSERT_EQ(write(handle, 0, pattern(kMiB, 3)), 0u);
  ASSERT_EQ(write(handle, kMiB, pattern(kMiB / 2, 4)), 0u);
  for (uint64_t offset : {uint64_t{0}, uint64_t{kMiB}}) {
    ReadCB read;
    agent().asyn_read_file(handle, offset, 100, 1, 0, &read, 2, nullptr, kTimeout, nullptr);
    ASSERT_TRUE(read.a.wait());
    ASSERT_EQ(read.error, 0u);
  }
  ASSERT_TRUE(all_given_back());
  ShareMemManager& smm = agent().share_mem_manager();
  EXPECT_EQ(smm.identity(), service().instance());
  const size_t views_before = smm.cached_views();
  EXPECT_GE(views_before, 3u);  // two read views, at least one write view
  EXPECT_GE(smm.cached_handles(), 1u);
  service().restart();
  // The handles die with the connections; open again and read once. Reads,
  // writes and the other requests have a connection group each, whose
  // connections the agent sees drop and makes again one by one; a request
  // that finds its group empty then fails at once with 107 (the channel has
  // connected before). So an open can go while the read after it still
  // fails: both are asked until both go.
  ASSERT_TRUE(eventually([&] {
    OpenCB opened;
    agent().asyn_open_file("/cache.dat", &opened, nullptr, kTimeout, nullptr);
    if (!opened.a.wait() || opened.error != 0) return false;
    ReadCB read;
    agent().asyn_read_file(opened.handle, 0, 100, 1, 0, &read, 2, nullptr, kTimeout, nullptr);
    return read.a.wait() && read.error == 0;
  }));
  EXPECT_EQ(smm.identity(), service().instance());
  EXPECT_EQ(smm.cached_views(), 1u);  // only the view of this read
}

TEST_F(LocalAgentTest, MappingBlockWritesInPlace) {
  start();
  const uint64_t handle = create_open("/map.dat");
  MapCB cb;
  agent().asyn_get_file_mapping_block(handle, kMiB + 5, &cb, nullptr, kTimeout);
  ASSERT_TRUE(cb.a.wait());
  ASSERT_EQ(cb.error, 0u);
  ASSERT_NE(cb.block, nullptr);
  EXPECT_EQ(cb.block->file_offset(), kMiB);
  std::memcpy(cb.block->data() + 10, "in place", 8);
  cb.block->set_modified_range(10, 8);
  cb.block->set_modified_range(kMiB - 10, 11);  // beyond the block: ignored
  cb.block->release();
  ASSERT_TRUE(all_given_back());
  const std::vector<char> on_disk = file_bytes("map.dat");
  ASSERT_EQ(on_disk.size(), kMiB + 18u);
  EXPECT_EQ(std::string(on_disk.data() + kMiB + 10, 8), "in place");
}

// ---- durability of writes in place ----

// A write-back that fails keeps the block and its bytes: the writer's next
// write of the file hears of it (EIO), and once a write-back succeeds the
// bytes are in the file.
TEST_F(LocalAgentTest, AFailedWriteBackKeepsTheBytesAndTheWriterHearsOfIt) {
  ServiceOptions options;
  options.faults.fail_write_backs = 2;  // at the release, then at the next write
  start_service(options);
  start_agent();
  const uint64_t handle = create_open("/wb.dat");
  const std::vector<char> data = pattern(4096, 9);
  ASSERT_EQ(write(handle, 0, data), 0u);
  ASSERT_TRUE(all_given_back());
  EXPECT_TRUE(file_bytes("wb.dat").empty()) << "acknowledged in the block, not in the file yet";
  EXPECT_EQ(write(handle, 4096, pattern(10, 1)), static_cast<uint32_t>(EIO));
  // The close flushes first; that write-back succeeds.
  struct CloseCB : ISACloseFileCB {
    Arrival a;
    uint32_t error = 0;
    void on_close_file(uint32_t e, uint64_t, void*) override { a.arrive([&] { error = e; }); }
  } closed;
  agent().asyn_close_file(handle, &closed, nullptr, kTimeout, nullptr);
  ASSERT_TRUE(closed.a.wait());
  EXPECT_EQ(closed.error, 0u);
  EXPECT_EQ(file_bytes("wb.dat"), data);
}

// A flush by path of a file whose bytes written in place did not reach it
// fails: they are not durable yet. Once a write-back succeeds, it passes.
TEST_F(LocalAgentTest, FlushByPathReportsAPendingWriteBackError) {
  ServiceOptions options;
  options.faults.fail_write_backs = 2;  // at the release, then at the first flush
  start_service(options);
  start_agent();
  const uint64_t handle = create_open("/fl.dat");
  const std::vector<char> data = pattern(4096, 5);
  ASSERT_EQ(write(handle, 0, data), 0u);
  ASSERT_TRUE(all_given_back());
  struct FlushCB : ISAFlushFileCB {
    Arrival a;
    uint32_t error = 0;
    void on_flush_file(uint32_t e, const char*, uint64_t, uint64_t, void*) override { a.arrive([&] { error = e; }); }
  };
  FlushCB failed, passed;
  agent().asyn_flush_file("/fl.dat", 0, 4096, &failed, nullptr, kTimeout, nullptr);
  ASSERT_TRUE(failed.a.wait());
  EXPECT_EQ(failed.error, static_cast<uint32_t>(EIO));
  EXPECT_TRUE(file_bytes("fl.dat").empty());
  agent().asyn_flush_file("/fl.dat", 0, 4096, &passed, nullptr, kTimeout, nullptr);
  ASSERT_TRUE(passed.a.wait());
  EXPECT_EQ(passed.error, 0u);
  EXPECT_EQ(file_bytes("fl.dat"), data);
}

// The service is killed while an agent holds a block it wrote in place: the
// next start of the service writes the bytes to the file before it serves.
TEST_F(LocalAgentTest, BytesOfAKilledServiceReachTheFileAtTheNextStart) {
  agent_test::TempDir dir;
  ServiceOptions options;
  options.pipe_name = pipe_;
  options.data_dir = dir.path() + "/data";
  options.ss_base = dir.path() + "/ss";
  options.readiness_events = false;
  options.monitor_block = false;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    plat::Error error;
    auto killed = StorageService::start(options, error);
    char b = killed != nullptr ? 1 : 0;
    (void)!::write(ready[1], &b, 1);
    for (;;) ::pause();
  }
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ASSERT_EQ(b, 1);
  start_agent();
  const uint64_t handle = create_open("/killed.dat");
  MapCB mapped;
  agent().asyn_get_file_mapping_block(handle, 0, &mapped, nullptr, kTimeout);
  ASSERT_TRUE(mapped.a.wait());
  ASSERT_EQ(mapped.error, 0u);
  std::memcpy(mapped.block->data() + 100, "written in place", 16);
  mapped.block->set_modified_range(100, 16);

  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  mapped.block->release();
  agent_.reset();
  plat::Error error;
  auto next = StorageService::start(options, error);
  ASSERT_NE(next, nullptr) << error.message;
  std::ifstream in(options.data_dir + "/killed.dat", std::ios::binary);
  const std::vector<char> on_disk{std::istreambuf_iterator<char>(in), {}};
  ASSERT_EQ(on_disk.size(), 116u);
  EXPECT_EQ(std::string(on_disk.data() + 100, 16), "written in place");
  ::close(ready[0]);
  ::close(ready[1]);
}

// ---- block release ----

TEST_F(LocalAgentTest, SeventyThousandReleasesLeaveInTwoMessages) {
  AgentConfig::instance().m_batch_release_sm = true;
  // The release thread makes its first pass at start, then waits: the test
  // sends the batches itself.
  gm::testing::replace_interval("block_agent.release", 3600000);
  start();
  DirCB ready;
  agent().asyn_create_dir("/ready", &ready, nullptr, kTimeout, nullptr);
  ASSERT_TRUE(ready.a.wait());
  // The thread's first pass is over: it waits now and takes nothing of ours.
  ASSERT_TRUE(eventually([&] { return agent().release_passes() >= 1; }));
  for (uint64_t i = 0; i < 70000; ++i) agent().release_block(7, i + 1000000, false);
  EXPECT_EQ(agent().send_release_batches(), 2u);
  std::vector<size_t> sizes;
  ASSERT_TRUE(eventually([&] {
    sizes.clear();
    for (const auto& m : service_->log.of(SA_RELEASE_BLOCK)) {
      ReleaseBlockCmd cmd;
      XS_Buffer reader(m.data(), static_cast<uint32_t>(m.size()));
      cmd.unserialize(reader);
      if (!cmd.pairs.empty()) sizes.push_back(cmd.pairs.size());
    }
    return sizes.size() >= 2;
  }));
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{4464, 65536}));
  // A release "now" goes at once, alone.
  agent().release_block(7, 5, true);
  EXPECT_TRUE(eventually([&] {
    for (const auto& m : service_->log.of(SA_RELEASE_BLOCK)) {
      ReleaseBlockCmd cmd;
      XS_Buffer reader(m.data(), static_cast<uint32_t>(m.size()));
      cmd.unserialize(reader);
      if (cmd.pairs.size() == 1 && cmd.pairs[0].block_address == 5) return true;
    }
    return false;
  }));
  gm::testing::reset_intervals();
  agent_test::configure();
}

}  // namespace
