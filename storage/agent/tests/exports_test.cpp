// The exports and the synchronous facade, with the configuration read from
// a "block_agent.cfg" in a folder whose name holds a space. That file asks
// for the storage service to be started: the program (a copy of our
// storage-service in the same folder) is started by the first creation,
// watched, and started again when it is killed. The facade's requests go
// to a second service of ours in this process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/gmhelper/gm_interval.h"
#include "platform/named_event.h"
#include "platform/process.h"
#include "storage/agent/block_agent_api.h"
#include "storage/agent/engine/service_start.h"
#include "storage/agent/engine/sync_facade.h"
#include "storage/agent/tests/agent_fixture.h"
#include "storage/wire/share_mem_head.h"

namespace {

using agent_test::eventually;
using agent_test::Service;
using agent_test::TempDir;

constexpr uint32_t kTimeout = 10000;
// Goes into the cfg file as ConnectionName and is also the tail of the start event's name, so the
// restart test finds the event only while both use this value.
constexpr const char* kConnection = "sa-exports-test";

// A pointer and not a static object, so that TearDown chooses when the folder is removed: after
// the started service is dead.
TempDir* g_root = nullptr;

// Removes the shared sections (in /dev/shm) of the service `pid` of this
// process's runtime folder.
void remove_sections_of(pid_t pid) {
  plat::Error error;
  const std::string prefix = share_mem::share_section_prefix(error);
  // Without a prefix the match below would rest on the pid alone and could hit names that belong
  // to something else.
  if (prefix.empty()) return;
  // The closing dot ends the number: without it, pid 12 would also match the sections of pid 123.
  const std::string own = prefix + std::to_string(pid) + ".";
  // With an error code, a /dev/shm that cannot be opened gives an empty loop and not an exception.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, own.size(), own) == 0) shm_unlink(("/" + name).c_str());
  }
}
// Filled in SetUp, before the first test runs; the tests pass it as the configuration folder of
// their creations.
std::string g_cfg_dir;

// Holds what all tests of the program share: the folders, the copied service program and its cfg
// file. SetUp runs before the first test and TearDown after the last, since the agent and the
// service it started can outlive a single test.
class ExportsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_root = new TempDir;
    setenv("REPLAYER_RUNTIME_DIR", (g_root->path() + "/rt").c_str(), 1);
    setenv("REPLAYER_DATA_DIR", (g_root->path() + "/data").c_str(), 1);
    // The program folder is a neighbour of the test's own: a test at /x/tests/t takes it from
    // /x/tests/../bin.
    const std::string bin = plat::executable_path().substr(0, plat::executable_path().rfind('/')) + "/../bin";
    setenv("LD_LIBRARY_PATH", bin.c_str(), 1);  // for the copied program
    g_cfg_dir = g_root->path() + "/with space";
    const std::string program = g_cfg_dir + "/storage-service";
    // The single quotes keep each path one word for the shell, as the folder's name holds a space.
    const std::string copy = "mkdir -p '" + g_cfg_dir + "' && cp '" + bin + "/storage-service' '" + program + "'";
    ASSERT_EQ(system(copy.c_str()), 0);
    // The stream closes when SetUp returns, so the file is complete before any test creates an
    // agent from it.
    std::ofstream cfg(g_cfg_dir + "/block_agent.cfg");
    cfg << "<StorageAccessAgent Version=\"4.1\">\n"
        << "  <StorageAccessFilePath AutoStartSA=\"true\">" << program << "</StorageAccessFilePath>\n"
        << "  <LocalConnetion ConnectionName=\"" << kConnection << "\" ConnetionNumber=\"1\"/>\n"
        << "  <RemoteConnection Protocol=\"TCP\">\n"
        << "    <TCP LocalIp=\"\" ConnetionNumber=\"2\" OutstandingTask=\"100\" MaxQueuedTask=\"1000\""
        << " WORK_THREAD_NUM=\"2\" CONCURRENT_THREAD_NUM=\"0\" CONCURRENT_PACKET_NUM=\"1\" POST_CP_THREAD_NUM=\"0\""
        << " NOTIFY_THREAD_NUM=\"2\"/>\n"
        << "  </RemoteConnection>\n"
        << "</StorageAccessAgent>\n";
    // Set before the first creation, because that one already starts the service program and waits
    // for it.
    gm::testing::set_interval_scale(0.05);
    gm::testing::replace_interval("block_agent.start_wait", 10000);
    gm::testing::replace_interval("block_agent.start_poll", 100);
  }
  void TearDown() override {
    // The agent lives on to the end of the program and starts its service
    // again when it goes: without its program it cannot.
    unlink((g_cfg_dir + "/storage-service").c_str());
    // Read only after the program is unlinked: in the other order a restart in between could leave
    // a new process that this pid does not name.
    const pid_t pid = started_service_pid();
    if (pid > 0) {
      // waitpid reaps the process if it is our child. If it is not, or was already reaped
      // elsewhere, waitpid fails and the loop polls until the pid no longer exists.
      kill(pid, SIGKILL);
      // Its folder goes once it cannot write there any more.
      if (waitpid(pid, nullptr, 0) != pid)
        while (kill(pid, 0) == 0) usleep(10 * 1000);
      // A killed service cannot remove its shared sections, and no service
      // of this runtime folder starts again to take them back.
      remove_sections_of(pid);
    }
    delete g_root;
    g_root = nullptr;
  }
};

// The variable exists only so that its initializer runs before main; googletest takes ownership of
// the environment and deletes it.
[[maybe_unused]] const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ExportsEnvironment);

// Follows the reference count: two creations make 2, one destroy leaves 1, the facade adds its own
// and gives it back, and the final destroy brings it to 0.
TEST(Exports, TheAgentCreatedTwiceAndDestroyedOnceStays) {
  Service service;
  const GMAddrEx address = service.address();
  IAsynBlockAgent3_1* first = create_asynblock_agent2("x ctn=4 y", false, g_cfg_dir.c_str());
  ASSERT_NE(first, nullptr);
  // "ctn=" sets the local transport's completion workers.
  EXPECT_EQ(static_cast<AsynBlockAgent*>(first)->pipe_port().worker_count(), 4u);
  // Neither the folder nor the option string is given again: while an agent lives, a creation
  // hands out that same agent.
  IAsynBlockAgent3_1* second = create_asynblock_agent(false, nullptr);
  EXPECT_EQ(first, second);
  destroy_asynblock_agent(second);

  IStorageAccessAgent3_1* facade = create_storage_access_agent(true, g_cfg_dir.c_str());
  ASSERT_NE(facade, nullptr);
  EXPECT_EQ(facade->create_dir("/stays", kTimeout, &address), 0u);
  destroy_storage_access_agent(facade);
  destroy_asynblock_agent(first);  // the last reference: the agent stops

  // A creation after that starts a new agent.
  facade = create_storage_access_agent(true, g_cfg_dir.c_str());
  ASSERT_NE(facade, nullptr);
  // The folder was made through the stopped agent, but it lives in the service, which runs until
  // the test ends, so the new agent can delete it.
  EXPECT_EQ(facade->del_dir("/stays", kTimeout, &address), 0u);
  destroy_storage_access_agent(facade);
}

// Each test gets a fresh service and a facade. The address passed with each request sends it to
// this service and not to the started program. address_ is initialized from service_ and so must
// stay declared after it; TearDown gives the facade back before the service is destroyed.
class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    facade_ = create_storage_access_agent(true, g_cfg_dir.c_str());
    ASSERT_NE(facade_, nullptr);
  }
  void TearDown() override { destroy_storage_access_agent(facade_); }
  IStorageAccessAgent3_1* facade_ = nullptr;
  Service service_;
  const GMAddrEx address_ = service_.address();
};

TEST_F(FacadeTest, FileLifeOverTheSameService) {
  IStorageAccessAgent3_1& f = *facade_;
  const GMAddrEx* a = &address_;
  ASSERT_EQ(f.create_dir("/rec", kTimeout, a), 0u);
  EXPECT_EQ(f.create_file("/rec/a.dat", 0, 3, kTimeout, a), 0u);
  uint64_t handle = 0;
  uint32_t open_value = 0;
  ASSERT_EQ(f.open_file("/rec/a.dat", &handle, &open_value, kTimeout, a), 0u);
  const std::string text = "hello, storage";
  uint32_t written = 0;
  EXPECT_EQ(f.write_file(handle, 0, text.data(), static_cast<uint32_t>(text.size()), &written, kTimeout, a), 0u);
  EXPECT_EQ(written, text.size());
  char buffer[64] = {};
  uint32_t read = 0;
  // Asks for 64 bytes of a file that holds 14. The call delivers those 14 and returns 302, where a
  // read filled to its full length returns 0.
  EXPECT_EQ(f.read_file(handle, buffer, 0, sizeof buffer, &read, 1, 0, 2, kTimeout, a), 302u);
  EXPECT_EQ(std::string(buffer, read), text);
  uint64_t length = 0;
  EXPECT_EQ(f.get_file_len("/rec/a.dat", &length, kTimeout, a), 0u);
  EXPECT_EQ(length, text.size());
  const char attr[4] = {1, 2, 3, 4};
  // Writes 4 bytes at offset 2, so they are looked for at bytes 2 to 5 of the record's inline
  // attributes.
  EXPECT_EQ(f.set_file_inline_attr("/rec/a.dat", attr, 2, 4, kTimeout, a), 0u);
  FileAttr record;
  EXPECT_EQ(f.get_file_attr("/rec/a.dat", &record, kTimeout, a), 0u);
  EXPECT_EQ(record.length, text.size());
  EXPECT_EQ(std::memcmp(record.inline_attr.data() + 2, attr, 4), 0);
  SADirMap entries;
  EXPECT_EQ(f.get_dir_content("/rec", entries, 0, 0, kTimeout, a), 0u);
  ASSERT_EQ(entries.count("a.dat"), 1u);
  EXPECT_EQ(entries["a.dat"].dir_mark, 0);
  // 95 is EOPNOTSUPP: the facade offers this call but does not carry it out.
  EXPECT_EQ(f.create_write_file("/x", 0, nullptr, 3, 0, nullptr, 0, &written, kTimeout, a), 95u);
  // A read of 0 bytes touches nothing (the service refuses it).
  EXPECT_EQ(f.read_file(handle, nullptr, 0, 0, &read, 1, 0, 2, kTimeout, a), 22u);
  // The earlier read left 14 here, so 0 shows that a refused read resets the count.
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(f.close_file(handle, kTimeout, a), 0u);
  EXPECT_EQ(f.del_file("/rec/a.dat", kTimeout, a), 0u);
  EXPECT_EQ(f.get_file_len("/rec/a.dat", &length, kTimeout, a), 2u);
}

TEST_F(FacadeTest, AReadIntoABufferThatCannotBeWrittenGives14AndTheAgentRuns) {
  IStorageAccessAgent3_1& f = *facade_;
  const GMAddrEx* a = &address_;
  ASSERT_EQ(f.create_file("/ro.dat", 0, 3, kTimeout, a), 0u);
  uint64_t handle = 0;
  ASSERT_EQ(f.open_file("/ro.dat", &handle, nullptr, kTimeout, a), 0u);
  uint32_t written = 0;
  ASSERT_EQ(f.write_file(handle, 0, "0123456789", 10, &written, kTimeout, a), 0u);
  // A read-only page makes the copy of the answer into the caller's buffer fail; the call has to
  // report that as 14 (EFAULT) and not crash the process.
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  // Starts at a value no read here can give, so the 0 expected below must have been written by the
  // call.
  uint32_t read = 99;
  EXPECT_EQ(f.read_file(handle, static_cast<char*>(page), 0, 10, &read, 1, 0, 2, kTimeout, a), 14u);
  EXPECT_EQ(read, 0u);
  munmap(page, 4096);
  char ok[10];
  // The same handle then reads all 10 bytes, so the failed copy harmed neither the open file nor
  // the agent.
  EXPECT_EQ(f.read_file(handle, ok, 0, 10, &read, 1, 0, 2, kTimeout, a), 0u);
  EXPECT_EQ(read, 10u);
}

TEST_F(FacadeTest, TwoThousandFortyNineConcurrentCallsAreAllAnswered) {
  constexpr int kCalls = 2049;
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  threads.reserve(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    // Captures by reference, which holds because every thread is joined before these locals and
    // the fixture go.
    threads.emplace_back([&] {
      FileAttr record;
      // The wait is longer than kTimeout because thousands of requests queue at once. The path
      // does not exist, so 2 (ENOENT) is the right answer; a call that timed out would count as
      // failed.
      const uint32_t e = facade_->get_file_attr("/missing", &record, 60000, &address_);
      ++answered;
      if (e != 2) ++failed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), kCalls);
  EXPECT_EQ(failed.load(), 0);
  // Events given back after the burst must not grow the pool beyond its capacity.
  EXPECT_LE(SAAgentEventPool::free_count(), SAAgentEventPool::kCapacity);
}

TEST(Exports, PlainExportsUseTheirOwnFacade) {
  Service service;
  const GMAddrEx address = service.address();
  const char bytes[3] = {7, 8, 9};
  IStorageAccessAgent3_1* facade = create_storage_access_agent(true, g_cfg_dir.c_str());
  ASSERT_EQ(facade->create_file("/plain.dat", 0, 3, kTimeout, &address), 0u);
  EXPECT_EQ(set_file_inline_attr("/plain.dat", bytes, 0, 3, kTimeout, &address), 0);
  FileAttr record;
  EXPECT_EQ(get_file_attr("/plain.dat", &record, kTimeout, &address), 0);
  EXPECT_EQ(std::memcmp(record.inline_attr.data(), bytes, 3), 0);
  // Offset 8 with 9 bytes would end at 17; the export refuses that range with 22 (EINVAL).
  EXPECT_EQ(set_file_inline_attr("/plain.dat", bytes, 8, 9, kTimeout, &address), 22);
  EXPECT_STREQ(sa_str_error(110), "Connection timed out");
  destroy_storage_access_agent(facade);
}

TEST(Exports, TheConfiguredServiceProgramIsStartedWatchedAndRestarted) {
  IAsynBlockAgent3_1* agent = create_asynblock_agent(true, g_cfg_dir.c_str());
  ASSERT_NE(agent, nullptr);
  const std::string event = std::string("Global\\StorageAccessStartSucEvent") + kConnection;
  // Both are needed: the pid tells that the program was launched, the event that it has come up.
  ASSERT_TRUE(eventually([&] { return started_service_pid() > 0 && plat::NamedEvent::exists(event); }));
  const pid_t first = started_service_pid();
  std::string exe(4096, '\0');
  // readlink adds no terminator and returns the length, hence the resize below. The link gives the
  // resolved path, so the comparison needs a temporary folder without symbolic links in its path.
  const ssize_t n = readlink(("/proc/" + std::to_string(first) + "/exe").c_str(), exe.data(), exe.size());
  ASSERT_GT(n, 0);
  exe.resize(static_cast<size_t>(n));
  EXPECT_EQ(exe, g_cfg_dir + "/storage-service");
  ASSERT_EQ(kill(first, SIGKILL), 0);
  // The watch notices the vanished start event and starts the program again.
  ASSERT_TRUE(eventually([&] {
    // Until the watch notices the kill, the old pid may still be reported, so only a different one
    // proves a restart.
    const pid_t now = started_service_pid();
    return now > 0 && now != first && plat::NamedEvent::exists(event);
  }));
  destroy_asynblock_agent(agent);
}

}  // namespace
