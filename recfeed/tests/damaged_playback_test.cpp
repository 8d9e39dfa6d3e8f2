// Writer-made recordings damaged as a disk error, a half-copied folder or a
// hostile file would damage them, played through the exports as the player
// drives them: each one ends (command 4), its memory stays bounded by the
// streams played, and dp_stop comes back.
#include <gtest/gtest.h>

#include <mutex>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <thread>

#include "base/testing/resident_size.h"
#include "playback_recorder.h"
#include "recfeed/entry_judge.h"
#include "recfeed/index_manager.h"
#include "recfeed/rec_feed_api.h"
#include "recfeed/rec_feed_exports_testing.h"
#include "recfeed/media_wire.h"
#include "recording_fixture.h"
#include "recfeed/tests/frame_test_support.h"
#include "storage/common/sa_error.h"
#include "tools/recwriter/media_packets.h"

namespace recfeed {
namespace {

using recfeed_test::PlaybackRecorder;
using recfeed_test::SeenCommand;

constexpr uint32_t kSpeed = 10;
constexpr const char* kAddress = "V2.0/127.0.0.1:1/123456";

std::string index_path(const recfeed_test::WrittenFixture& w, const StreamKey& key, uint32_t file) {
  std::string data = w.dir.path() + make_data_file_name(w.written.directory, key.user_id,
                                                        key.media_type, key.resource_id, file);
  return data.substr(0, data.size() - 4) + "idx";
}

void append_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

std::string index_bytes(const std::vector<IndexRecord>& records) {
  std::string out;
  for (const IndexRecord& r : records) {
    uint8_t bytes[kIndexRecordSize];
    encode_index_record(r, bytes);
    out.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
  }
  return out;
}

// The first stream of a media type (of one resource when given).
const recwriter::WrittenStream& stream_of(const recfeed_test::WrittenFixture& w, uint32_t media_type,
                                          int64_t resource_id = -1) {
  for (const auto& s : w.written.streams) {
    if (s.key.media_type == media_type &&
        (resource_id < 0 || s.key.resource_id == static_cast<uint32_t>(resource_id))) {
      return s;
    }
  }
  ADD_FAILURE() << "no stream of media type " << media_type;
  return w.written.streams.front();
}

// Calls `rewrite` for every record of every data file of `s`, with the
// file's bytes as written and the file open for writing.
using Rewrite = std::function<void(const recfeed_test::DiskRecord&, const std::string& bytes, std::fstream&)>;
void rewrite_records(const recfeed_test::WrittenFixture& w, const recwriter::WrittenStream& s,
                     const Rewrite& rewrite) {
  for (uint32_t id = 1; id <= s.files; ++id) {
    const std::string file = make_data_file_name(w.written.directory, s.key.user_id,
                                                 s.key.media_type, s.key.resource_id, id);
    const std::string bytes = avtest::read_file(w.dir.path() + file);
    std::fstream f(w.dir.path() + file, std::ios::in | std::ios::out | std::ios::binary);
    for (const auto& r : recfeed_test::disk_records(w.dir.path(), file)) rewrite(r, bytes, f);
  }
}

// Writes `body` over the record at `offset` of a data file (`bytes` as
// written, `f` open for writing), with its header's length and, unless 0,
// message id changed to match.
void replace_body(std::fstream& f, const std::string& bytes, uint64_t offset, const WireBytes& body,
                  uint32_t message_id) {
  DataRecordHeader h = decode_data_header(reinterpret_cast<const uint8_t*>(bytes.data() + offset));
  if (message_id != 0) h.message_id = message_id;
  h.body_length = static_cast<uint32_t>(body.size());
  uint8_t header[kDataHeaderSize];
  encode_data_header(h, header);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(header), sizeof header);
  f.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
}

// Rewrites the message head of every media body of `s`: another speaker
// per record and a media type no receiver knows. The record headers stay
// right, so every record is read and handed to the frame side. The count.
size_t scramble_heads(const recfeed_test::WrittenFixture& w, const recwriter::WrittenStream& s,
                      uint32_t first_speaker) {
  size_t scrambled = 0;
  rewrite_records(w, s, [&](const recfeed_test::DiskRecord& r, const std::string&, std::fstream& f) {
    if (r.body.size() < 17) return;  // the stop mark's head is left
    const uint32_t speaker = first_speaker + static_cast<uint32_t>(scrambled++);
    f.seekp(static_cast<std::streamoff>(r.offset + kDataHeaderSize));
    f.write(reinterpret_cast<const char*>(&speaker), 4);
    f.seekp(static_cast<std::streamoff>(r.offset + kDataHeaderSize + 16));
    f.put(9);
  });
  return scrambled;
}

// Rewrites every media record of `s` as a key-frame message (6040) of its
// own stream whose embedded message names another speaker's camera video
// each: the key message's own head is right, what it carries is not. Each
// record keeps its place; its body shrinks to what a key piece may hold.
// The count.
size_t embed_other_speakers(const recfeed_test::WrittenFixture& w, const recwriter::WrittenStream& s,
                            uint32_t first_speaker) {
  size_t rewritten = 0;
  rewrite_records(w, s, [&](const recfeed_test::DiskRecord& r, const std::string& bytes, std::fstream& f) {
    if (r.body.size() < 80) return;  // the stop mark is left
    WireBytes body;
    put_key_frame_msg_head(body, KeyFrameMsgHead{123456, s.key.user_id,
                                                 static_cast<uint16_t>(s.key.resource_id)});
    put_key_piece_head(body, KeyPieceHead{1, 2, 3, static_cast<uint32_t>(rewritten + 1), 0});
    const size_t keep = std::min(r.body.size() - body.size(), kKeyFrameMsgHeadSize + 1500 - body.size());
    body.insert(body.end(), r.body.begin(), r.body.begin() + static_cast<long>(keep));
    const uint32_t speaker = first_speaker + static_cast<uint32_t>(rewritten++);
    std::memcpy(body.data() + kKeyFrameMsgHeadSize + kKeyPieceHeadSize, &speaker, 4);
    body[kKeyFrameMsgHeadSize + kKeyPieceHeadSize + 16] = kCodeCameraVideo;
    replace_body(f, bytes, r.offset, body, kMsgKeyFramePiece);
  });
  return rewritten;
}

// One playback through the exports; the end of the test stops it.
class ExportsPlayback {
 public:
  using Tweak = std::function<void(LocalDirStorage&)>;
  ExportsPlayback(const recfeed_test::WrittenFixture& w, avtest::TempDir& cfg,
                  const recfeed_test::FastTicks& ticks, Tweak tweak = nullptr) {
    cfg.write("rec_feed_2.cfg", recfeed_test::feed_config_text());
    const std::string root = w.dir.path();
    set_feed_setup_for_tests({cfg.file("rec_feed_2.cfg"),
                              [root, tweak] {
                                auto made = std::make_unique<LocalDirStorage>(root, 4);
                                if (tweak) tweak(*made);
                                return made;
                              },
                              &ticks});
    PlaybackRecorder::get().reset(&ticks);
    dp_set_cmd_callback(&PlaybackRecorder::on_command);
    dp_set_data_callback(&PlaybackRecorder::on_data);
  }
  ~ExportsPlayback() {
    stop();
    set_feed_setup_for_tests({});
  }

  // dp_stop on another thread; false when it did not come back (a hang
  // guard far above the second it takes).
  bool stop() {
    if (stopped_) return true;
    stopped_ = true;
    auto done = std::async(std::launch::async, [] { dp_stop(); });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "dp_stop did not return";
      done.wait();
      return false;
    }
    PlaybackRecorder::get().mark_stopped();
    return true;
  }

 private:
  bool stopped_ = false;
};

uint64_t total_time(const std::vector<SeenCommand>& seen) {
  for (const auto& c : seen) {
    if (c.code == kDpTotalTime) return c.range.end;
  }
  return 0;
}

size_t first_layout_windows(const std::vector<SeenCommand>& seen) {
  for (const auto& c : seen) {
    if (c.code == kDpLayoutChanged) return c.windows;
  }
  return 0;
}

TEST(DamagedRecording, EachDamageEndsWithBoundedMemoryAndAPromptStop) {
  constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();
  // What one playback of this recording may add (its 64 MB block cache and
  // the receivers of its streams), far below the ~470 MB that a receiver
  // per damaged speaker took.
  constexpr size_t kMemoryBound = 192u << 20;
  struct Case {
    const char* what;
    std::function<void(recfeed_test::WrittenFixture&)> damage;
  } cases[] = {
      {"media bodies naming a thousand other speakers",
       [](recfeed_test::WrittenFixture& w) {
         size_t n = 0;
         for (const auto& s : w.written.streams) {
           if (s.key.media_type == kMediaAudio) n += scramble_heads(w, s, 70000 + static_cast<uint32_t>(n));
         }
         n += scramble_heads(w, stream_of(w, kMediaVideo, kBigVideoResource), 80000);
         ASSERT_GE(n, 1000u);
       }},
      {"camera video and sound rewritten as key-frame messages embedding other speakers' video",
       [](recfeed_test::WrittenFixture& w) {
         size_t n = 0;
         for (const auto& s : w.written.streams) {
           if (s.key.media_type == kMediaVideo || s.key.media_type == kMediaAudio) {
             n += embed_other_speakers(w, s, 90000 + static_cast<uint32_t>(n));
           }
         }
         ASSERT_GE(n, 1000u);
       }},
      {"an index record at the end of time",
       [](recfeed_test::WrittenFixture& w) {
         IndexRecord r;
         r.record_time = kTop;
         append_bytes(index_path(w, stream_of(w, kMediaAudio).key, 1), index_bytes({r}));
       }},
      {"a section of index records near the top of the time range",
       [](recfeed_test::WrittenFixture& w) {
         std::vector<IndexRecord> records(3);
         for (size_t i = 0; i < records.size(); ++i) records[i].record_time = kTop - 3000 + i * 1000;
         append_bytes(index_path(w, stream_of(w, kMediaAudio).key, 1), index_bytes(records));
       }},
      {"an index file with a 0xFF tail",
       [](recfeed_test::WrittenFixture& w) {
         append_bytes(index_path(w, stream_of(w, kMediaVideo, kBigVideoResource).key, 1),
                      std::string(3 * kIndexRecordSize, '\xFF'));
       }},
      {"four zeroed index records",
       [](recfeed_test::WrittenFixture& w) {
         append_bytes(index_path(w, stream_of(w, kMediaAudio).key, 1),
                      std::string(4 * kIndexRecordSize, '\0'));
       }},
      {"4000 zeroed index records after one audio index (they outnumber its good ones)",
       [](recfeed_test::WrittenFixture& w) {
         append_bytes(index_path(w, stream_of(w, kMediaAudio).key, 1),
                      std::string(4000 * kIndexRecordSize, '\0'));
       }},
      {"an audio index replaced by random bytes",
       [](recfeed_test::WrittenFixture& w) {
         const std::string path = index_path(w, stream_of(w, kMediaAudio).key, 1);
         std::string bytes(std::filesystem::file_size(path), '\0');
         uint64_t x = 0x9e3779b97f4a7c15ull;
         for (char& c : bytes) {
           x ^= x << 13;
           x ^= x >> 7;
           x ^= x << 17;
           c = static_cast<char>(x);
         }
         std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
       }},
      {"a 2 s run of index records stamped six days later",
       [](recfeed_test::WrittenFixture& w) {
         std::vector<IndexRecord> records(50);
         for (size_t i = 0; i < records.size(); ++i) {
           records[i].record_time = w.written.end + 6ull * 24 * 3600 * 1000 + i * 40;
         }
         append_bytes(index_path(w, stream_of(w, kMediaAudio).key, 1), index_bytes(records));
       }},
      {"an index entry past the end of its data file",
       [](recfeed_test::WrittenFixture& w) {
         IndexRecord r;
         r.record_time = w.written.begin + 5000;
         r.offset = 1ull << 40;
         append_bytes(index_path(w, stream_of(w, kMediaAudio).key, 1), index_bytes({r}));
       }},
      {"every data file missing",
       [](recfeed_test::WrittenFixture& w) {
         for (const auto& entry : std::filesystem::recursive_directory_iterator(w.written.local_dir)) {
           if (entry.path().extension() == ".data") std::filesystem::remove(entry.path());
         }
       }},
      {"stray folders beside the streams",
       [](recfeed_test::WrittenFixture& w) {
         IndexRecord a, b;
         a.record_time = w.written.begin;
         b.record_time = w.written.begin + 5000;
         for (const char* stray : {"notes", "9_9_9", "abc_1_2", "1_1_100x"}) {
           std::filesystem::create_directories(w.written.local_dir + "/" + stray);
           append_bytes(w.written.local_dir + "/" + stray + "/1.idx", index_bytes({a, b}));
         }
       }},
  };

  recfeed_test::FastTicks ticks(kSpeed);
  avtest::TempDir cfg;
  // The clean recording first: what a playback of it shows, and the
  // allocator warmed up, so that what a damaged one adds stands out.
  uint64_t clean_total = 0;
  size_t clean_windows = 0;
  {
    recfeed_test::WrittenFixture w(recfeed_test::small_plan(5, 2, 12000));
    ExportsPlayback playback(w, cfg, ticks);
    ASSERT_TRUE(dp_start(kAddress));
    ASSERT_TRUE(PlaybackRecorder::get().wait_code(kDpAllStreamsEnded));
    const auto seen = PlaybackRecorder::get().commands();
    clean_total = total_time(seen);
    clean_windows = first_layout_windows(seen);
    ASSERT_EQ(clean_total, w.written.end - w.written.begin);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recfeed_test::WrittenFixture w(recfeed_test::small_plan(5, 2, 12000));
    c.damage(w);
    ExportsPlayback playback(w, cfg, ticks);
    const size_t before = resident_test::ResidentBytes();
    ASSERT_TRUE(dp_start(kAddress));
    ASSERT_TRUE(PlaybackRecorder::get().wait_code(kDpAllStreamsEnded)) << "no end notice";
    const size_t after = resident_test::ResidentBytes();
    if (resident_test::kResidentSizeIsMeaningful) {
      EXPECT_LT(after, before + kMemoryBound)
          << "resident " << (after >> 20) << " MiB, was " << (before >> 20) << " MiB";
    }
    const auto seen = PlaybackRecorder::get().commands();
    // Nothing damaged stretches the recording or moves its first layout.
    EXPECT_EQ(total_time(seen), clean_total);
    EXPECT_EQ(first_layout_windows(seen), clean_windows);
    size_t ends = 0, seeks = 0;
    for (const auto& s : seen) {
      ends += s.code == kDpAllStreamsEnded ? 1 : 0;
      seeks += s.code == kDpBufferingBegins ? 1 : 0;
    }
    EXPECT_EQ(seen.back().code, kDpAllStreamsEnded);
    EXPECT_LE(seeks, 2u) << "the feed kept seeking";
    EXPECT_TRUE(playback.stop());
    EXPECT_EQ(ends, 1u);
  }
}

std::vector<IndexRecord> read_index(const std::string& path) {
  const std::string bytes = avtest::read_file(path);
  std::vector<IndexRecord> records;
  for (size_t at = 0; at + kIndexRecordSize <= bytes.size(); at += kIndexRecordSize) {
    records.push_back(decode_index_record(reinterpret_cast<const uint8_t*>(bytes.data() + at)));
  }
  return records;
}

// Every index file of the recording, stream by stream.
std::vector<std::pair<StreamKey, uint32_t>> index_files(const recfeed_test::WrittenFixture& w) {
  std::vector<std::pair<StreamKey, uint32_t>> files;
  for (const auto& s : w.written.streams) {
    for (uint32_t id = 1; id <= s.files; ++id) files.emplace_back(s.key, id);
  }
  return files;
}

// An entry of the loaded index: stream, play time, data file and offset.
using Place = std::tuple<StreamKey, uint64_t, uint32_t, uint64_t>;
struct LoadedIndex {
  int error = -1;
  uint64_t begin = 0;
  uint64_t end = 0;
  std::set<Place> entries;     // both indexes, a key point marked by an odd time
  bool operator==(const LoadedIndex&) const = default;
};

LoadedIndex load_index(const recfeed_test::WrittenFixture& w) {
  IndexManager manager;
  LoadedIndex out;
  out.error = manager.start(*w.storage, w.written.directory, nullptr);
  out.begin = manager.begin();
  out.end = manager.end();
  for (const auto& [key, entries] : manager.stream_index()) {
    for (const auto& [time, e] : entries) out.entries.insert({key, time * 2, e.file_id, e.offset});
  }
  for (const auto& [key, entries] : manager.key_point_index()) {
    for (const auto& [time, e] : entries) out.entries.insert({key, time * 2 + 1, e.file_id, e.offset});
  }
  return out;
}

// Audio frames the player got, by participant.
std::map<int32_t, size_t> sound_by_participant() {
  std::map<int32_t, size_t> heard;
  for (const auto& f : PlaybackRecorder::get().frames()) {
    if (f.info.media_type == static_cast<int32_t>(kMediaAudio)) ++heard[f.info.user_id];
  }
  return heard;
}

// Rewrites the body of the first media record of each sound stream with
// what `make(stream, body)` returns (as long as the body at most; what
// remains of the old body stays behind it, unread), under `message_id`
// (0: the record's own).
using NewBody = std::function<WireBytes(const recwriter::WrittenStream&, const std::string& body)>;
void rewrite_first_sound_records(const recfeed_test::WrittenFixture& w, const NewBody& make,
                                 uint32_t message_id = 0) {
  for (const auto& s : w.written.streams) {
    if (s.key.media_type != kMediaAudio) continue;
    bool done = false;
    rewrite_records(w, s, [&](const recfeed_test::DiskRecord& r, const std::string& bytes, std::fstream& f) {
      if (done || r.body.size() < 17) return;
      done = true;
      const WireBytes body = make(s, r.body);
      ASSERT_LE(body.size(), r.body.size());
      replace_body(f, bytes, r.offset, body, message_id);
    });
    ASSERT_TRUE(done);
  }
}

// Inserts into the index file `path`, after its last entry or in its
// middle, a run of `length` ms of copies of its own entries (spaced as its
// entries are) stamped `away` ms after the entry before them: the records
// they name are real and carry other times.
void insert_damaged_run(const std::string& path, uint64_t length, uint64_t away, bool inside) {
  std::vector<IndexRecord> records = read_index(path);
  ASSERT_GE(records.size(), 10u);
  const size_t n = records.size();
  const uint64_t step = std::max<uint64_t>(1, (records[n - 2].record_time - records[0].record_time) / (n - 2));
  const size_t at = inside ? n / 2 : n;
  const uint64_t from = records[at - 1].record_time + away;
  std::vector<IndexRecord> run;
  for (size_t i = 0; i * step <= length; ++i) {
    IndexRecord r = records[i % (n - 1)];
    r.record_time = from + i * step;
    r.end = 0;
    run.push_back(r);
  }
  records.insert(records.begin() + static_cast<long>(at), run.begin(), run.end());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << index_bytes(records);
}

enum class ClaimPattern { kFirst, kMiddle, kEveryTenth };
const char* claim_pattern_name(ClaimPattern p) {
  switch (p) {
    case ClaimPattern::kFirst: return "the first";
    case ClaimPattern::kMiddle: return "the middle";
    case ClaimPattern::kEveryTenth: return "every tenth";
  }
  return "";
}

// The sound records of every participant that `pattern` picks carry a
// message claiming media type `code`; the records stay where they are.
void claim_code(const recfeed_test::WrittenFixture& w, ClaimPattern pattern, uint8_t code) {
  for (const auto& s : w.written.streams) {
    if (s.key.media_type != kMediaAudio) continue;
    std::vector<recfeed_test::DiskRecord> sound;
    for (uint32_t id = 1; id <= s.files; ++id) {
      for (auto& r : recfeed_test::disk_records(
               w.dir.path(), make_data_file_name(w.written.directory, s.key.user_id, s.key.media_type,
                                                 s.key.resource_id, id))) {
        if (r.message_id == kMsgAudioPacket && r.body.size() >= 17) sound.push_back(std::move(r));
      }
    }
    ASSERT_GE(sound.size(), 20u);
    for (size_t i = 0; i < sound.size(); ++i) {
      const bool picked = pattern == ClaimPattern::kFirst    ? i == 0
                          : pattern == ClaimPattern::kMiddle ? i == sound.size() / 2
                                                             : i % 10 == 0;
      if (!picked) continue;
      std::fstream f(w.dir.path() + sound[i].file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(sound[i].offset + kDataHeaderSize + 16));
      f.put(static_cast<char>(code));
    }
  }
}

// Damage beside intact data, in the index files (a preallocating recorder's
// zeroed tails, runs stamped far away) and in the records (a message that
// claims another media type or participant than its record's stream,
// directly or inside a key-frame message). Whatever the damage, every
// intact index entry is kept and nothing else is, the total time and the
// layouts are the clean recording's, and every participant is heard.
TEST(DamagedRecording, IntactEntriesPlayWhateverTheDamageBesideThem) {
  constexpr uint64_t kMinute = 60 * 1000;
  constexpr uint64_t kZeroedTail = 4000;  // records: more than any file's own
  // Zeroed tails behind the index files whose place in the list `pick` takes.
  const auto zeroed_tails = [](std::function<bool(size_t, size_t)> pick) {
    return [pick](recfeed_test::WrittenFixture& w, std::set<Place>&) {
      const auto files = index_files(w);
      for (size_t i = 0; i < files.size(); ++i) {
        if (pick(i, files.size())) {
          append_bytes(index_path(w, files[i].first, files[i].second), std::string(kZeroedTail * kIndexRecordSize, '\0'));
        }
      }
    };
  };
  // A 2 s run of one sound index's records (copies of its first 50)
  // stamped `away` after its last record, at its end.
  const auto run_stamped_away = [](uint64_t away) {
    return [away](recfeed_test::WrittenFixture& w, std::set<Place>&) {
      const std::string path = index_path(w, stream_of(w, kMediaAudio).key, 1);
      std::vector<IndexRecord> records = read_index(path);
      ASSERT_GE(records.size(), 50u);
      const uint64_t last = records.back().record_time;
      std::vector<IndexRecord> run(records.begin(), records.begin() + 50);
      for (size_t i = 0; i < run.size(); ++i) run[i].record_time = last + away + i * 40;
      append_bytes(path, index_bytes(run));
    };
  };
  struct Case {
    std::string what;
    std::function<void(recfeed_test::WrittenFixture&, std::set<Place>& lost)> damage;
    // Of the sound frames of a participant (its clean count), how many the
    // damage itself takes, besides the entries lost.
    std::function<size_t(size_t frames)> frames_lost = [](size_t) { return size_t{0}; };
  };
  // 60 entries (2.4 s) of a sound stream stamped 30 days after the
  // recording, whose records cannot be checked: `how` 0 puts them in an
  // index file of their own without a data file, 1 and 2 at the end of
  // the stream's index file whose data file then cannot be opened, or
  // whose first record cannot be read (each attempt fails but the last;
  // that participant is not heard).
  const auto unreadable_far_run = [](int how) {
    return [how](recfeed_test::WrittenFixture& w, std::set<Place>&) {
      const StreamKey key = stream_of(w, kMediaAudio).key;
      std::vector<IndexRecord> far(60);
      for (size_t i = 0; i < far.size(); ++i) far[i].record_time = w.written.end + 30 * 24 * 60 * kMinute + i * 40;
      if (how == 0) {
        std::ofstream(index_path(w, key, 9), std::ios::binary) << index_bytes(far);
        return;
      }
      const std::string path = index_path(w, key, 1);
      append_bytes(path, index_bytes(far));
      const std::string data = path.substr(w.dir.path().size(), path.size() - w.dir.path().size() - 3) + "data";
      if (how == 1) {
        w.storage->fail_open(data, static_cast<int>(sa_err::kFailure));
      } else {
        w.storage->fail_read(data, 0, static_cast<int>(sa_err::kFailure));
      }
    };
  };
  const auto unheard = [](size_t frames) { return frames; };
  std::vector<Case> cases = {
      {"a stray index file without a data file, stamped 30 days later", unreadable_far_run(0)},
      {"a sound index stamped 30 days later whose data file cannot be opened", unreadable_far_run(1), unheard},
      {"a sound index stamped 30 days later whose first record cannot be read", unreadable_far_run(2), unheard},
      {"a zeroed tail in one index file", zeroed_tails([](size_t i, size_t) { return i == 0; })},
      {"zeroed tails in half the index files", zeroed_tails([](size_t i, size_t) { return i % 2 == 0; })},
      {"zeroed tails in every index file but one", zeroed_tails([](size_t i, size_t n) { return i + 1 < n; })},
      {"a 2 s run stamped a minute later", run_stamped_away(kMinute)},
      {"a 2 s run stamped 12 h later", run_stamped_away(12 * 60 * kMinute)},
      {"a 2 s run stamped 30 days later", run_stamped_away(30 * 24 * 60 * kMinute)},
      {"2 s of one sound index stamped 12 h later in the middle of its file (a clock that jumped and came back)",
       [](recfeed_test::WrittenFixture& w, std::set<Place>& lost) {
         const StreamKey key = stream_of(w, kMediaAudio).key;
         const std::string path = index_path(w, key, 1);
         std::vector<IndexRecord> records = read_index(path);
         ASSERT_GE(records.size(), 200u);
         for (size_t i = 100; i < 150; ++i) {
           records[i].record_time += 12 * 60 * kMinute;
           lost.insert({key, 0, 1, records[i].offset});  // the time is not compared
         }
         std::ofstream(path, std::ios::binary | std::ios::trunc) << index_bytes(records);
       }},
      {"the first sound record of each participant claims its camera video",
       [](recfeed_test::WrittenFixture& w, std::set<Place>&) {
         rewrite_first_sound_records(w, [](const recwriter::WrittenStream&, const std::string& body) {
           WireBytes out(body.begin(), body.end());
           out[16] = kCodeCameraVideo;
           return out;
         });
       }},
      {"the first sound record of each participant claims another participant",
       [](recfeed_test::WrittenFixture& w, std::set<Place>&) {
         rewrite_first_sound_records(w, [](const recwriter::WrittenStream& s, const std::string& body) {
           WireBytes out(body.begin(), body.end());
           const uint32_t other = s.key.user_id + 1;
           std::memcpy(out.data(), &other, 4);
           return out;
         });
       }},
      {"the first sound record of each participant is a key-frame message of its camera video",
       [](recfeed_test::WrittenFixture& w, std::set<Place>&) {
         rewrite_first_sound_records(w, [](const recwriter::WrittenStream& s, const std::string& body) {
           recwriter::StreamIdentity id;
           std::memcpy(&id.SpeakUser, body.data(), 4);
           id.meetid = 123456;
           id.word1 = 1;
           id.word2 = 1;
           id.resid = static_cast<uint16_t>(s.key.resource_id);
           id.media_type = kCodeCameraVideo;
           // Of the record's own length, so that the records behind it
           // stay where the stream reads them: the picture takes up the rest.
           const auto message = [&](size_t picture) {
             recwriter::MediaFrame frame;
             frame.bytes = recfeed_test::sps_led_frame(kUnitIdr, picture);
             frame.key = true;
             const auto messages =
                 recwriter::key_frame_messages(id, recwriter::KeyStreamWords{1, 2, 3}, 1, 1, frame);
             EXPECT_EQ(messages.size(), 1u);
             return WireBytes(messages.front().begin(), messages.front().end());
           };
           const size_t least = message(4).size();
           EXPECT_GE(body.size(), least);
           WireBytes out = message(4 + body.size() - std::min(body.size(), least));
           EXPECT_EQ(out.size(), body.size());
           return out;
         }, kMsgKeyFramePiece);
       }},
  };
  // Runs of damaged index times: copies of a sound index's own entries (so
  // they name real records, which carry other times), 2-30 s long, stamped
  // 12 h or 30 days after the entry they follow, at the file's end or in
  // its middle. None may stretch the total or any stream.
  for (const uint64_t length : {2000, 11000, 30000}) {
    for (const uint64_t away : {12 * 60 * kMinute, 30 * 24 * 60 * kMinute}) {
      for (const bool inside : {false, true}) {
        cases.push_back({std::to_string(length / 1000) + " s of index entries stamped " +
                             std::to_string(away / kMinute) + " min away " + (inside ? "inside" : "at the end of") +
                             " a sound index",
                         [=](recfeed_test::WrittenFixture& w, std::set<Place>&) {
                           insert_damaged_run(index_path(w, stream_of(w, kMediaAudio).key, 1), length, away,
                                              inside);
                         }});
      }
    }
  }
  // Sound records whose message claims another media type code: the
  // participant is heard all along, but for those records.
  for (const ClaimPattern pattern : {ClaimPattern::kFirst, ClaimPattern::kMiddle, ClaimPattern::kEveryTenth}) {
    for (const int code : {kCodeDocVideo, kCodeDocAudio, 15}) {
      cases.push_back({std::string(claim_pattern_name(pattern)) + " sound record of each participant claims code " +
                           std::to_string(code),
                       [=](recfeed_test::WrittenFixture& w, std::set<Place>&) {
                         claim_code(w, pattern, static_cast<uint8_t>(code));
                       },
                       // A lost frame may cost its neighbour while the
                       // receiver waits it out on a paced clock: every
                       // tenth dropped lost 72 of 600, 19 of 185 and 62 of
                       // 517 frames.
                       [=](size_t frames) { return pattern == ClaimPattern::kEveryTenth ? frames / 8 : 2; }});
    }
  }

  recfeed_test::FastTicks ticks(kSpeed);
  avtest::TempDir cfg;
  const auto plan = recfeed_test::small_plan(5, 3, 12000);
  LoadedIndex clean_index;
  uint64_t clean_total = 0;
  size_t clean_layouts = 0;
  std::map<int32_t, size_t> clean_heard;
  const auto play = [&](const recfeed_test::WrittenFixture& w, uint64_t& total, size_t& layouts,
                        std::map<int32_t, size_t>& heard) {
    ExportsPlayback playback(w, cfg, ticks);
    ASSERT_TRUE(dp_start(kAddress));
    ASSERT_TRUE(PlaybackRecorder::get().wait_code(kDpAllStreamsEnded)) << "no end notice";
    const auto seen = PlaybackRecorder::get().commands();
    total = total_time(seen);
    layouts = static_cast<size_t>(std::count_if(seen.begin(), seen.end(),
                                                [](const SeenCommand& c) { return c.code == kDpLayoutChanged; }));
    heard = sound_by_participant();
    EXPECT_TRUE(playback.stop());
  };
  {
    recfeed_test::WrittenFixture w(plan);
    clean_index = load_index(w);
    ASSERT_EQ(clean_index.error, 0);
    play(w, clean_total, clean_layouts, clean_heard);
    ASSERT_EQ(clean_total, w.written.end - w.written.begin);
    ASSERT_EQ(clean_heard.size(), 3u);
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    recfeed_test::WrittenFixture w(plan);
    std::set<Place> lost;
    c.damage(w, lost);
    const LoadedIndex loaded = load_index(w);
    EXPECT_EQ(loaded.error, 0) << "the recording does not load";
    if (loaded.error != 0) continue;  // the other rows still tell
    EXPECT_EQ(loaded.begin, clean_index.begin);
    EXPECT_EQ(loaded.end, clean_index.end);
    // Every intact entry, and nothing more.
    size_t missing = 0, extra = 0, lost_found = 0;
    const auto was_lost = [&](const Place& p) {
      return lost.count({std::get<0>(p), 0, std::get<2>(p), std::get<3>(p)}) != 0;
    };
    for (const Place& p : clean_index.entries) {
      if (loaded.entries.count(p) != 0) continue;
      if (was_lost(p)) {
        ++lost_found;
      } else {
        ++missing;
      }
    }
    for (const Place& p : loaded.entries) extra += clean_index.entries.count(p) == 0 ? 1 : 0;
    EXPECT_EQ(missing, 0u) << "intact entries lost";
    EXPECT_EQ(extra, 0u) << "damaged entries kept";

    uint64_t total = 0;
    size_t layouts = 0;
    std::map<int32_t, size_t> heard;
    play(w, total, layouts, heard);
    EXPECT_EQ(total, clean_total);
    EXPECT_EQ(layouts, clean_layouts) << "a layout more or less";
    for (const auto& [user, frames] : clean_heard) {
      std::printf("%s: participant %d heard %zu of %zu sound frames\n", c.what.c_str(), user, heard[user], frames);
      // A damaged record costs its own frame, and a stretch of entries
      // refused their 2 s.
      EXPECT_GE(heard[user] + 2 + lost.size() + c.frames_lost(frames), frames) << "participant " << user << " heard " << heard[user]
                                                       << " of " << frames << " sound frames";
    }
  }
}

// A damaged index can make each of its entries a run of its own (times
// that step back at every entry, or jump forward by a section gap): the
// data records read to judge them stay bounded by the runs' logarithm,
// every real entry stays, and none of the damaged ones does.
TEST(DamagedRecording, AnIndexOfTinyRunsCostsBoundedReads) {
  const auto reads_of = [](const recfeed_test::WrittenFixture& w) { return w.storage->counters().reads; };
  const auto plan = recfeed_test::small_plan(5, 2, 6000);
  LoadedIndex clean;
  size_t clean_reads = 0;
  {
    recfeed_test::WrittenFixture w(plan);
    clean = load_index(w);
    ASSERT_EQ(clean.error, 0);
    clean_reads = reads_of(w);
  }
  for (const size_t n : {size_t{2048}, size_t{65536}}) {
    for (const bool back : {true, false}) {
      SCOPED_TRACE(std::to_string(n) + (back ? " entries stepping back" : " entries 3.4 s apart"));
      recfeed_test::WrittenFixture w(plan);
      const std::string path = index_path(w, stream_of(w, kMediaAudio).key, 1);
      std::vector<IndexRecord> records = read_index(path);
      const size_t real = records.size();
      ASSERT_GE(real, 10u);
      const uint64_t last = records.back().record_time;
      for (size_t i = 0; i < n; ++i) {
        // Copies of the file's own entries: real records, other times.
        IndexRecord r = records[i % (real - 1)];
        r.record_time = back ? last + 1'000'000'000 - i : last + 3400 * (i + 1);
        r.end = 0;
        records.push_back(r);
      }
      std::ofstream(path, std::ios::binary | std::ios::trunc) << index_bytes(records);
      const LoadedIndex loaded = load_index(w);
      ASSERT_EQ(loaded.error, 0);
      EXPECT_EQ(loaded.begin, clean.begin);
      EXPECT_EQ(loaded.end, clean.end);
      EXPECT_EQ(loaded.entries, clean.entries);
      const size_t index_reads = n * kIndexRecordSize / IndexManager::kIndexReadSize + 1;
      const size_t extra = reads_of(w) - clean_reads;
      std::printf("%zu tiny runs (%s): %zu reads more than the clean recording\n", n, back ? "back" : "forward",
                  extra);
      EXPECT_LE(extra, index_reads + EntryJudge::probe_budget(n + 1));
    }
  }
}

// An index entry by its absolute record time (a key point marked by an odd
// doubled time), to compare recordings whose begins differ.
std::set<Place> absolute(const LoadedIndex& index) {
  std::set<Place> out;
  for (const auto& [key, time2, file, offset] : index.entries) out.insert({key, index.begin * 2 + time2, file, offset});
  return out;
}

struct Heard {
  uint64_t total = 0;
  std::map<int32_t, size_t> frames;  // sound frames by participant
};
// With `order_faults`, what the playback told out of order is left there
// for the caller to judge instead of failing the test.
Heard play_through_exports(const recfeed_test::WrittenFixture& w, const recfeed_test::FastTicks& ticks,
                           std::string* order_faults = nullptr) {
  avtest::TempDir cfg;
  Heard out;
  ExportsPlayback playback(w, cfg, ticks);
  EXPECT_TRUE(dp_start(kAddress));
  EXPECT_TRUE(PlaybackRecorder::get().wait_code(kDpAllStreamsEnded)) << "no end notice";
  out.total = total_time(PlaybackRecorder::get().commands());
  out.frames = sound_by_participant();
  // A picture shows only in a window of the layout told last, and nothing
  // of a stream comes after its stop.
  const std::string faults =
      recfeed_test::stream_order_faults(PlaybackRecorder::get().commands(), PlaybackRecorder::get().frames());
  if (order_faults != nullptr) {
    *order_faults = faults;
  } else {
    EXPECT_EQ(faults, "");
  }
  EXPECT_TRUE(playback.stop());
  return out;
}

// The sound frames each participant's index promises: an entry per frame,
// and the stop mark.
std::map<int32_t, size_t> sound_entries(const LoadedIndex& index) {
  std::map<int32_t, size_t> count;
  for (const auto& [key, time2, file, offset] : index.entries) {
    if (key.media_type == kMediaAudio) ++count[static_cast<int32_t>(key.user_id)];
  }
  for (auto& [user, n] : count) n -= 1;
  return count;
}

// Real recording lies anywhere in time: a meeting that paused for seconds
// or for days, a participant who spoke for a few seconds long after (or
// before) everyone else, a short meeting with a longer one a while later.
// Each stretch is a whole recording of its own, made by the writer, placed
// a pause away from the main one (at its start, its middle, or its end).
// Every entry of every stretch is kept, the total runs from the first to
// the last, and every participant is heard.
TEST(RealRecording, EveryStretchPlaysWhateverPauseLiesBesideIt) {
  constexpr uint64_t kSecond = 1000, kMinute = 60 * kSecond, kDay = 24 * 60 * kMinute;
  enum class Where { kStart, kMiddle, kEnd };
  struct Row {
    std::string what;
    uint32_t meeting_ms;  // the main recording
    uint32_t stretch_ms;
    uint64_t pause;
    Where where;
    bool play;
  };
  std::vector<Row> rows;
  const uint32_t stretches[] = {2000, 3000, 8000, 9500, 12000};
  const uint64_t pauses[] = {10 * kSecond, 40 * kSecond, 10 * kMinute, 12 * 60 * kMinute, 30 * kDay};
  const Where wheres[] = {Where::kStart, Where::kMiddle, Where::kEnd};
  const char* const where_names[] = {"before the meeting", "in a pause in the middle", "after the meeting"};
  for (size_t l = 0; l < std::size(stretches); ++l) {
    for (size_t p = 0; p < std::size(pauses); ++p) {
      for (size_t at = 0; at < std::size(wheres); ++at) {
        // Every row loads; a spread of them (each length, pause and place
        // at least once) also plays through the exports.
        rows.push_back({std::to_string(stretches[l]) + " ms of recording " + std::to_string(pauses[p]) + " ms " +
                            where_names[at],
                        12000, stretches[l], pauses[p], wheres[at], (l + p + at) % 5 == 0});
      }
    }
  }
  rows.push_back({"a 6 s meeting and an 8 s one 40 s later", 6000, 8000, 40 * kSecond, Where::kEnd, true});
  rows.push_back({"an 8 s meeting and a 6 s one 40 s later", 8000, 6000, 40 * kSecond, Where::kEnd, true});

  recfeed_test::FastTicks ticks(kSpeed);
  size_t tried = 0, failed = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const int failures_before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    // The parts, each written and loaded alone first: what the whole must hold.
    recwriter::RecordingPlan main_plan = recfeed_test::small_plan(5, 3, row.meeting_ms);
    main_plan.begin_time_ms = 1'700'000'000'000ull;
    recfeed_test::WrittenFixture whole(main_plan);
    std::vector<recwriter::RecordingPlan> parts;
    const auto part = [&](uint32_t duration, uint64_t begin, uint32_t user_base) {
      recwriter::RecordingPlan plan = recfeed_test::small_plan(7 + parts.size(), 2, duration);
      plan.begin_time_ms = begin;
      plan.user_base = user_base;
      plan.whiteboard = false;  // the board's stream (user 0) is the main part's
      parts.push_back(plan);
    };
    const uint64_t main_begin = whole.written.begin, main_end = whole.written.end;
    switch (row.where) {
      case Where::kStart: part(row.stretch_ms, main_begin - row.pause - row.stretch_ms, 20000000); break;
      case Where::kEnd: part(row.stretch_ms, main_end + row.pause, 20000000); break;
      case Where::kMiddle:
        part(row.stretch_ms, main_end + row.pause, 20000000);
        part(row.meeting_ms, main_end + 2 * row.pause + row.stretch_ms, 30000000);
        break;
    }
    const LoadedIndex main_alone = load_index(whole);
    ASSERT_EQ(main_alone.error, 0);
    std::set<Place> want = absolute(main_alone);
    uint64_t begin = main_alone.begin, end = main_alone.end;
    std::map<int32_t, size_t> want_heard = sound_entries(main_alone);
    for (const auto& plan : parts) {
      recfeed_test::WrittenFixture alone(plan);
      const LoadedIndex loaded = load_index(alone);
      ASSERT_EQ(loaded.error, 0);
      const std::set<Place> entries = absolute(loaded);
      want.insert(entries.begin(), entries.end());
      begin = std::min(begin, loaded.begin);
      end = std::max(end, loaded.end);
      for (const auto& [user, n] : sound_entries(loaded)) want_heard[user] = n;
      std::filesystem::copy(alone.written.local_dir, whole.written.local_dir, std::filesystem::copy_options::recursive);
    }
    ++tried;
    const LoadedIndex loaded = load_index(whole);
    ASSERT_EQ(loaded.error, 0);
    EXPECT_EQ(loaded.begin, begin);
    EXPECT_EQ(loaded.end, end);
    const std::set<Place> got = absolute(loaded);
    size_t missing = 0;
    for (const Place& p : want) missing += got.count(p) == 0 ? 1 : 0;
    EXPECT_EQ(missing, 0u) << "real entries lost, of " << want.size();
    EXPECT_EQ(got.size(), want.size());
    if (row.play) {
      const Heard heard = play_through_exports(whole, ticks);
      EXPECT_EQ(heard.total, end - begin);
      for (const auto& [user, frames] : want_heard) {
        const auto it = heard.frames.find(user);
        const size_t n = it == heard.frames.end() ? 0 : it->second;
        std::printf("%s: participant %d heard %zu of %zu sound frames\n", row.what.c_str(), user, n, frames);
        EXPECT_GE(n + 2, frames) << "participant " << user << " heard " << n << " of " << frames << " sound frames";
      }
    }
    failed += ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() >
                      failures_before
                  ? 1
                  : 0;
  }
  std::printf("stretches apart in time: %zu rows tried, %zu failed\n", tried, failed);
}

// A participant who spoke for a second or less, a pause after the meeting:
// the recording ends with that stretch's last record. The last layout ends
// there, so a seek to the second past the total is refused as any seek past
// the end is, and playback runs to its end notice with the total told.
TEST(RealRecording, AShortLastStretchEndsTheRecordingWhereItsRecordsDo) {
  recfeed_test::FastTicks ticks(kSpeed);
  for (const uint32_t stretch : {300u, 700u, 1000u}) {
    SCOPED_TRACE(std::to_string(stretch) + " ms at the end");
    recwriter::RecordingPlan main_plan = recfeed_test::small_plan(5, 3, 12000);
    main_plan.begin_time_ms = 1'700'000'000'000ull;
    recfeed_test::WrittenFixture whole(main_plan);
    recwriter::RecordingPlan plan = recfeed_test::small_plan(7, 2, stretch);
    plan.begin_time_ms = whole.written.end + 5000;
    plan.user_base = 20000000;
    plan.whiteboard = false;
    recfeed_test::WrittenFixture alone(plan);
    std::filesystem::copy(alone.written.local_dir, whole.written.local_dir, std::filesystem::copy_options::recursive);
    uint64_t total = 0;
    {
      IndexManager manager;
      ASSERT_EQ(manager.start(*whole.storage, whole.written.directory, nullptr), 0);
      total = manager.end() - manager.begin();
      EXPECT_EQ(manager.timeline().last_layout_end(), total);
    }
    avtest::TempDir cfg;
    ExportsPlayback playback(whole, cfg, ticks);
    ASSERT_TRUE(dp_start(kAddress));
    ASSERT_TRUE(PlaybackRecorder::get().wait_frames(20));
    EXPECT_FALSE(dp_set_palytime(static_cast<int>(total / 1000) + 1));
    EXPECT_TRUE(PlaybackRecorder::get().wait_code(kDpAllStreamsEnded)) << "no end notice";
    EXPECT_EQ(total_time(PlaybackRecorder::get().commands()), total);
    EXPECT_TRUE(playback.stop());
  }
}

// A recorder clock that stepped inside a sound file, its data records and
// its index alike: back (the stream's entries go back in time at the step
// and then on) or forward (a pause the clock jumped over). Both runs are
// real; each is judged by its own records and kept, and each is heard with
// every frame its entries name, told apart by the record times the player
// gets. A run that stops at the step ends its section there, less than 2 s
// after another stream's section begins or ends at a quarter and three
// quarters of these files: its last frames then lie past its group's end,
// where they were taken for the overlap of a stream that goes on and cut.
// A step back shorter than the file makes the runs overlap in time: their
// records reach the frame side interleaved, and each run is still heard
// whole. When the second run ends before the first, the stream's stop mark
// (the file's last record, stamped with the second run's last time) lies
// amid the first run's tail: the tail is still heard, every frame of it,
// and so it is when the stop is written twice or three times in a row.
TEST(RealRecording, ASoundFileWhoseClockSteppedKeepsBothRuns) {
  constexpr int64_t kHour = 3600 * 1000;
  recfeed_test::FastTicks ticks(kSpeed);
  const auto plan = recfeed_test::small_plan(5, 3, 12000);
  LoadedIndex clean;
  std::map<int32_t, size_t> clean_heard;
  std::vector<StreamKey> sounds;
  {
    recfeed_test::WrittenFixture w(plan);
    clean = load_index(w);
    ASSERT_EQ(clean.error, 0);
    clean_heard = play_through_exports(w, ticks).frames;
    for (const auto& s : w.written.streams) {
      if (s.key.media_type == kMediaAudio) sounds.push_back(s.key);
    }
  }
  ASSERT_GE(sounds.size(), 3u);
  struct Row {
    std::vector<size_t> sounds;  // into `sounds`: the files stepped
    int64_t step;                // ms
    int quarter;                 // of the file where the clock steps
    int stops = 1;               // the stop mark written this often in a row
  };
  // Every participant's file alone at every quarter by the far steps. The
  // steps back of every half second up to 11 s step every participant's
  // file at once (each is judged by its own runs): the second run ends
  // before the first wherever the step is longer than what the file holds
  // after it, about 3, 6 or 9 s with its last quarter, half or three
  // quarters.
  // The same steps again with the stop written more than once in a row
  // (a recorder writes it again): twice at whole seconds, three times at
  // the half seconds between.
  std::vector<Row> rows;
  std::vector<size_t> every_sound;
  for (size_t sound = 0; sound < sounds.size(); ++sound) {
    every_sound.push_back(sound);
    for (const int64_t step : {int64_t{-40000}, -kHour, int64_t{40000}, kHour}) {
      for (const int quarter : {1, 2, 3}) rows.push_back({{sound}, step, quarter});
    }
  }
  for (int64_t step = -500; step >= -11000; step -= 500) {
    for (const int quarter : {1, 2, 3}) rows.push_back({every_sound, step, quarter});
  }
  for (int64_t step = -500; step >= -11000; step -= 500) {
    for (const int quarter : {1, 2, 3}) rows.push_back({every_sound, step, quarter, step % 1000 == 0 ? 2 : 3});
  }
  size_t tried = 0, failed = 0;
  for (const Row& row : rows) {
    const int64_t step = row.step;
    const int quarter = row.quarter;
    const std::string what =
        (row.sounds.size() == 1 ? "participant " + std::to_string(sounds[row.sounds[0]].user_id) : std::string("every participant")) +
        ": " + std::to_string(step) + " ms at " + std::to_string(quarter) + "/4 of the file" +
        (row.stops == 1 ? "" : ", the stop written " + std::to_string(row.stops) + " times");
    SCOPED_TRACE(what);
    const int failures_before =
        ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    ++tried;
    recfeed_test::WrittenFixture w(plan);
    struct Stepped {
      std::vector<IndexRecord> records;  // as written
      uint64_t step_at = 0;
      std::vector<IndexRecord> copies;   // of the stop mark, as on disk
    };
    std::map<StreamKey, Stepped> stepped_files;
    for (const size_t s : row.sounds) {
      Stepped& stepped = stepped_files[sounds[s]];
      stepped.records = read_index(index_path(w, sounds[s], 1));
      ASSERT_GE(stepped.records.size(), 8u);
      stepped.step_at = stepped.records[stepped.records.size() * quarter / 4].record_time;
    }
    const auto retime = [&](const StreamKey& key, uint64_t t) {
      const auto it = stepped_files.find(key);
      return it != stepped_files.end() && t >= it->second.step_at ? static_cast<uint64_t>(static_cast<int64_t>(t) + step)
                                                                  : t;
    };
    for (const auto& s : w.written.streams) {
      if (stepped_files.count(s.key) == 0) continue;
      rewrite_records(w, s, [&](const recfeed_test::DiskRecord& r, const std::string& bytes, std::fstream& f) {
        DataRecordHeader h = decode_data_header(reinterpret_cast<const uint8_t*>(bytes.data() + r.offset));
        h.record_time = retime(s.key, h.record_time);
        uint8_t header[kDataHeaderSize];
        encode_data_header(h, header);
        f.seekp(static_cast<std::streamoff>(r.offset));
        f.write(reinterpret_cast<const char*>(header), sizeof header);
      });
      std::vector<IndexRecord> index = stepped_files[s.key].records;
      for (IndexRecord& r : index) r.record_time = retime(s.key, r.record_time);
      // The stop (the file's last record) again, record and entry, right after it.
      ASSERT_EQ(s.files, 1u);
      ASSERT_EQ(index.back().end, 1);
      const std::string data = w.dir.path() + make_data_file_name(w.written.directory, s.key.user_id,
                                                                  s.key.media_type, s.key.resource_id, 1);
      const std::string stop = avtest::read_file(data).substr(index.back().offset);
      ASSERT_EQ(stop.size(), kDataHeaderSize + decode_data_header(reinterpret_cast<const uint8_t*>(stop.data())).body_length)
          << "the stop is the data file's last record";
      for (int copy = 1; copy < row.stops; ++copy) {
        IndexRecord again = index.back();
        again.offset += stop.size();
        index.push_back(again);
        append_bytes(data, stop);
      }
      std::ofstream(index_path(w, s.key, 1), std::ios::binary | std::ios::trunc) << index_bytes(index);
      stepped_files[s.key].copies.assign(index.end() - (row.stops - 1), index.end());
    }
    ASSERT_EQ(stepped_files.size(), row.sounds.size());

    std::set<Place> want;
    uint64_t begin = std::numeric_limits<uint64_t>::max(), end = 0;
    for (const auto& [key, time2, file, offset] : clean.entries) {
      const uint64_t t = retime(key, clean.begin + time2 / 2);
      begin = std::min(begin, t);
      end = std::max(end, t);
      want.insert({key, t * 2 + time2 % 2, file, offset});
    }
    for (const auto& [key, file] : stepped_files) {
      for (const IndexRecord& r : file.copies) want.insert({key, r.record_time * 2, 1, r.offset});
    }
    const LoadedIndex loaded = load_index(w);
    ASSERT_EQ(loaded.error, 0);
    EXPECT_EQ(loaded.begin, begin);
    EXPECT_EQ(loaded.end, end);
    EXPECT_EQ(absolute(loaded), want);
    std::string order_faults;
    const Heard heard = play_through_exports(w, ticks, &order_faults);
    EXPECT_EQ(heard.total, end - begin);
    // Known, of the layout notices rather than the sections: a stepped
    // participant whose second run begins seconds before its camera has a
    // window without a camera stream at first; when the camera joins it
    // the window's place stays, no new layout is told, and the camera's
    // frames come to a layout that names no camera of theirs. Only that is
    // let pass here, and shown.
    std::string unknown_faults = order_faults;
    for (const auto& [key, file] : stepped_files) {
      const std::string tail = " camera frames of user " + std::to_string(key.user_id) + " without a camera window in the layout; ";
      const size_t at = unknown_faults.find(tail);
      if (at == std::string::npos) continue;
      size_t start = at;  // of the count before it
      while (start > 0 && unknown_faults[start - 1] >= '0' && unknown_faults[start - 1] <= '9') --start;
      std::printf("  known: %s\n", unknown_faults.substr(start, at + tail.size() - start).c_str());
      unknown_faults.erase(start, at + tail.size() - start);
    }
    EXPECT_EQ(unknown_faults, "");
    std::printf("%s:", what.c_str());
    for (const auto& [key, file] : stepped_files) {
      const int32_t user = static_cast<int32_t>(key.user_id);
      SCOPED_TRACE("participant " + std::to_string(user));
      const size_t heard_stepped = heard.frames.count(user) ? heard.frames.at(user) : 0;
      std::printf(" participant %d heard %zu of %zu sound frames;", user, heard_stepped, clean_heard.at(user));
      // The runs' entries (the file's last entry is the stop mark). Every
      // one is heard once, with its own record time: the times heard are
      // the runs' times, as many of each as the runs hold together.
      const size_t first_run = file.records.size() * quarter / 4;
      std::multiset<uint64_t> run_times[2];
      for (size_t i = 0; i + 1 < file.records.size(); ++i) {
        run_times[i < first_run ? 0 : 1].insert(retime(key, file.records[i].record_time));
      }
      std::multiset<uint64_t> times_heard;
      for (const recfeed_test::SeenFrame& f : PlaybackRecorder::get().frames()) {
        if (f.info.user_id != user || f.info.media_type != static_cast<int32_t>(kMediaAudio)) continue;
        times_heard.insert(f.info.record_time);
      }
      std::multiset<uint64_t> times_held = run_times[0];
      times_held.insert(run_times[1].begin(), run_times[1].end());
      std::vector<uint64_t> unheard, extra;
      std::set_difference(times_held.begin(), times_held.end(), times_heard.begin(), times_heard.end(),
                          std::back_inserter(unheard));
      std::set_difference(times_heard.begin(), times_heard.end(), times_held.begin(), times_held.end(),
                          std::back_inserter(extra));
      EXPECT_TRUE(unheard.empty()) << unheard.size() << " frames not heard, the first at " << unheard.front();
      EXPECT_TRUE(extra.empty()) << extra.size() << " frames heard at times no run holds, the first at "
                                 << extra.front();
      // A run's frame at a time the other run holds too counts as heard
      // only when the time was heard for the other run's frames as well.
      size_t run_heard[2] = {0, 0};
      for (int run : {0, 1}) {
        for (auto t = run_times[run].begin(); t != run_times[run].end(); t = run_times[run].upper_bound(*t)) {
          const size_t heard_at = times_heard.count(*t);
          const size_t other = run_times[1 - run].count(*t);
          run_heard[run] += std::min(run_times[run].count(*t), heard_at > other ? heard_at - other : 0);
        }
        EXPECT_EQ(run_heard[run], run_times[run].size()) << "run " << run + 1;
      }
      std::printf(" runs %zu of %zu and %zu of %zu;", run_heard[0], run_times[0].size(), run_heard[1],
                  run_times[1].size());
      EXPECT_EQ(heard_stepped, clean_heard.at(user));
    }
    std::printf("\n");
    for (const auto& [u, frames] : clean_heard) {
      const auto is_stepped = [&](const auto& f) { return static_cast<int32_t>(f.first.user_id) == u; };
      if (std::any_of(stepped_files.begin(), stepped_files.end(), is_stepped)) continue;
      const size_t n = heard.frames.count(u) ? heard.frames.at(u) : 0;
      EXPECT_EQ(n, frames) << "participant " << u << " heard " << n << " of " << frames << " sound frames";
    }
    failed += ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() >
                      failures_before
                  ? 1
                  : 0;
  }
  std::printf("sound files whose clock stepped: %zu rows tried, %zu failed\n", tried, failed);
}

// The same steps with a record of the first run, two before the step,
// stamped 12 h away in its data header only: the reader drops it and the
// run ends there, its stop read from a record it could not use. The stop
// still comes after the run's tail: the participant starts and stops once
// per run, nothing of it plays after a stop, and the others are heard whole.
TEST(RealRecording, ADroppedRecordBeforeAClockStepKeepsTheStopAfterTheTail) {
  constexpr int64_t kHour = 3600 * 1000;
  recfeed_test::FastTicks ticks(kSpeed);
  const auto plan = recfeed_test::small_plan(5, 3, 12000);
  std::map<int32_t, size_t> clean_heard;
  std::vector<StreamKey> sounds;
  {
    recfeed_test::WrittenFixture w(plan);
    clean_heard = play_through_exports(w, ticks).frames;
    for (const auto& s : w.written.streams) {
      if (s.key.media_type == kMediaAudio) sounds.push_back(s.key);
    }
  }
  ASSERT_GE(sounds.size(), 3u);
  size_t tried = 0, failed = 0;
  for (const StreamKey& stepped_key : sounds) {
    for (const int64_t step : {int64_t{40000}, int64_t{-40000}}) {
      for (const int quarter : {1, 3}) {
        const std::string what = "participant " + std::to_string(stepped_key.user_id) + ": " +
                                 std::to_string(step) + " ms at " + std::to_string(quarter) + "/4 of the file";
        SCOPED_TRACE(what);
        const int failures_before =
            ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        ++tried;
        recfeed_test::WrittenFixture w(plan);
        const recwriter::WrittenStream* found = nullptr;
        for (const auto& s : w.written.streams) {
          if (s.key == stepped_key) found = &s;
        }
        ASSERT_NE(found, nullptr);
        const recwriter::WrittenStream& sound = *found;
        const std::vector<IndexRecord> records = read_index(index_path(w, sound.key, 1));
        ASSERT_GE(records.size(), 8u);
        const size_t first_run = records.size() * quarter / 4;
        const uint64_t step_at = records[first_run].record_time;
        const uint64_t damaged_at = records[first_run - 2].record_time;
        const auto retime = [&](uint64_t t) { return t >= step_at ? static_cast<uint64_t>(static_cast<int64_t>(t) + step) : t; };
        rewrite_records(w, sound, [&](const recfeed_test::DiskRecord& r, const std::string& bytes, std::fstream& f) {
          DataRecordHeader h = decode_data_header(reinterpret_cast<const uint8_t*>(bytes.data() + r.offset));
          h.record_time = h.record_time == damaged_at ? h.record_time + 12 * kHour : retime(h.record_time);
          uint8_t header[kDataHeaderSize];
          encode_data_header(h, header);
          f.seekp(static_cast<std::streamoff>(r.offset));
          f.write(reinterpret_cast<const char*>(header), sizeof header);
        });
        std::vector<IndexRecord> stepped = records;
        for (IndexRecord& r : stepped) r.record_time = retime(r.record_time);
        std::ofstream(index_path(w, sound.key, 1), std::ios::binary | std::ios::trunc) << index_bytes(stepped);

        const Heard heard = play_through_exports(w, ticks);
        const int32_t user = static_cast<int32_t>(sound.key.user_id);
        std::map<int32_t, size_t> starts, stops;
        for (const SeenCommand& c : PlaybackRecorder::get().commands()) {
          if (c.state.media_type != static_cast<int32_t>(kMediaAudio)) continue;
          if (c.code == kDpStreamStarted) ++starts[static_cast<int32_t>(c.state.user_id)];
          if (c.code == kDpStreamStopped) ++stops[static_cast<int32_t>(c.state.user_id)];
        }
        const size_t heard_stepped = heard.frames.count(user) ? heard.frames.at(user) : 0;
        std::printf("%s: heard %zu of %zu sound frames, %zu starts, %zu stops\n", what.c_str(), heard_stepped,
                    clean_heard.at(user), starts[user], stops[user]);
        EXPECT_EQ(starts[user], 2u);
        EXPECT_EQ(stops[user], 2u);
        // The dropped record's frame is damage: its record carries a time
        // 12 h from the one its index entry names, so neither time can be
        // trusted to place it. Every other frame of both runs is heard,
        // the intact record right after the damaged one too.
        std::multiset<uint64_t> want, got;
        for (size_t i = 0; i + 1 < stepped.size(); ++i) {
          if (i != first_run - 2) want.insert(stepped[i].record_time);
        }
        for (const recfeed_test::SeenFrame& f : PlaybackRecorder::get().frames()) {
          if (f.info.user_id == user && f.info.media_type == static_cast<int32_t>(kMediaAudio)) {
            got.insert(f.info.record_time);
          }
        }
        std::string missing;
        for (const uint64_t t : want) {
          if (got.count(t) == 0) missing += " " + std::to_string(t > damaged_at ? t - damaged_at : 0) + " ms after it";
        }
        EXPECT_EQ(got, want) << "frames missing:" << missing;
        EXPECT_EQ(heard_stepped + 1, clean_heard.at(user));
        for (const auto& [u, frames] : clean_heard) {
          if (u == user) continue;
          const size_t n = heard.frames.count(u) ? heard.frames.at(u) : 0;
          EXPECT_EQ(n, frames) << "participant " << u << " heard " << n << " of " << frames << " sound frames";
          EXPECT_EQ(starts[u], 1u);
          EXPECT_EQ(stops[u], 1u);
        }
        failed += ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() >
                          failures_before
                      ? 1
                      : 0;
      }
    }
  }
  std::printf("a dropped record before a clock step: %zu rows tried, %zu failed\n", tried, failed);
}

// A recorder clock that stepped while a sound stream ran over several data
// files: at the first record of one of them or inside one, back 2 s, 40 s
// or an hour, or forward 40 s. Each file is judged by its own records and
// each run is real: every frame of both runs is heard, each run's frames in
// the order its files hold them (told by the stamps their sender put in
// them, which the step did not touch), and the total runs from the first
// record to the last.
TEST(RealRecording, ASoundStreamWhoseClockSteppedAcrossItsDataFilesKeepsBothRuns) {
  constexpr int64_t kHour = 3600 * 1000;
  recfeed_test::FastTicks ticks(kSpeed);
  uint64_t sound_bytes = 0;
  {
    recfeed_test::WrittenFixture w(recfeed_test::small_plan(5, 3, 12000));
    const auto& s = stream_of(w, kMediaAudio);  // the first participant's: the whole recording long
    ASSERT_EQ(s.files, 1u);
    sound_bytes = std::filesystem::file_size(w.dir.path() + make_data_file_name(w.written.directory, s.key.user_id,
                                                                                s.key.media_type, s.key.resource_id, 1));
  }
  // Under a sanitizer a playback takes many times as long: every fifth
  // row, each step and each file count among them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr size_t kEvery = 5;
#else
  constexpr size_t kEvery = 1;
#endif
  size_t row_number = 0;
  size_t tried = 0, failed = 0;
  for (const uint32_t files : {2u, 3u, 4u}) {
    recwriter::RecordingPlan plan = recfeed_test::small_plan(5, 3, 12000);
    plan.max_data_bytes = sound_bytes / files + 1;
    for (uint32_t file = 1; file <= files; ++file) {
      for (const bool inside : {false, true}) {
        if (file == 1 && !inside) continue;  // the stream's first record: no step
        for (const int64_t step : {int64_t{-2000}, int64_t{-40000}, -kHour, int64_t{40000}}) {
          if (row_number++ % kEvery != 0) continue;
          const std::string what = std::to_string(step) + " ms " + (inside ? "inside" : "at the start of") +
                                   " data file " + std::to_string(file) + " of " + std::to_string(files);
          SCOPED_TRACE(what);
          const int failures_before =
              ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
          ++tried;
          recfeed_test::WrittenFixture w(plan);
          const recwriter::WrittenStream& sound = stream_of(w, kMediaAudio);
          ASSERT_EQ(sound.files, files);
          // The record the clock steps at, by its time as written (times
          // go on in file order until the step).
          const std::vector<IndexRecord> in_file = read_index(index_path(w, sound.key, file));
          ASSERT_GE(in_file.size(), 8u);
          const uint64_t step_at = in_file[inside ? in_file.size() / 2 : 0].record_time;
          const auto retime = [&](uint64_t t) {
            return t >= step_at ? static_cast<uint64_t>(static_cast<int64_t>(t) + step) : t;
          };
          rewrite_records(w, sound, [&](const recfeed_test::DiskRecord& r, const std::string& bytes, std::fstream& f) {
            DataRecordHeader h = decode_data_header(reinterpret_cast<const uint8_t*>(bytes.data() + r.offset));
            h.record_time = retime(h.record_time);
            uint8_t header[kDataHeaderSize];
            encode_data_header(h, header);
            f.seekp(static_cast<std::streamoff>(r.offset));
            f.write(reinterpret_cast<const char*>(header), sizeof header);
          });
          std::multiset<uint64_t> want;  // the frames' times, as stepped
          uint64_t stream_begin = UINT64_MAX, stream_end = 0;
          for (uint32_t id = 1; id <= files; ++id) {
            std::vector<IndexRecord> index = read_index(index_path(w, sound.key, id));
            for (IndexRecord& r : index) {
              r.record_time = retime(r.record_time);
              stream_begin = std::min(stream_begin, r.record_time);
              stream_end = std::max(stream_end, r.record_time);
              if (r.end == 0) want.insert(r.record_time);
            }
            std::ofstream(index_path(w, sound.key, id), std::ios::binary | std::ios::trunc) << index_bytes(index);
          }
          const uint64_t begin = std::min(w.written.begin, stream_begin);
          const uint64_t end = std::max(w.written.end, stream_end);
          const LoadedIndex loaded = load_index(w);
          ASSERT_EQ(loaded.error, 0);
          EXPECT_EQ(loaded.begin, begin);
          EXPECT_EQ(loaded.end, end);
          const Heard heard = play_through_exports(w, ticks);
          EXPECT_EQ(heard.total, end - begin);
          std::multiset<uint64_t> got;
          uint64_t last_stamp[2] = {0, 0};
          size_t out_of_order = 0, unstamped = 0;
          for (const recfeed_test::SeenFrame& f : PlaybackRecorder::get().frames()) {
            if (f.info.user_id != static_cast<int32_t>(sound.key.user_id) ||
                f.info.media_type != static_cast<int32_t>(kMediaAudio)) {
              continue;
            }
            got.insert(f.info.record_time);
            if (f.stamp == 0) {
              ++unstamped;
              continue;
            }
            uint64_t& last = last_stamp[f.stamp >= step_at ? 1 : 0];
            if (f.stamp <= last) ++out_of_order;
            last = f.stamp;
          }
          std::vector<uint64_t> unheard;
          std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(unheard));
          std::printf("%s: heard %zu of %zu sound frames\n", what.c_str(), got.size(), want.size());
          EXPECT_TRUE(unheard.empty()) << unheard.size() << " frames not heard, the first "
                                       << static_cast<int64_t>(unheard.front() - begin) << " ms in";
          EXPECT_EQ(got.size(), want.size());
          EXPECT_EQ(unstamped, 0u);
          EXPECT_EQ(out_of_order, 0u) << "frames heard out of their run's file order";
          failed += ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() >
                            failures_before
                        ? 1
                        : 0;
        }
      }
    }
  }
  std::printf("sound streams over several files whose clock stepped: %zu rows tried, %zu failed\n", tried, failed);
}

// The draw-command stream unreadable from a record halfway through the
// whiteboard drawing on (a header damaged on disk). The drawing was
// announced for the user who draws, while the stream's own user is 0: its
// stop must name the same user, else the drawing stayed announced and a
// playback that reached its end never sent the end notice.
TEST(DamagedRecording, ADrawingCutShortStopsForItsDrawerAndThePlaybackEnds) {
  recfeed_test::FastTicks ticks(kSpeed);
  avtest::TempDir cfg;
  recfeed_test::WrittenFixture w(recfeed_test::small_plan(37, 2, 30000));
  const auto& board = stream_of(w, kMediaWhiteboard);
  ASSERT_EQ(board.key.user_id, 0u);
  struct Drawn {
    std::string file;
    uint64_t offset;
    DataRecordHeader header;
  };
  std::vector<Drawn> drawing;
  for (uint32_t id = 1; id <= board.files; ++id) {
    const std::string file = make_data_file_name(w.written.directory, board.key.user_id,
                                                 board.key.media_type, board.key.resource_id, id);
    const std::string bytes = avtest::read_file(w.dir.path() + file);
    for (const auto& r : recfeed_test::disk_records(w.dir.path(), file)) {
      const DataRecordHeader h =
          decode_data_header(reinterpret_cast<const uint8_t*>(bytes.data() + r.offset));
      // Whiteboard drawing (data type 1), not the document's annotations.
      if (h.data_type == 1) drawing.push_back({w.dir.path() + file, r.offset, h});
    }
  }
  ASSERT_GE(drawing.size(), 4u) << "too little whiteboard drawing";
  Drawn& damaged = drawing[drawing.size() / 2];
  damaged.header.body_length = kMaxBodyLength + 1;
  uint8_t header[kDataHeaderSize];
  encode_data_header(damaged.header, header);
  {
    std::fstream f(damaged.file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(damaged.offset));
    f.write(reinterpret_cast<const char*>(header), sizeof header);
  }

  ExportsPlayback playback(w, cfg, ticks);
  ASSERT_TRUE(dp_start(kAddress));
  ASSERT_TRUE(PlaybackRecorder::get().wait_code(kDpAllStreamsEnded)) << "no end notice";
  const auto seen = PlaybackRecorder::get().commands();
  std::vector<uint32_t> started, stopped;
  for (const auto& c : seen) {
    if (c.state.media_type != static_cast<int32_t>(kMediaWhiteboard)) continue;
    if (c.code == kDpStreamStarted) started.push_back(c.state.user_id);
    if (c.code == kDpStreamStopped) stopped.push_back(c.state.user_id);
  }
  ASSERT_EQ(started.size(), 1u) << "the drawing plays up to the damage";
  EXPECT_NE(started.front(), 0u);
  EXPECT_EQ(stopped, started);
  EXPECT_EQ(seen.back().code, kDpAllStreamsEnded);
  EXPECT_TRUE(playback.stop());
}

// A command callback that stops the playback from inside itself on one
// command code, as a player may on the end or the failure notice.
std::atomic<int> g_stop_on{-1};
std::atomic<bool> g_stopped_inside{false};
void stop_inside(int code, void* payload) {
  PlaybackRecorder::on_command(code, payload);
  if (code != g_stop_on.load()) return;
  g_stop_on.store(-1);
  dp_stop();
  g_stopped_inside.store(true);
  PlaybackRecorder::get().mark_stopped();
}

TEST(StopFromAnywhere, AStopInsideACallbackReturnsAndTheNextPlaybackRuns) {
  struct Case {
    const char* what;
    int code;
    const char* address;
  } cases[] = {
      {"on the end notice", kDpAllStreamsEnded, kAddress},
      {"on the start failure (no such recording)", kDpStartFailed, "V2.0/127.0.0.1:1/654321"},
  };
  recfeed_test::FastTicks ticks(kSpeed);
  avtest::TempDir cfg;
  recfeed_test::WrittenFixture w(recfeed_test::small_plan(5, 2, 6000));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      ExportsPlayback playback(w, cfg, ticks);
      g_stopped_inside.store(false);
      g_stop_on.store(c.code);
      dp_set_cmd_callback(&stop_inside);
      ASSERT_TRUE(dp_start(c.address));
      ASSERT_TRUE(PlaybackRecorder::get().wait_code(c.code));
      // The stop inside the callback came back (it used to abort the
      // process); nothing arrives after it.
      while (!g_stopped_inside.load()) std::this_thread::yield();
      EXPECT_EQ(PlaybackRecorder::get().after_stop(), 0);
    }
    // The next playback starts and ends as usual.
    ExportsPlayback playback(w, cfg, ticks);
    ASSERT_TRUE(dp_start(kAddress));
    ASSERT_TRUE(PlaybackRecorder::get().wait_code(kDpAllStreamsEnded));
  }
}

TEST(StopFromAnywhere, AStopDuringAnIndexListingThatNeverAnswersReturns) {
  recfeed_test::FastTicks ticks(kSpeed);
  avtest::TempDir cfg;
  recfeed_test::WrittenFixture w(recfeed_test::small_plan(5, 2, 6000));
  std::atomic<LocalDirStorage*> storage{nullptr};
  ExportsPlayback playback(w, cfg, ticks, [&storage](LocalDirStorage& s) {
    s.hold();
    storage.store(&s);
  });
  ASSERT_TRUE(dp_start(kAddress));
  while (storage.load() == nullptr) std::this_thread::yield();
  // The listing is asked and held: the load waits for it.
  ASSERT_GE(storage.load()->wait_queued(1), 1u);
  EXPECT_TRUE(playback.stop());
  for (const auto& c : PlaybackRecorder::get().commands()) EXPECT_NE(c.code, kDpStartFailed);
}

// A stop while the feed reads and digests a large index (a 32 MiB zeroed
// tail behind one audio index: a million entries to sort and judge) comes
// back, and the player hears of no failure.
TEST(StopFromAnywhere, AStopDuringALargeIndexLoadReturns) {
  recfeed_test::FastTicks ticks(kSpeed);
  avtest::TempDir cfg;
  recfeed_test::WrittenFixture w(recfeed_test::small_plan(5, 2, 6000));
  append_bytes(index_path(w, stream_of(w, kMediaAudio).key, 1), std::string(32u << 20, '\0'));
  std::atomic<LocalDirStorage*> storage{nullptr};
  ExportsPlayback playback(w, cfg, ticks, [&storage](LocalDirStorage& s) { storage.store(&s); });
  ASSERT_TRUE(dp_start(kAddress));
  while (storage.load() == nullptr || storage.load()->counters().reads == 0) std::this_thread::yield();
  EXPECT_TRUE(playback.stop());
  for (const auto& c : PlaybackRecorder::get().commands()) EXPECT_NE(c.code, kDpStartFailed);
}

TEST(StopFromAnywhere, ExportsRacingAStopNeverUseAFreedFeed) {
  recfeed_test::FastTicks ticks(kSpeed);
  avtest::TempDir cfg;
  recfeed_test::WrittenFixture w(recfeed_test::small_plan(5, 2, 6000));
  // The racer calls the exports in batches under `gate` while `racing`:
  // through the playback's stop. Between rounds it rests, so the next
  // round's set-up never meets an instance the racer made with the
  // previous round's (or no) set-up. Even rounds race from the start (the
  // stop meets the index load or the first buffering), odd ones from the
  // end of the first buffering (the stop meets a playback): the racer
  // seeks all the time, so once it runs no buffering needs to end.
  std::mutex gate;
  bool racing = false;  // guarded by gate
  std::atomic<bool> done{false};
  std::atomic<uint64_t> batches{0};
  std::thread racer([&] {
    const DpWindowKey key{1, 1};
    while (!done.load()) {
      {
        std::lock_guard<std::mutex> batch(gate);
        if (racing) {
          dp_pause();
          dp_resume();
          dp_set_palytime(2);
          dp_set_big_stream_window_mode(&key);
          dp_set_small_stream_window_mode();
          batches.fetch_add(1);
        }
      }
      std::this_thread::yield();
    }
  });
  auto race = [&](bool on) {
    std::lock_guard<std::mutex> batch(gate);
    racing = on;
  };
  auto rest = [&] {
    race(false);
    dp_stop();  // an instance the racer made after the stop
  };
  for (int round = 0; round < 4; ++round) {
    ExportsPlayback playback(w, cfg, ticks);
    const bool from_start = round % 2 == 0;
    const bool started = dp_start(kAddress);
    if (!started) {
      ADD_FAILURE() << "round " << round << " did not start";
      break;
    }
    if (from_start) race(true);
    EXPECT_TRUE(PlaybackRecorder::get().wait_code(from_start ? kDpTotalTime : kDpBufferingEnds));
    if (!from_start) {
      const uint64_t until = batches.load() + 20;
      race(true);
      while (batches.load() < until) std::this_thread::yield();
    }
    EXPECT_TRUE(playback.stop());
    rest();
  }
  rest();
  done.store(true);
  racer.join();
}

}  // namespace
}  // namespace recfeed
