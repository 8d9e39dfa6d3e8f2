/*
 * Checks block caching with read-ahead, and the record reads built on it, against small files
 * written to a temporary directory. ReaderFixture starts a reader on that tree and keeps a pointer
 * to its storage, through which the tests hold back reads, inject faults and count opens and
 * reads. Block tests collect answers in a BlockWaiter; record tests build bytes with record() and
 * fetch them through read_record(). Since answers can arrive on other threads, a test waits for
 * them before it looks at counters or cache contents. The last test reads a whole generated
 * recording with and without recycling.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "recfeed/file_reader.h"
#include "recfeed/index_manager.h"
#include "recfeed/resource_manager.h"
#include "recording_fixture.h"
#include "storage/common/sa_error.h"

namespace recfeed {
namespace {

const char* const kDir = "/V2.0/64/123456";

// Records every answer of the block cache; wait() blocks until `n` arrived.
class BlockWaiter : public IFileReaderAsynReadBlockNT {
 public:
  // One answer as it arrived. The thread id lets a test tell a cache hit, answered on the caller's
  // own thread, from an answer delivered elsewhere.
  struct Call {
    int error;
    uint64_t offset;
    BlockRef block;
    uint32_t new_blocks;
    std::thread::id thread;
  };
  void on_file_reader_read_block(int error, const std::string&, uint64_t offset, BlockRef block,
                                 uint64_t, uint32_t new_blocks) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({error, offset, std::move(block), new_blocks, std::this_thread::get_id()});
    cv_.notify_all();
  }
  // Returns a copy taken under the lock, so the caller can inspect it while further answers
  // arrive. It may hold more than n entries, and its block references keep those blocks alive.
  std::vector<Call> wait(size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return calls_.size() >= n; });
    return calls_;
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

// A reader over a local recording tree with its own storage.
struct ReaderFixture {
  ReaderFixture(const std::string& root, uint32_t unit, int32_t concurrency = 5)
      : ReaderFixture(root, settings_for(unit, concurrency)) {}
  static FileReaderSettings settings_for(uint32_t unit, int32_t concurrency) {
    FileReaderSettings settings;
    settings.read_unit = unit;
    settings.concurrent_read_tasks = concurrency;
    return settings;
  }
  ReaderFixture(const std::string& root, const FileReaderSettings& settings) {
    auto owned = std::make_unique<LocalDirStorage>(root, 4);
    // The reader takes ownership of the storage; this raw pointer is only for steering it and is
    // valid as long as the reader keeps it.
    storage = owned.get();
    RecordingName name;
    name.address = "V2.0/127.0.0.1:1/123456";
    EXPECT_TRUE(parse_url(name));
    EXPECT_EQ(reader.start(name, settings, std::move(owned), "login"), 0);
  }
  // Declared before the reader, which is constructed from it, so it is also destroyed after the
  // reader.
  ResourceManager stats;
  FileReader reader{stats};
  LocalDirStorage* storage = nullptr;
};

void write_bytes(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // i * 7 alone would repeat every 256 bytes and make all aligned blocks identical. The i / 251
  // term breaks this: byte 0 is 0, while byte 4096 is 16, so data from the wrong block shows up in
  // a comparison.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

std::string record(uint32_t user, uint16_t resource, uint64_t time, const std::string& body,
                   uint32_t claimed_length = UINT32_MAX) {
  DataRecordHeader h;
  h.resource_id = resource;
  h.message_id = 19;
  h.data_type = 0;
  h.record_time = time;
  // UINT32_MAX means the true body size; another value goes into the header as it is, which lets a
  // test announce 100 bytes and write only 3.
  h.body_length = claimed_length == UINT32_MAX ? static_cast<uint32_t>(body.size()) : claimed_length;
  h.user_id = user;
  uint8_t head[kDataHeaderSize];
  encode_data_header(h, head);
  return std::string(reinterpret_cast<char*>(head), sizeof head) + body;
}

TEST(BlockCache, AMissOpensOnceAndReadsAheadInParallel) {
  avtest::TempDir dir;
  const uint32_t unit = 4096;
  std::string file = std::string(kDir) + "/1001_1_100/1.data";
  write_bytes(dir.path() + file, pattern(unit * 10 + 100));
  ReaderFixture f(dir.path(), unit);
  // Held before the request and released after it, so the request is made while the storage is
  // still holding back its work.
  f.storage->hold();
  BlockWaiter waiter;
  f.reader.asyn_read_block(file, 0, &waiter, 7);
  f.storage->release();
  auto calls = waiter.wait(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].error, 0);
  ASSERT_TRUE(calls[0].block);
  EXPECT_EQ(calls[0].block->block_offset, 0u);
  // The default concurrency of the fixture is 5, so a miss on block 0 reads blocks 0 to 4. The
  // file has ten full blocks, which leaves 5 to 9 for the second miss below.
  EXPECT_EQ(calls[0].new_blocks, 5u);
  auto counters = f.storage->counters();
  EXPECT_EQ(counters.opens, 1u);
  std::vector<uint64_t> offsets;
  for (const auto& r : f.storage->reads()) offsets.push_back(r.offset);
  std::sort(offsets.begin(), offsets.end());
  EXPECT_EQ(offsets, (std::vector<uint64_t>{0, unit, 2 * unit, 3 * unit, 4 * unit}));
  EXPECT_EQ(f.reader.cached_block_count(), 5u);
  EXPECT_EQ(f.stats.cached_bytes(), 5u * unit);

  // A cached block is answered on this thread before the call returns.
  BlockWaiter cached;
  f.reader.asyn_read_block(file, 2 * unit, &cached, 0);
  // count() does not wait, so this fails unless the answer came before asyn_read_block returned.
  ASSERT_EQ(cached.count(), 1u);
  auto hit = cached.wait(1)[0];
  EXPECT_EQ(hit.thread, std::this_thread::get_id());
  EXPECT_EQ(hit.new_blocks, 0u);
  EXPECT_EQ(f.storage->counters().reads, 5u);

  // The file is open now: the next miss reads without opening.
  BlockWaiter next;
  f.reader.asyn_read_block(file, 5 * unit, &next, 0);
  EXPECT_EQ(next.wait(1)[0].new_blocks, 5u);
  EXPECT_EQ(f.storage->counters().opens, 1u);
}

TEST(BlockCache, ReadsOnlyTheBlocksNotCached) {
  avtest::TempDir dir;
  const uint32_t unit = 4096;
  std::string file = std::string(kDir) + "/1001_1_100/1.data";
  write_bytes(dir.path() + file, pattern(unit * 10));
  ReaderFixture f(dir.path(), unit);
  // Blocks 1 and 2 are put in the cache by hand. The batch for block 0 skips them but still makes
  // its five reads, reaching on to block 6 rather than stopping at 4.
  for (uint64_t k : {1, 2}) {
    auto block = std::make_shared<DataBlock>(unit, &f.stats);
    block->length = unit;
    block->block_offset = k * unit;
    f.reader.insert_block(file, block);
  }
  BlockWaiter waiter;
  f.reader.asyn_read_block(file, 0, &waiter, 0);
  EXPECT_EQ(waiter.wait(1)[0].new_blocks, 5u);
  std::vector<uint64_t> offsets;
  for (const auto& r : f.storage->reads()) offsets.push_back(r.offset / unit);
  std::sort(offsets.begin(), offsets.end());
  EXPECT_EQ(offsets, (std::vector<uint64_t>{0, 3, 4, 5, 6}));
}

TEST(BlockCache, EndOfFileAndConcurrencyZero) {
  avtest::TempDir dir;
  const uint32_t unit = 4096;
  std::string file = std::string(kDir) + "/1001_1_100/1.data";
  // Block 0 is full and block 1 holds the last 10 bytes, so the three requests below meet a full
  // block, a short one and an offset past the end.
  write_bytes(dir.path() + file, pattern(unit + 10));
  ReaderFixture f(dir.path(), unit, 0);
  BlockWaiter first;
  f.reader.asyn_read_block(file, 0, &first, 0);
  auto a = first.wait(1)[0];
  EXPECT_EQ(a.error, 0);
  EXPECT_EQ(a.new_blocks, 1u);  // concurrency 0 reads one block
  EXPECT_FALSE(a.block->end_of_file);
  BlockWaiter second;
  f.reader.asyn_read_block(file, unit, &second, 0);
  auto b = second.wait(1)[0];
  // A short last block comes with both the end-of-file code and its data, so a caller must look at
  // the block and not treat this error as an empty answer. Past the end the code is the same but
  // there is no block.
  EXPECT_EQ(b.error, static_cast<int>(sa_err::kEndOfFile));
  ASSERT_TRUE(b.block);
  EXPECT_TRUE(b.block->end_of_file);
  EXPECT_EQ(b.block->length, 10u);
  BlockWaiter beyond;
  f.reader.asyn_read_block(file, 2 * unit, &beyond, 0);
  auto c = beyond.wait(1)[0];
  EXPECT_EQ(c.error, static_cast<int>(sa_err::kEndOfFile));
  EXPECT_FALSE(c.block);
  // The request past the end adds nothing to the cache.
  EXPECT_EQ(f.reader.cached_block_count(), 2u);
}

TEST(BlockCache, ReadsPerMissAreBounded) {
  // The configured count is clamped to 1 to 64: -3 and 0 give one read, 100000 gives 64. The file
  // has 100 blocks, so its end never limits the batch.
  struct Case {
    int32_t configured;
    uint32_t reads;
  } cases[] = {{-3, 1}, {0, 1}, {7, 7}, {64, 64}, {100000, 64}};
  avtest::TempDir dir;
  const uint32_t unit = 4096;
  std::string file = std::string(kDir) + "/1001_1_100/1.data";
  write_bytes(dir.path() + file, pattern(unit * 100));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    ReaderFixture f(dir.path(), unit, c.configured);
    BlockWaiter waiter;
    f.reader.asyn_read_block(file, 0, &waiter, 0);
    EXPECT_EQ(waiter.wait(1)[0].new_blocks, c.reads);
    EXPECT_EQ(f.storage->counters().reads, c.reads);
  }
}

TEST(BlockCache, FailuresCacheNothingAndReopen) {
  avtest::TempDir dir;
  const uint32_t unit = 4096;
  std::string file = std::string(kDir) + "/1001_1_100/1.data";
  write_bytes(dir.path() + file, pattern(unit * 8));
  ReaderFixture f(dir.path(), unit, 3);
  f.storage->fail_open("1.data", static_cast<int>(sa_err::kTimedOut));
  BlockWaiter failed;
  f.reader.asyn_read_block(file, 0, &failed, 0);
  auto a = failed.wait(1)[0];
  EXPECT_EQ(a.error, static_cast<int>(sa_err::kTimedOut));
  EXPECT_FALSE(a.block);
  EXPECT_EQ(f.reader.cached_block_count(), 0u);
  f.storage->clear_faults();
  // A failed read of the requested block: the others of the batch are kept
  // and the handle is forgotten, so the next miss opens again.
  f.storage->fail_read("1.data", 0, static_cast<int>(sa_err::kTimedOut));
  BlockWaiter partly;
  f.reader.asyn_read_block(file, 0, &partly, 0);
  auto b = partly.wait(1)[0];
  EXPECT_EQ(b.error, static_cast<int>(sa_err::kTimedOut));
  EXPECT_FALSE(b.block);
  // Of the batch of three, block 0 failed; blocks 1 and 2 stay cached.
  EXPECT_EQ(f.reader.cached_block_count(), 2u);
  f.storage->clear_faults();
  BlockWaiter again;
  f.reader.asyn_read_block(file, 0, &again, 0);
  EXPECT_EQ(again.wait(1)[0].error, 0);
  // The three opens are the one that failed, the one before the failed read, and the one made
  // because that failure dropped the handle.
  EXPECT_EQ(f.storage->counters().opens, 3u);
}

TEST(BlockCache, TwoBatchesForOneBlockCacheItOnce) {
  avtest::TempDir dir;
  const uint32_t unit = 4096;
  std::string file = std::string(kDir) + "/1001_1_100/1.data";
  write_bytes(dir.path() + file, pattern(unit * 8));
  ReaderFixture f(dir.path(), unit, 2);
  // With the storage held, the second request is made before the first has cached anything, so
  // both miss and start their own batch of two.
  f.storage->hold();
  {
    BlockWaiter w1, w2;
    f.reader.asyn_read_block(file, 0, &w1, 0);
    f.reader.asyn_read_block(file, 0, &w2, 0);
    f.storage->release();
    // Each requester gets the block its own batch read.
    EXPECT_EQ(w1.wait(1)[0].new_blocks, 2u);
    EXPECT_EQ(w2.wait(1)[0].new_blocks, 2u);
  }
  // A batch lets go of its block just after answering: wait for the
  // completion threads to finish.
  f.storage->stop();
  EXPECT_EQ(f.reader.cached_block_count(), 2u);
  // Four blocks were read but two are accounted for, which also shows that the statistics go down
  // when a duplicate is freed.
  EXPECT_EQ(f.stats.cached_bytes(), 2u * unit);  // the second copies were released
}

// Reads one record synchronously.
int read_record(FileReader& reader, const std::string& file, uint64_t offset, BodyRecord& out) {
  // The gate is reference counted: the AddRef is this function's own reference and is given back
  // only after get_body has returned.
  FetchGate* gate = new FetchGate;
  gate->AddRef();
  int error = reader.get_body(file, offset, out, gate);
  gate->Release();
  return error;
}

std::string body_bytes(const BodyRecord& r) {
  ReadData::MergedData merged;
  // An empty body has nothing to merge, so it is answered before merge_data is called.
  if (r.body.length == 0) return {};
  EXPECT_TRUE(r.body.merge_data(merged));
  return std::string(merged.data(), r.body.length);
}

TEST(RecordReads, HeadersAndBodiesAcrossBlocks) {
  avtest::TempDir dir;
  const uint32_t unit = 8192;
  std::string file = std::string(kDir) + "/1001_1_100/1.data";
  // Sizes chosen so that the third header starts 20 bytes before the end of
  // block 0 (its body wholly in block 1), the fifth 2 bytes before the end
  // of block 1, the sixth body spans blocks 2 and 3 and the last record's
  // empty body ends the file.
  const size_t sizes[] = {4000, 4108, 4000, 4146, 4196, 4196, 0};
  std::string bytes;
  std::vector<uint64_t> offsets;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    offsets.push_back(bytes.size());
    // Each body starts i bytes into the pattern, so two records of the same size, such as the two
    // of 4196 bytes, still differ. Times run from 5000 in steps of 40.
    bytes += record(1001, 100, 5000 + 40 * i, pattern(sizes[i] + i).substr(i));
  }
  // Pins the layout the sizes rely on. With a 32-byte header the third record starts at 4000 +
  // 4108 + 64 = 8172, and the fifth at 16254 + 128 = 16382. A change of header size stops the test
  // here instead of quietly missing the edges.
  ASSERT_EQ(offsets[2], unit - 20);
  ASSERT_EQ(offsets[4], 2 * unit - 2);
  write_bytes(dir.path() + file, bytes);
  ReaderFixture f(dir.path(), unit, 1);
  f.reader.set_begin_record_time(5000);
  for (size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(i);
    BodyRecord r;
    ASSERT_EQ(read_record(f.reader, file, offsets[i], r), 0);
    EXPECT_EQ(r.record_time, 5000 + 40 * i);
    EXPECT_EQ(r.user_id, 1001u);
    EXPECT_EQ(r.media_type, 1u);
    EXPECT_EQ(r.file_id, 1u);
    EXPECT_EQ(r.record_offset, offsets[i]);
    EXPECT_EQ(r.body.length, sizes[i]);
    uint64_t body = offsets[i] + kDataHeaderSize;
    if (sizes[i] != 0) {
      // One piece per block touched. The sixth body runs from 20642 to 24837, that is from block 2
      // into block 3, and needs two pieces; the others lie within one block.
      EXPECT_EQ(r.body.count, body / unit == (body + sizes[i] - 1) / unit ? 1u : 2u);
    }
    if (i == 0) {
      // An empty range inside a block still names its block.
      struct Probe : IFileReaderAsynReadNT {
        ReadData got;
        int error = -1;
        void on_file_reader_read(int e, const std::string&, uint64_t, uint32_t, uint32_t,
                                 const ReadData& d, uint64_t, uint32_t) override {
          error = e;
          got = d;
        }
      } probe;
      f.reader.asyn_read(file, 100, 0, &probe, 0);  // block 0 is cached: answered at once
      EXPECT_EQ(probe.error, 0);
      EXPECT_EQ(probe.got.count, 1u);
      EXPECT_EQ(probe.got.length, 0u);
    }
    EXPECT_EQ(body_bytes(r), pattern(sizes[i] + i).substr(i));
  }
  // Each header's block took the play time of its earliest record.
  EXPECT_EQ(f.reader.cached_block(file, 0)->play_time.load(), 0);
  // A record counts for the block in which its header starts. The third record, at play time 80,
  // begins 20 bytes before block 1 and so belongs to block 0; the first to start in block 1 is the
  // fourth, at 5120 - 5000 = 120.
  EXPECT_EQ(f.reader.cached_block(file, unit)->play_time.load(), 120);
}

// The directory name carries user, media type and resource, and the header is checked against it
// as strictly as the media type asks: both for video, only the resource for a document, neither
// for the whiteboard. The longest accepted body is 4196 bytes.
TEST(RecordReads, RecordChecks) {
  struct Case {
    const char* what;
    std::string dir;
    std::string bytes;
    int error;
  } cases[] = {
      {"longest body", "1001_1_100", record(1001, 100, 1, pattern(4196)), 0},
      {"body over the limit", "1001_1_100", record(1001, 100, 1, pattern(4197)), kErrBadRecord},
      {"user differs on video", "1001_1_100", record(1002, 100, 1, "x"), kErrBadRecord},
      {"user may differ on a document", "1001_3_300", record(1002, 300, 1, "x"), 0},
      {"resource differs on a document", "1001_3_300", record(1001, 301, 1, "x"), kErrBadRecord},
      {"resource and user may differ on the whiteboard", "0_4_0", record(1001, 9, 1, "x"), 0},
      {"body runs past the end of the file", "1001_1_100", record(1001, 100, 1, "abc", 100),
       kErrPastEnd},
      {"header cut short", "1001_1_100", record(1001, 100, 1, "").substr(0, 20), kErrPastEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    avtest::TempDir dir;
    std::string file = std::string(kDir) + "/" + c.dir + "/1.data";
    write_bytes(dir.path() + file, c.bytes);
    // A block of 8192 bytes holds the header and even the overlong body of 4197, so block size
    // plays no part in these results.
    ReaderFixture f(dir.path(), 8192);
    BodyRecord r;
    EXPECT_EQ(read_record(f.reader, file, 0, r), c.error);
  }
}

TEST(RecordReads, ABodyLongerThanTheBlockIsUnreadable) {
  avtest::TempDir dir;
  std::string file = std::string(kDir) + "/1001_1_100/1.data";
  write_bytes(dir.path() + file, record(1001, 100, 1, pattern(4196)));
  // The same record is read without error with blocks of 8192 bytes; here its 4196-byte body is
  // larger than a whole block of 4096.
  ReaderFixture f(dir.path(), 4096);
  BodyRecord r;
  EXPECT_EQ(read_record(f.reader, file, 0, r), kErrRangeUnreadable);
}

TEST(RecordReads, AClosedGateEndsTheWait) {
  avtest::TempDir dir;
  std::string file = std::string(kDir) + "/1001_1_100/1.data";
  write_bytes(dir.path() + file, record(1001, 100, 1, "abc"));
  ReaderFixture f(dir.path(), 8192);
  f.storage->hold();
  FetchGate* gate = new FetchGate;
  gate->AddRef();
  int error = -1;
  std::thread reader([&] {
    BodyRecord r;
    error = f.reader.get_body(file, 0, r, gate);
  });
  // The gate is closed only once the read is queued in the storage, so the close has to end a wait
  // for a read that cannot finish while the storage is held.
  f.storage->wait_queued(1);
  gate->close();
  // The join comes before error is read, since the other thread writes it.
  reader.join();
  EXPECT_EQ(error, kErrGateClosed);
  gate->Release();
  f.storage->release();  // the late completion only drops its reference
}

using recfeed_test::DiskRecord;
using recfeed_test::disk_records;

TEST(RecordReads, AWholeWriterMadeRecordingInPlayOrderWithRecycling) {
  recfeed_test::WrittenFixture w(recfeed_test::small_plan(5, 3, 30000));
  std::vector<DiskRecord> all = recfeed_test::all_records(w.dir.path(), w.written);
  // Merges the streams into play order; the stable sort keeps records of equal time in the order
  // in which they were collected.
  std::stable_sort(all.begin(), all.end(),
                   [](const DiskRecord& a, const DiskRecord& b) { return a.time < b.time; });
  ASSERT_GT(all.size(), 1000u);

  FileReaderSettings settings = ReaderFixture::settings_for(64 * 1024, 5);
  ReaderFixture f(w.dir.path(), settings);
  f.reader.set_begin_record_time(w.written.begin);
  // Recycling as the buffer thread runs it, with the play time as the clock.
  FileReaderSettings recycling = settings;
  recycling.enable_recycle = true;
  recycling.low_water = 2u << 20;
  recycling.high_water = 4u << 20;
  recycling.left_percent = 0.5f;
  ReaderFixture r(w.dir.path(), recycling);
  r.reader.set_begin_record_time(w.written.begin);
  uint64_t largest_after_pass = 0;
  uint64_t total_bytes = 0;
  for (const auto& d : all) {
    BodyRecord rec;
    ASSERT_EQ(read_record(r.reader, d.file, d.offset, rec), 0) << d.file << ":" << d.offset;
    ASSERT_EQ(rec.record_time, d.time);
    ASSERT_EQ(body_bytes(rec), d.body);
    total_bytes += kDataHeaderSize + d.body.size();
    // Recycling counts from the start of the recording, so the absolute record time is made
    // relative first.
    uint64_t play = d.time - w.written.begin;
    r.reader.recycle_during_play(play, play, play);
    if (r.stats.cached_bytes() > largest_after_pass) largest_after_pass = r.stats.cached_bytes();
  }
  // More than twice the high mark must have been read, or the bound below could hold without
  // recycling having done anything.
  EXPECT_GT(total_bytes, recycling.high_water * 2);
  // Between two passes at most one read-ahead batch per stream arrives.
  uint64_t slack = w.written.streams.size() * 5 * settings.read_unit;
  EXPECT_LE(largest_after_pass, recycling.high_water + slack);
  // Disabled recycling keeps everything.
  for (const auto& d : all) {
    BodyRecord rec;
    ASSERT_EQ(read_record(f.reader, d.file, d.offset, rec), 0);
    uint64_t play = d.time - w.written.begin;
    f.reader.recycle_during_play(play, play, play);
  }
  // Every record was read and nothing dropped, so the cached blocks must hold at least all headers
  // and bodies.
  EXPECT_GE(f.stats.cached_bytes(), total_bytes);
}

}  // namespace
}  // namespace recfeed
