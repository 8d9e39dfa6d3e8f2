// The recording feed's storage side on a 10-minute recording of four
// participants (written once by the recording writer): loading the index and
// reading every block of every data file through the feed's block cache
// (over the local-directory storage), against reading the same files
// straight from our storage service over loopback TCP and straight from
// disk, in pieces of the same size; and the feed's whole road through the
// cluster: the recording imported into a cluster of this run's own
// (ZooKeeper server, bootstrap stub, our storage service) and read by the
// feed's ClusterStorage over the namespace provider, NodeAccess and the
// storage agent.
//
//   build/bench/recfeed_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>

#include "avcore/testing/temp_dir.h"
#include "bench/wire_client.h"
#include "recfeed/file_reader.h"
#include "recfeed/index_manager.h"
#include "recfeed/cluster_storage.h"
#include "recfeed/local_storage.h"
#include "recfeed/resource_manager.h"
#include "storage/wire/msg_data.h"
#include "storage/wire/msg_file.h"
#include "storage/provider/node_provider_api.h"
#include "storage/provider/ns_records.h"
#include "storage/provider/tests/cluster_rig.h"
#include "tools/recwriter/cluster_import.h"
#include "tools/recwriter/recording_writer.h"
#include "tools/storage-service/storage_service.h"

namespace {

// One piece size for the roads compared here: the feed's read_unit and offset step, the length of
// each storage service request and the disk read buffer. Changing it in one place only would make
// the rates incomparable.
constexpr uint32_t kUnit = 128 * 1024;

struct Recording {
  // Runs once, through recording(). Loading the media comes first, and write_recording is tried
  // only if that succeeds. Either failure ends the process, since the benchmarks have nothing to
  // read without the files.
  Recording() {
    recwriter::MediaPaths paths = recwriter::media_paths_in(RECWRITER_MEDIA_DIR);
    recwriter::MediaSources media;
    recwriter::RecordingPlan plan;
    plan.seed = 1;
    plan.participants = 4;
    plan.duration_ms = 600000;
    std::string error;
    if (!recwriter::load_media(paths, media, error) ||
        !recwriter::write_recording(dir.path(), plan, media, written, error)) {
      std::fprintf(stderr, "recfeed_bench: %s\n", error.c_str());
      std::abort();
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(written.local_dir)) {
      if (!e.is_regular_file()) continue;
      // Cuts the temp directory off but keeps the slash after it: with dir /tmp/x, the file
      // /tmp/x/a/b.data becomes /a/b.data. The name therefore works below any storage rooted at
      // dir, and dir.path() + name gives the real path again.
      std::string name = e.path().string().substr(dir.path().size());
      all_files.emplace_back(name, e.file_size());
      if (e.path().extension() == ".data") {
        data_files.push_back(name);
        bytes += e.file_size();
      }
    }
  }
  std::vector<std::pair<std::string, uint64_t>> all_files;  // every file and its size
  avtest::TempDir dir;
  recwriter::WrittenRecording written;
  std::vector<std::string> data_files;
  // Sum of the .data files only, index files left out. The throughput figures of the feed, disk
  // and service benchmarks all use it as their base.
  uint64_t bytes = 0;
};

// Built on the first call and shared from then on, so the benchmarks read the same files, and one
// that changes a file must put it back.
Recording& recording() {
  static Recording r;
  return r;
}

// Turns the reader's callback into a blocking wait for one read at a time. done_ is kept under the
// mutex, so a callback that comes before wait_end is not lost, and wait_end clears it so that the
// same object serves the next read.
class Waiter : public recfeed::IFileReaderAsynReadBlockNT {
 public:
  void on_file_reader_read_block(int error, const std::string&, uint64_t, recfeed::BlockRef block,
                                 uint64_t, uint32_t) override {
    std::lock_guard lock(mutex_);
    done_ = true;
    // A missing block and an error end the file just as its last block does, so the caller's loop
    // cannot run on after a failed read.
    end_ = !block || block->end_of_file || error != 0;
    // Notified with the lock still held: wait_end cannot return, and the object cannot go away,
    // before notify_all is done.
    cv_.notify_all();
  }
  bool wait_end() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
    done_ = false;
    return end_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool end_ = false;
};

// The recording copied into a cluster of the run's own; ended at exit.
struct ClusterCopy {
  static constexpr const char* kRootPassword = "bench-root-pw";
  static constexpr const char* kUser = "recsvc";
  static constexpr const char* kPassword = "recsvc-bench-pw";

  // The cluster member is constructed before this body runs, and so is the default of ok, which
  // therefore does not overwrite the result of prepare().
  ClusterCopy() { ok = prepare(); }
  // Returns false so that a step of prepare() can report and leave in one statement; steps without
  // an error code of their own pass 0.
  static bool fail(const char* step, int error) {
    std::fprintf(stderr, "recfeed_bench: cluster set-up failed at %s: %d\n", step, error);
    return false;
  }
  // The same login string serves the provider calls of the set-up and, as the last argument of
  // reader.start, the feed's cluster storage.
  std::string login(const char* user, const char* password) const {
    return "127.0.0.1:" + std::to_string(cluster.meta_port()) + "," + user + "," + password + ",1,0";
  }
  bool prepare() {
    setenv("REPLAYER_ROOT_INITIAL_PASSWORD", kRootPassword, 1);
    const NodeRecord record = cluster.node().record(0x40000000, 1);
    if (!cluster.ok() || !cluster.zk().put("/nodes_1/node-a", &record, sizeof record)) return fail("cluster", 0);
    // Only the success of this login matters: the provider is destroyed unused, and the account
    // records below are put straight into ZooKeeper.
    IVelFSAsynProvider* root = nullptr;
    if (int e = create_velfs_asyn_provider(login("root", kRootPassword).c_str(), &root, cluster.cfg().c_str()); e != 0)
      return fail("root login", e);
    destroy_velfs_asyn_provider(root);
    // As an older administration tool writes it: the password in clear,
    // stored hashed by the first login.
    UserRecord user;
    std::strncpy(user.password, kPassword, sizeof user.password - 1);
    // The largest uint64_t, which no size of recording can exceed.
    user.quota = ~uint64_t{0};
    NamespaceRecord home;
    std::strncpy(home.owner, kUser, sizeof home.owner - 1);
    // For recsvc the two paths are /sys/users/recsvc and /homed/recsvcd; the home's name has a d
    // at its end, while its owner field holds the plain user name. Both records must be there
    // before the service login that follows.
    if (!cluster.zk().put(std::string("/sys/users/") + kUser, &user, sizeof user) ||
        !cluster.zk().put(std::string("/homed/") + kUser + "d", &home, sizeof home))
      return fail("service account", 0);
    IVelFSAsynProvider* writer = nullptr;
    if (int e = create_velfs_asyn_provider(login(kUser, kPassword).c_str(), &writer, cluster.cfg().c_str()); e != 0)
      return fail("service login", e);
    Recording& r = recording();
    recwriter::ImportStats stats;
    std::string error;
    const bool copied = recwriter::import_recording(*writer, r.dir.path(), r.written.directory, stats, error);
    // Destroyed before the result is looked at, so a failed import releases the provider as well.
    destroy_velfs_asyn_provider(writer);
    if (!copied) {
      std::fprintf(stderr, "recfeed_bench: %s\n", error.c_str());
      return fail("import", 0);
    }
    return true;
  }

  provider_test::Cluster cluster;
  bool ok = false;
};

ClusterCopy& cluster_copy() {
  static ClusterCopy c;
  return c;
}

enum class Road { kLocalDirectory, kCluster };

void read_index_and_blocks(benchmark::State& state, Road road) {
  Recording& r = recording();
  // cluster_copy() is reached only on the cluster road, so running the local benchmark alone
  // starts no cluster. The set-up happens here, ahead of the timed loop.
  if (road == Road::kCluster && !cluster_copy().ok) {
    state.SkipWithError("cluster set-up");
    return;
  }
  for (auto _ : state) {
    // The reader, its resource manager and the index are made anew in each pass, so a pass cannot
    // profit from what the one before it loaded into them. The kernel's page cache is not dropped
    // between passes.
    recfeed::ResourceManager stats;
    recfeed::FileReader reader(stats);
    recfeed::FileReaderSettings settings;
    settings.read_unit = kUnit;
    settings.concurrent_read_tasks = 5;
    recfeed::RecordingName name;
    name.address = r.written.address;
    recfeed::parse_url(name);
    const int started =
        road == Road::kCluster
            ? reader.start(name, settings, recfeed::make_cluster_storage(),
                           cluster_copy().login(ClusterCopy::kUser, ClusterCopy::kPassword))
            : reader.start(name, settings, std::make_unique<recfeed::LocalDirStorage>(r.dir.path(), 4), "");
    if (started != 0) std::abort();
    recfeed::IndexManager index;
    // The index is read through the reader's own storage, so the reader must have been started
    // first.
    if (index.start(*reader.storage(), r.written.directory, &reader) != 0) std::abort();
    Waiter waiter;
    for (const auto& file : r.data_files) {
      // No file size is checked here: the offset goes 0, 131072, 262144 and so on until the waiter
      // reports the end. Each read is waited for before the next is asked, so this loop has one
      // request under way at a time.
      for (uint64_t offset = 0;; offset += kUnit) {
        reader.asyn_read_block(file, offset, &waiter, 0);
        if (waiter.wait_end()) break;
      }
    }
    benchmark::DoNotOptimize(stats.cached_bytes());
    // Stopped by hand while the waiter and the index still exist; at the end of the scope both are
    // destroyed before the reader.
    reader.stop();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.bytes));
}

void BM_FeedIndexAndBlocks(benchmark::State& state) { read_index_and_blocks(state, Road::kLocalDirectory); }
// Real time is used because the benchmark's thread mostly waits for callbacks, and its own CPU
// time would leave that waiting out.
BENCHMARK(BM_FeedIndexAndBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FeedIndexAndBlocksThroughCluster(benchmark::State& state) { read_index_and_blocks(state, Road::kCluster); }
BENCHMARK(BM_FeedIndexAndBlocksThroughCluster)->Unit(benchmark::kMillisecond)->UseRealTime();

// Memory of an index load beside a damaged index file: 96 MiB appended to
// one sound index, zeroed (a preallocating recorder that stopped early) or
// random, against the clean recording. The counter is the peak resident
// size the load added (the high-water mark is reset before it), in MB.
uint64_t status_kb(const char* field) {
  // Gives 0 both when the file cannot be opened and when no line starts with the field.
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  uint64_t kb = 0;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // strtoull skips the blanks after the field name and stops at the unit, so "VmRSS:   51200 kB"
    // gives 51200.
    if (std::strncmp(line, field, n) == 0) kb = std::strtoull(line + n, nullptr, 10);
  }
  std::fclose(f);
  return kb;
}

void BM_IndexLoadPeakBesideADamagedFile(benchmark::State& state) {
  Recording& r = recording();
  std::string index;
  // all_files keeps its order for the whole run, so each damage level is tried on the same index
  // file.
  for (const auto& [name, size] : r.all_files) {
    if (name.find("_2_") != std::string::npos && name.ends_with(".idx")) {
      index = r.dir.path() + name;
      break;
    }
  }
  if (index.empty()) std::abort();
  const uint64_t clean_size = std::filesystem::file_size(index);
  const int damage = static_cast<int>(state.range(0));
  if (damage != 0) {
    // 96 << 20 is 100663296 bytes, already zeroed, which is the tail for damage 1. Damage 2
    // overwrites it with 12582912 words of 8 bytes from a fixed seed, the same in every run. The
    // string is gone before the high-water mark is reset.
    std::string bytes(96u << 20, '\0');
    if (damage == 2) {
      std::mt19937_64 random(7);
      for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
        const uint64_t word = random();
        std::memcpy(bytes.data() + at, &word, 8);
      }
    }
    std::FILE* f = std::fopen(index.c_str(), "ab");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  double peak_mb = 0;
  for (auto _ : state) {
    {
      std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
      if (f != nullptr) {
        std::fputs("5", f);  // the high-water mark starts again from here
        // The buffered "5" reaches the kernel when the file is closed, so the close must come
        // before the resident size is taken as the base.
        std::fclose(f);
      }
    }
    const uint64_t before = status_kb("VmRSS:");
    recfeed::LocalDirStorage storage(r.dir.path(), 4);
    storage.start("");
    {
      // The inner scope destroys the manager before the storage it was started on is stopped.
      recfeed::IndexManager manager;
      if (manager.start(storage, r.written.directory, nullptr) != 0) std::abort();
      benchmark::DoNotOptimize(manager.entry_count());
    }
    storage.stop();
    // The high-water mark still holds the peak although the index is already freed. With 51200 kB
    // before and a mark of 61440 kB, the result is 10 MB.
    peak_mb = static_cast<double>(status_kb("VmHWM:") - before) / 1024.0;
  }
  state.counters["peak_added_MB"] = peak_mb;
  // Cuts the tail off again, so that the next damage level and the benchmarks after it find the
  // index at the size noted in all_files.
  std::filesystem::resize_file(index, clean_size);
}
BENCHMARK(BM_IndexLoadPeakBesideADamagedFile)
    ->ArgName("damage")  // 0 none, 1 a 96 MiB zeroed tail, 2 a 96 MiB random tail
    ->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StraightFromDisk(benchmark::State& state) {
  Recording& r = recording();
  std::vector<char> buffer(kUnit);
  for (auto _ : state) {
    // Reads index files as well as data files, walking the directory again in each pass.
    for (const auto& e : std::filesystem::recursive_directory_iterator(r.written.local_dir)) {
      if (!e.is_regular_file()) continue;
      int fd = ::open(e.path().c_str(), O_RDONLY);
      while (::read(fd, buffer.data(), buffer.size()) > 0) {
      }
      ::close(fd);
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.bytes));
}
BENCHMARK(BM_StraightFromDisk)->Unit(benchmark::kMillisecond)->UseRealTime();

// One request and its whole reply over the blocking socket.
bool exchange(int fd, const std::vector<uint8_t>& request, std::vector<uint8_t>& reply) {
  // The request must go out in one send; a partial count is treated as failure and not continued.
  if (send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    return false;
  }
  // A reply is a 32-byte header, whose first four bytes give the body length in host byte order,
  // and then the body. A length of 100 makes the buffer 132 bytes, and the second resize keeps the
  // header already read.
  reply.resize(32);
  if (!bench_wire::read_full(fd, reply.data(), 32)) return false;
  uint32_t body = 0;
  std::memcpy(&body, reply.data(), 4);
  reply.resize(32 + body);
  return bench_wire::read_full(fd, reply.data() + 32, body);
}

void BM_StraightFromStorageService(benchmark::State& state) {
  Recording& r = recording();
  setenv("REPLAYER_RUNTIME_DIR", (r.dir.path() + "/rt").c_str(), 1);
  ServiceOptions options;
  // The names in all_files begin below this directory, so the service must have it as its root for
  // open.path to match.
  options.data_dir = r.dir.path();
  options.readiness_events = false;
  plat::Error error;
  auto service = StorageService::start(options, error);
  if (!service) {
    state.SkipWithError("storage service");
    return;
  }
  const int fd = bench_wire::connect_loopback(service->tcp_port());
  std::vector<uint8_t> reply;
  uint32_t id = 0;
  uint64_t received = 0;
  for (auto _ : state) {
    for (const auto& [name, size] : r.all_files) {
      FileOpenCmd open;
      open.path = name;
      if (!exchange(fd, bench_wire::bytes_of(open), reply)) std::abort();
      FileOpenCmd opened(SA_OPEN_FILE_RESP);
      XS_Buffer in(reply.data(), static_cast<uint32_t>(reply.size()));
      opened.unserialize(in);
      if (opened.handles.empty() || opened.results[0] != 0) std::abort();
      // An empty file is opened but not read. The last request still asks for a full piece: a file
      // of 307200 bytes is read at 0, 131072 and 262144, with 45056 bytes left for the third.
      for (uint64_t offset = 0; offset < size; offset += kUnit) {
        FileReadReq read;
        read.handle = opened.handles[0];
        read.offset = offset;
        read.length = kUnit;
        read.cmd_id = ++id;
        if (!exchange(fd, bench_wire::bytes_of(read), reply)) std::abort();
        // Counts whole replies, headers and index files included, so the total lies above the data
        // bytes when the contents arrive, while replies with a status alone stay far below.
        received += reply.size();
      }
    }
    benchmark::DoNotOptimize(reply.data());
  }
  // The replies must have carried the files' bytes.
  if (received < state.iterations() * r.bytes) state.SkipWithError("short replies");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.bytes));
  ::close(fd);
}
BENCHMARK(BM_StraightFromStorageService)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
