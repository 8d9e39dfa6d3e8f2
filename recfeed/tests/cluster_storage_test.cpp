// A writer-made recording copied into a real cluster (a ZooKeeper server of
// this program's own, the meta server's bootstrap, our storage service) by
// recwriter's import, then read back the way the feed reads it: through
// ClusterStorage's login, the index loader and the block cache. Every
// record and every file must match the local copy byte for byte.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "recfeed/cluster_storage.h"
#include "recfeed/file_reader.h"
#include "recfeed/index_manager.h"
#include "recfeed/resource_manager.h"
#include "recfeed/tests/cluster_feed_fixture.h"
#include "recfeed/tests/recording_fixture.h"
#include "storage/common/answer_latch.h"
#include "storage/common/sa_error.h"
#include "tools/recwriter/cluster_import.h"

namespace recfeed {
namespace {

constexpr const char* kUser = recfeed_test::kServiceUser;
constexpr const char* kPassword = recfeed_test::kServicePassword;

// One answer of the storage's open, read or close, waited for.
class Wait : public IOpenFileNT, public IReadFileNT, public ICloseFileNT {
 public:
  void on_open_file(int ret, const char*, uint64_t h, unsigned, uint64_t) override {
    latch_.settle(ret, [&] { handle = h; });
  }
  void on_read_file(int ret, uint64_t, const char* bytes, uint64_t, unsigned, unsigned length, uint64_t) override {
    latch_.settle(ret, [&] {
      if (bytes != nullptr) data.assign(bytes, length);
    });
  }
  void on_close_file(int ret, uint64_t, uint64_t) override { latch_.settle(ret); }
  int wait() { return latch_.wait(); }
  uint64_t handle = 0;  // set under the latch
  std::string data;     // set under the latch

 private:
  AnswerLatch latch_;
};

std::string whole_file(IStorageAccess& storage, const std::string& path, int& error) {
  Wait open;
  storage.asyn_open_file(path, &open, 0, kStorageTimeoutMs);
  error = open.wait();
  if (error != 0) return {};
  std::string back;
  for (uint64_t offset = 0;; offset += 1u << 20) {
    Wait read;
    storage.asyn_read_file(open.handle, offset, 1u << 20, &read, 0, kStorageTimeoutMs);
    error = read.wait();
    back += read.data;
    if (error != 0) break;
  }
  if (error == static_cast<int>(sa_err::kEndOfFile)) error = 0;
  Wait close;
  storage.asyn_close_file(open.handle, &close, 0, kStorageTimeoutMs);
  EXPECT_EQ(close.wait(), 0) << path;
  return back;
}

// Runs `argv` with its standard output and error into files of `dir`;
// the exit status (-1 when it did not run or ended by a signal).
struct ProgramRun {
  int status = -1;
  std::string out, err;
};
ProgramRun run_program(const std::vector<std::string>& args, const std::string& dir) {
  ProgramRun run;
  const std::string out_path = dir + "/out.txt", err_path = dir + "/err.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  // A hang guard, not a timing check: a program that has not ended after
  // two minutes is ended (its status stays -1) so the test fails clearly.
  int status = 0;
  for (int waited_ms = 0;; waited_ms += 50) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return run;
    if (waited_ms >= 120000) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      run.err = "the program did not end\n";
      return run;
    }
    usleep(50000);
  }
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  run.out = avtest::read_file(out_path);
  run.err = avtest::read_file(err_path);
  return run;
}

std::string body_bytes(const BodyRecord& r) {
  ReadData::MergedData merged;
  if (r.body.length == 0) return {};
  EXPECT_TRUE(r.body.merge_data(merged));
  return std::string(merged.data(), r.body.length);
}

using ClusterFeed = recfeed_test::ClusterFeedFixture;

TEST_F(ClusterFeed, ImportedRecordingReadsBackThroughTheFeedsStorage) {
  recwriter::RecordingPlan plan = recfeed_test::small_plan(17, 3, 20000);
  plan.max_data_bytes = 512u << 10;  // several data files per stream
  recfeed_test::WrittenFixture local(plan);
  ASSERT_FALSE(local.written.streams.empty());

  // The writer's copy into the cluster, logged in as the service account.
  IVelFSAsynProvider* writer = nullptr;
  ASSERT_EQ(create_velfs_asyn_provider(login(kUser, kPassword).c_str(), &writer, cluster_->cfg().c_str()), 0);
  recwriter::ImportStats stats;
  std::string error;
  ASSERT_TRUE(recwriter::import_recording(*writer, local.dir.path(), local.written.directory, stats, error)) << error;
  // A second copy finds the files there and overwrites nothing.
  recwriter::ImportStats again;
  EXPECT_FALSE(recwriter::import_recording(*writer, local.dir.path(), local.written.directory, again, error));
  EXPECT_NE(error.find("17"), std::string::npos) << error;
  destroy_velfs_asyn_provider(writer);

  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(local.written.local_dir))
    if (entry.is_regular_file())
      files.push_back(local.written.directory + "/" +
                      std::filesystem::relative(entry.path(), local.written.local_dir).generic_string());
  EXPECT_EQ(stats.files, files.size());
  EXPECT_EQ(stats.directories, local.written.streams.size() + 1);

  // The feed's side: login, index, blocks.
  RecordingName name;
  name.address = "V2.0/127.0.0.1:" + std::to_string(cluster_->meta_port()) + "/" + std::to_string(plan.meeting_id);
  ASSERT_TRUE(parse_url(name));
  ASSERT_EQ(name.directory, local.written.directory);
  ResourceManager resources;
  FileReader reader(resources);
  FileReaderSettings settings;
  settings.read_unit = 64u << 10;
  ASSERT_EQ(reader.start(name, settings, make_cluster_storage(), login(kUser, kPassword)), 0);
  IndexManager index;
  ASSERT_EQ(index.start(*reader.storage(), name.directory, &reader), 0);
  EXPECT_EQ(index.begin(), local.written.begin);
  EXPECT_EQ(index.end(), local.written.end);
  EXPECT_EQ(index.stream_index().size(), local.written.streams.size());

  const std::vector<recfeed_test::DiskRecord> records =
      recfeed_test::all_records(local.dir.path(), local.written);
  ASSERT_GT(records.size(), 500u);
  size_t matched = 0;
  for (const auto& d : records) {
    FetchGate* gate = new FetchGate;
    gate->AddRef();
    BodyRecord record;
    const int e = reader.get_body(d.file, d.offset, record, gate);
    gate->Release();
    ASSERT_EQ(e, 0) << d.file << ":" << d.offset;
    ASSERT_EQ(record.record_time, d.time) << d.file << ":" << d.offset;
    ASSERT_TRUE(body_bytes(record) == d.body) << d.file << ":" << d.offset;
    ++matched;
  }
  EXPECT_EQ(matched, records.size());

  // Every file whole, index files too.
  for (const std::string& file : files) {
    int e = 0;
    const std::string back = whole_file(*reader.storage(), file, e);
    EXPECT_EQ(e, 0) << file;
    EXPECT_TRUE(back == avtest::read_file(local.dir.path() + file)) << file;
  }
  reader.stop();
}

// The recwriter program itself in cluster mode, as the demo and the
// embedded cluster run it: it logs in with the account file, prints the
// recording's directory, and the cluster then holds every file of the
// same recording written locally from the same seed. A refused login
// ends it with status 1, the password unprinted.
TEST_F(ClusterFeed, RecwriterProgramWritesIntoTheCluster) {
  avtest::TempDir work;
  const std::string account = work.path() + "/account.cfg";
  auto write_account = [&](const std::string& password) {
    std::ofstream(account, std::ios::trunc) << "user=" << kUser << "\npassword=" << password << "\n";
    ASSERT_EQ(chmod(account.c_str(), 0600), 0);
  };
  const std::string media = RECWRITER_MEDIA_DIR;
  auto args = [&](int meeting) {
    return std::vector<std::string>{RECWRITER_PATH, "write", "--cluster",
                                    "127.0.0.1:" + std::to_string(cluster_->meta_port()), "--account", account,
                                    "--agent-config", cluster_->cfg(), "--big", media + "/big.h264", "--small",
                                    media + "/small.h264", "--doc", media + "/doc.kpu", "--aac",
                                    media + "/voice.aac", "--g711", media + "/voice.ulaw", "--seed", "23",
                                    "--participants", "2", "--duration-s", "8", "--meeting",
                                    std::to_string(meeting), "--max-data-mb", "1"};
  };

  write_account("not-the-password");
  const ProgramRun refused = run_program(args(4243), work.path());
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find("cannot log in"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("not-the-password"), std::string::npos) << "the password is never printed";
  EXPECT_TRUE(refused.out.empty()) << refused.out;

  write_account(kPassword);
  const ProgramRun run = run_program(args(4242), work.path());
  ASSERT_EQ(run.status, 0) << run.err;

  recwriter::RecordingPlan plan = recfeed_test::small_plan(23, 2, 8000);
  plan.meeting_id = 4242;
  plan.max_data_bytes = 1u << 20;
  recfeed_test::WrittenFixture local(plan);
  EXPECT_EQ(run.out, local.written.directory + "\n");

  std::unique_ptr<IStorageAccess> storage = make_cluster_storage();
  ASSERT_EQ(storage->start(login(kUser, kPassword)), 0);
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(local.written.local_dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string file = local.written.directory + "/" +
                             std::filesystem::relative(entry.path(), local.written.local_dir).generic_string();
    int e = 0;
    const std::string back = whole_file(*storage, file, e);
    EXPECT_EQ(e, 0) << file;
    EXPECT_TRUE(back == avtest::read_file(entry.path().string())) << file;
    ++files;
  }
  EXPECT_GT(files, local.written.streams.size());
  storage->stop();
}

TEST_F(ClusterFeed, LoginFailuresReachTheFeed) {
  struct Case {
    const char* what;
    std::string login;
    int error;
  } cases[] = {
      {"wrong password", login(kUser, "not-it"), static_cast<int>(sa_err::kWrongPassword)},
      {"unknown account", login("nobody", "x"), static_cast<int>(sa_err::kNoSuchUser)},
  };
  for (const Case& c : cases) {
    std::unique_ptr<IStorageAccess> storage = make_cluster_storage();
    EXPECT_EQ(storage->start(c.login), c.error) << c.what;
    // Nothing held: an open fails at once.
    Wait open;
    storage->asyn_open_file("/x", &open, 0, kStorageTimeoutMs);
    EXPECT_NE(open.wait(), 0) << c.what;
    storage->stop();
  }
}

}  // namespace
}  // namespace recfeed
