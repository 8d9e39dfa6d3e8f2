#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

#include "recfeed/file_reader.h"
#include "recfeed/index_manager.h"
#include "recfeed/resource_manager.h"
#include "recording_fixture.h"
#include "storage/common/sa_error.h"

namespace recfeed {

// Read ranges in failure messages.
static void PrintTo(const FileRange& r, std::ostream* os) {
  *os << "{file " << r.file_id << ": " << r.begin << ".." << r.end << "}";
}

namespace {

using recfeed_test::WrittenFixture;

const char* const kDir = "/V2.0/64/123456";

// Writes `records` as the index file `name` ("1001_1_100/7.idx") of the
// recording under `root`.
void write_index(const std::string& root, const std::string& name,
                 const std::vector<IndexRecord>& records, size_t extra_bytes = 0) {
  std::string path = root + kDir + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  for (const auto& r : records) {
    uint8_t bytes[kIndexRecordSize];
    encode_index_record(r, bytes);
    out.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
  }
  out << std::string(extra_bytes, 'x');
}

IndexRecord entry(uint64_t time, uint64_t offset, uint8_t key = 0, uint8_t first = 0,
                  uint8_t end = 0) {
  IndexRecord r;
  r.record_time = time;
  r.offset = offset;
  r.key_point = key;
  r.first = first;
  r.end = end;
  return r;
}

// A second stream long enough to give the recording a window, so that a
// start succeeds whatever the stream under test holds.
void write_playable_stream(const std::string& root, uint64_t begin) {
  write_index(root, "1002_2_0/1.idx", {entry(begin, 0), entry(begin + 3000, 100)});
}

// The slot of the camera stream 1_1_100 the crafted recordings hold.
StreamSlot camera_slot(uint64_t begin = 0) {
  StreamSlot slot;
  slot.present = 1;
  slot.user_id = 1;
  slot.media_type = 1;
  slot.resource_id = 100;
  slot.begin = begin;
  return slot;
}

struct CraftedRecording {
  CraftedRecording() {
    std::filesystem::create_directories(dir.path() + kDir);
    storage.start("");
  }
  avtest::TempDir dir;
  LocalDirStorage storage{dir.path(), 4};
  IndexManager manager;
};

TEST(IndexManager, LoadsAWriterMadeRecording) {
  WrittenFixture f(recfeed_test::small_plan(11, 3, 20000));
  ResourceManager stats;
  FileReader reader(stats);
  IndexManager manager;
  ASSERT_EQ(manager.start(*f.storage, f.written.directory, &reader), 0);
  EXPECT_EQ(manager.begin(), f.written.begin);
  EXPECT_EQ(manager.end(), f.written.end);
  EXPECT_EQ(reader.begin_record_time(), f.written.begin);
  ASSERT_EQ(manager.stream_index().size(), f.written.streams.size());
  for (const auto& s : f.written.streams) {
    SCOPED_TRACE(make_stream_dir_name(s.key));
    auto it = manager.stream_index().find(s.key);
    ASSERT_NE(it, manager.stream_index().end());
    // Play times: the first entry lies where the stream began.
    EXPECT_EQ(it->second.begin()->first, s.first_time - f.written.begin);
    EXPECT_TRUE(it->second.rbegin()->second.end != 0 || s.key.media_type == kMediaWhiteboard);
    bool video = s.key.media_type == kMediaVideo || s.key.media_type == kMediaDocument;
    EXPECT_EQ(manager.key_point_index().count(s.key) != 0, video);
    uint64_t length = 0;
    ASSERT_TRUE(manager.get_file_len(s.key, 1, length));
    std::string file = f.written.local_dir + "/" + make_stream_dir_name(s.key) + "/1.data";
    EXPECT_EQ(length, std::filesystem::file_size(file));
  }
  // Every file was closed again.
  EXPECT_EQ(f.storage->counters().open_handles, 0u);
}

// An entry whose offset lies past its data file is refused on its own:
// the reading of that file starts at the next entry, it does not skip the
// whole file.
TEST(IndexManager, AnEntryPastItsDataFileDropsOnlyItself) {
  recwriter::RecordingPlan plan = recfeed_test::small_plan(11, 2, 12000);
  plan.max_data_bytes = 48 << 10;  // several files per video stream
  WrittenFixture f(plan);
  // A small camera stream: the one the grid layout reads.
  const recwriter::WrittenStream* video = nullptr;
  for (const auto& s : f.written.streams) {
    if (s.key.media_type == kMediaVideo && s.key.resource_id != kBigVideoResource) video = &s;
  }
  ASSERT_NE(video, nullptr);
  ASSERT_GE(video->files, 2u);
  const std::string index = f.written.local_dir + "/" + make_stream_dir_name(video->key) + "/2.idx";
  std::string bytes = avtest::read_file(index);
  ASSERT_GE(bytes.size(), 2 * kIndexRecordSize);
  IndexRecord first = decode_index_record(reinterpret_cast<const uint8_t*>(bytes.data()));
  // The next entry the stream reads from (key-point-only entries are not).
  IndexRecord second;
  for (size_t at = kIndexRecordSize; at + kIndexRecordSize <= bytes.size(); at += kIndexRecordSize) {
    second = decode_index_record(reinterpret_cast<const uint8_t*>(bytes.data() + at));
    if (!(second.key_point != 0 && second.first == 0 && second.offset != 0)) break;
  }
  first.offset = 1ull << 40;
  encode_index_record(first, reinterpret_cast<uint8_t*>(bytes.data()));
  std::ofstream(index, std::ios::binary | std::ios::trunc) << bytes;

  IndexManager manager;
  ASSERT_EQ(manager.start(*f.storage, f.written.directory, nullptr), 0);
  EXPECT_EQ(manager.begin(), f.written.begin);
  EXPECT_EQ(manager.end(), f.written.end);
  size_t in_file_2 = 0;
  for (const auto& [time, e] : manager.stream_index().at(video->key)) {
    if (e.file_id != 2) continue;
    ++in_file_2;
    EXPECT_NE(e.offset, first.offset);
  }
  size_t written_in_file_2 = 0;
  for (size_t at = 0; at + kIndexRecordSize <= bytes.size(); at += kIndexRecordSize) {
    const IndexRecord r = decode_index_record(reinterpret_cast<const uint8_t*>(bytes.data() + at));
    written_in_file_2 += r.key_point != 0 && r.first == 0 && r.offset != 0 ? 0 : 1;
  }
  EXPECT_EQ(in_file_2 + 1, written_in_file_2);
  std::vector<StreamGroup> groups;
  ASSERT_TRUE(manager.get_stream_groups(0, DpSeekRequest{}, groups));
  // The earliest range of file 2 (later groups go on where earlier ones
  // stopped) starts at the entry after the bad one.
  uint64_t earliest = std::numeric_limits<uint64_t>::max();
  for (const auto& g : groups) {
    for (const auto& slot : g.slots) {
      if (slot.key() != video->key) continue;
      for (const auto& range : slot.ranges) {
        if (range.file_id != 2 || range.begin >= range.end) continue;
        earliest = std::min(earliest, range.begin);
      }
    }
  }
  EXPECT_EQ(earliest, second.offset);
}

TEST(IndexManager, KeepsAtMostTwentyFilesInFlight) {
  CraftedRecording r;
  for (int i = 0; i < 25; ++i) {
    write_index(r.dir.path(), std::to_string(2000 + i) + "_2_200/1.idx",
                {entry(1000 + i, 0), entry(3000, 64)});
  }
  r.storage.hold(LocalDirStorage::Hold::kOpens);
  int result = -1;
  std::thread loader([&] { result = r.manager.start(r.storage, kDir, nullptr); });
  // With no open answered, no file can finish: twenty opens wait.
  EXPECT_EQ(r.storage.wait_queued(20, LocalDirStorage::Hold::kOpens), 20u);
  EXPECT_EQ(r.storage.counters().opens, 20u);
  r.storage.release();
  loader.join();
  ASSERT_EQ(result, 0);
  auto counters = r.storage.counters();
  EXPECT_EQ(counters.opens, 25u);
  EXPECT_EQ(counters.closes, 25u);
  EXPECT_LE(counters.max_open_handles, 20u);
  EXPECT_EQ(r.manager.stream_index().size(), 25u);
  EXPECT_EQ(r.manager.begin(), 1000u);
}

TEST(IndexManager, KeyPointPlacementRule) {
  struct Case {
    const char* what;
    IndexRecord record;
    bool in_stream;
    bool in_key_points;
  } cases[] = {
      {"plain record", entry(10, 100), true, false},
      {"key point, not first, at offset 0", entry(10, 0, 1, 0), true, true},
      {"key point, not first, with an offset: key points only", entry(10, 100, 1, 0), false, true},
      {"first key point with an offset", entry(10, 100, 1, 1), true, true},
      {"end mark", entry(10, 100, 0, 0, 1), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CraftedRecording r;
    write_index(r.dir.path(), "1001_1_100/1.idx", {entry(5, 0), c.record, entry(20, 200)});
    write_playable_stream(r.dir.path(), 5);
    ASSERT_EQ(r.manager.start(r.storage, kDir, nullptr), 0);
    StreamKey key{1001, 1, 100};
    const auto& stream = r.manager.stream_index().at(key);
    EXPECT_EQ(stream.size(), c.in_stream ? 3u : 2u);
    EXPECT_EQ(r.manager.key_point_index().count(key), c.in_key_points ? 1u : 0u);
    // The begin is that of the sections (the playable stream's).
    EXPECT_EQ(r.manager.begin(), 5u);
    EXPECT_EQ(stream.begin()->first, 0u);
  }
}

TEST(IndexManager, ReadsBothExtensionsAndWholeRecordsOnly) {
  CraftedRecording r;
  write_index(r.dir.path(), "1001_1_100/7.idx", {entry(100, 0), entry(200, 50)}, 31);
  write_index(r.dir.path(), "1001_1_100/7.idx_ms", {entry(100, 0), entry(300, 90)});
  write_playable_stream(r.dir.path(), 100);
  ASSERT_EQ(r.manager.start(r.storage, kDir, nullptr), 0);
  const auto& stream = r.manager.stream_index().at(StreamKey{1001, 1, 100});
  EXPECT_EQ(stream.size(), 4u);  // duplicates stay; the 31-byte tail is no record
  EXPECT_EQ(stream.count(0), 2u);
  EXPECT_EQ(stream.begin()->second.file_id, 7u);
}

// Two index files of one stream whose times interleave arrive one after the
// other; the loaded index is in time order whatever came first, and each
// packed entry keeps its file, offset (past 4 GiB too), message id and flags.
TEST(IndexManager, EntriesOfInterleavedFilesAreOrderedAndKeepTheirFields) {
  CraftedRecording r;
  const uint64_t big = (1ull << 40) + 7;
  auto with_id = [](IndexRecord rec, uint16_t id) {
    rec.message_id = id;
    return rec;
  };
  write_index(r.dir.path(), "1001_1_100/1.idx",
              {entry(1000, 0, 1, 1), with_id(entry(1020, 40), 6040), entry(1040, 80, 0, 0, 1)});
  write_index(r.dir.path(), "1001_1_100/2.idx",
              {entry(1010, big, 1, 0), with_id(entry(1030, 50), 65535), entry(1050, 90)});
  write_playable_stream(r.dir.path(), 1000);
  ASSERT_EQ(r.manager.start(r.storage, kDir, nullptr), 0);
  struct Want {
    uint64_t play_time;
    uint32_t file_id;
    uint64_t offset;
    uint16_t message_id;
    bool first, key_point, end;
  };
  const std::vector<Want> stream_wants{
      {0, 1, 0, 0, true, true, false},  {20, 1, 40, 6040, false, false, false},
      {30, 2, 50, 65535, false, false, false}, {40, 1, 80, 0, false, false, true},
      {50, 2, 90, 0, false, false, false},
  };
  const std::vector<Want> key_wants{
      {0, 1, 0, 0, true, true, false}, {10, 2, big, 0, false, true, false},
  };
  auto check = [](const IndexEntries& got, const std::vector<Want>& wants) {
    ASSERT_EQ(got.size(), wants.size());
    size_t i = 0;
    for (const auto& [time, e] : got) {
      SCOPED_TRACE(i);
      const Want& w = wants[i++];
      EXPECT_EQ(time, w.play_time);
      EXPECT_EQ(e.file_id, w.file_id);
      EXPECT_EQ(e.offset, w.offset);
      EXPECT_EQ(e.message_id, w.message_id);
      EXPECT_EQ(e.first != 0, w.first);
      EXPECT_EQ(e.key_point != 0, w.key_point);
      EXPECT_EQ(e.end != 0, w.end);
    }
  };
  const StreamKey key{1001, 1, 100};
  // The key point of file 2 with an offset and no first flag lives only in
  // the key-point index.
  check(r.manager.stream_index().at(key), stream_wants);
  check(r.manager.key_point_index().at(key), key_wants);
  // Lookups on the packed list: the first entry at or after a time.
  struct Lookup {
    uint64_t at;
    int result;
    uint64_t play_time;
    uint32_t file_id;
    uint64_t offset;
  } lookups[] = {{0, 0, 0, 1, 0}, {21, 0, 30, 2, 50}, {30, 0, 30, 2, 50}, {50, 0, 50, 2, 90}, {51, -1, 51, 0, 0}};
  for (const auto& l : lookups) {
    SCOPED_TRACE(l.at);
    uint64_t t = l.at;
    uint32_t file_id = 0;
    uint64_t offset = 0;
    ASSERT_EQ(r.manager.query_location(key, t, file_id, offset), l.result);
    EXPECT_EQ(t, l.play_time);
    EXPECT_EQ(file_id, l.file_id);
    EXPECT_EQ(offset, l.offset);
  }
}

TEST(IndexManager, AnIndexOfExactlyOneReadCostsASecondEmptyRead) {
  CraftedRecording r;
  std::vector<IndexRecord> records;
  for (uint64_t i = 0; i < IndexManager::kIndexReadSize / kIndexRecordSize; ++i) {
    records.push_back(entry(i * 40, i * 100));
  }
  write_index(r.dir.path(), "1001_1_100/1.idx", records);
  ASSERT_EQ(r.manager.start(r.storage, kDir, nullptr), 0);
  EXPECT_EQ(r.storage.counters().reads, 2u);
  EXPECT_EQ(r.manager.stream_index().at(StreamKey{1001, 1, 100}).size(), records.size());
}

// The index file `name` with an entry every 100 ms over [from, to], and its
// data file holding, at each entry's offset, a record that agrees with it.
void write_checked_stream(const std::string& root, const std::string& name, const StreamKey& key, uint64_t from,
                          uint64_t to) {
  std::vector<IndexRecord> records;
  std::string data;
  for (uint64_t t = from; t <= to; t += 100) {
    records.push_back(entry(t, data.size()));
    DataRecordHeader h;
    h.record_time = t;
    h.user_id = key.user_id;
    h.resource_id = static_cast<uint16_t>(key.resource_id);
    uint8_t bytes[kDataHeaderSize];
    encode_data_header(h, bytes);
    data.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
  }
  write_index(root, name + "/1.idx", records);
  std::ofstream(root + kDir + "/" + name + "/1.data", std::ios::binary) << data;
}

// A data file whose records cannot be read fails each attempt (what cannot
// be read now may be read on the next); on the last the recording loads,
// and the entries of that file stay only where checked records lie: a
// stretch of them stamped 30 days later moves neither the total nor its
// stream's end.
TEST(IndexManager, ADataFileThatCannotBeReadIsTriedAgainThenKeptInsideTheCheckedTimes) {
  constexpr uint64_t kFar = 30ull * 24 * 3600 * 1000;
  for (const bool open_fails : {true, false}) {
    SCOPED_TRACE(open_fails ? "its open fails" : "its first record's read fails");
    CraftedRecording r;
    const StreamKey checked{1001, kMediaAudio, 0}, unread{1002, kMediaAudio, 0};
    write_checked_stream(r.dir.path(), "1001_2_0", checked, 10000, 20000);
    write_checked_stream(r.dir.path(), "1002_2_0", unread, 12000, 18000);
    std::vector<IndexRecord> records;
    for (uint64_t t = 12000; t <= 18000; t += 100) records.push_back(entry(t, 0));
    for (uint64_t t = 0; t < 2000; t += 40) records.push_back(entry(kFar + t, 0));
    write_index(r.dir.path(), "1002_2_0/1.idx", records);
    if (open_fails) {
      r.storage.fail_open("1002_2_0/1.data", static_cast<int>(sa_err::kFailure));
    } else {
      r.storage.fail_read("1002_2_0/1.data", 0, static_cast<int>(sa_err::kFailure));
    }
    ASSERT_EQ(r.manager.start(r.storage, kDir, nullptr), 0);
    EXPECT_EQ(r.storage.counters().lists, 3u * IndexManager::kMaxAttempts) << "tried again";
    EXPECT_EQ(r.manager.begin(), 10000u);
    EXPECT_EQ(r.manager.end(), 20000u);
    const auto& kept = r.manager.stream_index().at(unread);
    EXPECT_EQ(kept.size(), 61u) << "its entries inside the checked times";
    EXPECT_EQ(r.storage.counters().open_handles, 0u);
  }
}

// A recorder writes its index now and then: the records it wrote after the
// last index write of a data file have no entry. They are read from the
// data file, record after record from the one the last entry names, and
// each gets an entry, up to the file's end or the first that is not a
// whole record of the stream (zeroes, another stream's record, a body past
// the file's end, no message id); nothing after that one is taken. The
// walk starts only at a last entry that stays: not at one refused as it
// arrived (past its data file) nor at one whose record disagrees. Of a
// data file's two index files the tail is read once.
TEST(IndexManager, RecordsAfterTheLastEntryAreReadFromTheDataFile) {
  enum class After { kFileEnd, kZeroes, kOtherStream, kBodyPastTheEnd, kNoMessageId };
  enum class Last { kKept, kRefusedPastTheFile, kDisagrees, kTwoIndexFiles };
  const StreamKey key{1001, kMediaAudio, 0};
  constexpr uint64_t kFirst = 50000;
  size_t tried = 0, failed = 0;
  for (const size_t indexed : {1u, 2u, 5u}) {
    for (const size_t tail : {0u, 1u, 2u, 7u}) {
      for (const After after : {After::kFileEnd, After::kZeroes, After::kOtherStream, After::kBodyPastTheEnd,
                                After::kNoMessageId}) {
        for (const Last last : {Last::kKept, Last::kRefusedPastTheFile, Last::kDisagrees, Last::kTwoIndexFiles}) {
          SCOPED_TRACE(std::to_string(indexed) + " indexed, " + std::to_string(tail) + " after them, ending " +
                       std::to_string(static_cast<int>(after)) + ", last entry " +
                       std::to_string(static_cast<int>(last)));
          const int failures_before =
              ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
          ++tried;
          CraftedRecording r;
          std::string data;
          std::vector<std::pair<uint64_t, uint64_t>> records;  // time, offset
          const auto append = [&](uint64_t time, uint32_t user, uint32_t message, uint32_t body,
                                  uint32_t declared) {
            DataRecordHeader h;
            h.record_time = time;
            h.user_id = user;
            h.message_id = message;
            h.body_length = declared;
            uint8_t bytes[kDataHeaderSize];
            encode_data_header(h, bytes);
            data.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
            data.append(body, static_cast<char>('a' + body % 26));
          };
          for (size_t i = 0; i < indexed + tail; ++i) {
            const uint32_t body = static_cast<uint32_t>((i * 37) % 300);
            records.push_back({kFirst + i * 100, data.size()});
            append(kFirst + i * 100, key.user_id, 20, body, body);
          }
          const uint64_t next = kFirst + (indexed + tail) * 100;
          switch (after) {
            case After::kFileEnd: break;
            case After::kZeroes: data.append(200, '\0'); break;
            case After::kOtherStream:
              append(next, key.user_id + 1, 20, 10, 10);
              append(next + 100, key.user_id, 20, 10, 10);  // beyond the break: not found
              break;
            case After::kBodyPastTheEnd: append(next, key.user_id, 20, 10, 4000); break;
            case After::kNoMessageId:
              append(next, key.user_id, 0, 10, 10);
              append(next + 100, key.user_id, 20, 10, 10);
              break;
          }
          std::vector<IndexRecord> index;
          for (size_t i = 0; i < indexed; ++i) index.push_back(entry(records[i].first, records[i].second));
          if (last == Last::kDisagrees) index.back().record_time += 1;
          if (last == Last::kRefusedPastTheFile) index.push_back(entry(next, data.size() + 1000));
          write_index(r.dir.path(), "1001_2_0/1.idx", index);
          std::ofstream(r.dir.path() + kDir + "/1001_2_0/1.data", std::ios::binary | std::ios::trunc) << data;
          if (last == Last::kTwoIndexFiles) {
            write_index(r.dir.path(), "1001_2_0/1.idx_ms", std::vector<IndexRecord>(index.begin(), index.begin() + 1));
          }
          // What stays: the indexed records (the last one not when it
          // disagrees), and the tail when the walk starts.
          const size_t kept = last == Last::kDisagrees ? indexed - 1 : indexed;
          const bool walks = last == Last::kKept || last == Last::kTwoIndexFiles;
          const size_t found = kept + (walks ? tail : 0);
          const int started = r.manager.start(r.storage, kDir, nullptr);
          if (found == 0) {
            EXPECT_EQ(started, IndexManager::kNoWindows);
          } else {
            EXPECT_EQ(started, 0);
          }
          if (found != 0 && started == 0) {
            std::set<std::pair<uint64_t, uint64_t>> got;
            for (const auto& [time, e] : r.manager.stream_index().at(key)) got.insert({time + r.manager.begin(), e.offset});
            const std::set<std::pair<uint64_t, uint64_t>> want(records.begin(),
                                                               records.begin() + static_cast<long>(found));
            EXPECT_EQ(got, want);
            EXPECT_EQ(r.manager.stream_index().at(key).size(),
                      found + (last == Last::kTwoIndexFiles ? 1 : 0)) << "the tail read once";
            EXPECT_EQ(r.manager.begin(), kFirst);
            EXPECT_EQ(r.manager.end(), records[found - 1].first);
          }
          EXPECT_EQ(r.storage.counters().open_handles, 0u);
          failed += ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() >
                            failures_before
                        ? 1
                        : 0;
        }
      }
    }
  }
  std::printf("data file tails: %zu rows tried, %zu failed\n", tried, failed);
}

// The records after the last entry keep what an index would have said of
// them: the rest of a key frame the last entry cut, a stop mark, a restart
// after it. Each row cuts one layout's index after every record in turn and
// must load as the whole index does.
TEST(IndexManager, RecordsAfterTheLastEntryLoadAsIndexedOnes) {
  const StreamKey key{1001, kMediaVideo, 0};
  constexpr uint64_t kT = 70000;
  struct Rec {
    uint64_t time;
    uint32_t message;
    uint8_t byte0;  // first piece of a key frame
    uint8_t key, first, end;  // its entry
  };
  const auto key_frame = [](std::vector<Rec>& out, uint64_t time, int pieces) {
    for (int i = 0; i < pieces; ++i) out.push_back({time, 19, uint8_t(i == 0), 1, uint8_t(i == 0), 0});
  };
  const auto plain = [](std::vector<Rec>& out, uint64_t time) { out.push_back({time, 19, 0, 0, 0, 0}); };
  const auto stop = [](std::vector<Rec>& out, uint64_t time) { out.push_back({time, 22, 0, 0, 0, 1}); };
  struct Layout {
    const char* what;
    std::vector<Rec> records;
  };
  std::vector<Layout> layouts;
  {
    Layout l{"key frames of three pieces, stop", {}};
    key_frame(l.records, kT, 3);
    plain(l.records, kT + 40);
    key_frame(l.records, kT + 80, 3);
    plain(l.records, kT + 120);
    stop(l.records, kT + 120);
    layouts.push_back(l);
  }
  {
    Layout l{"stopped and started again in the file", {}};
    key_frame(l.records, kT, 2);
    plain(l.records, kT + 40);
    plain(l.records, kT + 80);
    stop(l.records, kT + 80);
    key_frame(l.records, kT + 2500, 3);
    plain(l.records, kT + 2540);
    stop(l.records, kT + 2540);
    layouts.push_back(l);
  }
  using Seen = std::multiset<std::tuple<uint64_t, uint64_t, int, int, int>>;  // time, offset, key, first, end
  struct Loaded {
    int started = -1;
    uint64_t begin = 0, end = 0;
    Seen stream, keys;
  };
  for (const Layout& layout : layouts) {
    std::string data;
    std::vector<IndexRecord> index;
    for (const Rec& rec : layout.records) {
      DataRecordHeader h;
      h.record_time = rec.time;
      h.user_id = key.user_id;
      h.message_id = rec.message;
      h.body_length = 50;
      h.byte0 = rec.byte0;
      uint8_t bytes[kDataHeaderSize];
      encode_data_header(h, bytes);
      index.push_back(entry(rec.time, data.size(), rec.key, rec.first, rec.end));
      data.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
      data.append(50, 'v');
    }
    // The cut index in N.idx or in N.idx_ms, the other holding the first
    // entry only.
    for (const bool in_ms : {false, true}) {
      const auto load = [&](size_t entries) {
        CraftedRecording r;
        write_playable_stream(r.dir.path(), kT);
        const std::vector<IndexRecord> cut(index.begin(), index.begin() + static_cast<long>(entries));
        write_index(r.dir.path(), in_ms ? "1001_1_0/1.idx_ms" : "1001_1_0/1.idx", cut);
        write_index(r.dir.path(), in_ms ? "1001_1_0/1.idx" : "1001_1_0/1.idx_ms", {index.front()});
        std::ofstream(r.dir.path() + kDir + "/1001_1_0/1.data", std::ios::binary | std::ios::trunc) << data;
        Loaded out;
        out.started = r.manager.start(r.storage, kDir, nullptr);
        if (out.started != 0) return out;
        out.begin = r.manager.begin();
        out.end = r.manager.end();
        for (const auto& [time, e] : r.manager.stream_index().at(key)) {
          out.stream.insert({time + out.begin, e.offset, e.key_point, e.first, e.end});
        }
        for (const auto& [time, e] : r.manager.key_point_index().at(key)) {
          out.keys.insert({time + out.begin, e.offset, e.key_point, e.first, e.end});
        }
        return out;
      };
      const Loaded whole = load(index.size());
      ASSERT_EQ(whole.started, 0) << layout.what;
      for (size_t entries = 1; entries < index.size(); ++entries) {
        SCOPED_TRACE(std::string(layout.what) + (in_ms ? ", in .idx_ms" : ", in .idx") + ": the index cut after " +
                     std::to_string(entries) + " of " + std::to_string(index.size()) + " records");
        const Loaded got = load(entries);
        ASSERT_EQ(got.started, 0);
        EXPECT_EQ(got.stream, whole.stream);
        EXPECT_EQ(got.keys, whole.keys);
        EXPECT_EQ(got.begin, whole.begin);
        EXPECT_EQ(got.end, whole.end);
      }
    }
  }
}

TEST(IndexManager, Failures) {
  struct Case {
    const char* what;
    std::function<void(CraftedRecording&)> arrange;
    int error;
    uint32_t lists;  // 0: not checked
  } cases[] = {
      {"no stream directories", [](CraftedRecording&) {}, IndexManager::kNoWindows, 1},
      {"only an index file in a directory that is not a stream: skipped, nothing left",
       [](CraftedRecording& r) { write_index(r.dir.path(), "abc/1.idx", {entry(1, 0), entry(2, 0)}); },
       IndexManager::kNoWindows, 0},
      {"recording directory cannot be listed; twenty attempts",
       [](CraftedRecording& r) { r.storage.fail_list(kDir, static_cast<int>(sa_err::kFailure)); },
       static_cast<int>(sa_err::kFailure), 20},
      // Regression: a node that never answered was waited for twenty times.
      {"a listing that ran out its time is not tried again",
       [](CraftedRecording& r) { r.storage.fail_list(kDir, static_cast<int>(sa_err::kTimedOut)); },
       static_cast<int>(sa_err::kTimedOut), 1},
      {"a listing without a connection is not tried again",
       [](CraftedRecording& r) { r.storage.fail_list(kDir, static_cast<int>(sa_err::kNotConnected)); },
       static_cast<int>(sa_err::kNotConnected), 1},
      {"recording directory missing",
       [](CraftedRecording& r) { std::filesystem::remove_all(r.dir.path() + kDir); },
       static_cast<int>(sa_err::kPathNotFound), 20},
      {"an index file cannot be opened",
       [](CraftedRecording& r) {
         write_index(r.dir.path(), "1001_1_100/1.idx", {entry(1, 0), entry(2, 0)});
         write_index(r.dir.path(), "1002_1_100/1.idx", {entry(1, 0), entry(2, 0)});
         r.storage.fail_open("1002_1_100/1.idx", static_cast<int>(sa_err::kNoEntry));
       },
       static_cast<int>(sa_err::kNoEntry), 0},
      {"a read fails",
       [](CraftedRecording& r) {
         write_index(r.dir.path(), "1001_1_100/1.idx", {entry(1, 0), entry(2, 0)});
         r.storage.fail_read("1001_1_100/1.idx", 0, static_cast<int>(sa_err::kTimedOut));
       },
       static_cast<int>(sa_err::kTimedOut), 0},
      {"a lone stop mark per stream yields nothing to show",
       [](CraftedRecording& r) { write_index(r.dir.path(), "1001_1_100/1.idx", {entry(1, 0, 0, 0, 1)}); },
       IndexManager::kNoWindows, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CraftedRecording r;
    c.arrange(r);
    EXPECT_EQ(r.manager.start(r.storage, kDir, nullptr), c.error);
    auto counters = r.storage.counters();
    if (c.lists != 0) {
      EXPECT_EQ(counters.lists, c.lists);
    }
    EXPECT_EQ(counters.open_handles, 0u);
  }
}

}  // namespace
}  // namespace recfeed

namespace recfeed {
namespace {

// Users 1 (big and small video, audio) and 2 (small video, audio), entries
// every second from record time 1000 to 11000 at offsets 0, 100, ...
void write_two_cameras(const std::string& root) {
  std::vector<IndexRecord> records;
  for (uint64_t i = 0; i <= 10; ++i) records.push_back(entry(1000 + i * 1000, i * 100));
  for (const char* stream : {"1_1_100", "1_1_200", "1_2_0", "2_1_200", "2_2_0"}) {
    write_index(root, std::string(stream) + "/1.idx", records);
  }
}

TEST(StreamGroups, WindowModesAndLocationsAtAPlayTime) {
  CraftedRecording r;
  write_two_cameras(r.dir.path());
  ASSERT_EQ(r.manager.start(r.storage, kDir, nullptr), 0);
  ASSERT_EQ(r.manager.timeline().layouts().size(), 1u);
  const StreamKey audio1{1, 2, 0}, big1{1, 1, 100}, small1{1, 1, 200}, audio2{2, 2, 0},
      small2{2, 1, 200};
  struct Case {
    const char* what;
    uint64_t t;
    DpSeekRequest request;
    std::vector<StreamKey> slots;
    uint64_t begin, first_offset;
  } cases[] = {
      {"as recorded: small streams in a two-window layout", 0, {}, {audio1, small1, audio2, small2},
       0, 0},
      {"inside the layout every stream is located", 4500, {}, {audio1, small1, audio2, small2},
       5000, 500},
      {"big stream for user 1", 0, {1, 1, 1}, {audio1, big1, audio2, small2}, 0, 0},
      {"single window of user 1 keeps the others' audio", 0, {2, 1, 1}, {audio1, big1, audio2}, 0,
       0},
      {"small streams", 0, {3, 0, 1}, {audio1, small1, audio2, small2}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<StreamGroup> groups;
    ASSERT_TRUE(r.manager.get_stream_groups(c.t, c.request, groups));
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].begin, c.begin);
    std::vector<StreamKey> keys;
    for (const StreamSlot& slot : groups[0].slots) {
      keys.push_back(slot.key());
      ASSERT_FALSE(slot.ranges.empty());
      EXPECT_EQ(slot.ranges.front().begin, c.first_offset);
    }
    EXPECT_EQ(keys, c.slots);
  }
  std::vector<StreamGroup> groups;
  EXPECT_FALSE(r.manager.get_stream_groups(10001, {}, groups));

  // A stream's end lies before the play time: it gets no ranges.
  StreamSlot slot;
  slot.present = 1;
  slot.user_id = 1;
  slot.media_type = 2;
  slot.ranges = {{1, 0, 1000}};
  uint64_t p = 10500;
  r.manager.set_stream_begin_location(slot, p);
  EXPECT_TRUE(slot.ranges.empty());
}

TEST(StreamGroups, AVideoSwitchingBetweenItsVariantsIsMarked) {
  auto slot = [](uint32_t media_type, uint32_t resource, uint8_t ends_here) {
    StreamSlot s;
    s.present = 1;
    s.user_id = 1;
    s.media_type = media_type;
    s.resource_id = resource;
    s.ends_here = ends_here;
    return s;
  };
  struct Case {
    const char* what;
    StreamSlot earlier, later;
    uint8_t switched;
  } cases[] = {
      {"big to small", slot(1, 100, 0), slot(1, 200, 0), 1},
      {"same stream goes on", slot(1, 100, 0), slot(1, 100, 0), 0},
      {"ends in its group", slot(1, 100, 1), slot(1, 200, 0), 0},
      {"audio is never switched", slot(2, 0, 0), slot(2, 1, 0), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<StreamGroup> groups{{{c.earlier}, 0}, {{c.later}, 5000}};
    IndexManager::mark_stream_switch(groups);
    EXPECT_EQ(groups[0].slots[0].switch_stream, c.switched);
    EXPECT_EQ(groups[1].slots[0].switch_stream, 0);
  }
}

}  // namespace
}  // namespace recfeed

namespace recfeed {
namespace {

TEST(StreamGroups, KeyPointsThatRebuildThePictureAtAPlayTime) {
  struct Case {
    const char* what;
    uint64_t extra_play_time;  // 0: none
    uint64_t slot_begin;
    std::vector<uint64_t> play_times;
  } cases[] = {
      {"back to the first-flag key point", 0, 0, {10000, 12000, 14000}},
      {"one less than 500 ms before it is taken too", 9700, 0, {9700, 10000, 12000, 14000}},
      {"one 600 ms before it is not", 9400, 0, {10000, 12000, 14000}},
      {"the walk stops at the stream's begin", 0, 11000, {12000, 14000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CraftedRecording r;
    write_playable_stream(r.dir.path(), 1000);
    std::vector<IndexRecord> records{entry(1000, 0), entry(11000, 100, 1, 1),
                                     entry(13000, 200, 1, 0), entry(15000, 300, 1, 0),
                                     entry(17000, 400, 1, 0)};
    if (c.extra_play_time != 0) records.insert(records.begin() + 1, entry(c.extra_play_time + 1000, 90, 1, 0));
    write_index(r.dir.path(), "1_1_100/1.idx", records);
    ASSERT_EQ(r.manager.start(r.storage, kDir, nullptr), 0);
    const StreamSlot slot = camera_slot(c.slot_begin);
    std::map<StreamKey, IndexManager::KeyPointSet> found;
    r.manager.find_kps({slot}, 15000, found);
    std::vector<uint64_t> got;
    for (const auto& [time, point] : found[slot.key()]) got.push_back(time - 1000);
    EXPECT_EQ(got, c.play_times);
  }
}

// Every piece of a key frame is a key point of the frame's record time.
// They reach a fresh receiver in the set's order, which must be their file
// order (data pieces, then the parity packets that cover them): walked
// newest first, they once came out reversed, parity first, and the
// receiver bound frames of an id it had not taken yet.
TEST(StreamGroups, TheKeyPointsOfOneKeyFrameKeepTheirFileOrder) {
  CraftedRecording r;
  write_playable_stream(r.dir.path(), 1000);
  write_index(r.dir.path(), "1_1_100/1.idx",
              {entry(1000, 0), entry(11000, 100, 1, 1), entry(11000, 150, 1, 0),
               entry(11000, 180, 1, 0), entry(11200, 260, 1, 0), entry(11200, 300, 1, 0),
               entry(13000, 400)});
  ASSERT_EQ(r.manager.start(r.storage, kDir, nullptr), 0);
  const StreamSlot slot = camera_slot();
  std::map<StreamKey, IndexManager::KeyPointSet> found;
  r.manager.find_kps({slot}, 12000, found);
  std::vector<uint64_t> offsets;
  for (const auto& [time, point] : found[slot.key()]) offsets.push_back(point.offset);
  EXPECT_EQ(offsets, (std::vector<uint64_t>{100, 150, 180, 260, 300}));
}

// The records of one frame may be cut across two data files, all of one
// time. Index files load in no fixed order, so the later file's entry could
// be listed first in one run: the stream's read ranges then went from file
// 1 into file 2, back into file 1's tail and into file 2 again, so that
// play went back a stretch at the end of file 2 (and a seek or a window
// mode there restarted before the play time). In either load order the
// ranges now read each file once.
TEST(StreamGroups, AFrameCutAcrossTwoFilesIsReadOnceInEitherLoadOrder) {
  const StreamKey key{1, 1, 100};
  auto at = [](uint32_t file_id, uint64_t offset) {
    IndexEntry e;
    e.file_id = file_id;
    e.offset = offset;
    return e;
  };
  const std::vector<FileRange> want{{1, 0, 5000}, {2, 0, 7000}};
  for (bool file2_first : {false, true}) {
    SCOPED_TRACE(file2_first ? "file 2 loaded first" : "file 1 loaded first");
    StreamIndexMap index;
    IndexEntries& entries = index[key];
    auto load = [&](uint32_t file_id) {
      if (file_id == 1) {
        entries.add(0, at(1, 0));
        entries.add(40, at(1, 4000));  // the frame's first pieces
      } else {
        entries.add(40, at(2, 0));  // its last piece
        entries.add(80, at(2, 600));
        entries.add(120, at(2, 1200));
      }
    };
    load(file2_first ? 2 : 1);
    load(file2_first ? 1 : 2);
    entries.settle();
    const auto ranges = LayoutTimeline::find_files_for_stream_section(
        index, StreamSection{key, 0, 0, 120}, [](const StreamKey&, uint32_t file_id, uint64_t& length) {
          length = file_id == 1 ? 5000 : 7000;
          return true;
        });
    EXPECT_EQ(ranges, want);
  }
}

// A data file that holds several of a stream's read ranges: a play time in
// a later one starts reading there, not at the start of the file's first
// range (which played again from before the play time).
TEST(StreamGroups, ReadingStartsInTheRangeThatHoldsThePlayTime) {
  CraftedRecording r;
  write_playable_stream(r.dir.path(), 1000);
  write_index(r.dir.path(), "1_1_100/1.idx", {entry(1000, 0), entry(2000, 100), entry(4000, 1000)});
  write_index(r.dir.path(), "1_1_100/2.idx", {entry(3000, 0)});
  ASSERT_EQ(r.manager.start(r.storage, kDir, nullptr), 0);
  struct Case {
    const char* what;
    uint64_t play_time;
    std::vector<FileRange> want;
  } cases[] = {
      {"in the file's first range", 1000, {{1, 100, 200}, {2, 0, 500}, {1, 1000, 1500}}},
      {"in another file between", 2000, {{2, 0, 500}, {1, 1000, 1500}}},
      {"in the file's later range", 3000, {{1, 1000, 1500}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StreamSlot slot = camera_slot();
    slot.ranges = {{1, 0, 200}, {2, 0, 500}, {1, 1000, 1500}};
    uint64_t p = c.play_time;
    r.manager.set_stream_begin_location(slot, p);
    EXPECT_EQ(slot.ranges, c.want);
  }
}

TEST(StreamGroups, DrawCommandsBeforeALocation) {
  struct Case {
    const char* what;
    uint16_t second;
    std::vector<std::pair<uint32_t, uint64_t>> commands;
  } cases[] = {
      {"from the last full drawing on", IndexManager::kDrawFull, {{1, 400}, {1, 300}, {1, 200}}},
      {"after the last boundary", IndexManager::kDrawBoundary, {{1, 400}, {1, 300}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CraftedRecording r;
    write_playable_stream(r.dir.path(), 1000);
    std::vector<IndexRecord> records;
    uint16_t ids[] = {8288, c.second, 8288, 8288, 8288, 8288};
    for (uint64_t i = 0; i < 6; ++i) {
      records.push_back(entry(1000 + i * 100, 100 * (i + 1)));
      records.back().message_id = ids[i];
    }
    write_index(r.dir.path(), "0_4_0/1.idx", records);
    ASSERT_EQ(r.manager.start(r.storage, kDir, nullptr), 0);
    std::vector<std::pair<uint32_t, uint64_t>> got;
    // The location is the fifth command (offset 500, play time 400).
    ASSERT_TRUE(r.manager.find_before_drawcmds(400, {1, 500}, got));
    EXPECT_EQ(got, c.commands);
  }
  CraftedRecording none;
  write_playable_stream(none.dir.path(), 1000);
  ASSERT_EQ(none.manager.start(none.storage, kDir, nullptr), 0);
  std::vector<std::pair<uint32_t, uint64_t>> got;
  EXPECT_FALSE(none.manager.find_before_drawcmds(0, {1, 0}, got));
}

}  // namespace
}  // namespace recfeed

namespace recfeed {
namespace {

TEST(StreamGroups, AWindowModeHoldsUntilTheLayoutChanges) {
  CraftedRecording r;
  auto every_second = [](uint64_t from, uint64_t to) {
    std::vector<IndexRecord> records;
    for (uint64_t t = from; t <= to; t += 1000) records.push_back(entry(t, t));
    return records;
  };
  // User 1's audio ends at play time 5000 (same windows after it); user 3
  // joins at 10000 (another layout).
  for (const char* stream : {"1_1_100", "1_1_200", "2_1_200", "2_2_0"}) {
    write_index(r.dir.path(), std::string(stream) + "/1.idx", every_second(1000, 21000));
  }
  write_index(r.dir.path(), "1_2_0/1.idx", every_second(1000, 6000));
  write_index(r.dir.path(), "3_2_0/1.idx", every_second(11000, 21000));
  ASSERT_EQ(r.manager.start(r.storage, kDir, nullptr), 0);
  ASSERT_EQ(r.manager.timeline().layouts().size(), 3u);

  std::vector<StreamGroup> groups;
  ASSERT_TRUE(r.manager.get_stream_groups(0, {2, 1, 1}, groups));
  const StreamKey audio1{1, 2, 0}, big1{1, 1, 100}, small1{1, 1, 200}, audio2{2, 2, 0},
      small2{2, 1, 200}, audio3{3, 2, 0};
  const std::vector<std::vector<StreamKey>> expected = {
      {audio1, big1, audio2},                   // single window of user 1, others heard
      {big1, audio2},                           // same windows: the mode holds
      {small1, audio2, small2, audio3},         // other windows: as recorded
  };
  const uint64_t begins[] = {0, 5000, 10000};
  ASSERT_EQ(groups.size(), expected.size());
  for (size_t i = 0; i < groups.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<StreamKey> keys;
    for (const StreamSlot& slot : groups[i].slots) keys.push_back(slot.key());
    EXPECT_EQ(keys, expected[i]);
    EXPECT_EQ(groups[i].begin, begins[i]);
  }
  // The big stream gives way to the small one at the layout change.
  EXPECT_EQ(groups[1].slots[0].switch_stream, 1);
  EXPECT_EQ(groups[0].slots[1].switch_stream, 0);
}

}  // namespace
}  // namespace recfeed
