// Opens of a cluster file, each followed by one 1 MiB read and the close,
// per second: through NodeProvider (path resolution in ZooKeeper, the
// handle table, then NodeAccess) against the same sequence sent to
// NodeAccess alone by the file's cluster name, in the same run, 8 sequences
// in flight. The cluster is real and on loopback: a ZooKeeper server of the
// program's own, the meta server's bootstrap (tools/httpstub) and our
// storage service in this process. The last line is the ratio provider /
// NodeAccess alone.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include "bench/in_flight_window.h"
#include "bench/median_ratio.h"
#include "storage/common/answer_latch.h"
#include "storage/provider/node_provider.h"
#include "storage/provider/tests/cluster_rig.h"

namespace {

// The file is kPieces * kPiece = 8 MiB long, and every read offset is a multiple of kPiece below
// that, so a full-length answer is expected for each read.
constexpr uint32_t kPiece = 1u << 20;
constexpr uint32_t kPieces = 8;
constexpr int kInFlight = 8;
constexpr char kRootPassword[] = "bench-root-pw";
constexpr char kPath[] = "/bench/stream.data";

using Window = bench::InFlightWindow<kInFlight>;

// One answer waited for (set-up only).
class Wait : public ICreateFileNT, public IOpenFileNT, public IWriteFileNT, public ICloseFileNT, public ICreateDirNT,
             public IGetFileAttrNT {
 public:
  void on_create_file(int ret, const char*, uint64_t) override { latch_.settle(ret); }
  void on_open_file(int ret, const char*, uint64_t h, unsigned, uint64_t) override {
    // The handle is stored inside settle(), so the set-up thread can read it once wait() has
    // returned.
    latch_.settle(ret, [&] { handle = h; });
  }
  void on_write_file(int ret, uint64_t, uint64_t, unsigned, unsigned, uint64_t) override { latch_.settle(ret); }
  void on_close_file(int ret, uint64_t, uint64_t) override { latch_.settle(ret); }
  void on_create_dir(int ret, const char*, uint64_t) override { latch_.settle(ret); }
  void on_get_file_attr(int ret, const char*, const VLDirContent::Entry* entry, uint64_t) override {
    latch_.settle(ret, [&] { cluster_name = entry->cluster_name; });
  }
  int wait() { return latch_.wait(); }
  uint64_t handle = 0;       // set under the latch
  std::string cluster_name;  // set under the latch

 private:
  AnswerLatch latch_;
};

struct Setup {
  // A failed set-up leaves ok false instead of throwing; both benchmarks test it and skip.
  Setup() { ok = prepare(); }
  ~Setup() { provider.stop(); }

  // Gives back false so that a step can report and leave prepare() in one statement. The cluster
  // step passes 0 because it has no error code of its own.
  static bool fail(const char* step, int error) {
    std::fprintf(stderr, "set-up failed at %s: %d\n", step, error);
    return false;
  }
  bool prepare() {
    setenv("REPLAYER_ROOT_INITIAL_PASSWORD", kRootPassword, 1);
    // The node's record goes into ZooKeeper as the struct's raw bytes, before the provider starts.
    const NodeRecord record = cluster.node().record(0x40000000, 1);
    if (!cluster.ok() || !cluster.zk().put("/nodes_1/node-a", &record, sizeof record)) return fail("cluster", 0);
    NodeProvider::StartArgs args;
    args.host = "127.0.0.1";
    args.port = cluster.meta_port();
    args.user = "root";
    args.password = kRootPassword;
    args.config_dir = cluster.cfg();
    args.mapped = false;
    args.root_initial_password = kRootPassword;
    if (int e = provider.start(args); e != 0) return fail("login", e);
    // Each request gets a Wait of its own and is waited for before the next one goes out, because
    // the steps build on each other: directory, file, handle, contents.
    Wait dir;
    provider.asyn_create_dir("/bench", &dir, 0770, 0, 20000);
    if (int e = dir.wait(); e != 0) return fail("mkdir", e);
    Wait created;
    FileCreateOptions options;
    provider.asyn_create_file(kPath, &created, &options, 0770, 1, 0, 0, 0, 20000);
    if (int e = created.wait(); e != 0) return fail("create", e);
    Wait opened;
    provider.asyn_open_file(kPath, 3, &opened, 0, 20000);
    if (int e = opened.wait(); e != 0) return fail("open", e);
    const std::string piece(kPiece, 'p');
    // Fills offsets 0 to 7 MiB one piece at a time. Without this the reads would come back short
    // and count as failures. Waiting inside the loop also keeps `piece` and `wrote` alive until
    // the answer is in.
    for (uint32_t i = 0; i < kPieces; ++i) {
      Wait wrote;
      provider.asyn_write_file(opened.handle, uint64_t{i} * kPiece, piece.data(), kPiece, &wrote, 0, 20000);
      if (int e = wrote.wait(); e != 0) return fail("write", e);
    }
    Wait closed;
    provider.asyn_close_file(opened.handle, &closed, 0, 20000);
    if (int e = closed.wait(); e != 0) return fail("close", e);
    Wait attr;
    provider.asyn_get_file_attr(kPath, &attr, 0, 20000);
    if (int e = attr.wait(); e != 0) return fail("attributes", e);
    // Kept for AccessSequence, which opens the same file by this name and so does no path
    // resolution.
    cluster_name = attr.cluster_name;
    return true;
  }

  // Declared before the provider, so it is destroyed after it: the services outlive their client.
  provider_test::Cluster cluster;
  NodeProvider provider;
  std::string cluster_name;
  bool ok = false;
};

// Destroyed at exit, which ends the ZooKeeper server and the bootstrap
// stub the cluster started.
Setup& setup() {
  // Built on the first call, ahead of the timed loop, and shared by both benchmarks and their
  // repeated runs.
  static Setup s;
  return s;
}

// open -> read 1 MiB -> close through the provider.
class ProviderSequence final : public IOpenFileNT, public IReadFileNT, public ICloseFileNT {
 public:
  // Lives on the heap and deletes itself in end(). The window is only referenced, so it must
  // outlast every sequence.
  ProviderSequence(NodeProvider& p, Window& w, uint64_t offset) : p_(p), w_(w), offset_(offset) {}
  // Nothing may follow this call: the chain of callbacks it starts ends in the deletion of this
  // object.
  void begin() { p_.asyn_open_file(kPath, 1, this, 0, 20000); }
  void on_open_file(int ret, const char*, uint64_t handle, unsigned, uint64_t) override {
    // A failed open leaves no handle to close, so the sequence ends here.
    if (ret != 0) return end(false);
    handle_ = handle;
    p_.asyn_read_file(handle, offset_, kPiece, this, 0, true, 2, false, 0, 20000);
  }
  void on_read_file(int ret, uint64_t, const char*, uint64_t, unsigned, unsigned length, uint64_t) override {
    // The result is only remembered, since the handle has to be closed after a failed read too. A
    // short read counts as failed.
    ok_ = ret == 0 && length == kPiece;
    p_.asyn_close_file(handle_, this, 0, 20000);
  }
  void on_close_file(int ret, uint64_t, uint64_t) override { end(ok_ && ret == 0); }

 private:
  void end(bool ok) {
    // Once done() has been called the window may be drained and gone, so only the deletion comes
    // after it.
    w_.done(ok);
    delete this;
  }
  NodeProvider& p_;
  Window& w_;
  const uint64_t offset_;
  uint64_t handle_ = 0;
  bool ok_ = false;
};

// The same by cluster name, straight to NodeAccess.
class AccessSequence final : public ICAAOpenFileCB, public ICAAReadFileCB, public ICAACloseFileCB {
 public:
  // `name` is kept by reference; it is Setup's cluster_name, which lives until exit.
  AccessSequence(IAsynNodeAccess& a, const std::string& name, Window& w, uint64_t offset)
      : a_(a), name_(name), w_(w), offset_(offset) {}
  void begin() { a_.asyn_open_file(nullptr, name_.c_str(), 4, this, 3, 0, 20000); }
  void on_open_file(uint32_t ret, const char*, int32_t, uint64_t handle, uint32_t, uint64_t) override {
    // Same rules as in ProviderSequence: no close without a handle, but a close after every read,
    // good or bad.
    if (ret != 0) return end(false);
    handle_ = handle;
    a_.asyn_read_file(handle, offset_, kPiece, this, true, 0, 2, false, 0, 20000);
  }
  void on_read_file(uint32_t ret, uint64_t, const char*, uint64_t, uint32_t, uint32_t length, bool,
                    uint64_t) override {
    ok_ = ret == 0 && length == kPiece;
    a_.asyn_close_file(handle_, this, 0);
  }
  void on_close_file(uint32_t ret, uint64_t, uint64_t) override { end(ok_ && ret == 0); }

 private:
  void end(bool ok) {
    w_.done(ok);
    delete this;
  }
  IAsynNodeAccess& a_;
  const std::string& name_;
  Window& w_;
  const uint64_t offset_;
  uint64_t handle_ = 0;
  bool ok_ = false;
};

void BM_OpenReadCloseThroughProvider(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("cluster set-up failed");
  Window window;
  uint64_t piece = 0;
  for (auto _ : state) {
    // Takes the slot that the sequence's end() gives back through done(). The offset then cycles
    // through the file: piece 9 gives 9 % 8 = 1, so it reads from 1 MiB.
    window.take();
    (new ProviderSequence(s.provider, window, (piece++ % kPieces) * kPiece))->begin();
  }
  // Sequences still running hold a reference to `window`, so it must be drained before it leaves
  // scope and before the failures are counted. The timed loop is already over here, so this wait
  // is not measured.
  window.drain();
  if (window.failures() != 0) state.SkipWithError("sequences failed");
  // kIsRate divides by the elapsed time: 3000 iterations in 1.5 s give 2000.
  state.counters["opens_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Keeps the loop, offsets and counter of the provider's benchmark, so that the ratio compares only
// the way in. It uses the provider's own NodeAccess, not a second one.
void BM_OpenReadCloseThroughNodeAccess(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("cluster set-up failed");
  Window window;
  uint64_t piece = 0;
  for (auto _ : state) {
    window.take();
    (new AccessSequence(s.provider.access(), s.cluster_name, window, (piece++ % kPieces) * kPiece))->begin();
  }
  window.drain();
  if (window.failures() != 0) state.SkipWithError("sequences failed");
  state.counters["opens_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Real time is needed because the loop mostly waits for answers; the thread's CPU time would leave
// that out and inflate the rate.
BENCHMARK(BM_OpenReadCloseThroughProvider)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_OpenReadCloseThroughNodeAccess)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  // The counter key and the two names must match the strings and functions above. The first name
  // is the ratio's numerator, so 0.9 means the provider reaches 90% of NodeAccess alone.
  return bench::run_with_median_ratio(argc, argv, "opens_per_s", "BM_OpenReadCloseThroughProvider",
                                      "BM_OpenReadCloseThroughNodeAccess",
                                      "provider / NodeAccess alone, open + 1 MiB read + close per second");
}
