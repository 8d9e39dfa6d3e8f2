// Many readers on one block cache while recycling runs beside them: every
// record read must match the file, and no block may be used after it was
// freed. Run under ThreadSanitizer (label tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "recfeed/file_reader.h"
#include "recfeed/resource_manager.h"
#include "recording_fixture.h"

namespace recfeed {
namespace {

// Counts asynchronous record reads and checks each against the disk.
class Checker : public IGetBodyNotify {
 public:
  // The records are held by reference and looked up by the context of each answer, so the vector
  // must outlive the checker and keep its order while reads are pending.
  explicit Checker(const std::vector<recfeed_test::DiskRecord>& records) : records_(records) {}
  void on_get_body(int error, const BodyRecord& record, uint64_t context) override {
    const auto& expect = records_[context];
    bool ok = error == 0 && record.record_time == expect.time && record.body.length == expect.body.size();
    if (ok && record.body.length != 0) {
      ReadData::MergedData merged;
      ok = record.body.merge_data(merged) &&
           std::string(merged.data(), record.body.length) == expect.body;
    }
    // A mismatch is counted before done_ goes up under the mutex, so once wait(n) returns, bad()
    // includes the failures among those n answers.
    if (!ok) bad_.fetch_add(1);
    std::lock_guard lock(mutex_);
    ++done_;
    cv_.notify_all();
  }
  void wait(size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_ >= n; });
  }
  int bad() const { return bad_.load(); }

 private:
  const std::vector<recfeed_test::DiskRecord>& records_;
  std::atomic<int> bad_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  size_t done_ = 0;
};

TEST(FileReaderStress, ReadersAndRecyclingShareTheCache) {
  recfeed_test::WrittenFixture w(recfeed_test::small_plan(21, 2, 12000));
  auto records = recfeed_test::all_records(w.dir.path(), w.written);
  ASSERT_GT(records.size(), 500u);

  ResourceManager stats;
  FileReader reader(stats);
  FileReaderSettings settings;
  settings.read_unit = 16 * 1024;
  settings.concurrent_read_tasks = 3;
  settings.enable_recycle = true;
  // With 16 KiB blocks the marks stand at 16 and 32 blocks.
  settings.low_water = 256 * 1024;
  settings.high_water = 512 * 1024;
  RecordingName name;
  name.address = "V2.0/127.0.0.1:1/123456";
  ASSERT_TRUE(parse_url(name));
  ASSERT_EQ(reader.start(name, settings, std::make_unique<LocalDirStorage>(w.dir.path(), 4), ""), 0);
  reader.set_begin_record_time(w.written.begin);

  constexpr int kThreads = 4;
  Checker checker(records);
  std::atomic<bool> reading{true};
  std::thread recycler([&] {
    uint64_t now = 0;
    while (reading.load()) {
      // The play time moves in steps of 2500 and wraps at 12000: 2500, 5000, 7500, 10000, then
      // 500. Recycling therefore sees jumps back as well as forward, while now itself only grows.
      now += 2500;
      uint64_t play = now % 12000;
      reader.recycle_during_play(play, play, now);
      reader.recycle_when_seek(play);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      FetchGate* gate = new FetchGate;
      gate->AddRef();
      for (size_t i = static_cast<size_t>(t); i < records.size(); i += kThreads) {
        // The stride of four keeps the parity of i equal to that of t, so threads 0 and 2 read
        // only asynchronously and threads 1 and 3 only synchronously.
        if (i % 2 == 0) {
          reader.asyn_get_body(records[i].file, records[i].offset, &checker, i);
        } else {
          BodyRecord record;
          int error = reader.get_body(records[i].file, records[i].offset, record, gate);
          EXPECT_EQ(error, 0);
          // Synchronous results go through the same checker, so the final wait can count one
          // answer per record.
          checker.on_get_body(error, record, i);
        }
      }
      gate->Release();
    });
  }
  // Joining the readers shows only that the requests were issued; wait() covers the asynchronous
  // answers still on their way. The recycler stops after that, so it runs beside the last of them.
  for (auto& t : threads) t.join();
  checker.wait(records.size());
  reading.store(false);
  recycler.join();
  EXPECT_EQ(checker.bad(), 0);
}

}  // namespace
}  // namespace recfeed
