// NodeProvider's changing slots (create, write, rename, delete, directories,
// tree delete, soft links, disk space) against the same real peers as
// node_provider_test.cpp: what one user makes, another reads back.
#include <atomic>
#include <chrono>
#include <thread>

#include "storage/access/node_access_api.h"
#include "storage/common/answer_latch.h"
#include "storage/common/zk_auth.h"
#include "storage/provider/tests/provider_rig.h"

namespace {

using namespace provider_test;
using namespace access_test;

constexpr int kAccess = static_cast<int>(sa_err::kAccess);
constexpr int kExists = static_cast<int>(sa_err::kExists);
constexpr int kDirExists = static_cast<int>(sa_err::kDirExists);
constexpr int kInvalid = static_cast<int>(sa_err::kInvalid);
constexpr int kNotEmpty = static_cast<int>(sa_err::kNotEmpty);
constexpr int kQuotaExceeded = 122;  // NodeAccess's refusal of a growth past the user's quota

// Either code counts as missing, so the tests do not pin down which of the two a slot answers
// with.
bool missing(int e) { return e == static_cast<int>(sa_err::kNoEntry) || e == static_cast<int>(sa_err::kPathNotFound); }

// One answer of any changing slot.
class Done : public ICreateFileNT,
             public IWriteFileNT,
             public IWriteFile2NT,
             public ITruncateFileNT,
             public IRenameFileNT,
             public IDeleteFileNT,
             public ICreateDirNT,
             public IDeleteEmptyDirNT,
             public IDeleteDirNT,
             public ICPGetDiskFreeNT,
             public IMakeSoftlinkNT {
 public:
  // The callbacks keep just the error code, plus a length or the disk figures where there are
  // some; paths and handles are dropped. Nothing tells two answers apart, so a Done serves one
  // call.
  void on_create_file(int ret, const char*, uint64_t) override { settle(ret); }
  void on_write_file(int ret, uint64_t, uint64_t, unsigned, unsigned resp_len, uint64_t) override {
    settle(ret, resp_len);
  }
  void on_write_file2(int ret, uint64_t, uint64_t, const VLWriteBuffer*, int, unsigned resp_len, uint64_t) override {
    settle(ret, resp_len);
  }
  void on_truncate_file(int ret, const char*, uint64_t, uint64_t) override { settle(ret); }
  void on_rename_file(int ret, const char*, const char*, uint64_t) override { settle(ret); }
  void on_delete_file(int ret, const char*, uint64_t) override { settle(ret); }
  void on_create_dir(int ret, const char*, uint64_t) override { settle(ret); }
  void on_delete_empty_dir(int ret, const char*, uint64_t) override { settle(ret); }
  void on_delete_dir(int ret, const char*, uint64_t) override { settle(ret); }
  // Does not go through settle(), which would fill `written` instead of `space`, and so has to
  // count its call itself.
  void on_get_disk_free(int ret, const VLDiskFree* got, uint64_t) override {
    ++calls_;
    latch_.settle(ret, [&] { space = *got; });
  }
  void on_make_softlink(int ret, const char*, const char*, uint64_t) override { settle(ret); }

  // Blocks until the latch is settled, then returns the error code. The count check catches a slot
  // that has answered twice by the time the waiter wakes.
  int wait() {
    const int e = latch_.wait();
    EXPECT_EQ(calls_.load(), 1);
    return e;
  }
  unsigned written = 0;  // set under the latch
  VLDiskFree space;      // set under the latch

 private:
  // The count goes up before the latch is settled. In the other order a waiter could wake, read 0
  // calls and fail its check. Answers without a length leave `written` at 0.
  void settle(int ret, unsigned resp_len = 0) {
    ++calls_;
    latch_.settle(ret, [&] { written = resp_len; });
  }
  AnswerLatch latch_;
  // Atomic because it is raised outside the latch, on whichever thread answers, and read by the
  // waiting one.
  std::atomic<int> calls_{0};
};

// Turns the asynchronous slots into plain calls that return the error code. Each helper keeps its
// recorder on its own stack and blocks until the answer is in, so the pointer handed to the
// provider stays good for as long as the call needs it.
class ProviderWrite : public Provider {
 protected:
  static int create(NodeProvider& p, const std::string& path, uint32_t mode = 0770) {
    Done d;
    FileCreateOptions options;
    p.asyn_create_file(path.c_str(), &d, &options, mode, 1, 0, 0, 11, 20000);
    return d.wait();
  }
  // The caller's bytes are passed by pointer and stay alive because the helper waits before it
  // returns. The acknowledged length is checked on success alone, so callers can use the helper to
  // provoke a refusal as well.
  static int write(NodeProvider& p, uint64_t handle, uint64_t offset, const std::string& data) {
    Done d;
    p.asyn_write_file(handle, offset, data.data(), static_cast<uint32_t>(data.size()), &d, 1, 20000);
    const int e = d.wait();
    if (e == 0) {
      EXPECT_EQ(d.written, data.size());
    }
    return e;
  }
  // Done has no close callback, hence Rec. Its error starts at -1, so a close that is never
  // answered does not pass for a success.
  static int close(NodeProvider& p, uint64_t handle) {
    Rec r;
    p.asyn_close_file(handle, &r, 0, 20000);
    r.wait();
    return r.error;
  }
  // Creates, writes and closes a whole file.
  static void put(NodeProvider& p, const std::string& path, const std::string& data, uint32_t mode = 0770) {
    // A failed ASSERT leaves this helper but not the calling test, which goes on with the failure
    // recorded. The file is opened with access 3 because it is written to; get() opens with 1.
    ASSERT_EQ(create(p, path, mode), 0) << path;
    Rec o = open(p, path, 3);
    ASSERT_EQ(o.error, 0) << path;
    ASSERT_EQ(write(p, o.handle, 0, data), 0) << path;
    ASSERT_EQ(close(p, o.handle), 0) << path;
  }
  // A failed open gives an empty string and its code in `error`. After a good open `error` stays
  // 0, even though reading ends with an error: read_all() asks for 1 MiB at a time until a read
  // fails, and kEndOfFile is the one ending accepted here.
  static std::string get(NodeProvider& p, const std::string& path, int& error) {
    Rec o = open(p, path, 1);
    error = o.error;
    if (o.error != 0) return {};
    int last = 0;
    std::string back = read_all(p, o.handle, last);
    EXPECT_EQ(last, static_cast<int>(sa_err::kEndOfFile)) << path;
    EXPECT_EQ(close(p, o.handle), 0) << path;
    return back;
  }
  static int mkdir(NodeProvider& p, const std::string& path) {
    Done d;
    p.asyn_create_dir(path.c_str(), &d, 0770, 0, 20000);
    return d.wait();
  }
  static int rename(NodeProvider& p, const std::string& from, const std::string& to, bool replace = false) {
    Done d;
    p.asyn_rename_file(from.c_str(), to.c_str(), replace, &d, 0, 20000);
    return d.wait();
  }
  static int remove(NodeProvider& p, const std::string& path) {
    Done d;
    p.asyn_delete_file(path.c_str(), &d, 0, 0, 20000);
    return d.wait();
  }
  static int rmdir(NodeProvider& p, const std::string& path) {
    Done d;
    p.asyn_delete_empty_dir(path.c_str(), &d, 0, 20000);
    return d.wait();
  }
  static int rmtree(NodeProvider& p, const std::string& path) {
    Done d;
    p.asyn_delete_dir(path.c_str(), &d, 0, 20000);
    return d.wait();
  }
  static int link(NodeProvider& p, const std::string& target, const std::string& at, bool is_dir) {
    Done d;
    p.asyn_make_softlink(target.c_str(), at.c_str(), is_dir, &d, 0, 20000);
    return d.wait();
  }
  // `out` is filled whatever the result, so callers look at the returned code before they use the
  // entry.
  static int attr(NodeProvider& p, const std::string& path, VLDirContent::Entry* out = nullptr) {
    struct A : IGetFileAttrNT {
      // The notification is sent with the mutex held. The waiter cannot return, and so destroy the
      // recorder on its stack, before notify_all() is done with the condition variable.
      void on_get_file_attr(int ret, const char*, const VLDirContent::Entry* e, uint64_t) override {
        std::lock_guard lock(m);
        error = ret;
        entry = *e;
        done = true;
        cv.notify_all();
      }
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      int error = -1;
      VLDirContent::Entry entry;
    } a;
    p.asyn_get_file_attr(path.c_str(), &a, 0, 20000);
    std::unique_lock lock(a.m);
    a.cv.wait(lock, [&] { return a.done; });
    if (out != nullptr) *out = a.entry;
    return a.error;
  }
};

TEST_F(ProviderWrite, FileIsCreatedWrittenInPiecesAndReadBack) {
  NodeProvider p;
  ASSERT_EQ(p.start(args("alice", "alice-pw")), 0);
  ASSERT_EQ(mkdir(p, "/w1/deep/er"), 0) << "missing parents are made";
  // 1,048,576 + 4,321 = 1,052,897 bytes: more than the 1 MiB that read_all() asks for at a time,
  // so reading the file back takes more than one read.
  const std::string data = pattern_bytes((1u << 20) + 4321, 21);
  ASSERT_EQ(create(p, "/w1/deep/er/a.bin"), 0);
  EXPECT_EQ(create(p, "/w1/deep/er/a.bin"), kExists);

  Rec o = open(p, "/w1/deep/er/a.bin", 3);
  ASSERT_EQ(o.error, 0);
  // The first half by a plain write, the rest by a buffer list of two.
  const size_t half = data.size() / 2;
  ASSERT_EQ(write(p, o.handle, 0, data.substr(0, half)), 0);
  // half is 526,448, which leaves 526,449 bytes: 1,000 in the first buffer and 525,449 in the
  // second. The answer must report the sum of both, and the second buffer must land right behind
  // the first for the later comparison to hold.
  const VLWriteBuffer buffers[2] = {{1000, data.data() + half}, {data.size() - half - 1000, data.data() + half + 1000}};
  Done d;
  p.asyn_write_file_2(o.handle, half, buffers, 2, &d, 0, 20000);
  ASSERT_EQ(d.wait(), 0);
  EXPECT_EQ(d.written, data.size() - half);
  ASSERT_EQ(close(p, o.handle), 0);
  // A write after the close: 9 at once.
  Done late;
  p.asyn_write_file(o.handle, 0, "x", 1, &late, 0, 20000);
  EXPECT_EQ(late.wait(), static_cast<int>(sa_err::kBadHandle));

  int e = 0;
  // Compared inside EXPECT_TRUE, so a mismatch does not print a megabyte of binary data.
  EXPECT_TRUE(get(p, "/w1/deep/er/a.bin", e) == data);
  EXPECT_EQ(e, 0);
  VLDirContent::Entry entry;
  ASSERT_EQ(attr(p, "/w1/deep/er/a.bin", &entry), 0);
  EXPECT_EQ(entry.file_len, data.size());
  EXPECT_EQ(entry.owner, "alice");

  // A create that met an existing file left its contents alone.
  EXPECT_EQ(create(p, "/w1/deep/er/a.bin"), kExists);
  EXPECT_EQ(get(p, "/w1/deep/er/a.bin", e).size(), data.size());

  // Straight under the home: no parent to check.
  put(p, "/top.txt", "top");
  EXPECT_EQ(get(p, "/top.txt", e), "top");
  // A file without a parent directory.
  EXPECT_TRUE(missing(create(p, "/nowhere/x.bin")));

  // Through a directory link into another home (to a directory alice
  // owns there): the node is made, completed and found where the link
  // leads.
  put_dir("/homed/bobd/for-aliced", "alice", 0774);
  // Links are named as user:path, unlike the plain paths of the other slots. bob:/for-alice is the
  // node /homed/bobd/for-aliced made above: every directory level has a "d" appended in its node
  // name.
  ASSERT_EQ(link(p, "bob:/for-alice", "alice:/w1/via", true), 0);
  // Mode 0774 instead of the helper's 0770: the file is alice's, and bob, who is not its owner,
  // reads it below.
  put(p, "/w1/via/linked.bin", "through the link", 0774);
  NodeProvider bob;
  ASSERT_EQ(bob.start(args("bob", "bob-pw")), 0);
  EXPECT_EQ(get(bob, "/for-alice/linked.bin", e), "through the link");
  bob.stop();
  p.stop();
}

// A length change reaches the storage node: what is read back, the
// attributes and a later write all see the new end.
TEST_F(ProviderWrite, TruncateShrinksAndGrowsTheFile) {
  NodeProvider p;
  ASSERT_EQ(p.start(args("alice", "alice-pw")), 0);
  ASSERT_EQ(mkdir(p, "/tr"), 0);
  const std::string data = pattern_bytes(300000, 41);
  put(p, "/tr/t.bin", data);
  // Works by path and needs no handle, which lets the test below change the length of a file that
  // is open elsewhere.
  auto truncate = [&](const std::string& path, uint64_t length) {
    Done d;
    p.asyn_truncate_file(path.c_str(), &d, length, 0, 20000);
    return d.wait();
  };
  int e = 0;
  // The steps build on each other, all on one file: 300000 to 1000 to 5000 to 5000 to 0 bytes.
  // Growing right after shrinking shows that the bytes cut off at 1000 do not come back; zeros
  // must stand in their place.
  struct Step {
    const char* what;
    uint64_t length;
    std::string expect;
  } steps[] = {
      {"shrunk", 1000, data.substr(0, 1000)},
      {"grown: the new bytes read as zeros", 5000, data.substr(0, 1000) + std::string(4000, '\0')},
      {"the same length again", 5000, data.substr(0, 1000) + std::string(4000, '\0')},
      {"emptied", 0, ""},
  };
  for (const Step& s : steps) {
    ASSERT_EQ(truncate("/tr/t.bin", s.length), 0) << s.what;
    VLDirContent::Entry entry;
    ASSERT_EQ(attr(p, "/tr/t.bin", &entry), 0) << s.what;
    EXPECT_EQ(entry.file_len, s.length) << s.what;
    EXPECT_TRUE(get(p, "/tr/t.bin", e) == s.expect) << s.what;
    EXPECT_EQ(e, 0) << s.what;
  }

  // With the file open for writing: the change joins the writer and the
  // next write goes on from the new end.
  put(p, "/tr/w.bin", "0123456789");
  Rec o = open(p, "/tr/w.bin", 3);
  ASSERT_EQ(o.error, 0);
  ASSERT_EQ(truncate("/tr/w.bin", 4), 0);
  // The truncation leaves "0123", and three bytes at offset 4 make "0123abc". Had the open writer
  // kept the old end of 10, the file would be longer than these 7 bytes.
  ASSERT_EQ(write(p, o.handle, 4, "abc"), 0);
  ASSERT_EQ(close(p, o.handle), 0);
  EXPECT_EQ(get(p, "/tr/w.bin", e), "0123abc");

  EXPECT_TRUE(missing(truncate("/tr/none.bin", 0)));
  EXPECT_NE(truncate("/tr", 0), 0) << "a directory has no length";
  p.stop();
}

TEST_F(ProviderWrite, OwnerChecksTable) {
  NodeProvider alice;
  ASSERT_EQ(alice.start(args("alice", "alice-pw")), 0);
  ASSERT_EQ(mkdir(alice, "/shared"), 0);
  put(alice, "/shared/doc.txt", "alice's words", 0774);
  alice.stop();

  NodeProvider bob;
  // With relative_paths off a path starts with the user's name, so bob can address alice's home as
  // /alice/... as well as his own as /bob/...
  ASSERT_EQ(bob.start(args("bob", "bob-pw", /*relative_paths=*/false)), 0);
  ASSERT_EQ(mkdir(bob, "/bob/own"), 0);
  put(bob, "/bob/own/b.txt", "bob's");
  // Bob may open and read alice's readable file, not change it.
  Rec o = open(bob, "/alice/shared/doc.txt", 3);
  ASSERT_EQ(o.error, 0);
  // The open with access 3 was granted; ownership is enforced at the write. The same handle must
  // go on serving reads, and the text read next also shows that the refused write changed nothing.
  EXPECT_EQ(write(bob, o.handle, 0, "bob was here"), kAccess);
  int last = 0;
  EXPECT_EQ(read_all(bob, o.handle, last), "alice's words");
  EXPECT_EQ(close(bob, o.handle), 0);

  // The sources and parents named here all exist, made by the lines above, so kAccess can only
  // come from the ownership check and not from a missing path. The cases run in order against the
  // same files, which relies on each refusal leaving everything in place.
  struct Case {
    const char* what;
    std::function<int()> call;
  } cases[] = {
      {"create in alice's directory", [&] { return create(bob, "/alice/shared/new.txt"); }},
      {"mkdir in alice's directory", [&] { return mkdir(bob, "/alice/shared/sub"); }},
      {"truncate alice's file",
       [&] {
         Done d;
         bob.asyn_truncate_file("/alice/shared/doc.txt", &d, 0, 0, 20000);
         return d.wait();
       }},
      {"rename alice's file", [&] { return rename(bob, "/alice/shared/doc.txt", "/bob/own/stolen.txt"); }},
      {"rename into alice's directory", [&] { return rename(bob, "/bob/own/b.txt", "/alice/shared/b.txt"); }},
      {"delete alice's file", [&] { return remove(bob, "/alice/shared/doc.txt"); }},
      {"delete alice's tree", [&] { return rmtree(bob, "/alice/shared"); }},
      {"link in alice's home", [&] { return link(bob, "bob:/bob/own/b.txt", "alice:/alice/l.txt", false); }},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), kAccess) << c.what;
  int e = 0;
  // Truncate, rename, delete and tree delete were all aimed at this file; its unchanged text shows
  // that none of them took effect before being refused.
  EXPECT_EQ(get(bob, "/alice/shared/doc.txt", e), "alice's words");
  bob.stop();

  // Root with absolute paths keeps to its own home.
  NodeProvider root;
  ASSERT_EQ(root.start(args("root", kRootPassword, false)), 0);
  EXPECT_EQ(create(root, "/bob/own/r.txt"), kAccess);
  // The home directory itself cannot be made through the slot, not even by its owner; one level
  // below it works.
  EXPECT_EQ(mkdir(root, "/root"), kAccess);
  EXPECT_EQ(mkdir(root, "/root/made"), 0);
  root.stop();
}

TEST_F(ProviderWrite, RenameAndDelete) {
  NodeProvider p;
  ASSERT_EQ(p.start(args("alice", "alice-pw")), 0);
  ASSERT_EQ(mkdir(p, "/rn"), 0);
  // The two texts differ, so the contents show which file stands behind a name after each rename.
  // In the end b.txt reads "first": c.txt, formerly a.txt, has replaced "second".
  put(p, "/rn/a.txt", "first");
  put(p, "/rn/b.txt", "second");
  EXPECT_EQ(rename(p, "/rn/a.txt", "/rn/b.txt"), kExists) << "no replace";
  ASSERT_EQ(rename(p, "/rn/a.txt", "/rn/c.txt"), 0);
  int e = 0;
  get(p, "/rn/a.txt", e);
  EXPECT_TRUE(missing(e));
  EXPECT_EQ(get(p, "/rn/c.txt", e), "first");
  ASSERT_EQ(rename(p, "/rn/c.txt", "/rn/b.txt", /*replace=*/true), 0);
  EXPECT_EQ(get(p, "/rn/b.txt", e), "first");

  // A file link: deleting it keeps the target and its contents.
  ASSERT_EQ(link(p, "alice:/rn/b.txt", "alice:/rn/links/l.txt", false), 0) << "the link's parent is made";
  EXPECT_EQ(get(p, "/rn/links/l.txt", e), "first");
  ASSERT_EQ(remove(p, "/rn/links/l.txt"), 0);
  EXPECT_EQ(get(p, "/rn/b.txt", e), "first");
  // Deleting the file removes node and contents.
  VLDirContent::Entry entry;
  // The name of the contents is kept in the namespace record, so it has to be fetched before the
  // delete removes that record.
  ASSERT_EQ(attr(p, "/rn/b.txt", &entry), 0);
  const std::string cluster_name = entry.cluster_name;
  ASSERT_EQ(remove(p, "/rn/b.txt"), 0);
  EXPECT_TRUE(missing(attr(p, "/rn/b.txt")));
  EXPECT_TRUE(missing(remove(p, "/rn/b.txt")));
  // Asks the storage layer itself. Once the node is gone the provider can no longer lead to the
  // contents, so a delete that left them behind would go unnoticed through its paths. A result of
  // -1 means no answer yet.
  struct Gone : ICAAGetFileAttrCB {
    void on_get_file_attr(uint32_t error, const char*, const ClusterFileAttr*, uint64_t) override {
      std::lock_guard lock(m);
      result = static_cast<int>(error);
      cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
    int result = -1;
  } gone;
  p.access().asyn_get_file_attr(cluster_name.c_str(), &gone, 0, 20000);
  std::unique_lock lock(gone.m);
  // The predicate is tested before sleeping, so an answer that arrived before this wait is not
  // lost.
  gone.cv.wait(lock, [&] { return gone.result != -1; });
  EXPECT_TRUE(missing(gone.result)) << gone.result;
  lock.unlock();
  p.stop();
}

TEST_F(ProviderWrite, DirectoriesTable) {
  NodeProvider p;
  ASSERT_EQ(p.start(args("alice", "alice-pw")), 0);
  ASSERT_EQ(mkdir(p, "/d1"), 0);
  EXPECT_EQ(mkdir(p, "/d1/b/c"), 0) << "only /d1 exists";
  EXPECT_EQ(mkdir(p, "/d1/b/c"), kDirExists);
  EXPECT_EQ(mkdir(p, "/d1/b"), kDirExists);
  // Order matters: b still holds c here and is refused. Once c is removed b lists as empty, and a
  // second removal of c finds nothing.
  EXPECT_EQ(rmdir(p, "/d1/b"), kNotEmpty);
  EXPECT_EQ(rmdir(p, "/d1/b/c"), 0);
  EXPECT_TRUE(list(p, "/d1/b").listing.entries.empty());
  EXPECT_TRUE(missing(rmdir(p, "/d1/b/c")));

  // A whole tree: files, subdirectories and a directory link whose target
  // must survive.
  ASSERT_EQ(mkdir(p, "/keep"), 0);
  put(p, "/keep/k.txt", "kept");
  ASSERT_EQ(mkdir(p, "/tree/x/y"), 0);
  put(p, "/tree/1.txt", "one");
  put(p, "/tree/x/2.txt", "two");
  put(p, "/tree/x/y/3.txt", "three");
  ASSERT_EQ(link(p, "alice:/keep", "alice:/tree/x/kl", true), 0);
  // Proves that the link works before the tree goes. With a dead link, the survival of /keep would
  // say nothing about whether the tree delete follows links.
  EXPECT_EQ(list(p, "/tree/x/kl").listing.entries.count("k.txt"), 1u) << "the link leads to /keep";
  ASSERT_EQ(rmtree(p, "/tree"), 0);
  EXPECT_NE(list(p, "/tree").error, 0);
  int e = 0;
  EXPECT_EQ(get(p, "/keep/k.txt", e), "kept");
  p.stop();

  // Bob may not remove a directory from alice's.
  NodeProvider bob;
  ASSERT_EQ(bob.start(args("bob", "bob-pw", false)), 0);
  // /d1/b is empty by now and would be removable for alice, so the refusal is about the owner and
  // not about kNotEmpty.
  EXPECT_EQ(rmdir(bob, "/alice/d1/b"), kAccess);
  bob.stop();
}

TEST_F(ProviderWrite, SoftLinkArguments) {
  NodeProvider p;
  ASSERT_EQ(p.start(args("alice", "alice-pw")), 0);
  ASSERT_EQ(mkdir(p, "/lk"), 0);
  put(p, "/lk/t.txt", "target");
  // "alice:" plus a path of 61 bytes is 67: the longest target that fits.
  const std::string fits = "/lk/" + std::string(57, 'n');
  // The directory must exist for the 67-byte case to succeed. The 68-byte target names nothing
  // that exists, yet kInvalid is expected and not a missing code: its length alone rules it out.
  ASSERT_EQ(mkdir(p, fits), 0);
  struct Case {
    const char* what;
    std::string target, at;
    bool is_dir;
    // The code expected from link(). -2 is a marker of this table: the loop then accepts either
    // code that missing() knows.
    int error;
  } cases[] = {
      {"target without user", "/lk/t.txt", "alice:/lk/l1", false, kInvalid},
      {"link without ':'", "alice:/lk/t.txt", "alice/lk/l1", false, kInvalid},
      {"empty user", ":/lk/t.txt", "alice:/lk/l1", false, kInvalid},
      {"relative path", "alice:lk/t.txt", "alice:/lk/l1", false, kInvalid},
      {"directory target of 67 bytes", "alice:" + fits, "alice:/lk/d67", true, 0},
      {"directory target of 68 bytes", "alice:" + fits + "x", "alice:/lk/d68", true, kInvalid},
      {"missing target", "alice:/lk/none.txt", "alice:/lk/l2", false, -2},
      {"file link", "alice:/lk/t.txt", "alice:/lk/l3", false, 0},
  };
  for (const Case& c : cases) {
    const int got = link(p, c.target, c.at, c.is_dir);
    if (c.error == -2)
      EXPECT_TRUE(missing(got)) << c.what << ": " << got;
    else
      EXPECT_EQ(got, c.error) << c.what;
  }
  VLDirContent::Entry entry;
  ASSERT_EQ(attr(p, "/lk/l3", &entry), 0);
  EXPECT_EQ(entry.flags, VLDirContent::Entry::kSoftLink);
  // 6 is the length of the text "target" in t.txt: the entry is flagged as a link but reports the
  // size of the file it leads to.
  EXPECT_EQ(entry.file_len, 6u);
  p.stop();
}

TEST_F(ProviderWrite, DiskSpaceIsTheNodesSum) {
  NodeProvider p;
  ASSERT_EQ(p.start(args("alice", "alice-pw")), 0);
  Done d;
  p.asyn_get_disk_free(&d, 0, 20000);
  ASSERT_EQ(d.wait(), 0);
  // The test knows no exact figures, so it checks how they relate: some space in total, no more
  // free than that, and all free space available to alice, whose record sets no limit.
  EXPECT_GT(d.space.total_bytes, 0u);
  EXPECT_EQ(d.space.free_bytes_available, d.space.total_free_bytes);
  EXPECT_LE(d.space.total_free_bytes, d.space.total_bytes);
  p.stop();
}

// A ZooKeeper client of the test's own, holding the credential given (or
// none).
class Outsider {
 public:
  explicit Outsider(const zkauth::Credential* credential) {
    // Returns before the session is up; the watcher reports the state later from the client's own
    // thread. It may fire at once, which is fine, as the members are initialized before the
    // constructor's body runs.
    handle_ = zookeeper_init(zk_address().c_str(), &Outsider::watcher, 10000, nullptr, this, 0);
    {
      // The lock lives in a block of its own so that the watcher can take mutex_ during
      // add_auth(). A wait that runs out is not reported here; ready() shows it.
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::seconds(30), [&] { return state_ == ZOO_CONNECTED_STATE; });
    }
    if (credential != nullptr) auth_ = zkauth::add_auth(handle_, *credential, 30000);
  }
  ~Outsider() {
    // Closing in the destructor's body ends the callbacks while the mutex and condition variable
    // that the watcher uses still exist.
    if (handle_ != nullptr) zookeeper_close(handle_);
  }
  // auth_ starts as ZOK, so a client without a credential is ready once connected. A wrong secret
  // passes too: ZooKeeper's digest scheme accepts whatever pair it is given, and the refusal comes
  // later, from a node's ACL.
  bool ready() {
    std::lock_guard lock(mutex_);
    return state_ == ZOO_CONNECTED_STATE && auth_ == ZOK;
  }
  zhandle_t* handle() { return handle_; }

 private:
  static void watcher(zhandle_t*, int type, int state, const char*, void* context) {
    // Node events carry no news of the connection and are skipped. Session events overwrite the
    // state, so a lost connection turns ready() false again.
    if (type != ZOO_SESSION_EVENT) return;
    auto* self = static_cast<Outsider*>(context);
    std::lock_guard lock(self->mutex_);
    self->state_ = state;
    self->changed_.notify_all();
  }
  zhandle_t* handle_ = nullptr;
  int auth_ = ZOK;
  std::mutex mutex_;
  std::condition_variable changed_;
  int state_ = 0;  // guarded by mutex_
};

uint64_t used_bytes(const std::string& record) {
  uint64_t used = 0;
  // The record arrives as raw bytes with no promise of alignment, so the field is copied out and
  // not read through a cast pointer. A record of another size counts as 0 used.
  if (record.size() == sizeof(UserRecord)) std::memcpy(&used, record.data() + offsetof(UserRecord, used), 8);
  return used;
}

// Users and the namespace belong to the cluster's peers: a ZooKeeper client
// without the cluster's credential (none, or another secret under the same
// name) can neither read nor change them, while the provider logs in and
// books the space its user fills as before.
TEST_F(ProviderWrite, UsersAndNamespaceAreClosedToClientsWithoutTheCredential) {
  zkauth::Credential cluster;
  std::string why;
  ASSERT_TRUE(zkauth::load_credential(cluster, why)) << why;
  // Taken before the write below: other tests also write as alice, so the booking is checked as a
  // difference and not as a total.
  std::string before;
  ASSERT_TRUE(zk().get("/sys/users/alice", before));

  NodeProvider p;
  ASSERT_EQ(p.start(args("alice", "alice-pw")), 0);
  put(p, "/acl-a.bin", "twelve bytes");
  ASSERT_EQ(rename(p, "/acl-a.bin", "/acl-b.bin"), 0);
  // Relative to alice's home /homed/aliced; a file's node name ends in "f" where a directory's
  // ends in "d".
  const std::string file_node = "/homed/aliced/acl-b.binf";

  // Made by the provider: the fixed nodes at root's first login, a file
  // and the node a rename made.
  for (const char* node : {"/sys", "/sys/users", "/sys/users/root", "/homed", "/homed/rootd", file_node.c_str()}) {
    ACL_vector acl{};
    Stat stat{};
    ASSERT_EQ(zoo_get_acl(zk().handle(), node, &acl, &stat), ZOK) << node;
    // Exactly one entry: a second one, such as read access for everybody, would open the node
    // although the digest entry is right.
    ASSERT_EQ(acl.count, 1) << node;
    EXPECT_STREQ(acl.data[0].id.scheme, "digest") << node;
    EXPECT_EQ(acl.data[0].id.id, zkauth::digest_id(cluster)) << node;
    EXPECT_EQ(acl.data[0].perms, ZOO_PERM_ALL) << node;
    deallocate_ACL_vector(&acl);
  }

  zkauth::Credential other = cluster;
  // The name stays the cluster's and just the secret differs, so matching the name alone would not
  // be enough to get in.
  other.secret = "not-the-cluster-secret";
  struct Case {
    const char* what;
    const zkauth::Credential* credential;
  } cases[] = {{"no credential", nullptr}, {"another secret", &other}};
  const std::string junk(sizeof(UserRecord), 'j');
  for (const Case& c : cases) {
    Outsider outsider(c.credential);
    ASSERT_TRUE(outsider.ready()) << c.what;
    zhandle_t* h = outsider.handle();
    char buffer[1024];
    int length = sizeof buffer;
    String_vector children{};
    EXPECT_EQ(zoo_get(h, "/sys/users/alice", 0, buffer, &length, nullptr), ZNOAUTH) << c.what;
    EXPECT_EQ(zoo_get_children(h, "/sys/users", 0, &children), ZNOAUTH) << c.what;
    EXPECT_EQ(zoo_set(h, "/sys/users/alice", junk.data(), static_cast<int>(junk.size()), -1), ZNOAUTH) << c.what;
    // ZooKeeper judges creating and deleting by the ACL of the parent, here /sys/users, while
    // reading, setting and changing the ACL go by the node's own. The calls together therefore
    // cover both nodes. Version -1 matches every version, so a version conflict cannot hide the
    // ACL's answer.
    EXPECT_EQ(zoo_create(h, "/sys/users/mallory", junk.data(), static_cast<int>(junk.size()), &ZOO_OPEN_ACL_UNSAFE,
                         0, nullptr, 0),
              ZNOAUTH)
        << c.what;
    EXPECT_EQ(zoo_delete(h, "/sys/users/alice", -1), ZNOAUTH) << c.what;
    EXPECT_EQ(zoo_set_acl(h, "/sys/users/alice", -1, &ZOO_OPEN_ACL_UNSAFE), ZNOAUTH) << c.what;
    // The length is both input and output of zoo_get(), so it has to be the buffer's size again
    // before the next call.
    length = sizeof buffer;
    EXPECT_EQ(zoo_get(h, file_node.c_str(), 0, buffer, &length, nullptr), ZNOAUTH) << c.what;
    EXPECT_EQ(zoo_set(h, file_node.c_str(), junk.data(), 104, -1), ZNOAUTH) << c.what;
  }

  // The provider's NodeAccess books what alice wrote on her record.
  std::string after;
  // The booking reaches the record some time after the write, so it is polled for: 600 rounds of
  // 100 ms, about a minute. "twelve bytes" is 12 bytes long. The check after the loop repeats the
  // condition so that running out of rounds fails the test.
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(zk().get("/sys/users/alice", after));
    if (used_bytes(after) >= used_bytes(before) + 12) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(used_bytes(after), used_bytes(before) + 12);
  EXPECT_EQ(after.substr(0, offsetof(UserRecord, address)), before.substr(0, offsetof(UserRecord, address)))
      << "the password field is untouched";
  EXPECT_EQ(remove(p, "/acl-b.bin"), 0);
  p.stop();
}

// Two users logged in by two providers of one process share its one
// NodeAccess: each file is its writer's, each user's space is booked to
// that user alone (not to the user of the provider that started first),
// and a user past its quota is refused while the other's write goes on.
TEST_F(ProviderWrite, EachProviderWritesAndBooksAsItsOwnUser) {
  constexpr uint64_t kDaveQuota = 3000;
  // Writes the record afresh with nothing used, so the exact totals below count from zero.
  add_user("carol", "carol-pw", true);
  add_user("dave", "dave-pw", true, kDaveQuota);
  static int run = 0;  // fresh file names when the test is repeated
  const std::string c_file = "/own-" + std::to_string(run) + "-c.bin";
  // The counter goes up in the second name alone, so both files of a run share its number:
  // /own-0-c.bin and /own-0-d.bin, then /own-1-c.bin and /own-1-d.bin.
  const std::string d_file = "/own-" + std::to_string(run++) + "-d.bin";

  NodeProvider carol;  // first: NodeAccess's default user is carol's
  ASSERT_EQ(carol.start(args("carol", "carol-pw")), 0);
  NodeProvider dave;
  ASSERT_EQ(dave.start(args("dave", "dave-pw")), 0);
  ASSERT_EQ(create(carol, c_file), 0);
  ASSERT_EQ(create(dave, d_file), 0);
  Rec c = open(carol, c_file, 3);
  Rec d = open(dave, d_file, 3);
  ASSERT_EQ(c.error, 0);
  ASSERT_EQ(d.error, 0);
  const std::string c_data = pattern_bytes(5000, 51);
  const std::string d_data = pattern_bytes(2000, 52);
  ASSERT_EQ(write(carol, c.handle, 0, c_data), 0);
  ASSERT_EQ(write(dave, d.handle, 0, d_data), 0);

  VLDirContent::Entry entry;
  ASSERT_EQ(attr(carol, c_file, &entry), 0);
  EXPECT_EQ(entry.owner, "carol");
  ASSERT_EQ(attr(dave, d_file, &entry), 0);
  EXPECT_EQ(entry.owner, "dave");
  // Asks the access layer for its running figures by the path of the user's record. What is stored
  // in ZooKeeper is checked separately, after both providers have stopped.
  const auto booked = [](const std::string& user) {
    uint64_t used = 0, total = 0;
    EXPECT_TRUE(get_user_space_info(("/sys/users/" + user).c_str(), &used, &total)) << user;
    return std::make_pair(used, total);
  };
  // The amounts differ, so space booked to the wrong user, or 7000 booked to one of them, cannot
  // go unnoticed.
  EXPECT_EQ(booked("carol"), std::make_pair(uint64_t{5000}, ~uint64_t{0}));
  EXPECT_EQ(booked("dave"), std::make_pair(uint64_t{2000}, kDaveQuota));

  // Dave's next 2000 bytes would take him to 4000 of 3000: refused, while
  // carol's write sent at the same time goes on.
  const std::string more = pattern_bytes(2000, 53);
  Done c_more, d_more;
  // Both writes are sent before either is waited for, so they can be under way together. They
  // share the buffer `more`, which outlives both waits.
  carol.asyn_write_file(c.handle, c_data.size(), more.data(), static_cast<uint32_t>(more.size()), &c_more, 0, 20000);
  dave.asyn_write_file(d.handle, d_data.size(), more.data(), static_cast<uint32_t>(more.size()), &d_more, 0, 20000);
  EXPECT_EQ(c_more.wait(), 0);
  EXPECT_EQ(d_more.wait(), kQuotaExceeded);
  const auto truncate = [](NodeProvider& p, const std::string& path, uint64_t length) {
    Done t;
    p.asyn_truncate_file(path.c_str(), &t, length, 0, 20000);
    return t.wait();
  };
  // Growing from 2000 to 5000 would pass the limit of 3000 without a single byte being written.
  EXPECT_EQ(truncate(dave, d_file, 5000), kQuotaExceeded) << "a growth by truncation is dave's too";
  EXPECT_EQ(truncate(carol, c_file, 1000), 0);
  // Carol went from 5000 to 7000 with the second write and down to 1000 by truncation, so
  // shrinking gives space back. Dave still stands at 2000: neither of his refused calls left
  // anything booked.
  EXPECT_EQ(booked("carol"), std::make_pair(uint64_t{1000}, ~uint64_t{0}));
  EXPECT_EQ(booked("dave"), std::make_pair(uint64_t{2000}, kDaveQuota));
  ASSERT_EQ(close(carol, c.handle), 0);
  ASSERT_EQ(close(dave, d.handle), 0);
  int e = 0;
  EXPECT_TRUE(get(dave, d_file, e) == d_data) << "the refused write left the file as it was";

  // The last stop writes the bookings to each user's own record.
  dave.stop();
  carol.stop();
  for (const auto& [user, used] : {std::make_pair("carol", uint64_t{1000}), std::make_pair("dave", uint64_t{2000})}) {
    std::string record;
    ASSERT_TRUE(zk().get(std::string("/sys/users/") + user, record)) << user;
    // Read from ZooKeeper directly, with both providers stopped: the figures must have reached
    // each user's record and not just the running totals checked above.
    EXPECT_EQ(used_bytes(record), used) << user;
  }
}

}  // namespace
