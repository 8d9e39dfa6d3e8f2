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
#include <limits>
#include <thread>

#include "base/testing/resident_size.h"
#include "playback_recorder.h"
#include "recfeed/rec_feed_api.h"
#include "recfeed/rec_feed_exports_testing.h"
#include "recfeed/media_wire.h"
#include "recording_fixture.h"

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
    DataRecordHeader h = decode_data_header(reinterpret_cast<const uint8_t*>(bytes.data() + r.offset));
    h.message_id = kMsgKeyFramePiece;
    h.body_length = static_cast<uint32_t>(body.size());
    uint8_t header[kDataHeaderSize];
    encode_data_header(h, header);
    f.seekp(static_cast<std::streamoff>(r.offset));
    f.write(reinterpret_cast<const char*>(header), sizeof header);
    f.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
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
