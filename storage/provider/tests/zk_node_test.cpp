// The ZooKeeper manager and its node operations against the real ZooKeeper
// test service (REPLAYER_ZK_ADDRESS). Each test works in a home of its own.
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "corekit/xlock/xlock_thread_pool.h"
#include "storage/common/sa_error.h"
#include "storage/provider/zk_manager.h"

namespace {

using zk::PathForm;

// Runs a real ZKManager against a live ZooKeeper and checks its answers, the nodes it leaves on
// the server and the contents it asks to have removed. The fixture opens a second, direct client
// to prepare and inspect nodes, makes a home node for the test, then starts the manager with a
// fake remover and a clock the test sets. Requests are asynchronous: the manager calls back into
// an Answer on the test's stack, and the test blocks in wait() before it reads the result. A test
// must call startManager() before it uses the request helpers, and TearDown stops the manager
// before the home and the thread pool go.
constexpr uint32_t kBudget = 20000;

// One answer of any node operation, waited for by the test.
class Answer : public IGetNodeDataNT,
               public ISetNodeDataNT,
               public ICreateNodeNT,
               public IDeleteNodeNT,
               public IRenameNodeNT,
               public IGetChildrenNT {
 public:
  void on_get_node_data(int error, const char*, const char* data, int length, int32_t version, void*) override {
    settle(error, data, length, version);
  }
  void on_set_node_data(int error, const char*, void*) override { settle(error); }
  void on_create_node(int error, const char*, void*, const char* existing, int length) override {
    settle(error, existing, length);
  }
  void on_delete_node(int error, const char*, void*) override { settle(error); }
  void on_rename_node(int error, const char*, const char*, void*) override { settle(error); }
  // Stores the entries under the same lock hold that counts the call, so a waiter that sees calls_
  // above 0 also sees the entries. It calls settleLocked() because settle() would lock the
  // non-recursive mutex_ a second time.
  void on_get_children(int error, const char*, const std::vector<zk::ChildNodeEntry>& entries, void*) override {
    std::lock_guard guard(mutex_);
    entries_ = entries;
    settleLocked(error, nullptr, 0, 0);
  }

  // Blocks without a time limit of its own until a callback has counted itself, then returns that
  // callback's error code. The predicate also covers an answer that arrived before wait() was
  // called.
  int wait() {
    std::unique_lock guard(mutex_);
    done_.wait(guard, [&] { return calls_ > 0; });
    EXPECT_EQ(calls_, 1) << "one answer per request";
    return error_;
  }
  std::string data() {
    std::lock_guard guard(mutex_);
    return data_;
  }
  int32_t version() {
    std::lock_guard guard(mutex_);
    return version_;
  }
  std::vector<zk::ChildNodeEntry> entries() {
    std::lock_guard guard(mutex_);
    return entries_;
  }

 private:
  void settle(int error, const char* data = nullptr, int length = 0, int32_t version = 0) {
    std::lock_guard guard(mutex_);
    settleLocked(error, data, length, version);
  }
  // The caller must hold mutex_. Notifying under the lock keeps a waiter from returning and
  // destroying a stack-allocated Answer while notify_all() is still running.
  void settleLocked(int error, const char* data, int length, int32_t version) {
    ++calls_;
    error_ = error;
    // Copies the bytes so the test can read them after the callback has returned. A null pointer
    // or a length of 0 or less gives an empty string, so data() can't tell "no data" from "empty
    // data".
    data_ = data != nullptr && length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
    version_ = version;
    done_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable done_;
  int calls_ = 0;  // guarded by mutex_
  // Stays -1 until a callback settles the answer.
  int error_ = -1;
  std::string data_;
  int32_t version_ = 0;
  std::vector<zk::ChildNodeEntry> entries_;
};

// Records removals of abandoned or replaced contents; answers `result`.
class FakeRemover : public IContentRemover {
 public:
  // Answers synchronously, on the calling thread, with the result last set through answer(). The
  // callback runs after the lock is released, so code reached from it may call removed() or
  // answer() without deadlock.
  void remove_content(const char* owner_record, const char* cluster_name, IContentRemovedNT* done) override {
    int result;
    {
      std::lock_guard guard(mutex_);
      // One string per removal, owner and cluster name joined by a space, for example
      // "/sys/users/t4321x0 content-b". The tests compare this exact form.
      removed_.push_back(std::string(owner_record) + " " + cluster_name);
      result = result_;
    }
    done->on_content_removed(result);
  }
  std::vector<std::string> removed() {
    std::lock_guard guard(mutex_);
    return removed_;
  }
  void answer(int result) {
    std::lock_guard guard(mutex_);
    result_ = result;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> removed_;  // guarded by mutex_
  int result_ = 0;                    // guarded by mutex_
};

// A 104-byte namespace record.
std::string record(bool is_file, bool in_creation = false, const std::string& target = "", const char* owner = "") {
  // Starts with zero bytes throughout, so fields not written below read as zero and short strings
  // end in a NUL.
  std::string data(zk::kRecordSize, '\0');
  data[0] = 2;
  data[zk::kRecordStateOffset] = in_creation ? 1 : 0;
  // The cast is needed because 0x80 doesn't fit a signed char. Readers cast back to uint8_t before
  // they compare.
  data[zk::kRecordKindOffset] = static_cast<char>(is_file ? 0x80 : 0x00);
  // Copies at most the field size less one, so the field's last byte stays zero and a longer
  // target is cut instead of running into the next field. The owner below follows the same rule.
  std::memcpy(&data[zk::kRecordTargetOffset], target.data(), std::min(target.size(), zk::kRecordTargetSize - 1));
  std::memcpy(&data[zk::kRecordOwnerOffset], owner, std::min(std::strlen(owner), zk::kRecordOwnerSize - 1));
  return data;
}

// A plain client of the test's own, for setting the stage and looking;
// it holds the cluster's credential, as the provider's peers do.
class Direct {
 public:
  // Leaves the object in a testable state on failure instead of throwing: after a time-out or a
  // failed authentication, connected() returns false and SetUp stops there.
  explicit Direct(const char* address) {
    // zookeeper_init() returns before the session exists. The connection is reported later through
    // watcher(), which is why the constructor then waits on state_.
    handle_ = zookeeper_init(address, &Direct::watcher, 10000, nullptr, this, 0);
    {
      std::unique_lock guard(mutex_);
      changed_.wait_for(guard, std::chrono::seconds(30), [&] { return state_ == ZOO_CONNECTED_STATE; });
    }
    zkauth::Credential credential;
    std::string why;
    if (!zkauth::load_credential(credential, why) || zkauth::add_auth(handle_, credential, 30000) != ZOK) {
      std::lock_guard guard(mutex_);
      // Overwrites the connected state, so that a session without the credential counts as not
      // connected.
      state_ = ZOO_AUTH_FAILED_STATE;
    }
  }
  ~Direct() {
    // Closes the session while mutex_ and changed_ still exist, because watcher() uses both
    // through the context pointer.
    if (handle_ != nullptr) zookeeper_close(handle_);
  }
  bool connected() {
    std::lock_guard guard(mutex_);
    return state_ == ZOO_CONNECTED_STATE;
  }
  // Returns ZooKeeper's own code, not an sa_err one. The Stat carries the creation time by the
  // server's clock, from which the abandoned-file tests compute their "now".
  int create(const std::string& path, const std::string& data, Stat* stat = nullptr) {
    Stat ignored;
    return zoo_create2(handle_, path.c_str(), data.data(), static_cast<int>(data.size()), &ZOO_OPEN_ACL_UNSAFE, 0,
                       nullptr, 0, stat ? stat : &ignored);
  }
  bool exists(const std::string& path) { return zoo_exists(handle_, path.c_str(), 0, nullptr) == ZOK; }
  // Returns an empty string for a failed read as well as for a node without data; ZooKeeper
  // reports a length of -1 for null data. The buffer is ample for a namespace record, but longer
  // data would be cut at 512 bytes.
  std::string get(const std::string& path) {
    char buffer[512];
    int length = sizeof buffer;
    if (zoo_get(handle_, path.c_str(), 0, buffer, &length, nullptr) != ZOK || length < 0) return "";
    return std::string(buffer, static_cast<size_t>(length));
  }
  int set(const std::string& path, const std::string& data) {
    // Version -1 matches whatever version the node has. The write still raises the version, which
    // makes one read earlier stale.
    return zoo_set(handle_, path.c_str(), data.data(), static_cast<int>(data.size()), -1);
  }
  // Creates many nodes in multi-operations of 100.
  int createMany(const std::vector<std::string>& paths, const std::string& data) {
    // 250 paths would go as batches of 100, 100 and 50. Each multi-operation applies completely or
    // not at all, but batches before a failing one stay created.
    for (size_t at = 0; at < paths.size(); at += 100) {
      size_t count = std::min<size_t>(100, paths.size() - at);
      std::vector<zoo_op_t> ops(count);
      std::vector<zoo_op_result_t> results(count);
      for (size_t i = 0; i < count; ++i)
        zoo_create_op_init(&ops[i], paths[at + i].c_str(), data.data(), static_cast<int>(data.size()),
                           &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
      // The operations hold pointers into paths and data, not copies, so both must stay unchanged
      // until this call returns.
      int rc = zoo_multi(handle_, static_cast<int>(count), ops.data(), results.data());
      if (rc != ZOK) return rc;
    }
    return ZOK;
  }
  // Deletes a node and everything below it, leaves in batches of 100.
  void removeTree(const std::string& path) {
    // Zero-initialised, as is `below`, so that deallocating after a failed call finds nothing to
    // free.
    String_vector children{};
    if (zoo_get_children(handle_, path.c_str(), 0, &children) == ZOK) {
      std::vector<std::string> leaves;
      for (int32_t i = 0; i < children.count; ++i) {
        std::string child = path + "/" + children.data[i];
        String_vector below{};
        // A child whose own children can't be read is not taken for a leaf; it goes through the
        // recursive call, which still tries to delete it.
        bool leaf = zoo_get_children(handle_, child.c_str(), 0, &below) == ZOK && below.count == 0;
        deallocate_String_vector(&below);
        if (leaf) {
          leaves.push_back(child);
        } else {
          removeTree(child);
        }
      }
      deallocate_String_vector(&children);
      for (size_t at = 0; at < leaves.size(); at += 100) {
        size_t count = std::min<size_t>(100, leaves.size() - at);
        std::vector<zoo_op_t> ops(count);
        std::vector<zoo_op_result_t> results(count);
        for (size_t i = 0; i < count; ++i) zoo_delete_op_init(&ops[i], leaves[at + i].c_str(), -1);
        // The result is ignored because this is best-effort cleanup. One failing delete cancels
        // its whole batch of up to 100.
        zoo_multi(handle_, static_cast<int>(count), ops.data(), results.data());
      }
    }
    // Comes last because ZooKeeper refuses to delete a node that still has children.
    zoo_delete(handle_, path.c_str(), -1);
  }

 private:
  static void watcher(zhandle_t*, int type, int state, const char*, void* context) {
    // Node events say nothing about the connection, so they must not change state_.
    if (type != ZOO_SESSION_EVENT) return;
    auto* self = static_cast<Direct*>(context);
    std::lock_guard guard(self->mutex_);
    self->state_ = state;
    self->changed_.notify_all();
  }
  zhandle_t* handle_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  int state_ = 0;
};

class ZkNodeTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but TearDown still runs, so TearDown checks the
  // pointers that may not have been set.
  void SetUp() override {
    address_ = std::getenv("REPLAYER_ZK_ADDRESS");
    ASSERT_NE(address_, nullptr) << "run under scripts/with-services.sh";
    ASSERT_TRUE(start_xlock_thread_pool(2));
    direct_ = std::make_unique<Direct>(address_);
    ASSERT_TRUE(direct_->connected());
    static std::atomic<int> counter{0};
    // Process id and counter keep tests of one run, and of runs side by side, apart. Process 4321
    // gives its first test user "t4321x0" and home "/homed/t4321x0d".
    user_ = "t" + std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
    home_ = "/homed/" + user_ + "d";
    // The result is ignored because the shared parent usually exists from an earlier test. The
    // test's own home, created next, must be new.
    direct_->create("/homed", record(false));
    ASSERT_EQ(direct_->create(home_, record(false)), ZOK);
  }
  void TearDown() override {
    // Stopped first, so that the manager is no longer working in the home while removeTree()
    // empties it, nor when the thread pool stops.
    if (manager_) manager_->stop();
    if (direct_) direct_->removeTree(home_);
    stop_xlock_thread_pool();
  }

  // Hands the manager pointers into the fixture (remover_ and, through the lambda, the clock
  // members), so the fixture must outlive it.
  void startManager(bool quick_listing = false) {
    manager_ = std::make_unique<ZKManager>();
    Zookeeper::Settings settings;
    settings.host_list = address_;
    settings.relative_paths = true;
    settings.quick_listing = quick_listing;
    settings.user = user_;
    settings.remover = &remover_;
    std::string why;
    ASSERT_TRUE(zkauth::load_credential(settings.credential, why)) << why;
    // Replaces the server's clock with server_now_ms_, so a file's age is set exactly and no test
    // has to wait a minute. Each read is counted and announced, which lets a test wait until the
    // manager has looked at the time.
    settings.server_now_ms = [this]() -> int64_t {
      std::lock_guard guard(clock_mutex_);
      ++clock_reads_;
      clock_read_.notify_all();
      return server_now_ms_.load();
    };
    ASSERT_TRUE(manager_->start(settings));
  }

  // Sends the request and blocks for its answer. On a refusal, `existing` receives the record the
  // manager passed back, or an empty string if it passed none.
  int createNode(const std::string& path, zk::NodeKind kind, const std::string& data, std::string* existing = nullptr) {
    Answer answer;
    manager_->asyn_create_node(path.c_str(), data.data(), static_cast<int>(data.size()), &answer, PathForm::kNamespace,
                               kind, nullptr, kBudget, nullptr);
    int error = answer.wait();
    if (existing) *existing = answer.data();
    return error;
  }
  int get(const std::string& path, zk::NodeKind kind, std::string* data = nullptr,
          uint32_t budget = kBudget) {
    Answer answer;
    manager_->asyn_get_node_data(path.c_str(), &answer, PathForm::kNamespace, kind, budget, nullptr);
    int error = answer.wait();
    if (data) *data = answer.data();
    return error;
  }
  int rename(const std::string& source, const std::string& destination, bool replace) {
    Answer answer;
    manager_->asyn_rename_node(source.c_str(), destination.c_str(), replace, &answer);
    return answer.wait();
  }
  int remove(const std::string& path, zk::NodeKind kind) {
    Answer answer;
    manager_->asyn_delete_node(path.c_str(), &answer, PathForm::kNamespace, kind, kBudget, nullptr);
    return answer.wait();
  }

  const char* address_ = nullptr;
  std::unique_ptr<Direct> direct_;
  std::string user_;
  std::string home_;
  FakeRemover remover_;
  // Atomic because a test sets it without clock_mutex_ while the manager may be reading the clock.
  std::atomic<int64_t> server_now_ms_{0};
  std::mutex clock_mutex_;
  std::condition_variable clock_read_;
  int clock_reads_ = 0;  // guarded by clock_mutex_

  int clockReads() {
    std::lock_guard guard(clock_mutex_);
    return clock_reads_;
  }
  // Waits for a total since the fixture was made, not for `count` further reads. Callers add to a
  // clockReads() value taken beforehand.
  void waitClockReads(int count) {
    std::unique_lock guard(clock_mutex_);
    clock_read_.wait(guard, [&] { return clock_reads_ >= count; });
  }
  // Declared last so that it is destroyed first, before the remover and clock members the manager
  // refers to.
  std::unique_ptr<ZKManager> manager_;
};

// A signed copy, to compare with the int errors of the callbacks without a cast; the other codes
// are cast where they are used.
constexpr int kOk = sa_err::kOk;

}  // namespace

TEST_F(ZkNodeTest, FilesAndDirectoriesNeverShareAName) {
  startManager();
  std::string file = record(true, false, "c-1");
  ASSERT_EQ(createNode("/x", zk::kFileKind, file), kOk);
  ASSERT_EQ(createNode("/d", zk::kDirectoryKind, record(false)), kOk);
  // On the server a file's name ends in "f" and a directory's in "d", so "/x" is stored as "xf"
  // and "/d" as "dd". Without a check by the manager, "xf" and "xd" could exist side by side.
  EXPECT_TRUE(direct_->exists(home_ + "/xf"));
  EXPECT_TRUE(direct_->exists(home_ + "/dd"));

  struct Case {
    const char* what;
    const char* path;
    zk::NodeKind kind;
    uint32_t expected;
  } cases[] = {
      {"directory over a file", "/x", zk::kDirectoryKind, sa_err::kExists},
      {"file over a directory", "/d", zk::kFileKind, sa_err::kDirExists},
      {"directory again", "/d", zk::kDirectoryKind, sa_err::kDirExists},
      {"below a missing directory", "/none/f", zk::kFileKind, sa_err::kPathNotFound},
      {"below a file", "/x/f", zk::kFileKind, sa_err::kPathNotFound},
  };
  // The error names what already holds the name, not what was asked for: a file in the way gives
  // kExists, a directory kDirExists. A parent that is missing or is a file gives kPathNotFound.
  for (const Case& c : cases) EXPECT_EQ(createNode(c.path, c.kind, record(false)), static_cast<int>(c.expected)) << c.what;

  std::string existing;
  // The new record names "c-2" and the stored one "c-1", so the comparison below would notice if
  // the caller's own record came back.
  EXPECT_EQ(createNode("/x", zk::kFileKind, record(true, false, "c-2"), &existing), static_cast<int>(sa_err::kExists));
  EXPECT_EQ(existing, file) << "the existing file's record comes back";

  std::string data;
  EXPECT_EQ(get("/x", zk::kUnknownKind, &data), kOk);
  EXPECT_EQ(data, file);
  EXPECT_EQ(get("/d", zk::kUnknownKind), kOk);
  // A lookup of one kind doesn't find a node of the other kind, while the unknown kind above finds
  // either.
  EXPECT_EQ(get("/d", zk::kFileKind), static_cast<int>(sa_err::kNoEntry));
  EXPECT_EQ(get("/missing", zk::kUnknownKind), static_cast<int>(sa_err::kNoEntry));
  // With an existing parent directory the miss is kNoEntry. The two reads after the next one have
  // a missing or non-directory parent and get kPathNotFound.
  EXPECT_EQ(get("/d/missing", zk::kUnknownKind), static_cast<int>(sa_err::kNoEntry));
  EXPECT_EQ(get("/x/below", zk::kUnknownKind), static_cast<int>(sa_err::kPathNotFound));
  EXPECT_EQ(get("/none/below", zk::kUnknownKind), static_cast<int>(sa_err::kPathNotFound));
}

TEST_F(ZkNodeTest, DeleteAndVersionedSet) {
  startManager();
  ASSERT_EQ(createNode("/d", zk::kDirectoryKind, record(false)), kOk);
  ASSERT_EQ(createNode("/d/f", zk::kFileKind, record(true)), kOk);
  EXPECT_EQ(remove("/d", zk::kDirectoryKind), static_cast<int>(sa_err::kNotEmpty));
  EXPECT_EQ(remove("/d/f", zk::kFileKind), kOk);
  EXPECT_EQ(remove("/d/f", zk::kFileKind), static_cast<int>(sa_err::kNoEntry));
  EXPECT_EQ(remove("/d", zk::kDirectoryKind), kOk);

  // A change made with the version read loses no concurrent change.
  ASSERT_EQ(createNode("/v", zk::kFileKind, record(true, false, "v1")), kOk);
  Answer read;
  manager_->asyn_get_node_data("/v", &read, PathForm::kNamespace, zk::kFileKind, kBudget, nullptr);
  ASSERT_EQ(read.wait(), kOk);
  // Plays the concurrent writer between the manager's read and its set, raising the node's version
  // past the one in `read`.
  ASSERT_EQ(direct_->set(home_ + "/vf", record(true, false, "other")), ZOK);
  std::string mine = record(true, false, "v2");
  Answer stale;
  manager_->asyn_set_node_data("/v", mine.data(), static_cast<int>(mine.size()), &stale, PathForm::kNamespace,
                               zk::kFileKind, read.version(), kBudget);
  EXPECT_EQ(stale.wait(), static_cast<int>(sa_err::kTryAgain));
  // The refused set must leave the other writer's record whole.
  EXPECT_EQ(direct_->get(home_ + "/vf"), record(true, false, "other"));
}

TEST_F(ZkNodeTest, RenameIsOneAtomicStep) {
  startManager();
  ASSERT_EQ(createNode("/a", zk::kFileKind, record(true, false, "content-a")), kOk);
  ASSERT_EQ(createNode("/b", zk::kFileKind, record(true, false, "content-b")), kOk);
  ASSERT_EQ(createNode("/d", zk::kDirectoryKind, record(false)), kOk);
  ASSERT_EQ(createNode("/full", zk::kDirectoryKind, record(false)), kOk);
  ASSERT_EQ(createNode("/full/inner", zk::kFileKind, record(true)), kOk);

  // The first row is no refusal: renaming a path to itself succeeds and changes nothing. The
  // replace flag lets a file take a file's place, but never a directory's, nor lets a directory
  // replace a file.
  struct Case {
    const char* what;
    const char* source;
    const char* destination;
    bool replace;
    uint32_t expected;
  } refusals[] = {
      {"same path", "/a", "/a", false, sa_err::kOk},
      {"trailing slash", "/a/", "/c", false, sa_err::kInvalid},
      {"missing source", "/none", "/c", false, sa_err::kNoEntry},
      {"onto a file", "/a", "/b", false, sa_err::kExists},
      {"onto a directory", "/a", "/d", false, sa_err::kDirExists},
      {"onto a directory, replacing", "/a", "/d", true, sa_err::kAccess},
      {"a directory onto a file, replacing", "/d", "/b", true, sa_err::kAccess},
      {"a directory with entries", "/full", "/moved", false, sa_err::kNotEmpty},
  };
  for (const Case& c : refusals)
    EXPECT_EQ(rename(c.source, c.destination, c.replace), static_cast<int>(c.expected)) << c.what;
  // Nothing of a refused rename is left behind.
  EXPECT_TRUE(direct_->exists(home_ + "/fulld"));
  // A directory with entries must be refused before its destination appears, or an empty "/moved"
  // would remain beside the original.
  EXPECT_FALSE(direct_->exists(home_ + "/movedd"));
  EXPECT_TRUE(remover_.removed().empty());

  EXPECT_EQ(rename("/a", "/c", false), kOk);
  EXPECT_FALSE(direct_->exists(home_ + "/af"));
  // The whole record moves unchanged, so the renamed file still points at the same contents.
  EXPECT_EQ(direct_->get(home_ + "/cf"), record(true, false, "content-a"));

  EXPECT_EQ(rename("/c", "/b", true), kOk);
  EXPECT_FALSE(direct_->exists(home_ + "/cf"));
  EXPECT_EQ(direct_->get(home_ + "/bf"), record(true, false, "content-a"));
  // The source's record now stands at "/b", so content-b has lost its node and is the one removal
  // expected. Its record had an empty owner field, yet the removal names the session's user.
  EXPECT_EQ(remover_.removed(), std::vector<std::string>{"/sys/users/" + user_ + " content-b"})
      << "the replaced file's contents go afterwards";

  EXPECT_EQ(rename("/d", "/e", false), kOk) << "an empty directory moves";
  EXPECT_TRUE(direct_->exists(home_ + "/ed"));
}

TEST_F(ZkNodeTest, ThousandChildrenAreReadAtMost256AtOnce) {
  startManager();
  ASSERT_EQ(createNode("/many", zk::kDirectoryKind, record(false)), kOk);
  std::vector<std::string> paths;
  // Nodes "f0f" to "f999f", which the listing returns as "f0" to "f999" without the kind suffix.
  for (int i = 0; i < 1000; ++i) paths.push_back(home_ + "/manyd/f" + std::to_string(i) + "f");
  ASSERT_EQ(direct_->createMany(paths, record(true, false, "c")), ZOK);

  Answer answer;
  manager_->asyn_get_children("/many", &answer, PathForm::kNamespace, kBudget, nullptr);
  ASSERT_EQ(answer.wait(), kOk);
  std::vector<zk::ChildNodeEntry> entries = answer.entries();
  ASSERT_EQ(entries.size(), 1000u);
  // A thousand entries, each with an index from 0 to 999 and none seen twice, prove that no child
  // is missing, whatever order they come in.
  std::vector<bool> seen(1000);
  for (const zk::ChildNodeEntry& entry : entries) {
    ASSERT_EQ(entry.name[0], 'f') << entry.name;
    int index = std::atoi(entry.name + 1);
    ASSERT_TRUE(index >= 0 && index < 1000);
    EXPECT_FALSE(seen[index]) << entry.name;
    seen[index] = true;
    EXPECT_EQ(static_cast<uint8_t>(entry.data[3]), 0x80) << "the record follows the name";
  }
  // The upper bound checks the limit on simultaneous record reads; the lower one checks that reads
  // do overlap and are not made one by one.
  int peak = manager_->current()->peakListingReads();
  EXPECT_LE(peak, 256);
  EXPECT_GT(peak, 1);

  Answer empty;
  // The home holds the single directory "/many"; its thousand children must not show up in this
  // listing.
  manager_->asyn_get_children("/", &empty, PathForm::kNamespace, kBudget, nullptr);
  ASSERT_EQ(empty.wait(), kOk);
  EXPECT_EQ(empty.entries().size(), 1u);
  Answer missing;
  manager_->asyn_get_children("/none", &missing, PathForm::kNamespace, kBudget, nullptr);
  EXPECT_EQ(missing.wait(), static_cast<int>(sa_err::kNoEntry));
}

TEST_F(ZkNodeTest, QuickListingUsesNamesAlone) {
  startManager(true);
  ASSERT_EQ(createNode("/d", zk::kDirectoryKind, record(false)), kOk);
  ASSERT_EQ(createNode("/f", zk::kFileKind, record(true)), kOk);
  Answer answer;
  manager_->asyn_get_children("/", &answer, PathForm::kNamespace, kBudget, nullptr);
  ASSERT_EQ(answer.wait(), kOk);
  std::vector<zk::ChildNodeEntry> entries = answer.entries();
  ASSERT_EQ(entries.size(), 2u);
  for (const zk::ChildNodeEntry& entry : entries) {
    // Children come in no promised order, so the expected kind is chosen by name. The kind byte
    // must be filled in for quick listings too, as callers read it the same way.
    bool is_file = std::string(entry.name) == "f";
    EXPECT_TRUE(is_file || std::string(entry.name) == "d") << entry.name;
    EXPECT_EQ(static_cast<uint8_t>(entry.data[3]), is_file ? 0x80 : 0x00) << entry.name;
  }
}

TEST_F(ZkNodeTest, AbandonedFilesAreJudgedByTheServersCreationTime) {
  startManager();
  // All three files are past the age limit and differ in the remover's answer. Contents already
  // gone count as removed, so the node goes too; any other failure keeps the node, so that the
  // contents don't lose their last reference.
  struct Case {
    const char* what;
    int64_t age_ms;  // server time minus the node's creation time
    int removal;     // what the cluster answers the removal
    uint32_t expected;
    bool node_stays;
  } cases[] = {
      {"61 s old: removed, then missing", 61000, sa_err::kOk, sa_err::kNoEntry, false},
      {"contents already gone", 61000, sa_err::kNoEntry, sa_err::kNoEntry, false},
      {"the cluster refuses the removal", 61000, sa_err::kFailure, sa_err::kFailure, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "/old" + std::to_string(n++);
    Stat stat{};
    // The leading slash is dropped for the contents' name: "/old0" gets contents "cnold0".
    ASSERT_EQ(direct_->create(home_ + name + "f", record(true, true, "cn" + name.substr(1), user_.c_str()), &stat), ZOK);
    // Set from the creation time the server reported, so the age is exactly 61000 ms however the
    // test machine's clock is set.
    server_now_ms_ = stat.ctime + c.age_ms;
    remover_.answer(c.removal);
    size_t removals = remover_.removed().size();
    EXPECT_EQ(get(name, zk::kFileKind), static_cast<int>(c.expected)) << c.what;
    // Counts from before the read, because removals of earlier rows remain in the list. Exactly
    // one new removal is expected.
    ASSERT_EQ(remover_.removed().size(), removals + 1) << c.what;
    EXPECT_EQ(remover_.removed().back(), "/sys/users/" + user_ + " cn" + name.substr(1)) << c.what;
    EXPECT_EQ(direct_->exists(home_ + name + "f"), c.node_stays) << c.what;
  }

  // A listing that meets an abandoned file removes it (under the path lock)
  // and lists the rest without an error.
  remover_.answer(sa_err::kOk);
  ASSERT_EQ(createNode("/list", zk::kDirectoryKind, record(false)), kOk);
  ASSERT_EQ(createNode("/list/good", zk::kFileKind, record(true, false, "g")), kOk);
  Stat stat{};
  ASSERT_EQ(direct_->create(home_ + "/listd/oldf", record(true, true, "abandoned"), &stat), ZOK);
  // Ages "/list/old" past the limit. "/list/good" isn't in creation, so its age doesn't matter.
  server_now_ms_ = stat.ctime + 61000;
  Answer listing;
  manager_->asyn_get_children("/list", &listing, PathForm::kNamespace, kBudget, nullptr);
  ASSERT_EQ(listing.wait(), kOk);
  ASSERT_EQ(listing.entries().size(), 1u);
  EXPECT_STREQ(listing.entries()[0].name, "good");
  EXPECT_EQ(remover_.removed().back(), "/sys/users/" + user_ + " abandoned");
  EXPECT_FALSE(direct_->exists(home_ + "/listd/oldf"));
  // A key still held here would block later operations on that path.
  EXPECT_EQ(manager_->current()->pathLock().heldKeys(), 0u) << "the lock taken for the removal is given back";
}

TEST_F(ZkNodeTest, FileInCreationIsAwaitedEvenWithACreationTimeAhead) {
  startManager();
  // 59 s here and 61 s in the test above bracket the age limit. A creation time ahead of the clock
  // gives a negative age, which must count as young; treated as unsigned it would look enormous
  // and the file would be removed.
  struct Case {
    const char* what;
    int64_t age_ms;
  } cases[] = {
      {"59 s old", 59000},
      {"created 30 s ahead of the server's clock", -30000},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string path = "/young" + std::to_string(n++);
    Stat stat{};
    ASSERT_EQ(direct_->create(home_ + path + "f", record(true, true, "cn"), &stat), ZOK);
    // This clock stands still during the wait, so the file can't grow past the limit while the
    // read is waiting for it.
    server_now_ms_ = stat.ctime + c.age_ms;
    // Taken before the request is sent; otherwise its first look might already be included and the
    // wait below would ask for one too many.
    int reads_before = clockReads();
    Answer answer;
    manager_->asyn_get_node_data(path.c_str(), &answer, PathForm::kNamespace, zk::kFileKind, kBudget, nullptr);
    // The read looks again every 100 ms; once it has looked twice, the
    // creator completes the file.
    waitClockReads(reads_before + 2);
    std::string done = record(true, false, "cn");
    // Writes the same record with the creation state cleared, which ends the manager's wait. The
    // answer must carry this new record, not the one first read.
    ASSERT_EQ(direct_->set(home_ + path + "f", done), ZOK);
    EXPECT_EQ(answer.wait(), kOk) << c.what;
    EXPECT_EQ(answer.data(), done) << c.what;
  }
  // Neither young file may have had its contents removed while it was awaited.
  EXPECT_TRUE(remover_.removed().empty());
}
