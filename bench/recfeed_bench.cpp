// The recording feed's storage side on a 10-minute recording of four
// participants (written once by the recording writer): loading the index and
// reading every block of every data file through the feed's block cache,
// against reading the same files straight from disk in pieces of the same
// size. Both read the local recording tree; the cluster road comes with the
// namespace provider.
//
//   build/bench/recfeed_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "avcore/testing/temp_dir.h"
#include "recfeed/file_reader.h"
#include "recfeed/index_manager.h"
#include "recfeed/local_storage.h"
#include "recfeed/resource_manager.h"
#include "tools/recwriter/recording_writer.h"

namespace {

constexpr uint32_t kUnit = 128 * 1024;

struct Recording {
  Recording() {
    recwriter::MediaPaths paths = recwriter::media_paths_in(RECWRITER_MEDIA_DIR);
    recwriter::MediaSources media;
    recwriter::RecordingSpec spec;
    spec.seed = 1;
    spec.participants = 4;
    spec.duration_ms = 600000;
    std::string error;
    if (!recwriter::load_media(paths, media, error) ||
        !recwriter::write_recording(dir.path(), spec, media, written, error)) {
      std::fprintf(stderr, "recfeed_bench: %s\n", error.c_str());
      std::abort();
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(written.local_dir)) {
      if (e.path().extension() == ".data") {
        data_files.push_back(e.path().string().substr(dir.path().size()));
        bytes += e.file_size();
      }
    }
  }
  avtest::TempDir dir;
  recwriter::WrittenRecording written;
  std::vector<std::string> data_files;
  uint64_t bytes = 0;
};

Recording& recording() {
  static Recording r;
  return r;
}

class Waiter : public recfeed::IFileReaderAsynReadBlockNT {
 public:
  void on_file_reader_read_block(int error, const std::string&, uint64_t, recfeed::BlockRef block,
                                 uint64_t, uint32_t) override {
    std::lock_guard lock(mutex_);
    done_ = true;
    end_ = !block || block->end_of_file || error != 0;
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

void BM_FeedIndexAndBlocks(benchmark::State& state) {
  Recording& r = recording();
  for (auto _ : state) {
    recfeed::ResourceManager stats;
    recfeed::FileReader reader(stats);
    recfeed::FileReaderSettings settings;
    settings.read_unit = kUnit;
    settings.concurrent_read_tasks = 5;
    recfeed::RecordingName name;
    name.address = r.written.address;
    recfeed::parse_url(name);
    reader.start(name, settings, std::make_unique<recfeed::LocalDirStorage>(r.dir.path(), 4), "");
    recfeed::IndexManager index;
    if (index.start(*reader.storage(), r.written.directory, &reader) != 0) std::abort();
    Waiter waiter;
    for (const auto& file : r.data_files) {
      for (uint64_t offset = 0;; offset += kUnit) {
        reader.asyn_read_block(file, offset, &waiter, 0);
        if (waiter.wait_end()) break;
      }
    }
    benchmark::DoNotOptimize(stats.cached_bytes());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.bytes));
}
BENCHMARK(BM_FeedIndexAndBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StraightFromDisk(benchmark::State& state) {
  Recording& r = recording();
  std::vector<char> buffer(kUnit);
  for (auto _ : state) {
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

}  // namespace

BENCHMARK_MAIN();
