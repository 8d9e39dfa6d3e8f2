// Whole playbacks through the feed at the recording's own pace, on the
// system clock: a writer-made recording of 2 or 9 participants (12 s) read
// from a local directory, with one seek half-way. And the memory of a long
// playback: 9 participants over 20 minutes with the configuration the feed
// ships with, on a clock sped up as the playback tests speed it up.
// Counters:
//   start_ms      dp_start to the first frame (includes buffering)
//   seek_ms       the seek call to the first frame after its layout
//   late_p50_ms, late_p99_ms  how far after its record time (measured from
//                 the first frame at the seek point) each video frame or
//                 draw command reached the player
//   audio_late_p50_ms, audio_late_p99_ms  the same for audio frames, which
//                 the assembler's audio receiver holds back on purpose
//   cpu_pct       process CPU time over wall time while playing
//   rss_mb        peak resident size of the process
// Counters of BM_LongRecordingMemory/<participants>/<minutes>/<speed>:
//   rss_before_mb  resident size once the recording is written, before the start
//   rss_plateau_mb highest resident size sampled while playing
//   rss_end_mb     resident size when the end notice came
//   cache_peak_mb  highest amount held by the feed's block cache
//   index_entries, index_mb  entries of the loaded index and their memory
//   queue_peak_items, queue_peak_mb  the most the feed's queues held (items
//                  and their memory; the bodies are the cache's)
//   ahead_peak_s   the most play time the queues held ahead of the play
//                  position (the configuration asks for 10 s at least)
//   frames         media frames delivered (distinct record times per stream)
//   missing        frames of a stream in a layout of the recording (every
//                  one played, announced or not) that lie in the layout's
//                  time and never came (dropped by the feed)
//   play_s         wall time of the playback
//
//   build/bench/recfeed_playback_bench
//   build/bench/recfeed_playback_bench --benchmark_filter=LongRecording
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "avcore/testing/temp_dir.h"
#include "playback_recorder.h"
#include "recfeed/local_storage.h"
#include "recfeed/media_wire.h"
#include "recfeed/rec_feed.h"
#include "recfeed/record_format.h"
#include "tools/recwriter/recording_writer.h"

namespace {

using recfeed_test::PlaybackRecorder;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

double resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// Writes a recording of `participants` over `duration_ms` into `dir` with
// the writer's media; a failure ends the benchmark with its reason.
recwriter::WrittenRecording write_bench_recording(const avtest::TempDir& dir, uint64_t seed,
                                                  int participants, uint32_t duration_ms) {
  recwriter::MediaSources media;
  std::string error;
  if (!recwriter::load_media(recwriter::media_paths_in(RECWRITER_MEDIA_DIR), media, error)) {
    std::fprintf(stderr, "recfeed_playback_bench: %s\n", error.c_str());
    std::abort();
  }
  recwriter::RecordingPlan plan;
  plan.seed = seed;
  plan.participants = participants;
  plan.duration_ms = duration_ms;
  recwriter::WrittenRecording written;
  if (!recwriter::write_recording(dir.path(), plan, media, written, error)) {
    std::fprintf(stderr, "recfeed_playback_bench: %s\n", error.c_str());
    std::abort();
  }
  return written;
}

void BM_PlayAtRecordedPace(benchmark::State& state) {
  avtest::TempDir dir;
  const recwriter::WrittenRecording written =
      write_bench_recording(dir, 21, static_cast<int>(state.range(0)), 12000);
  dir.write("rec_feed_2.cfg", recfeed_test::feed_config_text(true, 256));
  const recfeed::MsTicks& ticks = recfeed::system_ms_ticks();
  PlaybackRecorder& rec = PlaybackRecorder::get();
  for (auto _ : state) {
    rec.reset(&ticks);
    recfeed::Config config;
    recfeed::ResourceManager stats;
    recfeed::RecFeed feed(config, stats, ticks);
    feed.set_config_path(dir.file("rec_feed_2.cfg"));
    const std::string root = dir.path();
    feed.set_storage_factory([root] { return std::make_unique<recfeed::LocalDirStorage>(root, 4); });
    feed.set_cmd_callback(&PlaybackRecorder::on_command);
    feed.set_data_callback(&PlaybackRecorder::on_data);
    const double cpu_before = cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    const uint32_t started = ticks.now();
    if (!feed.start("V2.0/127.0.0.1:1/123456")) std::abort();
    rec.wait_frames(1);
    const uint32_t first_frame = rec.frames().front().tick;
    // Half-way, seek back to 2 s.
    rec.wait_for([](const std::vector<recfeed_test::SeenCommand>& seen) {
      for (const auto& c : seen) {
        if (c.code == kDpPlayTime && c.range.start >= 6000) return true;
      }
      return false;
    });
    const size_t commands_before = rec.commands().size();
    const uint32_t seek_at = ticks.now();
    if (!feed.seek(2000, recfeed::DpSeekRequest{})) std::abort();
    rec.wait_for([&](const std::vector<recfeed_test::SeenCommand>& seen) {
      for (size_t i = commands_before; i < seen.size(); ++i) {
        if (seen[i].code == kDpLayoutChanged) return true;
      }
      return false;
    });
    uint32_t layout_tick = 0;
    {
      const auto seen = rec.commands();
      for (size_t i = commands_before; i < seen.size(); ++i) {
        if (seen[i].code == kDpLayoutChanged) layout_tick = seen[i].tick;
      }
    }
    rec.wait_code(kDpAllStreamsEnded);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    const double cpu = cpu_seconds() - cpu_before;
    feed.stop();

    const auto frames = rec.frames();
    std::vector<double> lateness[2];  // video and draw commands; audio
    uint32_t seek_frame = 0;
    bool anchored = false;
    uint32_t anchor_tick = 0;
    uint64_t anchor_record = 0;
    for (const auto& f : frames) {
      if (recfeed::tick_diff(f.tick, layout_tick) < 0) continue;
      if (seek_frame == 0) seek_frame = f.tick;
      // Key frames and earlier draw commands from before the seek point
      // come at once; pacing starts at the seek point.
      if (f.info.record_time < written.begin + 2000) continue;
      if (!anchored) {
        anchored = true;
        anchor_tick = f.tick;
        anchor_record = f.info.record_time;
      }
      lateness[f.info.media_type == 2 ? 1 : 0].push_back(
          static_cast<double>(recfeed::tick_diff(f.tick, anchor_tick)) -
          static_cast<double>(f.info.record_time - anchor_record));
    }
    state.counters["start_ms"] = static_cast<double>(recfeed::tick_diff(first_frame, started));
    state.counters["seek_ms"] = static_cast<double>(recfeed::tick_diff(seek_frame, seek_at));
    state.counters["late_p50_ms"] = percentile(lateness[0], 0.5);
    state.counters["late_p99_ms"] = percentile(lateness[0], 0.99);
    state.counters["audio_late_p50_ms"] = percentile(lateness[1], 0.5);
    state.counters["audio_late_p99_ms"] = percentile(lateness[1], 0.99);
    state.counters["cpu_pct"] = 100.0 * cpu / wall;
    state.counters["frames"] = static_cast<double>(frames.size());
  }
  state.counters["rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_PlayAtRecordedPace)->Arg(2)->Arg(9)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the long playback delivered, kept small (the recorder of the short
// playbacks keeps every frame, which for 20 minutes would weigh in the
// resident size measured): per stream the distinct record times of its
// frames as offsets from the recording's begin.
class LongPlay {
 public:
  using Key = std::tuple<int32_t, int32_t, int32_t>;  // user, media type, resource
  static LongPlay& get() {
    static LongPlay play;
    return play;
  }
  void reset(uint64_t begin) {
    std::lock_guard lock(mutex_);
    begin_ = begin;
    times_.clear();
    ended_ = false;
  }
  static void on_command(int code, void* payload) {
    LongPlay& p = get();
    std::lock_guard lock(p.mutex_);
    if (code != kDpAllStreamsEnded) return;
    p.ended_ = true;
    p.cv_.notify_all();
  }
  static void on_data(const DpFrameInfo* info, const void*, int) {
    // Draw commands are not frames; units of a cached key frame carry no
    // record time.
    if (info->data_type != 0 || info->record_time == 0) return;
    LongPlay& p = get();
    std::lock_guard lock(p.mutex_);
    auto& times = p.times_[Key{info->user_id, info->media_type, info->resource_id}];
    const uint32_t t = static_cast<uint32_t>(info->record_time - p.begin_);
    if (times.empty() || times.back() != t) times.push_back(t);
  }
  bool wait_end(int seconds) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return ended_; });
  }
  // Read after the feed stopped.
  const std::map<Key, std::vector<uint32_t>>& times() const { return times_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t begin_ = 0;
  bool ended_ = false;
  std::map<Key, std::vector<uint32_t>> times_;
};

// The streams each layout of the recording shows, over the play time it
// covers.
struct Shown {
  uint64_t begin = 0;  // play time (ms)
  uint64_t end = 0;
  std::vector<LongPlay::Key> streams;
};

// Every layout the playback went through. Taken from the feed's own layouts
// (the benchmark plays without a seek or a window mode, so they are the
// ones played) rather than from the layout notices: a layout that changes
// only the streams of the windows is not announced, and the play time it
// covers would go unchecked.
std::vector<Shown> played_layouts(recfeed::RecFeed& feed) {
  std::vector<Shown> out;
  for (const auto& [begin, layout] : feed.index_manager().timeline().layouts()) {
    Shown shown{layout.begin, layout.end, {}};
    for (const auto& [window, placed] : layout.windows) {
      for (const recfeed::StreamSlot* slot : {&placed.main_stream, &placed.companion}) {
        if (slot->present == 0) continue;
        shown.streams.emplace_back(static_cast<int32_t>(slot->user_id), static_cast<int32_t>(slot->media_type),
                                   static_cast<int32_t>(slot->resource_id));
      }
    }
    out.push_back(std::move(shown));
  }
  return out;
}

// The record times of the media frames of one written stream (offsets from
// `begin`), read from its data files.
std::vector<uint32_t> written_frame_times(const std::string& root, const recwriter::WrittenRecording& w,
                                          const recwriter::WrittenStream& s) {
  std::vector<uint32_t> out;
  for (uint32_t id = 1; id <= s.files; ++id) {
    const std::string file = root + recfeed::make_data_file_name(w.directory, s.key.user_id,
                                                                 s.key.media_type, s.key.resource_id, id);
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 0;
    while (at + recfeed::kDataHeaderSize <= bytes.size()) {
      const recfeed::DataRecordHeader h =
          recfeed::decode_data_header(reinterpret_cast<const uint8_t*>(bytes.data() + at));
      at += recfeed::kDataHeaderSize + h.body_length;
      const auto message = static_cast<int32_t>(h.message_id);
      if (message != recfeed::kMsgVideoPacket && message != recfeed::kMsgVideoPacket2 &&
          message != recfeed::kMsgAudioPacket) {
        continue;
      }
      const uint32_t t = static_cast<uint32_t>(h.record_time - w.begin);
      if (out.empty() || out.back() != t) out.push_back(t);
    }
  }
  return out;
}

void BM_LongRecordingMemory(benchmark::State& state) {
  const int participants = static_cast<int>(state.range(0));
  const uint32_t minutes = static_cast<uint32_t>(state.range(1));
  const uint32_t speed = static_cast<uint32_t>(state.range(2));
  avtest::TempDir dir;
  const recwriter::WrittenRecording written = write_bench_recording(dir, 60, participants, minutes * 60000);
  // The configuration the feed ships with, as the player's folder holds it.
  std::ifstream shipped(RECFEED_SHIPPED_CONFIG);
  dir.write("rec_feed_2.cfg", std::string((std::istreambuf_iterator<char>(shipped)),
                                          std::istreambuf_iterator<char>()));
  recfeed_test::FastTicks ticks(speed);
  LongPlay& play = LongPlay::get();
  for (auto _ : state) {
    play.reset(written.begin);
    const double rss_before = resident_mb();
    double rss_plateau = rss_before;
    double rss_end = 0;
    uint64_t cache_peak = 0;
    recfeed::FeedQueues::Figures queue_peak;
    uint64_t ahead_peak = 0;
    size_t index_entries = 0;
    size_t index_bytes = 0;
    std::vector<Shown> layouts;
    const auto wall_before = std::chrono::steady_clock::now();
    {
      recfeed::Config config;
      recfeed::ResourceManager stats;
      recfeed::RecFeed feed(config, stats, ticks);
      feed.set_config_path(dir.file("rec_feed_2.cfg"));
      const std::string root = dir.path();
      feed.set_storage_factory([root] { return std::make_unique<recfeed::LocalDirStorage>(root, 4); });
      feed.set_cmd_callback(&LongPlay::on_command);
      feed.set_data_callback(&LongPlay::on_data);
      std::atomic<bool> sampling{true};
      std::thread sampler([&] {
        while (sampling.load()) {
          rss_plateau = std::max(rss_plateau, resident_mb());
          cache_peak = std::max(cache_peak, stats.cached_bytes());
          const recfeed::FeedQueues::Figures queued = feed.queue_figures();
          if (queued.bytes > queue_peak.bytes) queue_peak = queued;
          ahead_peak = std::max(ahead_peak, queued.ahead_ms);
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
      if (!feed.start("V2.0/127.0.0.1:1/123456")) std::abort();
      const bool ended = play.wait_end(static_cast<int>(minutes * 60 * 4 / speed + 120));
      sampling.store(false);
      sampler.join();
      rss_end = resident_mb();
      index_entries = feed.index_manager().entry_count();
      index_bytes = feed.index_manager().memory_bytes();
      layouts = played_layouts(feed);
      feed.stop();
      if (!ended) state.SkipWithError("no end notice");
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    // A frame is missing when its stream was in a layout shown while its
    // record time passed and it never came.
    uint64_t frames = 0;
    uint64_t missing = 0;
    for (const auto& [key, delivered] : play.times()) frames += delivered.size();
    for (const auto& s : written.streams) {
      const LongPlay::Key key{static_cast<int32_t>(s.key.user_id), static_cast<int32_t>(s.key.media_type),
                              static_cast<int32_t>(s.key.resource_id)};
      if (s.key.media_type == recfeed::kMediaWhiteboard) continue;
      std::vector<uint32_t> got;
      if (auto it = play.times().find(key); it != play.times().end()) got = it->second;
      std::sort(got.begin(), got.end());
      const std::vector<uint32_t> disk = written_frame_times(dir.path(), written, s);
      for (const auto& shown : layouts) {
        if (std::find(shown.streams.begin(), shown.streams.end(), key) == shown.streams.end()) continue;
        uint64_t lost = 0;
        uint32_t first_lost = 0;
        for (auto t = std::lower_bound(disk.begin(), disk.end(), shown.begin);
             t != disk.end() && *t < shown.end; ++t) {
          if (std::binary_search(got.begin(), got.end(), *t)) continue;
          if (lost++ == 0) first_lost = *t;
        }
        if (lost != 0) {
          std::fprintf(stderr, "stream %d-%d-%d: %llu frames missing in the layout [%llu, %llu), the first at %u ms\n",
                       std::get<0>(key), std::get<1>(key), std::get<2>(key),
                       static_cast<unsigned long long>(lost), static_cast<unsigned long long>(shown.begin),
                       static_cast<unsigned long long>(shown.end), first_lost);
        }
        missing += lost;
      }
    }
    state.counters["rss_before_mb"] = rss_before;
    state.counters["rss_plateau_mb"] = rss_plateau;
    state.counters["rss_end_mb"] = rss_end;
    state.counters["cache_peak_mb"] = static_cast<double>(cache_peak) / (1024.0 * 1024.0);
    state.counters["index_entries"] = static_cast<double>(index_entries);
    state.counters["index_mb"] = static_cast<double>(index_bytes) / (1024.0 * 1024.0);
    state.counters["queue_peak_items"] = static_cast<double>(queue_peak.items);
    state.counters["queue_peak_mb"] = static_cast<double>(queue_peak.bytes) / (1024.0 * 1024.0);
    state.counters["ahead_peak_s"] = static_cast<double>(ahead_peak) / 1000.0;
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["missing"] = static_cast<double>(missing);
    state.counters["play_s"] = wall;
  }
}
// 9 participants, 20 minutes, on a clock 20 times faster than real time.
BENCHMARK(BM_LongRecordingMemory)->Args({9, 20, 20})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
