// NodeProvider's users and rights, the synchronous NodeProviderAPI and the
// user-administration C interface against the real cluster of
// cluster_rig.h; and a log of a whole administration session that must not
// hold any password.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <filesystem>
#include <sstream>

#include "log/log_sink.h"
#include "platform/process.h"
#include "storage/common/answer_latch.h"
#include "storage/provider/node_provider_c.h"
#include "storage/provider/node_provider_sync.h"
#include "storage/common/zk_auth.h"
#include "storage/provider/provider_log.h"
#include "storage/provider/tests/provider_rig.h"

namespace {

using namespace provider_test;
using namespace access_test;

// Drives one cluster through the asynchronous NodeProvider, the synchronous NodeProviderAPI and
// the C functions, and checks both the returned code and, for many calls, the record then stored
// in ZooKeeper. An asynchronous call reports to an Answer, whose latch lets the test wait for the
// code as if it were a return value. The cluster is shared, so the tests create users and paths
// under names of their own. The C functions work on one provider for the whole process, so a test
// that starts it has to stop it before it ends.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);

// The providers return plain int codes, so the enum values are converted once here for the
// comparisons and tables.
constexpr int kAccess = static_cast<int>(sa_err::kAccess);
constexpr int kExists = static_cast<int>(sa_err::kExists);
constexpr int kInvalid = static_cast<int>(sa_err::kInvalid);
constexpr int kNoSuchUser = static_cast<int>(sa_err::kNoSuchUser);
constexpr int kWrongPassword = static_cast<int>(sa_err::kWrongPassword);

// One answer of a user or right operation.
class Answer : public IAddUserNT,
               public IDeleteUserNT,
               public IChUserInfoNT,
               public IShowUserNT,
               public IVLChmodNT,
               public IVLChownNT {
 public:
  void on_add_user(int ret, const char*, const char* password, uint64_t) override {
    // The callback must not hand the password back, so a null is expected here even after an add
    // that succeeded.
    EXPECT_EQ(password, nullptr);
    latch_.settle(ret);
  }
  void on_delete_user(int ret, const char*, uint64_t) override { latch_.settle(ret); }
  void on_change_user(int ret, const char* password, const char*, uint64_t, uint64_t) override {
    EXPECT_EQ(password, nullptr);
    latch_.settle(ret);
  }
  void on_show_users(int ret, const std::vector<UserInfo>& got, uint64_t) override {
    // The list is copied inside the function given to settle, so it is complete before the waiting
    // test goes on to read it.
    latch_.settle(ret, [&] { users = got; });
  }
  void on_chmod(int ret, const char*, unsigned, uint64_t) override { latch_.settle(ret); }
  void on_chown(int ret, const char*, const char*, uint64_t) override { latch_.settle(ret); }
  // Blocks until a callback has settled the latch, then gives that callback's code.
  int wait() { return latch_.wait(); }
  std::vector<UserInfo> users;  // set under the latch

 private:
  AnswerLatch latch_;
};

// Turns the asynchronous user calls into plain functions that return the code. Each of add, del
// and change keeps its Answer on the stack and passes the provider its address, so it must wait
// before it returns; otherwise the callback would write to an object that is gone.
class Admin : public Provider {
 protected:
  // The default quota is 1 GiB, the value UsersTable later expects in carol's information.
  static int add(NodeProvider& p, const char* name, const char* password, uint64_t quota = 1u << 30) {
    Answer a;
    p.asyn_add_user(name, password, "a user of the tests", quota, &a);
    return a.wait();
  }
  static int del(NodeProvider& p, const char* name) {
    Answer a;
    p.asyn_delete_user(name, &a);
    return a.wait();
  }
  // A null password leaves the password alone and a quota of 0 leaves the quota alone.
  // PasswordChanges relies on both to change one value at a time.
  static int change(NodeProvider& p, const char* name, const char* password, uint64_t quota, bool check_old,
                    const char* old_password) {
    Answer a;
    p.asyn_change_user(name, password, nullptr, quota, check_old, old_password, &a);
    return a.wait();
  }
  // Reads the stored record through the test's own ZooKeeper session, not through the provider
  // under test. A function that returns a value cannot use the ASSERT macros, so a failed read is
  // reported and an unfilled record is returned.
  static UserRecord record_of(const std::string& name) {
    std::string bytes;
    UserRecord record;
    EXPECT_TRUE(zk().get("/sys/users/" + name, bytes)) << name;
    EXPECT_TRUE(ns::parse_user(bytes.data(), static_cast<int>(bytes.size()), record)) << name;
    return record;
  }
  // Builds the parameter string: address, user, password, relative paths, quick listing. With
  // relative paths the user's own home is the root, as in "/sync"; without them the same directory
  // is "/alice/sync". A password with a comma in it would shift the fields.
  static std::string login(const std::string& user, const std::string& password, bool relative_paths = true) {
    return "127.0.0.1:" + std::to_string(g_cluster->meta_port()) + "," + user + "," + password +
           (relative_paths ? ",1,0" : ",0,0");
  }
};

TEST_F(Admin, UsersTable) {
  NodeProvider root;
  ASSERT_EQ(root.start(args("root", kRootPassword)), 0);
  put_dir("/homed/frankd", "frank");  // a home that outlived its user
  struct Case {
    const char* what;
    // The call is wrapped in a function so that it runs in the loop and not while the table is
    // being built.
    std::function<int()> call;
    int error;
  } cases[] = {
      {"add", [&] { return add(root, "carol", "carol-pw"); }, 0},
      {"add again", [&] { return add(root, "carol", "other-pw"); }, kExists},
      {"add where the home exists", [&] { return add(root, "frank", "frank-pw"); }, 0},
      {"add a name with a slash", [&] { return add(root, "a/b", "x"); }, kInvalid},
      {"add a name of 16 bytes", [&] { return add(root, "sixteen-letters!", "x"); }, kInvalid},
      {"add without password", [&] { return add(root, "gina", nullptr); }, kInvalid},
      {"delete nobody", [&] { return del(root, "nobody"); }, kNoSuchUser},
      {"delete root", [&] { return del(root, "root"); }, kAccess},
      {"delete frank", [&] { return del(root, "frank"); }, 0},
  };
  // The rows depend on their order: the second add of carol needs the first, and frank can be
  // deleted only after he was added.
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.error) << c.what;
  // The first add kept its password; the deleted user's home stays.
  EXPECT_TRUE(ns::password_matches(record_of("carol"), "carol-pw"));
  // The password given to add is stored hashed, not as clear text.
  EXPECT_FALSE(ns::password_is_clear(record_of("carol")));
  std::string bytes;
  EXPECT_FALSE(zk().get("/sys/users/frank", bytes));
  EXPECT_TRUE(zk().get("/homed/frankd", bytes));

  UserInfo info;
  ASSERT_EQ(root.get_user_info("carol", &info), 0);
  EXPECT_STREQ(info.name, "carol");
  EXPECT_STREQ(info.description, "a user of the tests");
  EXPECT_EQ(info.quota, 1u << 30);
  // Asking about an unknown user gives kNoEntry, while deleting one gives kNoSuchUser.
  EXPECT_EQ(root.get_user_info("nobody", &info), static_cast<int>(sa_err::kNoEntry));
  Answer list;
  root.asyn_show_users(&list, 0);
  ASSERT_EQ(list.wait(), 0);
  std::set<std::string> names;
  for (const UserInfo& u : list.users) names.insert(u.name);
  // Each count in a set is 0 or 1, so a sum of 3 means that all three are listed. Other users may
  // be there too, since the cluster is shared.
  EXPECT_EQ(names.count("root") + names.count("alice") + names.count("carol"), 3u);
  root.stop();

  // Carol logs in with her password; she may not administer.
  NodeProvider carol;
  // The login must work first, or the refusals below would say nothing about carol's rights.
  ASSERT_EQ(carol.start(args("carol", "carol-pw")), 0);
  EXPECT_EQ(add(carol, "hank", "x"), kAccess);
  EXPECT_EQ(del(carol, "alice"), kAccess);
  carol.stop();
}

TEST_F(Admin, PasswordChanges) {
  NodeProvider root;
  ASSERT_EQ(root.start(args("root", kRootPassword)), 0);
  ASSERT_EQ(add(root, "erin", "erin-pw"), 0);
  NodeProvider erin;
  ASSERT_EQ(erin.start(args("erin", "erin-pw")), 0);
  // The whole record is kept, so that the comparison after the refusals covers the quota and the
  // hashed password together.
  const UserRecord before = record_of("erin");
  struct Case {
    const char* what;
    // The provider that asks, which decides whose rights apply; the name after it is the user to
    // be changed.
    NodeProvider* by;
    const char* name;
    const char* password;
    uint64_t quota;
    bool check_old;
    const char* old_password;
    int error;
  } cases[] = {
      {"wrong old password", &erin, "erin", "new-pw", 0, true, "not-erin-pw", kWrongPassword},
      {"without the old password", &erin, "erin", "new-pw", 0, false, nullptr, kAccess},
      {"another user's", &erin, "alice", "new-pw", 0, true, "alice-pw", kAccess},
      {"own quota", &erin, "erin", nullptr, 1u << 31, true, "erin-pw", kAccess},
      {"unknown user by root", &root, "nobody", "x", 0, false, nullptr, kNoSuchUser},
  };
  // Each row differs from an allowed change in one respect: the old password is wrong or not
  // offered, the target is someone else, a user raises her own quota, or the target does not
  // exist.
  for (const Case& c : cases)
    EXPECT_EQ(change(*c.by, c.name, c.password, c.quota, c.check_old, c.old_password), c.error) << c.what;
  const UserRecord after = record_of("erin");
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "refusals wrote nothing";

  // Erin may change her own password when she gives the old one. The quota is 0 here because
  // asking for a new one is refused to her, as the table shows.
  ASSERT_EQ(change(erin, "erin", "erin-new", 0, true, "erin-pw"), 0);
  // Root needs no old password. The null password must leave erin's new one in force, which the
  // next check of her record confirms.
  ASSERT_EQ(change(root, "erin", nullptr, 5u << 20, false, nullptr), 0);
  erin.stop();
  EXPECT_TRUE(ns::password_matches(record_of("erin"), "erin-new"));
  EXPECT_EQ(record_of("erin").quota, 5u << 20);
  NodeProvider again;
  // The same object is started twice on purpose: a start refused for a wrong password must leave
  // it able to start again.
  EXPECT_EQ(again.start(args("erin", "erin-pw")), kWrongPassword);
  EXPECT_EQ(again.start(args("erin", "erin-new")), 0);
  again.stop();
  root.stop();
}

TEST_F(Admin, ModeAndOwnerChanges) {
  // Nodes in ZooKeeper carry a type letter after each name, d for a directory and f for a file. So
  // "/homed/aliced/rightsd/f.txtf" is what alice calls "/rights/f.txt" and what root calls
  // "/alice/rights/f.txt".
  put_dir("/homed/aliced/rightsd", "alice");
  const std::string data = "x";
  put_file("/homed/aliced/rightsd/f.txtf", "alice", "guid-rights-f", &data, 0770);
  NodeProvider alice;
  ASSERT_EQ(alice.start(args("alice", "alice-pw")), 0);
  NodeProvider bob;
  // Bob and root log in without relative paths, because they have to name a file in alice's home.
  ASSERT_EQ(bob.start(args("bob", "bob-pw", false)), 0);
  NodeProvider root;
  ASSERT_EQ(root.start(args("root", kRootPassword, false)), 0);

  auto chmod = [](NodeProvider& p, const char* path, unsigned mode) {
    Answer a;
    p.asyn_vl_chmod(path, mode, false, &a, 0);
    return a.wait();
  };
  auto chown = [](NodeProvider& p, const char* path, const char* owner) {
    Answer a;
    p.asyn_vl_chown(false, path, owner, &a);
    return a.wait();
  };
  Stat stat{};
  ASSERT_EQ(zoo_exists(zk().handle(), "/homed/aliced/rightsd/f.txtf", 0, &stat), ZOK);
  // ZooKeeper raises a node's data version on every successful write, even one with the same
  // bytes. An unchanged version therefore proves that nothing was written, which reading the
  // record back could not show.
  const int32_t version = stat.version;
  EXPECT_EQ(chmod(alice, "/rights/f.txt", 0770), 0);
  ASSERT_EQ(zoo_exists(zk().handle(), "/homed/aliced/rightsd/f.txtf", 0, &stat), ZOK);
  EXPECT_EQ(stat.version, version) << "the same mode writes nothing";
  EXPECT_EQ(chmod(bob, "/alice/rights/f.txt", 0777), kAccess);
  EXPECT_EQ(chmod(alice, "/rights/f.txt", 0740), 0);
  // Owning the file is not enough to give it away; the same call by root succeeds further down.
  EXPECT_EQ(chown(alice, "/rights/f.txt", "bob"), kAccess);
  EXPECT_EQ(chown(root, "/alice/rights/f.txt", "nobody"), kNoSuchUser);
  std::string bytes;
  // Read after the three refusals: the mode must be alice's 0740, not bob's 0777, and the owner
  // must still be alice.
  ASSERT_TRUE(zk().get("/homed/aliced/rightsd/f.txtf", bytes));
  NamespaceRecord record;
  ASSERT_TRUE(ns::parse_record(bytes.data(), static_cast<int>(bytes.size()), record));
  EXPECT_EQ(record.mode, 0740u);
  EXPECT_EQ(ns::field_text(record.owner, sizeof record.owner), "alice");
  // The new owner exists this time, so the change goes through and the record is read again to see
  // it.
  EXPECT_EQ(chown(root, "/alice/rights/f.txt", "bob"), 0);
  ASSERT_TRUE(zk().get("/homed/aliced/rightsd/f.txtf", bytes));
  ASSERT_TRUE(ns::parse_record(bytes.data(), static_cast<int>(bytes.size()), record));
  EXPECT_EQ(ns::field_text(record.owner, sizeof record.owner), "bob");
  root.stop();
  bob.stop();
  alice.stop();
}

TEST_F(Admin, SynchronousProvider) {
  NodeProviderAPI* api = nullptr;
  ASSERT_EQ(create_velfs_provider(login("alice", "alice-pw").c_str(), &api, g_cluster->cfg().c_str()), 0);
  ASSERT_NE(api, nullptr);
  EXPECT_STREQ(api->user(), "alice");

  uint64_t dir = 0;
  EXPECT_EQ(api->create_file("/sync", VL_CREATE_NEW, &dir, true), 0);
  // A directory is opened through create_file as well and its handle has to be closed like a
  // file's; the handle value itself tells the two kinds apart.
  EXPECT_TRUE(NodeProviderAPI::is_directory_handle(dir));
  EXPECT_EQ(api->close_file(dir), 0);

  // 3 MiB written and read back in 1 MiB pieces; asking for more ends at
  // the end of the file with 302 and what was there.
  const std::string data = pattern_bytes(3u << 20, 31);
  uint64_t handle = 0;
  ASSERT_EQ(api->create_file("/sync/big.bin", VL_CREATE_NEW, &handle, false), 0);
  uint32_t written = 0;
  ASSERT_EQ(api->write_file(handle, data.data(), 0, static_cast<uint32_t>(data.size()), &written), 0);
  EXPECT_EQ(written, data.size());
  // 1000 bytes more than the file holds, so that the second read below can ask past its end.
  std::string back(data.size() + 1000, '\0');
  uint32_t read = 0;
  // Asking for exactly the file's length is a full read and gives 0. The end-of-file code comes
  // only when more is asked for than is there.
  EXPECT_EQ(api->read_file(handle, back.data(), 0, static_cast<uint32_t>(data.size()), &read), 0);
  EXPECT_EQ(read, data.size());
  EXPECT_TRUE(back.compare(0, data.size(), data) == 0);
  EXPECT_EQ(api->read_file(handle, back.data(), 0, static_cast<uint32_t>(back.size()), &read),
            static_cast<int>(sa_err::kEndOfFile));
  // The count is valid although the call returned an error code: 3145728 of the 3146728 bytes
  // asked for.
  EXPECT_EQ(read, data.size());
  EXPECT_EQ(api->close_file(handle), 0);

  struct Case {
    const char* what;
    const char* path;
    VLCreationDisposition disposition;
    // The code -2 is not a provider code: it stands for either of the two "missing" codes, which
    // the loop accepts alike.
    int error;
    // Whether a handle is expected, apart from the code: opening an existing file with
    // VL_OPEN_ALWAYS returns kExists and still gives a usable handle.
    bool handle;
  } cases[] = {
      {"create new over an existing file", "/sync/big.bin", VL_CREATE_NEW, kExists, false},
      {"open always an existing file", "/sync/big.bin", VL_OPEN_ALWAYS, kExists, true},
      {"open always a new file", "/sync/new.bin", VL_OPEN_ALWAYS, 0, true},
      {"open existing", "/sync/new.bin", VL_OPEN_EXISTING, 0, true},
      {"open existing of nothing", "/sync/none.bin", VL_OPEN_EXISTING, -2, false},
  };
  // The rows build on each other: the third creates new.bin and the fourth opens it.
  for (const Case& c : cases) {
    uint64_t h = 0;
    const int e = api->create_file(c.path, c.disposition, &h, false);
    if (c.error == -2) {
      EXPECT_TRUE(e == static_cast<int>(sa_err::kNoEntry) || e == static_cast<int>(sa_err::kPathNotFound)) << c.what;
    } else {
      EXPECT_EQ(e, c.error) << c.what;
    }
    // The handle starts at 0 in every round, so a call that gives none must leave it 0.
    EXPECT_EQ(h != 0, c.handle) << c.what;
    if (h != 0) {
      EXPECT_EQ(api->close_file(h), 0) << c.what;
    }
  }

  VLDirContent::Entry entry;
  ASSERT_EQ(api->get_file_info("/sync/big.bin", &entry, 0), 0);
  EXPECT_EQ(entry.file_len, data.size());
  VLDirContent listing;
  ASSERT_EQ(api->get_dir_entries("/sync", &listing), 0);
  // big.bin and new.bin; the failed open of none.bin must not have created it.
  EXPECT_EQ(listing.entries.size(), 2u);
  EXPECT_EQ(api->move_file("/sync/new.bin", "/sync/moved.bin", false), 0);
  EXPECT_EQ(api->del_file("/sync/moved.bin"), 0);

  char owner[16];
  uint32_t owner_rights = 0, other_rights = 0;
  bool is_dir = false;
  // The path mixes separators and ends in one: backslashes are taken like slashes and the last one
  // is ignored.
  ASSERT_EQ(api->get_access("/sync\\big.bin\\", owner, &owner_rights, &other_rights, &is_dir), 0);
  EXPECT_STREQ(owner, "alice");
  // Rights are three bits, so 7 is all of them. A new file gives its owner everything and others
  // nothing.
  EXPECT_EQ(owner_rights, 7u);
  EXPECT_EQ(other_rights, 0u);
  EXPECT_FALSE(is_dir);
  // Each flag says whether the value after it applies. Here the owner and the owner's rights are
  // left alone, and only the others' rights become 4.
  EXPECT_EQ(api->change_access("/sync/big.bin", false, nullptr, false, 0, true, 4, 0), 0);
  ASSERT_EQ(api->get_access("/sync/big.bin", owner, &owner_rights, &other_rights, &is_dir), 0);
  EXPECT_EQ(other_rights, 4u);
  EXPECT_EQ(api->change_access("/sync/big.bin", true, "bob", false, 0, false, 0, 0), kAccess) << "not root";

  // Alice's space is her quota (all ones: the cluster's).
  VLDiskFree space;
  ASSERT_EQ(api->get_disk_free(&space), 0);
  EXPECT_GT(space.total_bytes, 0u);

  // A second object over the same provider: one more reference.
  NodeProviderAPI* second = nullptr;
  ASSERT_EQ(create_velfs_provider2(reinterpret_cast<IVelFSAsynProvider*>(
                                       static_cast<IVelFSAsynProvider*>(api->provider())),
                                   &second),
            0);
  // The first object goes while the second is in use. The provider must keep running until the
  // last reference is given up, so the order of these lines is the test.
  destroy_velfs_provider(api);
  EXPECT_EQ(second->get_file_info("/sync/big.bin", &entry, 0), 0) << "still running";
  destroy_velfs_provider(second);

  // Bob may not change alice's rights; root's new owner name is limited.
  NodeProviderAPI* bob = nullptr;
  ASSERT_EQ(create_velfs_provider(login("bob", "bob-pw", false).c_str(), &bob, g_cluster->cfg().c_str()), 0);
  // Bob asks for full rights for owner and others alike; reaching the file by its path gives him
  // no say over it.
  EXPECT_EQ(bob->change_access("/alice/sync/big.bin", false, nullptr, true, 7, true, 7, 0), kAccess);
  destroy_velfs_provider(bob);
}

// The synchronous length changes: set_file_size and the two dispositions
// that empty an existing file.
TEST_F(Admin, SynchronousTruncate) {
  NodeProviderAPI* api = nullptr;
  ASSERT_EQ(create_velfs_provider(login("alice", "alice-pw").c_str(), &api, g_cluster->cfg().c_str()), 0);
  uint64_t dir = 0;
  ASSERT_EQ(api->create_file("/trunc", VL_CREATE_NEW, &dir, true), 0);
  EXPECT_EQ(api->close_file(dir), 0);
  const std::string data = pattern_bytes(200000, 32);
  auto fill = [&](const char* path) {
    uint64_t h = 0;
    const int e = api->create_file(path, VL_OPEN_ALWAYS, &h, false);
    // VL_OPEN_ALWAYS reports kExists for a file that is already there but still opens it, so both
    // codes are good. A failed ASSERT leaves only this lambda, not the test.
    ASSERT_TRUE(e == 0 || e == kExists) << path << ": " << e;
    uint32_t written = 0;
    ASSERT_EQ(api->write_file(h, data.data(), 0, static_cast<uint32_t>(data.size()), &written), 0) << path;
    EXPECT_EQ(api->close_file(h), 0) << path;
  };
  // Asks by path and not through a handle, so it shows the length that the namespace records at
  // that moment.
  auto length = [&](const char* path) {
    VLDirContent::Entry entry;
    EXPECT_EQ(api->get_file_info(path, &entry, 0), 0) << path;
    return entry.file_len;
  };

  fill("/trunc/s.bin");
  // The length is set by path, with no handle open on the file.
  ASSERT_EQ(api->set_file_size("/trunc/s.bin", 123), 0);
  EXPECT_EQ(length("/trunc/s.bin"), 123u);
  uint64_t h = 0;
  ASSERT_EQ(api->create_file("/trunc/s.bin", VL_OPEN_EXISTING, &h, false), 0);
  std::string back(1000, '\0');
  uint32_t read = 0;
  // 1000 bytes are asked of a file cut to 123, so the read stops early with the end-of-file code.
  EXPECT_EQ(api->read_file(h, back.data(), 0, 1000, &read), static_cast<int>(sa_err::kEndOfFile));
  EXPECT_EQ(read, 123u);
  // The cut must keep the head of the old data, not merely produce a file of the right length.
  EXPECT_TRUE(back.compare(0, 123, data, 0, 123) == 0);
  EXPECT_EQ(api->close_file(h), 0);

  struct Case {
    const char* what;
    const char* path;
    // Whether the file is filled with 200000 bytes before the call, so that a length of 0
    // afterwards can only come from emptying it.
    bool existing;
    VLCreationDisposition disposition;
    int error;  // -2: missing
  } cases[] = {
      {"create always over an existing file empties it", "/trunc/a.bin", true, VL_CREATE_ALWAYS, kExists},
      {"create always of a new file", "/trunc/b.bin", false, VL_CREATE_ALWAYS, 0},
      {"truncate existing empties it", "/trunc/c.bin", true, VL_TRUNCATE_EXISTING, 0},
      {"truncate existing of nothing", "/trunc/d.bin", false, VL_TRUNCATE_EXISTING, -2},
  };
  for (const Case& c : cases) {
    if (c.existing) fill(c.path);
    // Cleared so that a handle left from the round before cannot pass for a new one.
    h = 0;
    const int e = api->create_file(c.path, c.disposition, &h, false);
    if (c.error == -2) {
      EXPECT_TRUE(e == static_cast<int>(sa_err::kNoEntry) || e == static_cast<int>(sa_err::kPathNotFound))
          << c.what << ": " << e;
      EXPECT_EQ(h, 0u) << c.what;
      continue;
    }
    EXPECT_EQ(e, c.error) << c.what;
    ASSERT_NE(h, 0u) << c.what;
    // The handle is still open here, so the file is emptied by the opening call and not only when
    // it is closed.
    EXPECT_EQ(length(c.path), 0u) << c.what;
    // The handle writes from the new start.
    uint32_t written = 0;
    EXPECT_EQ(api->write_file(h, "fresh", 0, 5, &written), 0) << c.what;
    EXPECT_EQ(api->close_file(h), 0) << c.what;
    // Five bytes and no more: nothing of the old length comes back after the write and the close.
    EXPECT_EQ(length(c.path), 5u) << c.what;
  }
  destroy_velfs_provider(api);

  // Bob may not empty alice's file by either road.
  NodeProviderAPI* bob = nullptr;
  ASSERT_EQ(create_velfs_provider(login("bob", "bob-pw", false).c_str(), &bob, g_cluster->cfg().c_str()), 0);
  EXPECT_EQ(bob->set_file_size("/alice/trunc/s.bin", 0), kAccess);
  h = 0;
  EXPECT_EQ(bob->create_file("/alice/trunc/s.bin", VL_TRUNCATE_EXISTING, &h, false), kAccess);
  // A refused open must not leave a handle behind.
  EXPECT_EQ(h, 0u);
  destroy_velfs_provider(bob);
}

TEST_F(Admin, CInterface) {
  int error = -1;
  EXPECT_EQ(::add_user(nullptr, "ivy", "ivy-pw", "d", 1.0), kInvalid) << "no provider yet";
  // A refused start gives null and the reason through the error pointer. It must not leave a
  // provider behind, or the next start would return that one.
  EXPECT_EQ(start("127.0.0.1", g_cluster->meta_port(), "root", "not-the-root-pw", 0, 0, &error,
                  g_cluster->cfg().c_str()),
            nullptr);
  EXPECT_EQ(error, kWrongPassword);
  void* p = start("127.0.0.1", g_cluster->meta_port(), "root", kRootPassword, 0, 0, &error, g_cluster->cfg().c_str());
  ASSERT_NE(p, nullptr);
  // While a provider is running, start returns it and does not look at its arguments, which is why
  // nulls are accepted here.
  EXPECT_EQ(start(nullptr, 0, nullptr, nullptr, 0, 0, &error, nullptr), p) << "the existing one";
  // Adding a user needs a quota above zero.
  EXPECT_EQ(::add_user(nullptr, "ivy", "ivy-pw", "d", 0.0), kInvalid);
  EXPECT_EQ(::add_user(nullptr, "ivy", "ivy-pw", "d", -1.0), kInvalid);
  EXPECT_EQ(::add_user(nullptr, "ivy", "ivy-pw", "d", 0.5), 0);
  // The C interface takes the quota in GiB and the record holds bytes: 0.5 times 2^30 is 2^29, or
  // 536870912.
  EXPECT_EQ(record_of("ivy").quota, 1u << 29);
  EXPECT_EQ(::add_user(nullptr, "ivy", "ivy-pw", "d", 0.5), 332);
  EXPECT_EQ(ch_user(nullptr, "ivy", "ivy-pw2", nullptr, 2.0), 0);
  EXPECT_TRUE(ns::password_matches(record_of("ivy"), "ivy-pw2"));
  int count = 0;
  UserInfo* users = get_users(nullptr, &count, &error);
  ASSERT_NE(users, nullptr);
  EXPECT_EQ(error, 0);
  bool found = false;
  for (int i = 0; i < count; ++i) found = found || std::string(users[i].name) == "ivy";
  EXPECT_TRUE(found);
  // The array belongs to the caller and goes back through the library's own function.
  destory_mem(users);
  EXPECT_EQ(del_user(nullptr, "ivy"), 0);
  EXPECT_EQ(del_user(nullptr, "ivy"), kNoSuchUser);
  stop();
  // After stop a null provider is refused as it was before the first start.
  EXPECT_EQ(del_user(nullptr, "alice"), kInvalid) << "stopped";
  EXPECT_EQ(get_users(nullptr, &count, &error), nullptr);

  // A user who is not root administers nothing.
  ASSERT_NE(start("127.0.0.1", g_cluster->meta_port(), "bob", "bob-pw", 1, 0, &error, g_cluster->cfg().c_str()),
            nullptr);
  EXPECT_EQ(::add_user(nullptr, "jack", "x", "d", 1.0), kAccess);
  EXPECT_EQ(ch_user(nullptr, "alice", "x", nullptr, 0.0), kAccess);
  // Without this stop the next start in this process, root's in the logging test, would be handed
  // bob's provider.
  stop();
}

// The log hosts that log_sink started from `program` listening on `listen`
// (it starts one beside itself when none runs, and the host outlives us):
// processes of our uid whose executable is that program.
std::set<pid_t> log_hosts(const std::string& program, const std::string& listen) {
  std::set<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only the entries of /proc with a purely numeric name are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    // The link cannot be read for a process that has ended or may not be inspected. With the error
    // code such an entry is skipped, where the other overload would throw.
    if (std::filesystem::read_symlink(entry.path() / "exe", ec) != program || ec) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
    std::stringstream cmdline;
    cmdline << std::ifstream(entry.path() / "cmdline").rdbuf();
    std::string args = cmdline.str();
    // Every argument in cmdline ends in a NUL byte, so after the replacement even the last one is
    // followed by a space. Searching with that space keeps a port such as 2000 from matching
    // 20001.
    std::replace(args.begin(), args.end(), '\0', ' ');
    if (args.find(" --listen " + listen + " ") != std::string::npos) found.insert(std::stoi(name));
  }
  return found;
}

// Every password of an administration session, and the cluster's
// ZooKeeper secret its sessions authenticate with, stay out of the log, at
// every level.
TEST_F(Admin, NoPasswordIsLogged) {
  // A port of this run only, so the host this test may cause is told
  // apart from others and ended afterwards.
  const int port = 20000 + static_cast<int>(getpid() % 20000);
  // Process 45000, for example, gets 20000 + 5000, port 25000; the range is 20000 to 39999.
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  // The exe link in /proc holds a resolved path, so the ".." has to be removed before the two can
  // be compared as equal.
  const std::string host_program =
      std::filesystem::weakly_canonical(std::filesystem::path(plat::executable_path()).parent_path() / ".." /
                                        "bin" / "LogHost");
  // Taken before the log is opened, so that a host already running on this address is left alone
  // at the end.
  const std::set<pid_t> hosts_before = log_hosts(host_program, listen);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("provider-log-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // All 64 bits set, used as the mask of every level, so that no message is filtered out.
  const std::string all = "18446744073709551615";
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // when Log::open2 reads it.
  std::ofstream(dir / "Log.xml")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LogConfig version=\"2.0\"><SubTypes/><Filter><LogSubType>"
      << "<ITEM count=\"1\" debug=\"" << all << "\" message=\"" << all << "\" warning=\"" << all << "\" error=\""
      << all << "\"/></LogSubType></Filter><LimitStrategy name=\"Discard\"><Discard max_queue_depth=\"100000\"/>"
      << "<Aggregation duration=\"1\"/></LimitStrategy><LocalAddr><LocalIp>127.0.0.1</LocalIp><LocalPort>" << port
      << "</LocalPort></LocalAddr><LogWriterConfig><SaveLogToFile>true</SaveLogToFile></LogWriterConfig>"
      << "<LogFileInfo><LogNumber>10</LogNumber><FlushCount>1</FlushCount><FlushTime>1</FlushTime></LogFileInfo>"
      << "</LogConfig>\n";
  Log::open2(false, "", false, (dir / "Log.xml").c_str(), dir.c_str());
  // If debug output were off, finding no password would prove nothing.
  ASSERT_TRUE(Log::isThisSubTypeOpen(static_cast<int64_t>(kProviderLogMask), LOGTYPE_DEBUG, 1));

  // A different text for each road a password can take: the first one, its replacement, a wrong
  // one, one in logins that fail before any check, and one set through the C interface.
  const char* secrets[] = {"Secret-Kate-1", "Secret-Kate-2", "Secret-Wrong-3", "Secret-Bad-4", "Secret-C-5"};
  IVelFSAsynProvider* bad = nullptr;
  // Any error will do here; what matters is that the failed connection does not write its
  // parameter string to the log.
  EXPECT_NE(create_velfs_asyn_provider(("127.0.0.1:1,kate," + std::string(secrets[3]) + ",1,0").c_str(), &bad,
                                       g_cluster->cfg().c_str()),
            0);
  // The user and the port are left out, so the password stands where another field belongs and
  // cannot be masked by its position.
  EXPECT_EQ(create_velfs_asyn_provider(("127.0.0.1," + std::string(secrets[3]) + ",1,0").c_str(), &bad, nullptr),
            kInvalid);
  NodeProvider root;
  ASSERT_EQ(root.start(args("root", kRootPassword)), 0);
  ASSERT_EQ(add(root, "kate", secrets[0]), 0);
  root.stop();
  NodeProviderAPI* kate = nullptr;
  ASSERT_EQ(create_velfs_provider(login("kate", secrets[0]).c_str(), &kate, g_cluster->cfg().c_str()), 0);
  // The refused change comes first, while the old password is still valid; both calls carry two
  // passwords that must stay out of the log.
  EXPECT_EQ(kate->change_passwd(secrets[2], secrets[1]), kWrongPassword);
  EXPECT_EQ(kate->change_passwd(secrets[0], secrets[1]), 0);
  destroy_velfs_provider(kate);
  NodeProviderAPI* wrong = nullptr;
  EXPECT_EQ(create_velfs_provider(login("kate", secrets[2]).c_str(), &wrong, g_cluster->cfg().c_str()),
            kWrongPassword);
  int error = 0;
  ASSERT_NE(start("127.0.0.1", g_cluster->meta_port(), "root", kRootPassword, 0, 0, &error, g_cluster->cfg().c_str()),
            nullptr);
  EXPECT_EQ(ch_user(nullptr, "kate", secrets[4], nullptr, 0.0), 0);
  stop();
  // Closed after the last provider has stopped and before the files are read, so the end of the
  // session belongs to what is searched.
  Log::close();
  // Ends only hosts that were not there before this test.
  for (pid_t host : log_hosts(host_program, listen))
    if (hosts_before.count(host) == 0) ::kill(host, SIGTERM);

  std::string text;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    // Log.xml is the test's own configuration, not log output.
    if (!entry.is_regular_file() || entry.path().filename() == "Log.xml") continue;
    std::stringstream content;
    content << std::ifstream(entry.path()).rdbuf();
    text += content.str();
  }
  // An empty log would pass every search below, so the log must first be seen to hold the
  // provider's lines and the user's name.
  EXPECT_NE(text.find("NODE_PROVIDER"), std::string::npos) << "the session was logged";
  EXPECT_NE(text.find("kate"), std::string::npos);
  for (const char* secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_EQ(text.find(kRootPassword), std::string::npos);
  zkauth::Credential cluster;
  std::string why;
  ASSERT_TRUE(zkauth::load_credential(cluster, why)) << why;
  EXPECT_EQ(text.find(cluster.secret), std::string::npos) << "the cluster's ZooKeeper secret";
  std::filesystem::remove_all(dir);
}

}  // namespace
