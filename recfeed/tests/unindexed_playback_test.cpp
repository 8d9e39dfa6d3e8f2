// Playbacks of recordings whose index does not name every record they hold.
// A recorder writes its index now and then, so the records it wrote after
// the last write of a data file's index (the file's tail) have no entry; a
// stream that ran for a moment may have one entry for all its records.
// Played through the loader and the feed, such recordings must give the
// player what the same records give with every one of them indexed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "playback_recorder.h"
#include "recfeed/media_wire.h"
#include "recfeed/rec_feed.h"
#include "recording_fixture.h"

namespace recfeed {
namespace {

using recfeed_test::PlaybackRecorder;
using recfeed_test::SeenCommand;
using recfeed_test::SeenFrame;

constexpr uint64_t kBegin = 1'700'000'000'000ull;

// Every data file of a recording folder, by path under `root`, in name order.
std::vector<std::string> data_files_of(const std::string& root, const std::string& directory) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root + directory)) {
    const std::string path = entry.path().string();
    if (entry.is_regular_file() && path.size() > 5 && path.compare(path.size() - 5, 5, ".data") == 0) {
      out.push_back(path.substr(root.size()));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string index_of(const std::string& data_file) { return data_file.substr(0, data_file.size() - 4) + "idx"; }

std::vector<IndexRecord> read_index(const std::string& path) {
  const std::string bytes = avtest::read_file(path);
  std::vector<IndexRecord> out;
  for (size_t at = 0; at + kIndexRecordSize <= bytes.size(); at += kIndexRecordSize) {
    out.push_back(decode_index_record(reinterpret_cast<const uint8_t*>(bytes.data() + at)));
  }
  return out;
}

void write_index(const std::string& path, const std::vector<IndexRecord>& records) {
  std::string bytes(records.size() * kIndexRecordSize, '\0');
  for (size_t i = 0; i < records.size(); ++i) {
    encode_index_record(records[i], reinterpret_cast<uint8_t*>(bytes.data() + i * kIndexRecordSize));
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The stream, file id and kind of a data file.
struct FileOf {
  StreamKey key;
  uint32_t file_id = 0;
};
FileOf file_of(const std::string& file) {
  FileOf f;
  EXPECT_TRUE(parse_stream_file_name(file, f.key.user_id, f.key.media_type, f.key.resource_id, f.file_id)) << file;
  return f;
}

// Takes the stop marks (and their entries) out of every data file: a
// recorder that ended without writing them.
void drop_stops(const std::string& root, const std::string& directory) {
  for (const std::string& file : data_files_of(root, directory)) {
    std::vector<IndexRecord> index = read_index(root + index_of(file));
    std::string data = avtest::read_file(root + file);
    std::vector<IndexRecord> kept;
    for (const IndexRecord& r : index) {
      if (r.end == 0) {
        kept.push_back(r);
        continue;
      }
      // The stop is its stream's last record.
      ASSERT_EQ(recfeed_test::disk_records(root, file).back().offset, r.offset) << file;
      data.resize(r.offset);
    }
    write_index(root + index_of(file), kept);
    std::ofstream(root + file, std::ios::binary | std::ios::trunc) << data;
  }
}

// Takes out of the index of `file` the entries of its last `n` records,
// its stop mark among them when it has one (all of them but the first
// when it holds fewer): what a recorder leaves that wrote them after its
// last index write. The count of records left without an entry.
size_t unindex_tail(const std::string& root, const std::string& file, size_t n) {
  const auto records = recfeed_test::disk_records(root, file);
  const size_t count = std::min(n, records.empty() ? size_t{0} : records.size() - 1);
  std::set<uint64_t> tail;
  for (size_t i = records.size() - count; i < records.size(); ++i) tail.insert(records[i].offset);
  std::vector<IndexRecord> kept;
  for (const IndexRecord& r : read_index(root + index_of(file))) {
    if (tail.count(r.offset) == 0) kept.push_back(r);
  }
  write_index(root + index_of(file), kept);
  return count;
}

using StreamOf = std::tuple<int32_t, int32_t, int32_t>;  // user, media, resource
struct Played {
  // Each stream's frames in the order given: (record time, unit type).
  std::map<StreamOf, std::vector<std::pair<uint64_t, int>>> frames;
  uint64_t total = 0;
  bool ended = false;
  std::string faults;  // frames after their stream's stop or without a window
  std::string changes;  // the streams' starts and stops, in the order told
};

Played play(const std::string& root, recfeed_test::FastTicks& ticks) {
  avtest::TempDir cfg;
  cfg.write("rec_feed_2.cfg", recfeed_test::feed_config_text());
  Config config;
  ResourceManager stats;
  RecFeed feed(config, stats, ticks, [&ticks](uint32_t ms) { ticks.wait(ms); });
  feed.set_config_path(cfg.file("rec_feed_2.cfg"));
  feed.set_storage_factory([root] { return std::make_unique<LocalDirStorage>(root, 4); });
  feed.set_cmd_callback(&PlaybackRecorder::on_command);
  feed.set_data_callback(&PlaybackRecorder::on_data);
  PlaybackRecorder& recorder = PlaybackRecorder::get();
  recorder.reset(&ticks);
  Played out;
  if (!feed.start("V2.0/127.0.0.1:1/123456")) return out;
  out.ended = recorder.wait_code(kDpAllStreamsEnded, 1, 60);
  feed.stop();
  const auto commands = recorder.commands();
  const auto frames = recorder.frames();
  for (const SeenFrame& f : frames) {
    out.frames[{f.info.user_id, f.info.media_type, f.info.resource_id}].push_back({f.info.record_time, f.unit_type});
  }
  for (const SeenCommand& c : commands) {
    if (c.code == kDpTotalTime) {
      out.total = c.range.end;
      break;
    }
  }
  out.faults = recfeed_test::stream_order_faults(commands, frames);
  for (const SeenCommand& c : commands) {
    if (c.code != kDpStreamStarted && c.code != kDpStreamStopped) continue;
    out.changes += (c.code == kDpStreamStarted ? " start " : " stop ") + std::to_string(c.state.user_id) + "/" +
                   std::to_string(c.state.media_type) + "/" + std::to_string(c.state.resource_id);
  }
  return out;
}

// What `got` lacks of `want` and holds beyond it, stream by stream, in
// words; the counts added to `lost` and `extra`.
std::string compare(const Played& want, const Played& got, size_t& lost, size_t& extra) {
  std::string text;
  std::set<StreamOf> streams;
  for (const auto& [s, f] : want.frames) streams.insert(s);
  for (const auto& [s, f] : got.frames) streams.insert(s);
  for (const StreamOf& s : streams) {
    const auto w = want.frames.count(s) != 0 ? want.frames.at(s) : std::vector<std::pair<uint64_t, int>>{};
    const auto g = got.frames.count(s) != 0 ? got.frames.at(s) : std::vector<std::pair<uint64_t, int>>{};
    if (w == g) continue;
    std::multiset<std::pair<uint64_t, int>> ws(w.begin(), w.end()), gs(g.begin(), g.end());
    std::vector<std::pair<uint64_t, int>> missing, more;
    std::set_difference(ws.begin(), ws.end(), gs.begin(), gs.end(), std::back_inserter(missing));
    std::set_difference(gs.begin(), gs.end(), ws.begin(), ws.end(), std::back_inserter(more));
    lost += missing.size();
    extra += more.size();
    text += " [" + std::to_string(std::get<0>(s)) + "/" + std::to_string(std::get<1>(s)) + "/" +
            std::to_string(std::get<2>(s)) + ": " + std::to_string(missing.size()) + " lost";
    if (!missing.empty()) text += " from " + std::to_string(missing.front().first - kBegin);
    text += ", " + std::to_string(more.size()) + " extra";
    if (missing.empty() && more.empty()) text += ", out of order";
    text += "]";
  }
  return text;
}

// Recordings of 1 to 9 participants whose data files of one kind (sound or
// camera) lost the index entries of their last 1 to some hundred records,
// in the stream's last file (the recording's end, or where its participant
// leaves; its stop mark, when the recorder wrote one, among them) or in
// every file before another of the same stream; 1 to 3 data files per
// stream, with and without the recorder's stop marks. Each
// plays exactly the frames, in the same order, and tells the same total
// as the same recording fully indexed.
TEST(UnindexedTail, RecordsAfterTheLastIndexEntryPlayAsIfIndexed) {
  struct Plan {
    int participants;
    int files;  // per stream, about
    bool stops;
  };
  std::vector<Plan> plans;
  for (int p = 1; p <= 9; ++p) plans.push_back({p, 1 + (p - 1) % 3, (p % 4) < 2});
  enum class Where { kLastFile, kFilesBeforeTheLast };
  const std::vector<size_t> tails = {1, 12, 400};
  // Under a sanitizer a playback takes many times as long: a spread of the
  // recordings (every fifth: each kind and file count among them) and of
  // the rows on each.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr size_t kEveryRecording = 5;
  constexpr size_t kEvery = 2;
#else
  constexpr size_t kEveryRecording = 1;
  constexpr size_t kEvery = 1;
#endif
  recfeed_test::FastTicks ticks(10);
  size_t tried = 0, failed = 0, lost = 0, extra = 0, row = 0, recording = 0;
  for (const Plan& plan : plans) {
    for (const uint32_t media : {kMediaAudio, kMediaVideo}) {
      if (recording++ % kEveryRecording != 0) continue;
      recwriter::RecordingPlan writing = recfeed_test::small_plan(static_cast<uint64_t>(plan.participants) + 10,
                                                                  plan.participants, 9000);
      writing.begin_time_ms = kBegin;
      writing.document = false;
      writing.whiteboard = false;
      // A file size that cuts the largest stream of the kind into the
      // plan's number of files (a camera's only at its key frames).
      if (plan.files > 1) {
        recfeed_test::WrittenFixture probe(writing);
        uint64_t largest = 0;
        for (const std::string& file : data_files_of(probe.dir.path(), probe.written.directory)) {
          if (file_of(file).key.media_type != media) continue;
          largest = std::max<uint64_t>(largest, std::filesystem::file_size(probe.dir.path() + file));
        }
        writing.max_data_bytes = largest / static_cast<uint64_t>(plan.files) + 1;
      }
      const auto make = [&] {
        auto w = std::make_unique<recfeed_test::WrittenFixture>(writing);
        if (!plan.stops) drop_stops(w->dir.path(), w->written.directory);
        return w;
      };
      const auto whole = make();
      const Played reference = play(whole->dir.path(), ticks);
      ASSERT_TRUE(reference.ended) << "the fully indexed recording did not end";
      for (const Where where : {Where::kLastFile, Where::kFilesBeforeTheLast}) {
        for (const size_t tail : tails) {
          if (row++ % kEvery != 0) continue;
          const auto w = make();
          const std::string root = w->dir.path();
          // The last data file of each stream of the kind.
          std::map<StreamKey, uint32_t> last;
          for (const std::string& file : data_files_of(root, w->written.directory)) {
            const FileOf f = file_of(file);
            last[f.key] = std::max(last[f.key], f.file_id);
          }
          size_t unindexed = 0, files_cut = 0, most_files = 0;
          for (const std::string& file : data_files_of(root, w->written.directory)) {
            const FileOf f = file_of(file);
            if (f.key.media_type != media) continue;
            most_files = std::max<size_t>(most_files, last[f.key]);
            if ((f.file_id == last[f.key]) != (where == Where::kLastFile)) continue;
            unindexed += unindex_tail(root, file, tail);
            ++files_cut;
          }
          if (files_cut == 0) continue;  // one file per stream: no file before the last
          const std::string what = std::string(media == kMediaAudio ? "sound" : "camera") + " of " +
                                   std::to_string(plan.participants) + " participants, " +
                                   std::to_string(most_files) + " files per stream, " +
                                   (plan.stops ? "with" : "without") + " stop marks, the last " +
                                   std::to_string(tail) + " records of " +
                                   (where == Where::kLastFile ? "each stream's last file" : "each file before the last") +
                                   " unindexed (" + std::to_string(unindexed) + " in " + std::to_string(files_cut) +
                                   " files)";
          SCOPED_TRACE(what);
          const int failures_before =
              ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
          ++tried;
          const Played got = play(root, ticks);
          EXPECT_TRUE(got.ended) << "no end notice";
          size_t row_lost = 0, row_extra = 0;
          EXPECT_EQ(compare(reference, got, row_lost, row_extra), "") << "frames differ from the indexed playback";
          EXPECT_EQ(got.total, reference.total) << "total time";
          EXPECT_EQ(got.faults, "");
          lost += row_lost;
          extra += row_extra;
          failed += ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() >
                            failures_before
                        ? 1
                        : 0;
        }
      }
    }
  }
  std::printf("unindexed tails: %zu rows tried, %zu failed, %zu frames lost, %zu extra\n", tried, failed, lost,
              extra);
}

// A participant's sound or camera stopped and started again `gap` ms later
// within one data file (the stop mark, then a second run), with the index
// written before the stop, or after the stop and before the second run.
// It plays the frames of both runs, tells the stop and the new start, and
// the same total, as the file fully indexed.
TEST(UnindexedTail, AStreamStoppedAndStartedAgainInOneFile) {
  recfeed_test::FastTicks ticks(10);
  size_t tried = 0, failed = 0, lost = 0;
  for (const uint32_t media : {kMediaAudio, kMediaVideo}) {
    for (const uint64_t gap : {1000ull, 2500ull, 6000ull}) {
      recwriter::RecordingPlan writing = recfeed_test::small_plan(35, 2, 6000);
      writing.begin_time_ms = kBegin;
      writing.document = false;
      writing.whiteboard = false;
      const auto make = [&](bool cut, bool stop_indexed) {
        auto w = std::make_unique<recfeed_test::WrittenFixture>(writing);
        const std::string root = w->dir.path();
        for (const std::string& file : data_files_of(root, w->written.directory)) {
          if (file_of(file).key.media_type != media) continue;
          // The first participant's stream only: its records again,
          // moved past the stop by the gap.
          const auto records = recfeed_test::disk_records(root, file);
          const std::string data = avtest::read_file(root + file);
          const uint64_t shift = records.back().time - records.front().time + gap;
          std::string again = data;
          for (const auto& r : records) {
            const uint64_t t = r.time + shift;
            std::memcpy(again.data() + r.offset + 16, &t, sizeof t);
          }
          const std::vector<IndexRecord> first = read_index(root + index_of(file));
          EXPECT_EQ(first.back().end, 1) << file;
          std::vector<IndexRecord> index = first;
          if (cut) {
            if (!stop_indexed) index.pop_back();
          } else {
            for (IndexRecord r : first) {
              r.record_time += shift;
              r.offset += data.size();
              index.push_back(r);
            }
          }
          std::ofstream(root + file, std::ios::binary | std::ios::trunc) << data + again;
          write_index(root + index_of(file), index);
          break;
        }
        return w;
      };
      const auto whole = make(false, false);
      const Played reference = play(whole->dir.path(), ticks);
      ASSERT_TRUE(reference.ended) << "the fully indexed recording did not end";
      for (const bool stop_indexed : {false, true}) {
        const std::string what = std::string(media == kMediaAudio ? "sound" : "camera") + " stopped for " +
                                 std::to_string(gap) + " ms, the index written " +
                                 (stop_indexed ? "after the stop" : "before the stop");
        SCOPED_TRACE(what);
        const int failures_before =
            ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        ++tried;
        const auto cut = make(true, stop_indexed);
        const Played got = play(cut->dir.path(), ticks);
        size_t row_lost = 0, row_extra = 0;
        EXPECT_EQ(compare(reference, got, row_lost, row_extra), "") << "frames differ from the indexed playback";
        EXPECT_EQ(got.changes, reference.changes) << "starts and stops told";
        EXPECT_EQ(got.total, reference.total) << "total time";
        EXPECT_EQ(got.faults, "");
        lost += row_lost;
        failed += ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() >
                          failures_before
                      ? 1
                      : 0;
      }
    }
  }
  std::printf("stopped and started again: %zu rows tried, %zu failed, %zu frames lost\n", tried, failed, lost);
}

// A participant whose sound or camera ran for a moment and whose index got
// one entry: one picture or sound frame, or a second of them with only the
// first indexed; at the recording's start, in its middle, or after
// everyone else's end; beside 1 to 9 other participants (the one of the
// moment takes the first window). Its every frame plays once and in
// order, and the total runs from the first record to the last.
TEST(SingleEntryStream, AStreamOfOneEntryPlaysItsRecords) {
  enum class Where { kStart, kMiddle, kAfterTheEnd };
  constexpr uint32_t kMainMs = 6000;
  recfeed_test::FastTicks ticks(10);
  size_t tried = 0, failed = 0, lost = 0, row = 0;
  for (const uint32_t media : {kMediaAudio, kMediaVideo}) {
    for (const Where where : {Where::kStart, Where::kMiddle, Where::kAfterTheEnd}) {
      for (const uint32_t span : {0u, 1000u}) {
        const int participants = 1 + static_cast<int>(row++ % 9);
        recwriter::RecordingPlan main_plan = recfeed_test::small_plan(21, participants, kMainMs);
        main_plan.begin_time_ms = kBegin;
        main_plan.user_base = 20000000;
        main_plan.document = false;
        main_plan.whiteboard = false;
        recfeed_test::WrittenFixture w(main_plan);
        recwriter::RecordingPlan plan = recfeed_test::small_plan(23, 1, 2000);
        plan.user_base = 10000000;
        plan.document = false;
        plan.whiteboard = false;
        plan.begin_time_ms = where == Where::kStart    ? kBegin
                             : where == Where::kMiddle ? kBegin + kMainMs / 2
                                                       : w.written.end + 200;
        recfeed_test::WrittenFixture lone(plan);
        const std::string what = std::string(media == kMediaAudio ? "sound" : "camera") + " of " +
                                 (span == 0 ? std::string("one frame") : std::to_string(span) + " ms") + " at the " +
                                 (where == Where::kStart ? "start" : where == Where::kMiddle ? "middle" : "end") +
                                 ", beside " + std::to_string(participants) + " participants";
        SCOPED_TRACE(what);
        const int failures_before =
            ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        ++tried;
        // The moment's stream: its first records, the first one indexed.
        std::vector<uint64_t> want;  // the record times of its frames
        bool copied = false;
        for (const auto& s : lone.written.streams) {
          if (s.key.media_type != media || (media == kMediaVideo && s.key.resource_id != kBigVideoResource)) continue;
          const std::string from = make_data_file_name(lone.written.directory, s.key.user_id, s.key.media_type,
                                                       s.key.resource_id, 1);
          const auto records = recfeed_test::disk_records(lone.dir.path(), from);
          ASSERT_FALSE(records.empty());
          std::string data = avtest::read_file(lone.dir.path() + from);
          size_t cut = data.size();
          for (const auto& r : records) {
            if (r.time > records.front().time + span || r.message_id == 22) {
              cut = r.offset;
              break;
            }
            const bool frame = media == kMediaAudio ? r.message_id == kMsgAudioPacket : r.message_id == kMsgVideoPacket;
            if (frame && (want.empty() || want.back() != r.time)) want.push_back(r.time);
          }
          data.resize(cut);
          const std::vector<IndexRecord> index = read_index(lone.dir.path() + index_of(from));
          ASSERT_FALSE(index.empty());
          ASSERT_EQ(index.front().offset, 0u);
          const std::string into = w.dir.path() + from;
          std::filesystem::create_directories(std::filesystem::path(into).parent_path());
          std::ofstream(into, std::ios::binary) << data;
          write_index(w.dir.path() + index_of(from), {index.front()});
          copied = true;
        }
        ASSERT_TRUE(copied);
        ASSERT_FALSE(want.empty());
        uint64_t first = UINT64_MAX, last = 0;
        for (const std::string& file : data_files_of(w.dir.path(), w.written.directory)) {
          for (const auto& r : recfeed_test::disk_records(w.dir.path(), file)) {
            first = std::min(first, r.time);
            last = std::max(last, r.time);
          }
        }
        const Played got = play(w.dir.path(), ticks);
        EXPECT_TRUE(got.ended) << "no end notice";
        EXPECT_EQ(got.total, last - first) << "total time";
        std::vector<uint64_t> played;
        for (const auto& [stream, frames] : got.frames) {
          if (std::get<0>(stream) != static_cast<int32_t>(plan.user_base + 1) ||
              std::get<1>(stream) != static_cast<int32_t>(media)) {
            continue;
          }
          for (const auto& [time, unit] : frames) {
            if (played.empty() || played.back() != time) played.push_back(time);
          }
        }
        std::vector<uint64_t> missing;
        std::set_difference(want.begin(), want.end(), played.begin(), played.end(), std::back_inserter(missing));
        std::string text;
        for (const uint64_t t : missing) text += " " + std::to_string(t - first);
        EXPECT_EQ(text, "") << "frames of the stream not played";
        EXPECT_EQ(played, want) << "played out of order, twice or beyond its records";
        EXPECT_EQ(got.faults, "");
        lost += missing.size();
        failed += ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() >
                          failures_before
                      ? 1
                      : 0;
      }
    }
  }
  std::printf("single-entry streams: %zu rows tried, %zu failed, %zu frames lost\n", tried, failed, lost);
}

}  // namespace
}  // namespace recfeed
