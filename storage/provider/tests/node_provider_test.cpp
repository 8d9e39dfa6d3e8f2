// NodeProvider against real peers: a ZooKeeper server of this program's own
// (so the namespace starts empty), the meta server's bootstrap from
// tools/httpstub, our storage service as the cluster's one storage node
// and the cluster access core. Namespace records and file contents are
// placed by the test rig, as the writing side of the cluster would.
#include "storage/common/zk_auth.h"
#include "storage/provider/tests/provider_rig.h"

namespace {

using namespace provider_test;
using namespace access_test;

// Drives NodeProvider through login, open, read, close, listing and attribute queries, and checks
// both its answers and the records it leaves in ZooKeeper. The environment is registered during
// static initialisation, before gtest runs the tests, and gtest then owns it. Tests place records
// under raw node names, where a directory ends in "d" and a file in "f":
// "/homed/aliced/recd/3.dataf" is alice's "/rec/3.data". They start a provider as some user, wait
// on a recorder object for each asynchronous answer, and stop the provider when done.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);

// Gives the id of the transaction that created the node. It changes only when a node is deleted
// and made again, not when its data is written, so comparing two values shows a re-creation. A
// failed lookup gives -1, below any real id.
int64_t czxid(ZkNodes& zk, const char* path) {
  Stat stat{};
  return zoo_exists(zk.handle(), path, 0, &stat) == ZOK ? stat.czxid : -1;
}

TEST_F(Provider, SystemNodesAreMadeOnceAndRootsPasswordIsStoredHashed) {
  const char* fixed[] = {"/sys", "/sys/users", "/sys/users/root", "/homed", "/homed/rootd"};
  int64_t before[5];
  for (int i = 0; i < 5; ++i) {
    before[i] = czxid(zk(), fixed[i]);
    EXPECT_GT(before[i], 0) << fixed[i];
  }
  // A second login as root finds all five nodes in place and must leave their creation ids alone.
  NodeProvider again;
  ASSERT_EQ(again.start(args("root", kRootPassword)), 0);
  EXPECT_TRUE(again.is_root());
  again.stop();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(czxid(zk(), fixed[i]), before[i]) << fixed[i] << " made again";

  std::string bytes;
  ASSERT_TRUE(zk().get("/sys/users/root", bytes));
  ASSERT_EQ(bytes.size(), 440u);
  // The clear password may not occur anywhere in the record's 440 bytes.
  EXPECT_EQ(bytes.find(kRootPassword), std::string::npos);

  // Only "/homed/rootd" missing: only it (and the existing "/homed") made.
  ASSERT_EQ(zoo_delete(zk().handle(), "/homed/rootd", -1), ZOK);
  NodeProvider third;
  ASSERT_EQ(third.start(args("root", kRootPassword)), 0);
  third.stop();
  // Transaction ids only grow, so a node made anew has a larger one than before. Index 4 is
  // "/homed/rootd" and index 3 its parent, which must have kept its id.
  EXPECT_GT(czxid(zk(), "/homed/rootd"), before[4]);
  EXPECT_EQ(czxid(zk(), "/homed"), before[3]);
}

TEST_F(Provider, LoginFailuresLeaveNothingRunning) {
  struct Case {
    const char* what;
    std::string user, password;
    int error;
  } cases[] = {
      {"wrong password", "alice", "alice-PW", static_cast<int>(sa_err::kWrongPassword)},
      {"unknown user", "carol", "x", static_cast<int>(sa_err::kNoSuchUser)},
      {"user name too long", "a-name-of-sixteen", "x", static_cast<int>(sa_err::kInvalid)},
  };
  // The first row differs from the right password only in letter case. The last has a name of 17
  // characters, which is refused as invalid rather than looked up as unknown.
  for (const Case& c : cases) {
    NodeProvider p;
    EXPECT_EQ(p.start(args(c.user, c.password)), c.error) << c.what;
    EXPECT_FALSE(p.running()) << c.what;
    Rec r;
    p.asyn_open_file("/x", 1, &r, 0, 20000);
    // There is no wait() before this check: a provider that is not running must answer the open
    // before the call returns.
    EXPECT_TRUE(r.settled()) << c.what;
    EXPECT_NE(r.error, 0) << c.what;
  }
  // Without the cluster's ZooKeeper credential no session is opened.
  {
    // The value is copied because setenv below may invalidate the pointer getenv returned. The
    // variable must be set when the test begins.
    const std::string credential_file = std::getenv(zkauth::kFileVariable);
    setenv(zkauth::kFileVariable, "/nonexistent/zk_auth.cfg", 1);
    NodeProvider p;
    EXPECT_NE(p.start(args("alice", "alice-pw")), 0);
    EXPECT_FALSE(p.running());
    // Without this the login that follows, and those of later tests in the process, would look for
    // the missing credential file.
    setenv(zkauth::kFileVariable, credential_file.c_str(), 1);
  }
  // The same process logs in afterwards: nothing was left half started.
  NodeProvider ok;
  EXPECT_EQ(ok.start(args("alice", "alice-pw")), 0);
  ok.stop();
  // A meta server that is not there.
  NodeProvider unreachable;
  NodeProvider::StartArgs a = args("alice", "alice-pw");
  // Only the port is changed, so the failure comes from the meta server and not from the user or
  // password.
  a.port = 1;
  EXPECT_NE(unreachable.start(a), 0);
  EXPECT_FALSE(unreachable.running());
}

TEST_F(Provider, OlderClearPasswordIsAcceptedAndRewrittenHashed) {
  // The record is stored with the password in clear, and the successful login below is what has to
  // replace it.
  add_user("dave", "dave-pw", /*hashed=*/false);
  NodeProvider p;
  ASSERT_EQ(p.start(args("dave", "dave-pw")), 0);
  p.stop();
  std::string bytes;
  ASSERT_TRUE(zk().get("/sys/users/dave", bytes));
  UserRecord record;
  ASSERT_TRUE(ns::parse_user(bytes.data(), static_cast<int>(bytes.size()), record));
  EXPECT_FALSE(ns::password_is_clear(record));
  EXPECT_TRUE(ns::password_matches(record, "dave-pw"));
  // Letter case still counts once the record is hashed.
  NodeProvider wrong;
  EXPECT_EQ(wrong.start(args("dave", "dave-PW")), static_cast<int>(sa_err::kWrongPassword));
}

TEST_F(Provider, AccessTimeIsUpdatedWhileLoggedIn) {
  std::string before;
  ASSERT_TRUE(zk().get("/sys/users/bob", before));
  UserRecord old;
  ASSERT_TRUE(ns::parse_user(before.data(), static_cast<int>(before.size()), old));
  NodeProvider p;
  ASSERT_EQ(p.start(args("bob", "bob-pw")), 0);
  // The access-time thread writes within its period; watch the record.
  Stat stat{};
  char buffer[440];
  int length = sizeof buffer;
  // Starting equal to the old record makes the loop's condition hold on the first round.
  UserRecord now = old;
  // At most 200 rounds of 50 ms, so about 10 seconds plus the queries. If the time never changes,
  // the loop just ends and EXPECT_GT below fails.
  for (int i = 0; i < 200 && now.access_time == old.access_time; ++i) {
    // zoo_wget takes the buffer's size in `length` and overwrites it with the size of the data, so
    // it has to be reset each round.
    length = sizeof buffer;
    ASSERT_EQ(zoo_wget(zk().handle(), "/sys/users/bob", nullptr, nullptr, buffer, &length, &stat), ZOK);
    ASSERT_TRUE(ns::parse_user(buffer, length, now));
    if (now.access_time == old.access_time) usleep(50 * 1000);  // polling an outside observer, not ordering
  }
  p.stop();
  EXPECT_GT(now.access_time, old.access_time);
  EXPECT_TRUE(ns::password_matches(now, "bob-pw")) << "the update keeps the password";
}

TEST_F(Provider, FileIsOpenedReadInPiecesAndClosed) {
  // The 123 bytes past 3 MiB keep the length from being a round number, so the last piece is a
  // short one.
  const std::string data = pattern_bytes(3 * (1u << 20) + 123, 3);
  put_dir("/homed/aliced/recd", "alice");
  put_file("/homed/aliced/recd/3.dataf", "alice", "guid-3-rec@3.data", &data);
  NodeProvider p;
  ASSERT_EQ(p.start(args("alice", "alice-pw")), 0);

  Rec o = open(p, "\\rec\\\\3.data\\");
  ASSERT_EQ(o.error, 0);
  EXPECT_EQ(o.path, "/rec/3.data");
  ASSERT_NE(o.handle, 0u);
  int last = 0;
  const std::string back = read_all(p, o.handle, last);
  // read_all leaves the code of its final read here; the end of the file is the expected way for
  // it to stop.
  EXPECT_EQ(last, static_cast<int>(sa_err::kEndOfFile));
  EXPECT_EQ(back.size(), data.size());
  // A failing EXPECT_EQ would print both buffers of 3 MiB, so only the comparison's outcome is
  // tested.
  EXPECT_TRUE(back == data);

  Rec c;
  p.asyn_close_file(o.handle, &c, 3, 20000);
  c.wait();
  EXPECT_EQ(c.error, 0);
  // Read and close after close: 9, answered before the call returns.
  Rec r;
  p.asyn_read_file(o.handle, 10, 20, &r, 0, true, 2, false, 4, 20000);
  ASSERT_TRUE(r.settled());
  EXPECT_EQ(r.error, static_cast<int>(sa_err::kBadHandle));
  // The answer carries the requested offset even when the read fails.
  EXPECT_EQ(r.offset, 10u);
  EXPECT_TRUE(r.data.empty());
  Rec c2;
  p.asyn_close_file(o.handle, &c2, 3, 20000);
  ASSERT_TRUE(c2.settled());
  EXPECT_EQ(c2.error, static_cast<int>(sa_err::kBadHandle));
  p.stop();
}

TEST_F(Provider, OpenRefusals) {
  const std::string data = "contents";
  // In 0774 the last digit gives others the read bit, while 0770 gives them nothing. Bob is
  // neither owner of these files nor root, so that digit decides between the first two rows.
  put_dir("/homed/aliced/pubd", "alice", 0774);
  put_file("/homed/aliced/pubd/open.txtf", "alice", "guid-open", &data, 0774);
  put_file("/homed/aliced/pubd/closed.txtf", "alice", "guid-closed", &data, 0770);
  put_dir("/homed/aliced/pubd/subd", "alice");
  NodeProvider bob;
  // Without relative paths the owner's name is the first part of the path: bob's
  // "/alice/pub/open.txt" is the node "/homed/aliced/pubd/open.txtf".
  ASSERT_EQ(bob.start(args("bob", "bob-pw", /*relative_paths=*/false)), 0);
  struct Case {
    const char* path;
    int error;
  } cases[] = {
      {"/alice/pub/open.txt", 0},  // others may read
      {"/alice/pub/closed.txt", static_cast<int>(sa_err::kAccess)},
      {"/alice/pub/sub", static_cast<int>(sa_err::kNoEntry)},  // a directory
      {"/alice/pub/none", static_cast<int>(sa_err::kNoEntry)},
  };
  for (const Case& c : cases) {
    Rec o = open(bob, c.path);
    EXPECT_EQ(o.error, c.error) << c.path;
    if (o.error == 0) {
      Rec close;
      bob.asyn_close_file(o.handle, &close, 0, 20000);
      close.wait();
      EXPECT_EQ(close.error, 0);
    } else {
      // A refused open must not hand out a handle; 0 stands for none.
      EXPECT_EQ(o.handle, 0u);
    }
  }
  bob.stop();
}

TEST_F(Provider, ListingTable) {
  const std::string data = pattern_bytes(5000, 9);
  put_dir("/homed/aliced/lsd", "alice");
  put_dir("/homed/aliced/lsd/subd", "alice");
  put_dir("/homed/aliced/emptyd", "alice");
  put_file("/homed/aliced/lsd/a.binf", "alice", "guid-ls-a", &data);
  put_file("/homed/aliced/lsd/gone.binf", "alice", "guid-ls-gone", nullptr);  // no contents anywhere
  // The link has the same guid as a.bin, so its contents are found and it is listed, while
  // gone.bin is left out.
  put_file("/homed/aliced/lsd/link.binf", "alice", "guid-ls-a", nullptr, 0770,
           NamespaceRecord::kFile | NamespaceRecord::kLink);
  put_dir_link("/homed/aliced/lsd/dlinkd", "alice", "alice:/empty");
  NodeProvider p;
  ASSERT_EQ(p.start(args("alice", "alice-pw")), 0);

  Rec r = list(p, "/ls/");
  ASSERT_EQ(r.error, 0);
  EXPECT_EQ(r.path, "/ls");
  std::map<std::string, uint32_t> flags;
  for (const auto& [name, entry] : r.listing.entries) flags[name] = entry.flags;
  // The flags combine 1 for a directory and 2 for a link, so the link to a directory has 3.
  // Comparing whole maps also catches an entry that should not be there, such as gone.bin.
  const std::map<std::string, uint32_t> want = {{"a.bin", 0}, {"dlink", 3}, {"link.bin", 2}, {"sub", 1}};
  EXPECT_EQ(flags, want);
  EXPECT_EQ(r.listing.entries["a.bin"].file_len, data.size());
  EXPECT_EQ(r.listing.entries["link.bin"].attr_b, 1700000000u);

  EXPECT_EQ(list(p, "/empty").error, 0);
  EXPECT_TRUE(list(p, "/empty").listing.entries.empty());
  // Listing a file gives the same code as opening a directory does in OpenRefusals.
  EXPECT_EQ(list(p, "/ls/a.bin").error, static_cast<int>(sa_err::kNoEntry));  // a file
  EXPECT_NE(list(p, "/nothing").error, 0);
  p.stop();

  // Others without the read bit may not list.
  NodeProvider bob;
  ASSERT_EQ(bob.start(args("bob", "bob-pw", false)), 0);
  EXPECT_EQ(list(bob, "/alice/ls").error, static_cast<int>(sa_err::kAccess));
  bob.stop();
}

// Records one attribute answer and lets the test block until it is there. The entry is copied
// under the mutex, and it is dereferenced whatever `ret` says, so the callback must pass one on
// failure too.
class AttrRec : public IGetFileAttrNT {
 public:
  void on_get_file_attr(int ret, const char*, const VLDirContent::Entry* entry, uint64_t) override {
    std::lock_guard lock(mutex_);
    error = ret;
    got = *entry;
    done_ = true;
    // Notifying under the lock keeps wait() from returning, and the test's local object from being
    // destroyed, until notify_all is done.
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers an answer that came before the wait as well as spurious wake-ups.
    cv_.wait(lock, [&] { return done_; });
  }
  int error = -1;
  VLDirContent::Entry got;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Unlike a listing, an attribute query does report a file without contents, with length 0 and no
// nodes. Files with contents name one node, as the cluster has just one, and a link shows the
// length of the contents it shares.
TEST_F(Provider, AttributesTable) {
  const std::string data = pattern_bytes(7000, 5);
  put_dir("/homed/aliced/attrd", "alice");
  put_file("/homed/aliced/attrd/full.binf", "alice", "guid-attr-full", &data);
  put_file("/homed/aliced/attrd/bare.binf", "alice", "guid-attr-bare", nullptr);
  put_file("/homed/aliced/attrd/link.binf", "alice", "guid-attr-full", nullptr, 0770,
           NamespaceRecord::kFile | NamespaceRecord::kLink);
  NodeProvider p;
  ASSERT_EQ(p.start(args("alice", "alice-pw")), 0);
  struct Case {
    const char* path;
    int error;
    uint32_t flags;
    uint64_t length;
    size_t nodes;
  } cases[] = {
      {"/attr/full.bin", 0, 0, data.size(), 1},
      {"/attr/bare.bin", 0, 0, 0, 0},  // known to the namespace only
      {"/attr/link.bin", 0, 2, data.size(), 1},
      {"/attr", 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    AttrRec r;
    p.asyn_get_file_attr(c.path, &r, 0, 20000);
    r.wait();
    EXPECT_EQ(r.error, c.error) << c.path;
    EXPECT_EQ(r.got.flags, c.flags) << c.path;
    EXPECT_EQ(r.got.file_len, c.length) << c.path;
    EXPECT_EQ(r.got.nodes.size(), c.nodes) << c.path;
    EXPECT_EQ(r.got.owner, "alice") << c.path;
  }
  AttrRec missing;
  p.asyn_get_file_attr("/attr/none", &missing, 0, 20000);
  missing.wait();
  // Either code is accepted for a missing name.
  EXPECT_TRUE(missing.error == static_cast<int>(sa_err::kNoEntry) ||
              missing.error == static_cast<int>(sa_err::kPathNotFound))
      << missing.error;
  p.stop();
}

TEST_F(Provider, DirectoryLinksAreFollowedUpToTheirLimit) {
  const std::string data = "linked contents";
  put_dir("/homed/bobd/datad", "bob", 0774);
  put_file("/homed/bobd/datad/x.txtf", "bob", "guid-linked-x", &data, 0774);
  put_dir("/homed/aliced/mined", "alice");
  // A link's target is written as the owner, a colon and a path in that owner's home.
  put_dir_link("/homed/aliced/mined/linkd", "alice", "bob:/data");
  // A chain: chain0 -> chain1 -> ... -> chain24 -> bob:/data
  put_dir("/homed/aliced/chaind", "alice");
  // Makes 25 links, c0 to c24, each pointing to the next and the last to bob's directory. Entering
  // at c1 passes 24 of them and at c0 all 25, which is one too many.
  for (int i = 0; i < 25; ++i)
    put_dir_link("/homed/aliced/chaind/c" + std::to_string(i) + "d", "alice",
                 i == 24 ? "bob:/data" : "alice:/chain/c" + std::to_string(i + 1));
  NodeProvider p;
  ASSERT_EQ(p.start(args("alice", "alice-pw")), 0);

  Rec o = open(p, "/mine/link/x.txt");
  ASSERT_EQ(o.error, 0);
  int last = 0;
  // Alice reads bob's file through her own link; the 0774 on his directory and file gives her the
  // read bit.
  EXPECT_EQ(read_all(p, o.handle, last), data);
  Rec c;
  p.asyn_close_file(o.handle, &c, 0, 20000);
  c.wait();

  EXPECT_EQ(open(p, "/chain/c1/x.txt").error, 0) << "24 links resolve";
  EXPECT_EQ(open(p, "/chain/c0/x.txt").error, static_cast<int>(sa_err::kTooManyLinks));
  EXPECT_EQ(list(p, "/mine/link").listing.entries.count("x.txt"), 1u);
  p.stop();
}

TEST_F(Provider, ListingKeepsAtMost256QueriesInFlight) {
  put_dir("/homed/aliced/manyd", "alice");
  // With the real file below there are 301 entries to query, more than the 256 allowed at once, so
  // the limit is really reached.
  for (int i = 0; i < 300; ++i)
    put_file("/homed/aliced/manyd/f" + std::to_string(i) + "f", "alice", "guid-many-" + std::to_string(i), nullptr);
  const std::string data = "x";
  put_file("/homed/aliced/manyd/realf", "alice", "guid-many-real", &data);
  NodeProvider p;
  ASSERT_EQ(p.start(args("alice", "alice-pw")), 0);
  Rec r = list(p, "/many");
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.listing.entries.size(), 1u) << "files without contents are left out";
  // Equality checks both sides: a higher peak would break the limit, and a lower one would mean
  // that the queries never filled it.
  EXPECT_EQ(p.peak_listing_queries(), 256);
  p.stop();
}

}  // namespace
