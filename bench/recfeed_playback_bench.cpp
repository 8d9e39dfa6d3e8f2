// Whole playbacks through the feed at the recording's own pace, on the
// system clock: a writer-made recording of 2 or 9 participants (12 s) read
// from a local directory, with one seek half-way.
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
//
//   build/bench/recfeed_playback_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "avcore/testing/temp_dir.h"
#include "playback_recorder.h"
#include "recfeed/local_storage.h"
#include "recfeed/rec_feed.h"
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

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_PlayAtRecordedPace(benchmark::State& state) {
  recwriter::MediaSources media;
  std::string error;
  if (!recwriter::load_media(recwriter::media_paths_in(RECWRITER_MEDIA_DIR), media, error)) {
    std::fprintf(stderr, "recfeed_playback_bench: %s\n", error.c_str());
    std::abort();
  }
  avtest::TempDir dir;
  recwriter::RecordingPlan plan;
  plan.seed = 21;
  plan.participants = static_cast<int>(state.range(0));
  plan.duration_ms = 12000;
  recwriter::WrittenRecording written;
  if (!recwriter::write_recording(dir.path(), plan, media, written, error)) std::abort();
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

}  // namespace

BENCHMARK_MAIN();
