// The sound after a seek, as a listener hears it: the program `replayer`
// plays the demo recording (every participant speaks a steady tone) under
// Xvfb and the PulseAudio null sink, the test seeks with a click on the
// progress bar while it plays and records the sink's monitor meanwhile.
// From the first sound after the seek's break the tone must go on whole:
// no stretch of silence longer than kLongestGapMs for kWholeMs. A mixer
// that trimmed the blocks the feed had read ahead, or played the new
// position's first block the moment it came with nothing in hand behind
// it, was heard as bursts of tone between silences of 80 ms and more after
// a seek.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "player/core/tests/demo_cluster.h"
#include "player/core/tests/player_screen.h"
#include "player/core/tests/test_support.h"

// After every other header: Xlib's macros (None, Bool) break C++ headers.
#include "player/core/tests/player_driver.h"

namespace {

using namespace player_test;

constexpr int kRate = 48000;         // the monitor is read at 48 kHz, mono
constexpr int kSamplesPerMs = kRate / 1000;
constexpr int kRecordMs = 8000;      // from just before the click
constexpr int64_t kLongestGapMs = 30;
constexpr int64_t kWholeMs = 3000;
// The seek's break is far longer: the new position's first block waits a
// lead of 200 ms behind whatever the device still held. A shorter silence
// before it is the playing before the seek (printed, not judged here).
constexpr int64_t kSeekBreakMs = 150;
// A millisecond whose loudest sample stays below this is silence: the
// tone peaks at several thousand, the idle sink at 0.
constexpr int kSilence = 200;

// kRecordMs of the null sink's monitor, mono 16-bit; what could be read.
std::vector<int16_t> record_monitor() {
  const std::string command = "timeout 20 parec --device=out.monitor --raw --format=s16le --rate=" +
                              std::to_string(kRate) + " --channels=1 --latency-msec=10 2>/dev/null | head -c " +
                              std::to_string(int64_t{kRecordMs} * kSamplesPerMs * 2);
  std::vector<int16_t> samples(static_cast<size_t>(kRecordMs) * kSamplesPerMs);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  const size_t got = fread(samples.data(), sizeof(int16_t), samples.size(), pipe);
  pclose(pipe);
  samples.resize(got);
  return samples;
}

// Whether the monitor carries the tone now (a quarter of a second read).
bool sounds_now() {
  FILE* pipe = popen("timeout 5 parec --device=out.monitor --raw --format=s16le --rate=48000 --channels=1 "
                     "--latency-msec=10 2>/dev/null | head -c 24000",
                     "r");
  if (pipe == nullptr) return false;
  std::vector<int16_t> samples(12000);
  samples.resize(fread(samples.data(), sizeof(int16_t), samples.size(), pipe));
  pclose(pipe);
  int peak = 0;
  for (int16_t s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
  return peak > 1000;
}

// Whether each millisecond of `samples` sounds.
std::vector<bool> sounding_ms(const std::vector<int16_t>& samples) {
  std::vector<bool> ms(samples.size() / kSamplesPerMs);
  for (size_t m = 0; m < ms.size(); ++m) {
    int peak = 0;
    for (size_t i = m * kSamplesPerMs; i < (m + 1) * kSamplesPerMs; ++i)
      peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
    ms[m] = peak >= kSilence;
  }
  return ms;
}

struct SeekSound {
  int64_t break_ms = -1;      // where the seek's break starts (-1: the tone never stopped)
  int64_t resumed_ms = -1;    // first sound after it
  int64_t longest_gap = 0;    // longest silence in the kWholeMs after that
  int64_t gap_at = -1;        // where it starts
  int64_t gaps = 0;           // silences longer than kLongestGapMs in that span
  int64_t heard_ms = 0;       // how much of that span was recorded
  std::string silences;       // every silence over 5 ms: "at+length"
};

// The break a seek makes is the first silence longer than kSeekBreakMs;
// from the first sound after it the tone must go on whole. (Taken as the
// first silence over kLongestGapMs, a short hole while the old position
// still played, or the old position's last blocks sounding after a hole,
// was measured as the seek's break and the real one as a cut.)
SeekSound measure(const std::vector<bool>& ms) {
  SeekSound result;
  const int64_t n = static_cast<int64_t>(ms.size());
  int64_t i = 0;
  for (int64_t run = 0; i < n; ++i) {
    run = ms[i] ? 0 : run + 1;
    if (run > kSeekBreakMs) {
      result.break_ms = i - run + 1;
      break;
    }
  }
  for (int64_t j = 0, run = 0; j <= n; ++j) {
    if (j < n && !ms[j]) {
      ++run;
      continue;
    }
    if (run > 5 && result.silences.size() < 400)
      result.silences += " " + std::to_string(j - run) + "+" + std::to_string(run);
    run = 0;
  }
  if (result.break_ms < 0) return result;
  while (i < n && !ms[i]) ++i;
  if (i == n) return result;
  result.resumed_ms = i;
  const int64_t end = std::min(n, i + kWholeMs);
  result.heard_ms = end - i;
  for (int64_t run = 0; i < end; ++i) {
    run = ms[i] ? 0 : run + 1;
    if (run > result.longest_gap) {
      result.longest_gap = run;
      result.gap_at = i - run + 1;
    }
    if (run == kLongestGapMs + 1) ++result.gaps;
  }
  return result;
}

TEST(SeekSoundEndToEnd, TheToneGoesOnWholeAfterASeekWhilePlaying) {
  DemoCluster cluster(SOURCE_DIR, BUILD_DIR,
                      {{"DEMO_PARTICIPANTS", "4"}, {"DEMO_DOCUMENT", "0"}, {"DEMO_DURATION_S", "60"}});
  ASSERT_EQ(cluster.error(), "");
  Display* display = open_test_display();
  ASSERT_NE(display, nullptr);
  plat::Error error;
  const pid_t pid = start_player(cluster.url(), cluster.meta(), "seeksound", error);
  ASSERT_GT(pid, 0) << error.message;
  EndAtExit end_player(pid);
  Player player(display, pid);
  ASSERT_TRUE(player.find_window());
  QImage playing;
  ASSERT_TRUE(eventually([&] {
    playing = player.picture();
    return !playing.isNull() && colour_count(centre(playing)) >= 50;
  })) << "no participant pictures";
  const Controls controls(playing);

  // Forward to 60 %, then back to 25 %: a seek either way. The recording
  // is long enough that the player, some 10 s after the first seek, still
  // plays it at the second (of a 40 s one it had reached the end, silent,
  // on a busy machine, and that silence was taken for the seek's break).
  for (const int target : {60, 25}) {
    SCOPED_TRACE("a seek to " + std::to_string(target) + " %");
    ASSERT_TRUE(eventually(sounds_now)) << "no tone on the monitor before the seek";
    std::vector<int16_t> samples;
    std::thread recorder([&] { samples = record_monitor(); });
    usleep(500 * 1000);  // the recorder is reading before the click
    player.click_at(controls.bar_left() + controls.bar_width() * target / 100, controls.bar_y());
    recorder.join();
    ASSERT_GE(samples.size(), static_cast<size_t>(kRecordMs / 2) * kSamplesPerMs) << "the monitor could not be read";
    const SeekSound sound = measure(sounding_ms(samples));
    std::printf("seek to %d %%: break at %lld ms, sound again at %lld ms, then in %lld ms: longest silence %lld ms "
                "at %lld ms, %lld silences over %lld ms; silences over 5 ms (at+length):%s\n",
                target, static_cast<long long>(sound.break_ms), static_cast<long long>(sound.resumed_ms),
                static_cast<long long>(sound.heard_ms), static_cast<long long>(sound.longest_gap),
                static_cast<long long>(sound.gap_at), static_cast<long long>(sound.gaps),
                static_cast<long long>(kLongestGapMs), sound.silences.c_str());
    if (sound.break_ms < 0) continue;  // the tone never stopped: nothing was cut
    ASSERT_GE(sound.resumed_ms, 0) << "no sound after the seek";
    EXPECT_GE(sound.heard_ms, kWholeMs) << "the recording ended too soon after the sound came back";
    EXPECT_LE(sound.longest_gap, kLongestGapMs) << "the sound after the seek is cut " << sound.gaps << " times";
  }

  int status = 0;
  EXPECT_TRUE(close_until_ended(display, pid, player.window(), &status));
  XCloseDisplay(display);
  EXPECT_TRUE(cluster.stop()) << "the demo cluster did not stop";
}

}  // namespace
