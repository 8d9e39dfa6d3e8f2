// What a listener hears of a playback, judged by what is heard. Every
// participant of the recording speaks a tone whose pitch tells its record
// time: it rises by kHzPerSecond from kLowHz over each kPeriodMs and starts
// again (the participants join on multiples of that period, so all of them
// tell the same time). The program `replayer` plays under Xvfb and the
// PulseAudio null sink, the test clicks as a user does and reads the sink's
// monitor, which then tells which moment of the recording sounds:
//  - played to the end, with 1 and 4 participants, and sought into its last
//    second, the recording is heard whole to its last block (the streams
//    were stopped when the feed read their end, 1.1-1.5 s before it was
//    heard);
//  - a seek from every offset, 2 s behind to 2 s ahead of what is heard in
//    100 ms steps, and far, while playing, and a coarser set while paused:
//    it makes a break, after the break nothing of the position left is
//    heard, and the new position is heard from where it was asked, whole
//    for kWholeMs: no silence over kLongestGapMs and no skip.
// Nothing is judged by the wall clock, so the rows hold on a loaded machine.
// How long the old position is still heard after the click (the click's
// way through the window system counts in it) is printed for every row and
// held to kOldAfterClickMs.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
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

constexpr int kRate = 48000;  // the monitor is read at 48 kHz, mono
constexpr int kSamplesPerMs = kRate / 1000;
// The recorded tone: kLowHz at the start of each period, rising by
// kHzPerSecond (3.3 ms of record time a hertz).
constexpr double kLowHz = 300;
constexpr double kHzPerSecond = 300;
constexpr int64_t kPeriodMs = 10000;
// What is judged.
constexpr int64_t kLongestGapMs = 30;
constexpr int64_t kWholeMs = 3000;
// A seek's own holes come while the new position settles: the mixer waits
// for blocks of the position left, or finds the new one's first blocks
// late. Later, a machine loaded past its cores stalls the sound now and
// then (the mixer's tick comes late, the device runs dry): such a silence
// is printed, and the sound must go on where it stopped.
constexpr int64_t kSettleMs = 1000;
// The old position heard after a seek's click at most: the click's way
// through the window system and what the sound device holds.
constexpr int64_t kOldAfterClickMs = 300;
// A decoded moment further than this from the one expected is another
// moment: a skip, or the other position.
constexpr int64_t kSkipMs = 40;
// A millisecond whose loudest sample stays below this is silence: the tone
// peaks at several thousand, the idle sink at 0.
constexpr int kSilence = 200;
// Pitch is read over this much sound.
constexpr int kWindowMs = 20;

// G.711 mu-law of one 16-bit sample.
uint8_t ulaw(int16_t pcm) {
  constexpr int kBias = 0x84;
  int sample = pcm;
  const int sign = sample < 0 ? 0x80 : 0;
  if (sample < 0) sample = -sample;
  sample = std::min(sample, 32635) + kBias;
  int exponent = 7;
  for (int mask = 0x4000; (sample & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
  const int mantissa = (sample >> (exponent + 3)) & 0x0f;
  return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

// One period of the tone, 8 kHz mu-law: the recording repeats it.
bool write_tone(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  double phase = 0;
  for (int64_t n = 0; n < kPeriodMs * 8; ++n) {
    const double t = static_cast<double>(n) / 8000;
    const double hz = kLowHz + kHzPerSecond * t;
    out.put(static_cast<char>(ulaw(static_cast<int16_t>(8000 * std::sin(phase)))));
    phase = std::fmod(phase + 2 * M_PI * hz / 8000, 2 * M_PI);
  }
  return static_cast<bool>(out);
}

// The null sink's monitor, read from the start to the stop by a parec of
// its own (ended by pid).
class Monitor {
 public:
  Monitor() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      execlp("parec", "parec", "--device=out.monitor", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
             "--latency-msec=10", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] {
      std::vector<int16_t> chunk(480);
      for (;;) {
        const ssize_t got = read(fd_, chunk.data(), chunk.size() * sizeof(int16_t));
        if (got <= 0) return;
        std::lock_guard lock(mutex_);
        samples_.insert(samples_.end(), chunk.begin(), chunk.begin() + got / 2);
      }
    });
  }
  ~Monitor() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  int64_t size_ms() {
    std::lock_guard lock(mutex_);
    return static_cast<int64_t>(samples_.size()) / kSamplesPerMs;
  }
  // The monitor from `from_ms` to `to_ms` (what there is of it).
  std::vector<int16_t> span(int64_t from_ms, int64_t to_ms) {
    std::lock_guard lock(mutex_);
    const size_t from = std::min(samples_.size(), static_cast<size_t>(std::max<int64_t>(from_ms, 0)) * kSamplesPerMs);
    const size_t to = std::min(samples_.size(), static_cast<size_t>(std::max<int64_t>(to_ms, 0)) * kSamplesPerMs);
    return std::vector<int16_t>(samples_.begin() + static_cast<long>(from), samples_.begin() + static_cast<long>(to));
  }
  // Waits until the monitor holds `ms` (false when it stops growing).
  bool wait_for(int64_t ms) {
    return eventually([&] { return size_ms() >= ms; });
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<int16_t> samples_;  // guarded by mutex_
};

// The moment of one window of sound within the tone's period (ms), none
// when it is silent or tells no pitch (the tone's restart lies in it).
struct ToneWindow {
  bool sounds = false;
  std::optional<int64_t> in_period;
};
ToneWindow read_window(const int16_t* s, size_t n) {
  ToneWindow w;
  // Pitch is read only where every millisecond sounds: the edge of a
  // silence in the window adds a crossing out of step.
  int quietest = INT32_MAX;
  for (size_t m = 0; m + kSamplesPerMs <= n; m += kSamplesPerMs) {
    int peak = 0;
    for (size_t i = m; i < m + kSamplesPerMs; ++i) peak = std::max(peak, std::abs(static_cast<int>(s[i])));
    quietest = std::min(quietest, peak);
  }
  w.sounds = quietest >= kSilence;
  if (quietest < 1000) return w;
  // Zero crossings, placed between samples: their spacing is half a period.
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = 1; i < n; ++i) {
    if ((s[i - 1] < 0) == (s[i] < 0)) continue;
    const double at = static_cast<double>(i - 1) + static_cast<double>(s[i - 1]) / (s[i - 1] - s[i]);
    if (first < 0) first = at;
    last = at;
    ++crossings;
  }
  if (crossings < 6 || last <= first) return w;
  // One steady pitch: a window over two moments (the tone's restart, the
  // edge of a jump) has crossings out of step.
  double shortest = 1e9, longest = 0, previous = -1;
  for (size_t i = 1; i < n; ++i) {
    if ((s[i - 1] < 0) == (s[i] < 0)) continue;
    const double at = static_cast<double>(i - 1) + static_cast<double>(s[i - 1]) / (s[i - 1] - s[i]);
    if (previous >= 0) {
      shortest = std::min(shortest, at - previous);
      longest = std::max(longest, at - previous);
    }
    previous = at;
  }
  if (longest > shortest * 1.25 + 1) return w;
  const double hz = (crossings - 1) / 2.0 / ((last - first) / kRate);
  const double ms = (hz - kLowHz) / kHzPerSecond * 1000;
  if (ms < 30 || ms > kPeriodMs - 30) return w;
  w.in_period = static_cast<int64_t>(std::lround(ms));
  return w;
}

// The record time (ms) of a moment in the period, the one nearest `near`.
int64_t unwrap(int64_t in_period, int64_t near) {
  const int64_t k = static_cast<int64_t>(std::lround(static_cast<double>(near - in_period) / kPeriodMs));
  return k * kPeriodMs + in_period;
}

// What the monitor heard, millisecond by millisecond from `from_ms`: whether
// it sounds, and the record time it tells (-1: none read). Record times are
// read in steps of 10 ms and unwrapped along the sound: after a break or a
// skip, near `after_break` (the position asked for) when given.
struct Heard {
  int64_t from_ms = 0;
  std::vector<bool> sounds;
  std::vector<int64_t> record;  // per 10 ms step, -1 where none was read
};
Heard listen(Monitor& monitor, int64_t from_ms, int64_t to_ms, int64_t near) {
  Heard heard;
  heard.from_ms = from_ms;
  const std::vector<int16_t> s = monitor.span(from_ms, to_ms);
  const size_t ms = s.size() / kSamplesPerMs;
  heard.sounds.resize(ms);
  for (size_t m = 0; m < ms; ++m) {
    int peak = 0;
    for (size_t i = m * kSamplesPerMs; i < (m + 1) * kSamplesPerMs; ++i)
      peak = std::max(peak, std::abs(static_cast<int>(s[i])));
    heard.sounds[m] = peak >= kSilence;
  }
  int64_t expect = near;
  for (size_t m = 0; m + kWindowMs <= ms; m += 10) {
    const ToneWindow w = read_window(s.data() + m * kSamplesPerMs, static_cast<size_t>(kWindowMs) * kSamplesPerMs);
    heard.record.push_back(w.in_period ? unwrap(*w.in_period, expect) : -1);
    if (w.in_period) expect = heard.record.back() + 10;
  }
  return heard;
}

// The record time heard now (the last 100 ms of the monitor), near `near`.
std::optional<int64_t> heard_now(Monitor& monitor, int64_t near) {
  const int64_t end = monitor.size_ms();
  const Heard heard = listen(monitor, end - 100, end, near);
  for (size_t i = heard.record.size(); i-- > 0;) {
    if (heard.record[i] >= 0) return heard.record[i] + static_cast<int64_t>(heard.record.size() - i) * 10;
  }
  return std::nullopt;
}

// Waits, listening, until the record time heard reaches `at`; what was
// heard last (none: nothing was heard for the whole wait).
std::optional<int64_t> wait_until_heard(Monitor& monitor, int64_t at, int64_t near) {
  std::optional<int64_t> now;
  for (int i = 0; i < 3000; ++i) {  // polls of the monitor; the end of the wait is told by the sound
    if (std::optional<int64_t> read = heard_now(monitor, now.value_or(near))) now = read;
    if (now && *now >= at) return now;
    usleep(5 * 1000);
  }
  return now;
}

// One seek as heard: from the click, the old position goes on (its record
// times continue those before the click) until the break, a silence or a
// step to another record time; from there the new position must sound.
struct SeekHeard {
  int64_t old_after_click_ms = -1;  // monitor ms of the old position after the click
  int64_t break_ms = -1;            // the break's length
  int64_t first_new = -1;           // the first record time heard after the break
  int64_t longest_gap = 0;          // in the new position's first kSettleMs
  int64_t later_gap = 0;            // after that (a stall: the sound goes on where it stopped)
  int64_t skips = 0;                // steps of its record time off the sound's pace
  int64_t old_after_break = 0;      // 10 ms steps of the old position heard after the break
  int64_t heard_ms = 0;             // how much of the new position was heard
  std::string skip_text;
};

SeekHeard judge_seek(const Heard& h, int64_t click_ms, int64_t click_record) {
  SeekHeard r;
  const int64_t click = click_ms - h.from_ms;  // in the span
  const auto old_at = [&](size_t step) { return click_record + static_cast<int64_t>(step) * 10 - click / 10 * 10; };
  // The break: the first silence of over kLongestGapMs, or the first step
  // of record time away from the old position's, after the click.
  size_t step = static_cast<size_t>(std::max<int64_t>(click, 0) / 10);
  int64_t broke_at = -1;  // span ms
  for (int64_t m = click, run = 0; m < static_cast<int64_t>(h.sounds.size()); ++m) {
    run = h.sounds[static_cast<size_t>(m)] ? 0 : run + 1;
    if (run > kLongestGapMs) {
      broke_at = m - run + 1;
      break;
    }
    if (m % 10 == 0) {
      step = static_cast<size_t>(m / 10);
      if (step < h.record.size() && h.record[step] >= 0 && std::abs(h.record[step] - old_at(step)) > kSkipMs) {
        broke_at = m;
        break;
      }
    }
  }
  if (broke_at < 0) return r;
  r.old_after_click_ms = broke_at - click;
  // The new position: the first record time read after the break.
  size_t first = static_cast<size_t>(broke_at / 10);
  while (first < h.record.size() && (h.record[first] < 0 || !h.sounds[std::min(h.sounds.size() - 1, first * 10)]))
    ++first;
  if (first >= h.record.size()) return r;
  r.first_new = h.record[first];
  const int64_t resumed = static_cast<int64_t>(first) * 10;
  // The sound comes back within the step read: find its first millisecond.
  int64_t begin = resumed;
  while (begin > broke_at && h.sounds[static_cast<size_t>(begin - 1)]) --begin;
  r.break_ms = begin - broke_at;
  const int64_t end = std::min(static_cast<int64_t>(h.sounds.size()), begin + kWholeMs);
  r.heard_ms = end - begin;
  for (int64_t m = begin, run = 0; m < end; ++m) {
    run = h.sounds[static_cast<size_t>(m)] ? 0 : run + 1;
    int64_t& gap = m < begin + kSettleMs ? r.longest_gap : r.later_gap;
    gap = std::max(gap, run);
  }
  // Along the sound: a silence that the sound goes on after where it
  // stopped lost nothing of the recording; a step in record time did.
  int64_t expect = r.first_new;
  for (size_t s = first; s < h.record.size() && static_cast<int64_t>(s) * 10 < end - kWindowMs; ++s) {
    if (h.record[s] >= 0 && std::abs(h.record[s] - expect) > kSkipMs) {
      ++r.skips;
      if (r.skip_text.size() < 200)
        r.skip_text += " " + std::to_string(expect) + "->" + std::to_string(h.record[s]);
      if (std::abs(h.record[s] - old_at(s)) <= kSkipMs) ++r.old_after_break;
      expect = h.record[s];
    }
    if (h.sounds[std::min(h.sounds.size() - 1, s * 10 + kWindowMs / 2)]) expect += 10;
  }
  return r;
}

// A demo cluster with the tone as every participant's voice.
std::map<std::string, std::string> tone_recording(const std::string& tone, int participants, int seconds) {
  return {{"DEMO_PARTICIPANTS", std::to_string(participants)},
          {"DEMO_DOCUMENT", "0"},
          {"DEMO_DURATION_S", std::to_string(seconds)},
          {"DEMO_G711", tone},
          {"DEMO_JOIN_STEP_MS", std::to_string(kPeriodMs)}};
}

std::string tone_file() {
  const char* tmp = getenv("TMPDIR");
  const std::string path =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/tone-" + std::to_string(getpid()) + ".ulaw";
  return write_tone(path) ? path : std::string();
}

// The tone's file, removed however the test ends (a failed assertion
// returns early).
struct ToneFile {
  const std::string path = tone_file();
  ToneFile() = default;
  ToneFile(const ToneFile&) = delete;
  ToneFile& operator=(const ToneFile&) = delete;
  ~ToneFile() {
    if (!path.empty()) unlink(path.c_str());
  }
};

// The program playing a recording, its controls and its monitor.
class Playing {
 public:
  Playing(const DemoCluster& cluster, const char* name) : display_(open_test_display()) {
    if (display_ == nullptr) return;
    plat::Error error;
    pid_ = start_player(cluster.url(), cluster.meta(), name, error);
    if (pid_ <= 0) return;
    player_.emplace(display_, pid_);
    if (!player_->find_window()) return;
    QImage window;
    if (!eventually([&] { return !(window = player_->picture()).isNull(); })) return;
    controls_.emplace(window);
  }
  ~Playing() {
    if (pid_ > 0 && player_) {
      int status = 0;
      EXPECT_TRUE(close_until_ended(display_, pid_, player_->window(), &status));
    }
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ready() const { return controls_.has_value(); }
  // Clicks the progress bar at the middle of second `second` of a
  // recording of `total_s`.
  void seek(int64_t second, int64_t total_s) {
    const double share = (static_cast<double>(second) + 0.5) / static_cast<double>(total_s);
    player_->click_at(controls_->bar_left() + static_cast<int>(controls_->bar_width() * share), controls_->bar_y());
  }
  void play_button() { player_->click_at(controls_->play_x(), controls_->bar_y()); }

 private:
  Display* display_;
  pid_t pid_ = -1;
  std::optional<Player> player_;
  std::optional<Controls> controls_;
};

// Played to the end, or sought into the last second: what is heard of the
// recording's last second goes on whole to its last block.
TEST(PlaybackSoundEndToEnd, TheLastSecondIsHeard) {
  const ToneFile tone_guard;
  const std::string& tone = tone_guard.path;
  ASSERT_FALSE(tone.empty());
  constexpr int kSeconds = 8;
  constexpr int64_t kEndMs = kSeconds * 1000;
  for (const int participants : {1, 4}) {
    DemoCluster cluster(SOURCE_DIR, BUILD_DIR, tone_recording(tone, participants, kSeconds));
    ASSERT_EQ(cluster.error(), "");
    for (const bool seek_into_it : {false, true}) {
      SCOPED_TRACE(std::to_string(participants) + " participants, " + (seek_into_it ? "sought into" : "played to") +
                   " the last second");
      Monitor monitor;
      Playing playing(cluster, "lastsecond");
      ASSERT_TRUE(playing.ready());
      const std::optional<int64_t> started = wait_until_heard(monitor, 1500, 0);
      ASSERT_TRUE(started && *started >= 1500) << "the recording is not heard";
      if (seek_into_it) playing.seek(kSeconds - 1, kSeconds);
      // The end: 2 s without sound after the last heard.
      int64_t quiet_from = -1;
      ASSERT_TRUE(eventually([&] {
        const int64_t now = monitor.size_ms();
        const std::vector<int16_t> last = monitor.span(now - 2000, now);
        if (last.size() < 2000u * kSamplesPerMs) return false;
        for (int16_t s : last)
          if (std::abs(static_cast<int>(s)) >= kSilence) return false;
        quiet_from = now - 2000;
        return true;
      })) << "the playback does not end";
      const Heard heard = listen(monitor, quiet_from - 1500, quiet_from, kEndMs - 700);
      // The last record time read, and the second before it.
      int64_t last = -1;
      size_t last_step = 0;
      for (size_t i = heard.record.size(); i-- > 0;) {
        if (heard.record[i] >= 0) {
          last = heard.record[i];
          last_step = i;
          break;
        }
      }
      int64_t sounding_end = static_cast<int64_t>(heard.sounds.size());
      while (sounding_end > 0 && !heard.sounds[static_cast<size_t>(sounding_end - 1)]) --sounding_end;
      const int64_t last_heard = last + (sounding_end - static_cast<int64_t>(last_step) * 10) - kWindowMs / 2;
      int64_t longest_gap = 0;
      for (int64_t m = sounding_end - 1000, run = 0; m < sounding_end; ++m) {
        run = m >= 0 && heard.sounds[static_cast<size_t>(m)] ? 0 : run + 1;
        longest_gap = std::max(longest_gap, run);
      }
      int64_t skips = 0;
      for (size_t i = 1; i <= last_step; ++i) {
        if (heard.record[i] < 0 || heard.record[i - 1] < 0 || static_cast<int64_t>(i) * 10 < sounding_end - 1000)
          continue;
        if (std::abs(heard.record[i] - heard.record[i - 1] - 10) > kSkipMs) ++skips;
      }
      std::printf("%d participants, %s: last record time heard %lld ms of %lld, longest silence in its last second "
                  "%lld ms, %lld skips\n",
                  participants, seek_into_it ? "sought into the last second" : "played to the end",
                  static_cast<long long>(last_heard), static_cast<long long>(kEndMs),
                  static_cast<long long>(longest_gap), static_cast<long long>(skips));
      // The last block starts 20 ms before the end.
      EXPECT_GE(last_heard, kEndMs - 60) << "the recording's last moments are not heard";
      EXPECT_LE(longest_gap, kLongestGapMs) << "the last second is cut";
      EXPECT_EQ(skips, 0) << "the last second skips";
    }
    EXPECT_TRUE(cluster.stop()) << "the demo cluster did not stop";
  }
}

struct SeekRow {
  int64_t offset_ms;  // the position asked for less what is heard at the click
  bool paused;
};

// Seeks from every offset, playing and paused, one after the other in one
// playback: each row waits, listening, until what is heard lies its
// offset before a whole second, clicks that second on the progress bar and
// listens to what follows.
TEST(PlaybackSoundEndToEnd, ASeekIsHeardFromTheClick) {
  const ToneFile tone_guard;
  const std::string& tone = tone_guard.path;
  ASSERT_FALSE(tone.empty());
  std::vector<SeekRow> rows;
  for (int64_t offset = -2000; offset <= 2000; offset += 100) rows.push_back({offset, false});
  for (int64_t offset : {int64_t{33000}, int64_t{-27000}}) rows.push_back({offset, false});
  for (int64_t offset = -2000; offset <= 2000; offset += 1000) rows.push_back({offset, true});
  for (int64_t offset : {int64_t{33000}, int64_t{-27000}}) rows.push_back({offset, true});
  constexpr int kSeconds = 480;
  DemoCluster cluster(SOURCE_DIR, BUILD_DIR, tone_recording(tone, 4, kSeconds));
  ASSERT_EQ(cluster.error(), "");
  Monitor monitor;
  Playing playing(cluster, "seeksound");
  ASSERT_TRUE(playing.ready());
  std::optional<int64_t> heard = wait_until_heard(monitor, 500, 0);
  ASSERT_TRUE(heard) << "the recording is not heard";

  int failed = 0;
  for (const SeekRow& row : rows) {
    SCOPED_TRACE(std::string(row.paused ? "paused" : "playing") + ", a seek " + std::to_string(row.offset_ms) +
                 " ms from what is heard");
    // The second to ask for: the next one that lies the offset ahead of
    // a moment still to come, with the whole of kWholeMs before the end.
    const int64_t lead = std::max<int64_t>(*heard, -row.offset_ms) + 700 + row.offset_ms;
    const int64_t second = (lead + 999) / 1000;
    ASSERT_LT(second * 1000 + kWholeMs + 2000, kSeconds * 1000) << "the recording is too short for the table";
    const int64_t click_at = second * 1000 - row.offset_ms;
    std::optional<int64_t> at_click = wait_until_heard(monitor, click_at, *heard);
    ASSERT_TRUE(at_click && *at_click >= click_at) << "the playback did not reach " << click_at;
    if (row.paused) {
      playing.play_button();
      // Paused: the sound stops; the last moment heard is the position.
      ASSERT_TRUE(eventually([&] {
        const int64_t now = monitor.size_ms();
        const std::vector<int16_t> last = monitor.span(now - 300, now);
        for (int16_t s : last)
          if (std::abs(static_cast<int>(s)) >= kSilence) return false;
        return last.size() == 300u * kSamplesPerMs;
      })) << "the pause is not heard";
      const int64_t now = monitor.size_ms();
      const Heard before = listen(monitor, now - 1300, now, *at_click);
      for (size_t i = before.record.size(); i-- > 0;) {
        if (before.record[i] >= 0) {
          at_click = before.record[i] + kWindowMs / 2;
          break;
        }
      }
    }
    const int64_t click_ms = monitor.size_ms();
    const std::optional<int64_t> click_record = row.paused ? at_click : heard_now(monitor, *at_click);
    playing.seek(second, kSeconds);
    ASSERT_TRUE(monitor.wait_for(click_ms + 1500 + kWholeMs + 500));
    const Heard after = listen(monitor, click_ms - 200, click_ms + 1500 + kWholeMs + 500, click_record.value_or(0));
    SeekHeard r = judge_seek(after, click_ms, click_record.value_or(0));
    // Unwrapped along the old position, the first new moment may be a
    // period off: it is read again near the second asked for.
    if (r.first_new >= 0) r.first_new = unwrap(((r.first_new % kPeriodMs) + kPeriodMs) % kPeriodMs, second * 1000);
    // Where the seek landed (a pixel of the bar is about half a second:
    // the second before the one aimed at, now and then) less what was
    // heard at the click.
    const int64_t landed = r.first_new >= 0 ? (r.first_new + 200) / 1000 * 1000 : second * 1000;
    const int64_t offset = landed - click_record.value_or(0);
    std::printf("%s seek to %lld s, landed %lld ms from what was heard (%lld): old position heard %lld ms after the click, "
                "break %lld ms, then from %lld: %lld ms heard, longest silence %lld ms (%lld ms later), %lld skips%s\n",
                row.paused ? "paused" : "playing", static_cast<long long>(second), static_cast<long long>(offset),
                static_cast<long long>(click_record.value_or(-1)), static_cast<long long>(r.old_after_click_ms),
                static_cast<long long>(r.break_ms), static_cast<long long>(r.first_new),
                static_cast<long long>(r.heard_ms), static_cast<long long>(r.longest_gap),
                static_cast<long long>(r.later_gap), static_cast<long long>(r.skips), r.skip_text.c_str());
    bool row_failed = false;
    const auto check = [&](bool holds, const char* what) {
      EXPECT_TRUE(holds) << what;
      row_failed = row_failed || !holds;
    };
    check(r.old_after_click_ms >= 0, "the seek made no break");
    if (r.old_after_click_ms >= 0) {
      check(r.first_new >= second * 1000 - 1000 && r.first_new <= second * 1000 + 300,
            "the new position is not heard from where it was asked");
      check(r.heard_ms >= kWholeMs, "too little was heard after the seek");
      check(r.longest_gap <= kLongestGapMs, "the new position is cut");
      check(r.skips == 0, "the new position skips");
      check(r.old_after_break == 0, "the old position is heard after the break");
      // What the device and the window system hold at the click, no more
      // (130-210 ms here; the sound the streams held for the position left
      // went on for 270-580 ms, up to 1.5 s).
      check(r.old_after_click_ms <= kOldAfterClickMs, "the old position goes on after the click");
    }
    if (row_failed) ++failed;
    heard = heard_now(monitor, second * 1000 + kWholeMs);
    if (!heard) heard = wait_until_heard(monitor, 0, second * 1000 + kWholeMs);
    ASSERT_TRUE(heard) << "nothing is heard after the row";
  }
  std::printf("%zu seeks, %d failed\n", rows.size(), failed);
  EXPECT_TRUE(cluster.stop()) << "the demo cluster did not stop";
}

}  // namespace
