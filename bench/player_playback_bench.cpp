// The program `replayer` on the embedded demo cluster, driven from outside
// as a person would (pointer clicks under Xvfb, sound on the PulseAudio
// null sink's monitor). A reporting program: it prints figures and asserts
// nothing.
//
//   window_ms    (start) the program started to its main window mapped
//   start_ms     the program started to the first participant picture in
//                its window (the cluster login, the feed's buffering, the
//                first decoded picture)
//   seek_ms      a click on the progress bar (while playing) to the first
//                picture of the seek point
//   lipsync_ms   for a recording with a white flash and a 1 kHz beep at the
//                same record time every second: the beep's start on the
//                monitor less the flash's in the window (positive: sound
//                late), p50 and p95 of the absolute offset over the events;
//                once with camera pictures stamped with their record time
//                (as a sender stamps them), once stamped 0 (nothing pairs
//                picture and sound; the figure shows the bare paths). Both
//                repeat every second: an offset is known modulo 1000 ms
//   sync         the flash-and-beep recording with 1 or 4 participants
//                whose events fall at the same record times, G.711 or AAC
//                (16 kHz: every eighth second's beep on a frame boundary),
//                pictures stamped or not, optionally with the program
//                stopped for 300 ms (SIGSTOP, SIGCONT) twice: per
//                participant p50 and p95 of the first beep less its flash
//                (and of its absolute value), the spread of the
//                participants' flashes of one event and of their beeps (the
//                mixed beep's length less its 160 ms); with stalls, the
//                same over the events after the first stall. A second
//                argument picks the case of that name, else the cases
//                whose name holds it;
//                PLAYBACK_BENCH_EVENTS=1 lists every event's offsets
//                A case "sender clocks apart" stamps each participant's
//                sound and pictures on a clock of its own, seconds to
//                minutes from the recorder's (placed by record time, its
//                figures match those of the same case without)
//   soundgap     the flash-and-beep recording of one participant whose
//                sound stops for 3 s at 30 s (its pictures go on): the
//                flashes' spacing (1000 ms each, a held picture makes a
//                longer one and then a burst), over 40 s from 15 s
//   idle         one participant playing, then paused: CPU share and
//                wake-ups a second of the program (every thread's context
//                switches) and of every thread by name, over 10 s
//   pausedseek   paused, a click on the progress bar at a flash 2 s after
//                a key frame (1280x720, key frames every 3 s, the pictures
//                between dark to grey): the click to the first grab of the
//                window showing the bright magenta picture of the seek
//                point, which only a decoder fed every picture from the key
//                frame on shows (on the key frame alone it comes out dark;
//                the player's own covers and backgrounds are grey, black,
//                white or red); with 1 and with 4 participants (joined on
//                multiples of 3 s, so every one's key frames and flashes
//                fall at the same record times): the click to the seek
//                point in the first and in the last participant's tile
//   viewer       lip sync as a viewer sees and hears it: the screen around
//                each tile's middle grabbed at 200 Hz (the project's own X
//                grab) and the monitor's samples placed at the time the
//                sink plays them, flash-and-beep events paired: the mean of
//                sound minus picture (the steady bias) and p50, p95 and max
//                of its absolute value. First a reference desktop player
//                (mpv, vo=gpu or PLAYBACK_BENCH_MPV_VO) plays the same
//                events as a plain file in the same display and sink; only
//                when its bias reads within 3 ms do the program's figures
//                (1 and 4 participants) count, and the output says so
//   rss_mb, cpu_pct  the program playing 1, 4 and 9 participants whose
//                cameras send 1280x720 and 160x120 at 25 frames/s (mean and
//                peak resident size, CPU time over wall time of all its
//                threads; 100 = one core). Each line says what was decoded:
//                one participant's window plays the big stream; the grid of
//                4 or 9 plays the small streams; "single window" is the 4
//                with one enlarged by a double click (its big stream alone)
//
// The window is polled with XGetImage and the monitor read in 5 ms
// fragments, each sample placed at the time the sink plays it by the
// server's word on when the stream's first sample was heard (the null sink
// passes its sound to the monitor before it plays it): each side of an
// offset is known to a few milliseconds.
// Needs the display and the sound server of the test services:
//   scripts/test-services.sh start xvfb build/services
//   scripts/test-services.sh start pulse build/services
//   scripts/with-services.sh build/services build/bench/player_playback_bench [seek|lipsync|sync [case]|soundgap|idle|viewer|pausedseek|load|start]
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>

#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/pulse_context.h"
#include "platform/pulse_stream.h"
#include "platform/spawn.h"
#include "player/core/tests/demo_cluster.h"
#include "plugin/screengrab/x_source.h"

// After every other header: Xlib's macros (None, Bool) break C++ headers.
#include "player/core/tests/player_driver.h"

namespace {

using namespace player_test;

double now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(std::lround(p * (values.size() - 1))));
  return values[at];
}

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

constexpr int kWhite = 225;

// The mean brightness (0..255) of a small square of the window; -1 when
// it cannot be read. The flash is white (above kWhite); the grey cover of
// a paused or seeking window is not.
int brightness(Display* display, Window window, int x, int y) {
  XImage* image = XGetImage(display, window, x, y, 4, 4, AllPlanes, ZPixmap);
  if (image == nullptr) return -1;
  long sum = 0;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      const unsigned long pixel = XGetPixel(image, i, j);
      sum += static_cast<long>(((pixel >> 16) & 0xff) + ((pixel >> 8) & 0xff) + (pixel & 0xff)) / 3;
    }
  XDestroyImage(image);
  return static_cast<int>(sum / 16);
}

// The mean colour of a small square of the window; false when it cannot be
// read.
bool mean_rgb(Display* display, Window window, int x, int y, int rgb[3]) {
  XImage* image = XGetImage(display, window, x, y, 4, 4, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  long sum[3] = {0, 0, 0};
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      const unsigned long pixel = XGetPixel(image, i, j);
      sum[0] += static_cast<long>((pixel >> 16) & 0xff);
      sum[1] += static_cast<long>((pixel >> 8) & 0xff);
      sum[2] += static_cast<long>(pixel & 0xff);
    }
  XDestroyImage(image);
  for (int c = 0; c < 3; ++c) rgb[c] = static_cast<int>(sum[c] / 16);
  return true;
}

// One started program with its main window; ended (closed, else killed)
// when it goes.
class Program {
 public:
  Program(Display* display, const DemoCluster& cluster) : display_(display), started_ms_(now_ms()) {
    plat::Error error;
    // PLAYBACK_BENCH_PLAYER names another build's program (figures before
    // a change), which then plays this build's recordings.
    const char* other = std::getenv("PLAYBACK_BENCH_PLAYER");
    pid_ = plat::spawn_program(other != nullptr && *other != 0 ? std::string(other)
                                                               : std::string(BUILD_DIR) + "/bin/replayer",
                               {cluster.url(), "demo", "bench", cluster.meta()}, "", error);
    if (pid_ <= 0) std::fprintf(stderr, "cannot start replayer: %s\n", error.message.c_str());
    player_ = std::make_unique<Player>(display, pid_);
  }
  ~Program() {
    if (pid_ <= 0) return;
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      if (player_->window() != 0) {
        for (Window other : other_windows(display_, pid_, player_->window())) close_window(display_, other);
        close_window(display_, player_->window());
      }
      usleep(20 * 1000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  Player& player() { return *player_; }
  double started_ms() const { return started_ms_; }

 private:
  Display* display_;
  double started_ms_;
  pid_t pid_ = -1;
  std::unique_ptr<Player> player_;
};

// From the program's start to its first picture of many colours; -1 when
// none came within a minute.
double first_picture_ms(Program& program) {
  Player& player = program.player();
  if (!player.find_window()) return -1;
  for (const double cap = now_ms() + 60000; now_ms() < cap;) {
    const QImage picture = player.picture();
    if (!picture.isNull() && colour_count(centre(picture)) >= 50) return now_ms() - program.started_ms();
    usleep(2000);
  }
  return -1;
}

// CPU ticks (user + system) of all threads of `pid`, and its resident kB.
bool process_usage(pid_t pid, unsigned long long& ticks, long& rss_kb) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  ticks = utime + stime;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss_kb = std::stol(line.substr(6));
  }
  return ticks > 0;
}

// Enlarges the first participant of the grid by a double click; true once
// one picture surface fills more than half the centre.
bool enlarge_first(Display* display, Player& player) {
  std::vector<WindowRect> grid;
  if (!eventually([&] { return (grid = player.surfaces()).size() >= 2; })) return false;
  const WindowRect main_rect = root_rect(display, player.window());
  const WindowRect& first = grid.front();
  player.click_at(first.x - main_rect.x + first.width / 2, first.y - main_rect.y + first.height / 2, 2);
  const QImage centre_now = centre(player.picture());
  const int half_centre = centre_now.width() * centre_now.height() / 2;
  return eventually([&] {
    const std::vector<WindowRect> shown = player.surfaces();
    return shown.size() == 1 && shown.front().width * shown.front().height > half_centre;
  });
}

void load_run(Display* display, int participants, bool single_window = false) {
  DemoCluster cluster(SOURCE_DIR, BUILD_DIR,
                      {{"DEMO_PARTICIPANTS", std::to_string(participants)},
                       {"DEMO_DOCUMENT", "0"},
                       {"DEMO_DURATION_S", "45"},
                       {"DEMO_BIG", std::string(RECWRITER_MEDIA_DIR) + "/big720.h264"},
                       {"DEMO_BIG_SIZE", "1280x720"}});
  if (!cluster.error().empty()) {
    std::printf("participants=%d  cluster failed: %s\n", participants, cluster.error().c_str());
    return;
  }
  std::vector<double> starts;
  // Later participants join within the first fifth of the recording: the
  // load is read from 10 s to 28 s of playing.
  double cpu_pct = NAN, rss_mean = 0, rss_peak = 0;
  const int starts_wanted = participants == 1 ? 5 : 1;
  for (int run = 0; run < starts_wanted; ++run) {
    Program program(display, cluster);
    if (!program.ok()) return;
    starts.push_back(first_picture_ms(program));
    if (run + 1 < starts_wanted) continue;
    if (single_window && !enlarge_first(display, program.player())) {
      std::printf("participants=%d single window: the double click enlarged no participant\n", participants);
      return;
    }
    const double from = now_ms() + 10000;
    while (now_ms() < from) usleep(100 * 1000);
    unsigned long long ticks0 = 0, ticks = 0;
    long rss = 0;
    process_usage(program.pid(), ticks0, rss);
    const double wall0 = now_ms();
    int samples = 0;
    double rss_sum = 0;
    while (now_ms() < wall0 + 18000) {
      usleep(500 * 1000);
      if (!process_usage(program.pid(), ticks, rss)) break;
      rss_sum += rss / 1024.0;
      rss_peak = std::max(rss_peak, rss / 1024.0);
      ++samples;
    }
    const double wall = now_ms() - wall0;
    cpu_pct = 100.0 * (double(ticks - ticks0) * 1000.0 / double(sysconf(_SC_CLK_TCK))) / wall;
    rss_mean = samples > 0 ? rss_sum / samples : NAN;
  }
  const std::string decoded = single_window       ? "single window, one big stream 1280x720"
                              : participants == 1 ? "one window, its big stream 1280x720"
                                                  : std::to_string(participants) + " windows, small streams 160x120";
  std::printf("participants=%d (%s)@25  start_ms p50=%.0f max=%.0f (n=%zu)  cpu_pct=%.0f  rss_mb mean=%.0f "
              "peak=%.0f\n",
              participants, decoded.c_str(), percentile(starts, 0.5), percentile(starts, 1.0), starts.size(), cpu_pct,
              rss_mean, rss_peak);
  std::fflush(stdout);
}

// The start alone, five times for each size of meeting: the program
// started to its main window mapped (program, GUI and window), and to the
// first participant picture (then also the media framework, the cluster
// login, the feed's first frame, decoding and drawing).
void start_run(Display* display, int participants) {
  DemoCluster cluster(SOURCE_DIR, BUILD_DIR,
                      {{"DEMO_PARTICIPANTS", std::to_string(participants)},
                       {"DEMO_DOCUMENT", "0"},
                       {"DEMO_DURATION_S", "20"},
                       {"DEMO_BIG", std::string(RECWRITER_MEDIA_DIR) + "/big720.h264"},
                       {"DEMO_BIG_SIZE", "1280x720"}});
  if (!cluster.error().empty()) {
    std::printf("start participants=%d  cluster failed: %s\n", participants, cluster.error().c_str());
    return;
  }
  std::vector<double> windows, pictures;
  for (int run = 0; run < 5; ++run) {
    Program program(display, cluster);
    if (!program.ok()) return;
    if (!program.player().find_window()) continue;
    windows.push_back(now_ms() - program.started_ms());
    pictures.push_back(first_picture_ms(program));
  }
  std::printf("start participants=%d  window_ms p50=%.0f max=%.0f  start_ms p50=%.0f max=%.0f (n=%zu)\n",
              participants, percentile(windows, 0.5), percentile(windows, 1.0), percentile(pictures, 0.5),
              percentile(pictures, 1.0), pictures.size());
  std::fflush(stdout);
}

// Onsets of the beep on the monitor (ms, the clock of now_ms), read on a
// thread of its own until stopped. Each sample is placed at the time the
// sink plays it: the monitor's n-th sample is heard n samples after the
// stream's first one, and when that was heard the server says every 50 ms
// (the null sink hands its monitor what it renders up to its whole latency
// before its clock plays it; the monitor's buffering delays it further).
class BeepListener {
 public:
  BeepListener() {
    plat::Error error;
    context_ = plat::PulseContext::connect("player bench monitor", &error);
    plat::PulseFormat format;
    format.channels = 1;
    if (context_) recorder_ = plat::PulseRecorder::open(*context_, "monitor", "out.monitor", format, &error);
    if (!recorder_) {
      std::fprintf(stderr, "cannot record the monitor: %s\n", error.message.c_str());
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~BeepListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<double> onsets() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<double> at;
    for (int64_t frame : onset_frames_) at.push_back(heard_ms(frame));
    return at;
  }
  // How long each beep sounded (ms; the last one may still sound): with
  // several participants beeping at once, the beep's 160 ms plus the spread
  // of their sounds.
  std::vector<double> lengths() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<double> ms;
    for (int64_t frames : length_frames_) ms.push_back(double(frames) / kFramesPerMs);
    return ms;
  }
  // How long before it is heard the monitor passed on each read's last
  // sample (ms): what a reader that takes samples as they come would put
  // the sound early by.
  std::vector<double> passed_ahead() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<double> ahead;
    for (const auto& [frame, read_at] : reads_) ahead.push_back(heard_ms(frame) - read_at);
    return ahead;
  }
  // How far each of the server's answers put the stream's first sample
  // from the estimate the onsets use (ms; positive: later). An answer is
  // late by however long its reply waited to be read.
  std::vector<double> origin_spread() {
    std::lock_guard<std::mutex> lock(mutex_);
    const double estimate = origin_ms();
    std::vector<double> spread;
    for (double origin : origins_) spread.push_back(origin - estimate);
    return spread;
  }

 private:
  static constexpr double kFramesPerMs = 48.0;

  // The stream's first sample heard (ms): of the server's answers, the
  // tenth percentile (replies read late only make an answer later; the
  // very earliest may carry a transport estimate that was too short).
  // mutex_ held.
  double origin_ms() const { return percentile(origins_, 0.1); }
  double heard_ms(int64_t frame) const { return origin_ms() + double(frame) / kFramesPerMs; }

  void run() {
    constexpr size_t kFrames = 240;  // 5 ms
    std::vector<uint8_t> bytes;
    int64_t position = 0;  // frames read before `bytes`
    int64_t quiet_since = 0;
    bool loud = false;
    double asked = 0;
    while (!stop_) {
      bytes.clear();
      plat::Error error;
      if (!recorder_->read(&bytes, kFrames * 2, 1000, &error) && bytes.empty()) continue;
      if (now_ms() - asked >= 50) {
        asked = now_ms();
        int64_t origin_us = 0;
        if (recorder_->heard_origin_us(&origin_us, &error)) {
          std::lock_guard<std::mutex> lock(mutex_);
          if (origins_.size() < 100000) origins_.push_back(double(origin_us) / 1000.0);
        } else {
          std::fprintf(stderr, "monitor timing: %s\n", error.message.c_str());
        }
      }
      const int64_t frames = int64_t(bytes.size() / 2);
      for (int64_t i = 0; i < frames; ++i) {
        int16_t sample = 0;
        std::memcpy(&sample, &bytes[size_t(i) * 2], 2);
        const int64_t at = position + i;
        if (std::abs(int(sample)) > 2000) {
          std::lock_guard<std::mutex> lock(mutex_);
          if (!loud && double(at - quiet_since) / kFramesPerMs > 300) {
            onset_frames_.push_back(at);
            length_frames_.push_back(0);
          }
          if (!length_frames_.empty()) length_frames_.back() = at - onset_frames_.back();
          loud = true;
          quiet_since = at;
        } else if (double(at - quiet_since) / kFramesPerMs > 20) {
          loud = false;
        }
      }
      position += frames;
      std::lock_guard<std::mutex> lock(mutex_);
      if (reads_.size() < 100000) reads_.push_back({position, now_ms()});
    }
  }

  std::unique_ptr<plat::PulseContext> context_;
  std::unique_ptr<plat::PulseRecorder> recorder_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<int64_t> onset_frames_;   // guarded by mutex_
  std::vector<int64_t> length_frames_;  // guarded by mutex_
  std::vector<double> origins_;         // guarded by mutex_; ms, one an answer
  // guarded by mutex_; frames read in all, and when (ms)
  std::vector<std::pair<int64_t, double>> reads_;
};

struct Spot {
  Window window;
  int x;
  int y;
};

// The middle of the one participant's picture, in main-window coordinates.
bool picture_spot(Display* display, Player& player, Spot& spot) {
  std::vector<WindowRect> surfaces;
  if (!eventually([&] {
        surfaces = player.surfaces();
        return surfaces.size() == 1;
      })) {
    return false;
  }
  const WindowRect main = root_rect(display, player.window());
  spot = {player.window(), surfaces[0].x - main.x + surfaces[0].width / 2,
          surfaces[0].y - main.y + surfaces[0].height / 2};
  return true;
}

// The flash-and-beep recording: camera pictures stamped 0 (as the other
// demo recordings), or with their record time, as a sender stamps them in
// the clock of its audio packets (what lip sync pairs).
std::unique_ptr<DemoCluster> flash_cluster(bool stamped) {
  return std::make_unique<DemoCluster>(SOURCE_DIR, BUILD_DIR,
                                       std::map<std::string, std::string>{{"DEMO_PARTICIPANTS", "1"},
                                                        {"DEMO_DOCUMENT", "0"},
                                                        {"DEMO_DURATION_S", "90"},
                                                        {"DEMO_PICTURE_STAMPS", stamped ? "1" : "0"},
                                                        {"DEMO_BIG", std::string(RECWRITER_MEDIA_DIR) + "/flash.h264"},
                                                        {"DEMO_G711", std::string(RECWRITER_MEDIA_DIR) + "/beep.ulaw"}});
}

void seek_run(Display* display) {
  const std::unique_ptr<DemoCluster> cluster = flash_cluster(false);
  if (!cluster->error().empty()) {
    std::printf("seek cluster failed: %s\n", cluster->error().c_str());
    return;
  }
  Program program(display, *cluster);
  Player& player = program.player();
  Spot spot{};
  if (!program.ok() || !player.find_window() || !picture_spot(display, player, spot)) {
    std::printf("seek: no picture\n");
    return;
  }

  // Seeks while playing, each right after a flash has gone: the next flash
  // of the recording is 840 ms away, so a white picture sooner is the seek
  // point's (a whole second, where the picture is white). Later ones are
  // counted as unclear.
  const QImage first = player.picture();
  const Controls controls(first);
  std::vector<double> seeks;
  int unclear = 0;
  const int shares[] = {20, 60, 35, 75, 45, 85, 25, 55};
  const auto white = [&] { return brightness(display, spot.window, spot.x, spot.y) > kWhite; };
  for (int share : shares) {
    bool was_white = false, flash_ended = false;
    for (const double cap = now_ms() + 5000; now_ms() < cap && !flash_ended; usleep(1000)) {
      const bool now_white = white();
      flash_ended = was_white && !now_white;
      was_white = now_white;
    }
    if (!flash_ended) {
      std::printf("  seek to %d%%: not tried, no flash within 5 s (the pictures stood)\n", share);
      continue;
    }
    const double clicked = now_ms();
    click(display, player.window(), controls.bar_left() + controls.bar_width() * share / 100, controls.bar_y());
    double took = -1;
    for (const double cap = clicked + 5000; now_ms() < cap && took < 0; usleep(1000))
      if (white()) took = now_ms() - clicked;
    std::printf("  seek to %d%%: %.0f ms%s\n", share, took, took < 0 ? " (no white picture within 5 s)" : "");
    if (took >= 0 && took < 800) {
      seeks.push_back(took);
    } else {
      ++unclear;
    }
    usleep(500 * 1000);
  }
  std::printf("seek_ms  p50=%.0f max=%.0f (n=%zu, unclear=%d)\n", percentile(seeks, 0.5), percentile(seeks, 1.0),
              seeks.size(), unclear);
  std::fflush(stdout);
}

// The onsets of the flashes at `spot` (ms, the clock of now_ms) until
// `end`: white after at least 300 ms of dark.
std::vector<double> watch_flashes(Display* display, const Spot& spot, double end) {
  std::vector<double> flashes;
  double dark_since = now_ms();
  bool bright = false;
  while (now_ms() < end) {
    const double before = now_ms();
    const int level = brightness(display, spot.window, spot.x, spot.y);
    const double at = (before + now_ms()) / 2;
    if (level > kWhite) {
      if (!bright && at - dark_since > 300) flashes.push_back(at);
      bright = true;
    } else if (level >= 0) {
      if (bright) dark_since = at;
      bright = false;
    }
    usleep(1000);
  }
  return flashes;
}

// Flashes in the window against beeps on the monitor, for 30 s of playing.
// Both repeat every second, so an offset is known only within (-400, 400)
// ms: a sound 900 ms late reads as 100 ms early. Without picture stamps
// nothing pairs a picture with its sound.
void lipsync_run(Display* display, bool stamped) {
  const std::unique_ptr<DemoCluster> cluster = flash_cluster(stamped);
  const char* kind = stamped ? "stamped" : "unstamped";
  if (!cluster->error().empty()) {
    std::printf("lipsync cluster (%s) failed: %s\n", kind, cluster->error().c_str());
    return;
  }
  Program program(display, *cluster);
  Player& player = program.player();
  Spot spot{};
  if (!program.ok() || !player.find_window() || !picture_spot(display, player, spot)) {
    std::printf("lipsync (%s): no picture\n", kind);
    return;
  }
  {
    BeepListener listener;
    const std::vector<double> flashes = watch_flashes(display, spot, now_ms() + 30000);
    const std::vector<double> beeps = listener.onsets();
    std::vector<double> offsets, magnitudes;
    for (double flash : flashes) {
      double best = NAN;
      for (double beep : beeps)
        if (std::fabs(beep - flash) < 400 && (std::isnan(best) || std::fabs(beep - flash) < std::fabs(best)))
          best = beep - flash;
      if (std::isnan(best)) continue;
      offsets.push_back(best);
      magnitudes.push_back(std::fabs(best));
    }
    std::printf("lipsync_ms %s pictures (sound minus picture)  p50=%.1f p95=%.1f |offset| p50=%.1f p95=%.1f  "
                "events=%zu (flashes=%zu beeps=%zu)\n",
                kind, percentile(offsets, 0.5), percentile(offsets, 0.95), percentile(magnitudes, 0.5),
                percentile(magnitudes, 0.95), offsets.size(), flashes.size(), beeps.size());
    std::fflush(stdout);
  }

}


// --- Timing across participants, after stalls, on AAC; the paused seek ---

struct SyncCase {
  const char* name;
  int participants;
  bool stamped;
  bool aac;
  bool stalls;
  // DEMO_SENDER_OFFSETS_MS: each participant's clock from the recorder's;
  // null when they agree.
  const char* sender_offsets;
};

// The flash-and-beep recording for `c`: every participant's flashes and
// beeps at the same record times (joins on whole seconds).
std::unique_ptr<DemoCluster> sync_cluster(const SyncCase& c, const char* video, int seconds,
                                          const char* size = "320x240", const char* join_step_ms = "1000",
                                          const char* sound_gap_ms = nullptr) {
  std::map<std::string, std::string> env{{"DEMO_PARTICIPANTS", std::to_string(c.participants)},
                                         {"DEMO_DOCUMENT", "0"},
                                         {"DEMO_DURATION_S", std::to_string(seconds)},
                                         {"DEMO_PICTURE_STAMPS", c.stamped ? "1" : "0"},
                                         {"DEMO_JOIN_STEP_MS", join_step_ms},
                                         {"DEMO_BIG", std::string(RECWRITER_MEDIA_DIR) + "/" + video},
                                         // Several participants show their small pictures:
                                         // the same video, its packets saying its size.
                                         {"DEMO_SMALL", std::string(RECWRITER_MEDIA_DIR) + "/" + video},
                                         {"DEMO_BIG_SIZE", size},
                                         {"DEMO_SMALL_SIZE", size}};
  if (c.sender_offsets != nullptr) env["DEMO_SENDER_OFFSETS_MS"] = c.sender_offsets;
  if (sound_gap_ms != nullptr) env["DEMO_SOUND_GAP_MS"] = sound_gap_ms;
  if (c.aac) {
    env["DEMO_AAC"] = std::string(RECWRITER_MEDIA_DIR) + "/beep.aac";
  } else {
    env["DEMO_G711"] = std::string(RECWRITER_MEDIA_DIR) + "/beep.ulaw";
  }
  return std::make_unique<DemoCluster>(SOURCE_DIR, BUILD_DIR, env);
}

// The middle of each participant's picture (left to right, top to bottom),
// once all `count` are shown; empty when they are not within a minute.
std::vector<Spot> picture_spots(Display* display, Player& player, int count) {
  std::vector<WindowRect> surfaces;
  for (const double cap = now_ms() + 60000; now_ms() < cap; usleep(100 * 1000)) {
    surfaces = player.surfaces();
    if (static_cast<int>(surfaces.size()) == count) break;
  }
  if (static_cast<int>(surfaces.size()) != count) return {};
  std::sort(surfaces.begin(), surfaces.end(),
            [](const WindowRect& a, const WindowRect& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
  const WindowRect main = root_rect(display, player.window());
  std::vector<Spot> spots;
  for (const WindowRect& s : surfaces)
    spots.push_back({player.window(), s.x - main.x + s.width / 2, s.y - main.y + s.height / 2});
  return spots;
}

// The nearest value to `at` within 400 ms, NAN when none.
double nearest(const std::vector<double>& values, double at) {
  double best = NAN;
  for (double v : values)
    if (std::fabs(v - at) < 400 && (std::isnan(best) || std::fabs(v - at) < std::fabs(best - at))) best = v;
  return best;
}

void print_sync(const char* name, const char* part, const std::vector<std::vector<double>>& offsets,
                const std::vector<double>& picture_spread, const std::vector<double>& sound_spread) {
  for (size_t p = 0; p < offsets.size(); ++p) {
    std::vector<double> magnitudes;
    for (double o : offsets[p]) magnitudes.push_back(std::fabs(o));
    std::printf("sync %s%s  participant %zu sound-minus-picture p50=%.1f p95=%.1f |offset| p50=%.1f p95=%.1f "
                "(events=%zu)\n",
                name, part, p + 1, percentile(offsets[p], 0.5), percentile(offsets[p], 0.95),
                percentile(magnitudes, 0.5), percentile(magnitudes, 0.95), offsets[p].size());
  }
  if (offsets.size() > 1) {
    std::printf("sync %s%s  spread between participants: pictures p50=%.1f p95=%.1f (events=%zu)  sounds p50=%.1f "
                "p95=%.1f (events=%zu)\n",
                name, part, percentile(picture_spread, 0.5), percentile(picture_spread, 0.95),
                picture_spread.size(), percentile(sound_spread, 0.5), percentile(sound_spread, 0.95),
                sound_spread.size());
  }
  std::fflush(stdout);
}

// 40 s of playing from 20 s on (every participant has joined by then).
// With stalls, the program is stopped for 300 ms at 10 s and 25 s of the
// measurement; the second set of figures covers the events from 1 s after
// the first stall on.
void sync_run(Display* display, const SyncCase& c) {
  const std::unique_ptr<DemoCluster> cluster = sync_cluster(c, "flash.h264", 90);
  if (!cluster->error().empty()) {
    std::printf("sync %s: cluster failed: %s\n", c.name, cluster->error().c_str());
    return;
  }
  Program program(display, *cluster);
  Player& player = program.player();
  if (!program.ok() || !player.find_window()) {
    std::printf("sync %s: no window\n", c.name);
    return;
  }
  const std::vector<Spot> spots = picture_spots(display, player, c.participants);
  if (spots.empty()) {
    std::printf("sync %s: not every participant's picture shown\n", c.name);
    return;
  }
  for (const double from = program.started_ms() + 20000; now_ms() < from;) usleep(100 * 1000);

  BeepListener listener;
  std::vector<std::vector<double>> flashes(spots.size());
  std::vector<double> dark_since(spots.size(), now_ms());
  std::vector<bool> bright(spots.size(), false);
  const double begin = now_ms();
  std::atomic<bool> measuring{true};
  double first_stall = NAN;
  std::thread staller;
  if (c.stalls) {
    first_stall = begin + 10000;
    staller = std::thread([&] {
      for (const double at : {begin + 10000, begin + 25000}) {
        while (measuring && now_ms() < at) usleep(10 * 1000);
        if (!measuring) return;
        kill(program.pid(), SIGSTOP);
        usleep(300 * 1000);
        kill(program.pid(), SIGCONT);
      }
    });
  }
  while (now_ms() < begin + 40000) {
    for (size_t p = 0; p < spots.size(); ++p) {
      const double before = now_ms();
      const int level = brightness(display, spots[p].window, spots[p].x, spots[p].y);
      const double at = (before + now_ms()) / 2;
      if (level > kWhite) {
        if (!bright[p] && at - dark_since[p] > 300) flashes[p].push_back(at);
        bright[p] = true;
      } else if (level >= 0) {
        if (bright[p]) dark_since[p] = at;
        bright[p] = false;
      }
    }
    usleep(1000);
  }
  measuring = false;
  if (staller.joinable()) staller.join();
  const std::vector<double> beeps = listener.onsets();
  const std::vector<double> lengths = listener.lengths();

  // Per beep (one recorded event): each participant's flash near it.
  struct Figures {
    std::vector<std::vector<double>> offsets;
    std::vector<double> picture_spread, sound_spread;
  };
  Figures all{std::vector<std::vector<double>>(spots.size()), {}, {}};
  Figures after = all;
  for (size_t b = 0; b < beeps.size(); ++b) {
    Figures& into = !std::isnan(first_stall) && beeps[b] > first_stall + 1000 ? after : all;
    double low = INFINITY, high = -INFINITY;
    size_t seen = 0;
    for (size_t p = 0; p < spots.size(); ++p) {
      const double flash = nearest(flashes[p], beeps[b]);
      if (std::isnan(flash)) continue;
      into.offsets[p].push_back(beeps[b] - flash);
      low = std::min(low, flash);
      high = std::max(high, flash);
      ++seen;
    }
    if (spots.size() > 1 && seen == spots.size()) into.picture_spread.push_back(high - low);
    // The mixed beep of every participant, whether or not the pictures were
    // seen (the last one may still sound when the listener stopped).
    if (spots.size() > 1 && b + 1 < beeps.size()) into.sound_spread.push_back(std::max(0.0, lengths[b] - 160));
  }
  const std::vector<double> spread = listener.origin_spread();
  std::printf("sync %s  beeps=%zu flashes=", c.name, beeps.size());
  for (const std::vector<double>& f : flashes) std::printf("%zu ", f.size());
  std::printf(" monitor's heard time, answers less the estimate ms p5=%.1f p50=%.1f p95=%.1f\n",
              percentile(spread, 0.05), percentile(spread, 0.5), percentile(spread, 0.95));
  // PLAYBACK_BENCH_EVENTS=1: every event, seconds into the measurement and
  // each participant's sound minus picture (ms), to see how an offset
  // moves after a stall.
  if (const char* events = std::getenv("PLAYBACK_BENCH_EVENTS"); events != nullptr && *events == '1') {
    for (double beep : beeps) {
      std::printf("  event at %.1f s:", (beep - begin) / 1000.0);
      for (const std::vector<double>& f : flashes) std::printf(" %.1f", beep - nearest(f, beep));
      std::printf("\n");
    }
  }
  print_sync(c.name, c.stalls ? " (before the first stall)" : "", all.offsets, all.picture_spread, all.sound_spread);
  if (c.stalls) print_sync(c.name, " (after a stall)", after.offsets, after.picture_spread, after.sound_spread);
}

// A program playing a recording, with the middle of each participant's
// picture once all are shown (empty when the cluster, the program or a
// picture failed, which is printed under `name`). The program goes first.
struct Playing {
  std::unique_ptr<DemoCluster> cluster;
  std::unique_ptr<Program> program;
  std::vector<Spot> spots;
};
Playing start_playing(Display* display, const std::string& name, std::unique_ptr<DemoCluster> cluster,
                      int participants) {
  Playing playing{std::move(cluster), nullptr, {}};
  if (!playing.cluster->error().empty()) {
    std::printf("%s: cluster failed: %s\n", name.c_str(), playing.cluster->error().c_str());
    return playing;
  }
  playing.program = std::make_unique<Program>(display, *playing.cluster);
  Player& player = playing.program->player();
  if (playing.program->ok() && player.find_window()) playing.spots = picture_spots(display, player, participants);
  if (playing.spots.empty()) std::printf("%s: not every participant's picture shown\n", name.c_str());
  return playing;
}

// Pauses the program with the play button (it toggles, and a seek resumes)
// and tells by the picture at `spot` that it took: a paused one stands still
// (playing, the pictures of flash_gop3s.h264 brighten with every frame).
// Paused on a picture `avoid` accepts, it plays on past it. False when six
// tries did not pause it.
bool pause_program(Display* display, Player& player, const Controls& controls, const Spot& spot,
                   bool (*avoid)(const int rgb[3])) {
  for (int tries = 0; tries < 6; ++tries) {
    click(display, player.window(), controls.play_x(), controls.bar_y());
    usleep(1000 * 1000);
    int first[3], last[3];
    if (!mean_rgb(display, spot.window, spot.x, spot.y, first)) continue;
    usleep(300 * 1000);
    if (!mean_rgb(display, spot.window, spot.x, spot.y, last)) continue;
    const int before = (last[0] + last[1] + last[2]) / 3;
    if (std::abs(before - (first[0] + first[1] + first[2]) / 3) <= 3 && !avoid(last)) return true;
  }
  return false;
}

// The flash of flash_gop3s.h264 as the seek point shows it, and nothing else.
bool seek_point(const int rgb[3]) { return rgb[0] > 190 && rgb[2] > 200 && rgb[1] > 60 && rgb[1] < 150; }

// Paused, then a click on the progress bar at the flash 2 s after a key
// frame: the time to the first grab that shows the flash, in each
// participant's tile. Before each try the program plays a moment (the
// click resumes it) and is paused again. Participants join on multiples of
// 3 s within the first 12 s and some leave after 45 s: with four, the
// seeks go between.
void paused_seek_run(Display* display, int participants) {
  constexpr int kSeconds = 60;
  const Playing playing =
      start_playing(display, "pausedseek participants=" + std::to_string(participants),
                    sync_cluster({"pausedseek", participants, true, false, false, nullptr}, "flash_gop3s.h264",
                                 kSeconds, "1280x720", "3000"),
                    participants);
  if (playing.spots.empty()) return;
  Player& player = playing.program->player();
  const std::vector<Spot>& spots = playing.spots;
  const Controls controls(player.picture());
  std::vector<double> firsts, lasts;
  int unclear = 0;
  // Flashes lie at 3k + 2 s: the bar seeks to whole seconds, so a click
  // inside second 3k + 2 seeks to the flash's first picture. The last seek
  // of each list goes a little ahead of where the one before it paused
  // (about 1.5 s: the pictures queued for the position left, which the
  // held clock never reached, kept such a seek's point back about a second).
  const std::vector<int> one{8, 38, 20, 50, 14, 44, 26, 32, 35};
  const std::vector<int> several{38, 20, 14, 26, 32, 17, 41, 44};
  for (int second : participants == 1 ? one : several) {
    usleep(1500 * 1000);
    if (!pause_program(display, player, controls, spots.front(), seek_point)) {
      std::printf("  paused seek to %d s: the program did not pause\n", second);
      ++unclear;
      continue;
    }
    const double clicked = now_ms();
    click(display, player.window(),
          controls.bar_left() + static_cast<int>(controls.bar_width() * (second + 0.5) / kSeconds), controls.bar_y());
    std::vector<double> took(spots.size(), -1);
    size_t shown = 0;
    for (const double cap = clicked + 3000; now_ms() < cap && shown < spots.size(); usleep(1000)) {
      for (size_t p = 0; p < spots.size(); ++p) {
        int rgb[3];
        if (took[p] >= 0 || !mean_rgb(display, spots[p].window, spots[p].x, spots[p].y, rgb) || !seek_point(rgb))
          continue;
        took[p] = now_ms() - clicked;
        ++shown;
      }
    }
    std::printf("  paused seek to %d s:", second);
    for (double t : took) std::printf(" %.0f", t);
    std::printf(" ms%s\n", shown < spots.size() ? " (a tile showed no picture of the seek point within 3 s)" : "");
    if (shown < spots.size()) {
      ++unclear;
      continue;
    }
    firsts.push_back(*std::min_element(took.begin(), took.end()));
    lasts.push_back(*std::max_element(took.begin(), took.end()));
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  if (participants == 1) {
    std::printf("pausedseek_ms participants=1 (key frame 2 s before)  p50=%.0f max=%.0f (n=%zu, unclear=%d, load %.2f)\n",
                percentile(lasts, 0.5), percentile(lasts, 1.0), lasts.size(), unclear, load[0]);
  } else {
    std::printf("pausedseek_ms participants=%d (key frame 2 s before)  first tile p50=%.0f max=%.0f  every tile "
                "p50=%.0f max=%.0f (n=%zu, unclear=%d, load %.2f)\n",
                participants, percentile(firsts, 0.5), percentile(firsts, 1.0), percentile(lasts, 0.5),
                percentile(lasts, 1.0), lasts.size(), unclear, load[0]);
  }
  std::fflush(stdout);
}

// One participant's sound stops for 3 s at 30 s while its pictures go on:
// the flashes (one a second) as the window shows them from 15 s to 55 s of
// playing. A picture held for the sound makes a long gap and then a burst.
void sound_gap_run(Display* display) {
  const Playing playing = start_playing(
      display, "soundgap",
      sync_cluster({"soundgap", 1, true, false, false, nullptr}, "flash.h264", 60, "320x240", "1000", "30000,3000"), 1);
  if (playing.spots.empty()) return;
  for (const double from = playing.program->started_ms() + 15000; now_ms() < from;) usleep(100 * 1000);
  BeepListener listener;
  const double begin = now_ms();
  const std::vector<double> flashes = watch_flashes(display, playing.spots[0], begin + 40000);
  std::vector<double> errors;
  double longest = 0, longest_at = 0;
  int held = 0;
  for (size_t i = 1; i < flashes.size(); ++i) {
    const double interval = flashes[i] - flashes[i - 1];
    errors.push_back(std::fabs(interval - 1000));
    if (interval > 1200) ++held;
    if (interval > longest) {
      longest = interval;
      longest_at = (flashes[i] - begin) / 1000.0;
    }
  }
  std::printf("soundgap (3 s without sound)  flashes=%zu beeps=%zu  |interval - 1000 ms| p50=%.1f p95=%.1f max=%.1f  "
              "longest interval %.0f ms (ending %.1f s in)  intervals over 1200 ms: %d\n",
              flashes.size(), listener.onsets().size(), percentile(errors, 0.5), percentile(errors, 0.95),
              percentile(errors, 1.0), longest, longest_at, held);
  std::fflush(stdout);
}

// Every thread of `pid`: its name, CPU ticks and context switches.
struct ThreadUse {
  std::string name;
  unsigned long long ticks = 0;
  unsigned long long switches = 0;
};
std::map<int, ThreadUse> thread_use(pid_t pid) {
  std::map<int, ThreadUse> use;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return use;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string base = tasks + "/" + entry->d_name;
    ThreadUse t;
    std::ifstream stat(base + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    t.name = text.substr(open + 1, close - open - 1);
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i == 14 || i == 15) t.ticks += std::stoull(field);
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        t.switches += std::stoull(line.substr(line.find(':') + 1));
    }
    use[std::atoi(entry->d_name)] = t;
  }
  closedir(dir);
  return use;
}

// CPU share and wake-ups a second of the program over `seconds`, and of
// every thread by name (threads of one name summed), busiest first.
void print_idle(const char* state, pid_t pid, int seconds) {
  const std::map<int, ThreadUse> before = thread_use(pid);
  const double wall0 = now_ms();
  usleep(static_cast<useconds_t>(seconds) * 1000 * 1000);
  const std::map<int, ThreadUse> after = thread_use(pid);
  const double wall_s = (now_ms() - wall0) / 1000.0;
  const double tick_s = double(sysconf(_SC_CLK_TCK));
  std::map<std::string, std::pair<double, double>> by_name;  // wake-ups/s, cpu %
  double wakeups = 0, cpu = 0;
  for (const auto& [tid, now] : after) {
    const auto then = before.find(tid);
    const ThreadUse start = then != before.end() ? then->second : ThreadUse{};
    const double w = double(now.switches - start.switches) / wall_s;
    const double c = 100.0 * double(now.ticks - start.ticks) / tick_s / wall_s;
    wakeups += w;
    cpu += c;
    by_name[now.name].first += w;
    by_name[now.name].second += c;
  }
  std::vector<std::pair<std::string, std::pair<double, double>>> busiest(by_name.begin(), by_name.end());
  std::sort(busiest.begin(), busiest.end(),
            [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  std::printf("idle %s  cpu_pct=%.2f wakeups_per_s=%.1f (threads=%zu)  by thread name:", state, cpu, wakeups,
              after.size());
  for (const auto& [name, use] : busiest) std::printf(" %s %.1f/s %.2f%%", name.c_str(), use.first, use.second);
  std::printf("\n");
  std::fflush(stdout);
}

// One participant (1280x720) playing, then paused.
void idle_run(Display* display) {
  const Playing playing = start_playing(
      display, "idle", sync_cluster({"idle", 1, true, false, false, nullptr}, "flash_gop3s.h264", 60, "1280x720", "3000"),
      1);
  if (playing.spots.empty()) return;
  Player& player = playing.program->player();
  const Controls controls(player.picture());
  usleep(3000 * 1000);
  print_idle("playing", playing.program->pid(), 10);
  if (!pause_program(display, player, controls, playing.spots.front(), [](const int[3]) { return false; })) {
    std::printf("idle: the program did not pause\n");
    return;
  }
  usleep(1000 * 1000);
  print_idle("paused", playing.program->pid(), 10);
}

// --- Lip sync as a viewer sees it, calibrated on a reference player ---

// A point of the screen (root coordinates).
struct ScreenPoint {
  int x;
  int y;
};

// The onsets of the flashes around each point (ms, the clock of now_ms)
// until `end`, as the screen shows them: an 8x8 square around every point
// grabbed at 200 Hz. A grab is stamped when it returns; the picture came
// between the grab before and this one, so an onset is placed midway
// (stamping it at the grab that saw it would make every picture 2.5 ms
// late on average). An onset whose grab came more than 15 ms after the
// one before (this program was not run in time) is known no better than
// half that gap: it is counted in `unsure` and left out.
std::vector<std::vector<double>> grab_flashes(const std::vector<ScreenPoint>& points, double end,
                                              int* unsure = nullptr) {
  constexpr double kLongestGapMs = 15;
  std::vector<std::vector<double>> flashes(points.size());
  const std::unique_ptr<screengrab::XSource> source = screengrab::XSource::Open();
  if (!source) {
    std::printf("viewer: cannot open the display for grabbing\n");
    return flashes;
  }
  std::vector<double> dark_since(points.size(), now_ms()), last_grab(points.size(), now_ms());
  std::vector<bool> bright(points.size(), false);
  screengrab::XPicture picture;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  while (now_ms() < end) {
    for (size_t p = 0; p < points.size(); ++p) {
      const screengrab::Rect square{points[p].x - 4, points[p].y - 4, points[p].x + 4, points[p].y + 4};
      if (!source->GrabScreen(square, &picture) || picture.data == nullptr) continue;
      const double returned = now_ms();
      long sum = 0;
      for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x) {
          const uint8_t* bgrx = picture.data + size_t(y) * picture.stride + size_t(x) * 4;
          sum += (bgrx[0] + bgrx[1] + bgrx[2]) / 3;
        }
      const double previous = last_grab[p];
      const double at = (previous + returned) / 2;
      last_grab[p] = returned;
      if (sum / (picture.width * picture.height) > kWhite) {
        if (!bright[p] && at - dark_since[p] > 300) {
          if (returned - previous <= kLongestGapMs) {
            flashes[p].push_back(at);
          } else if (unsure != nullptr) {
            ++*unsure;
          }
        }
        bright[p] = true;
      } else {
        if (bright[p]) dark_since[p] = at;
        bright[p] = false;
      }
    }
    next.tv_nsec += 5 * 1000 * 1000;
    if (next.tv_nsec >= 1000 * 1000 * 1000) {
      next.tv_nsec -= 1000 * 1000 * 1000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  return flashes;
}

// Each beep heard against the flash around each point for `seconds` from
// now; prints per point and over all of them the mean of sound minus
// picture (the steady bias; positive: sound late) and p50, p95 and max of
// its absolute value. The mean over all points, NAN when no event paired.
double viewer_measure(const std::string& name, const std::vector<ScreenPoint>& points, int seconds) {
  BeepListener listener;
  const double begin = now_ms();
  int unsure = 0;
  const std::vector<std::vector<double>> flashes = grab_flashes(points, begin + seconds * 1000.0, &unsure);
  const std::vector<double> beeps = listener.onsets();
  const std::vector<double> spread = listener.origin_spread();
  std::vector<double> all, all_magnitudes;
  const auto print = [&](const std::string& what, const std::vector<double>& offsets,
                         const std::vector<double>& magnitudes) {
    double mean = NAN;
    if (!offsets.empty()) {
      mean = 0;
      for (double o : offsets) mean += o / double(offsets.size());
    }
    std::printf("viewer %s%s  sound-minus-picture mean=%.1f |offset| p50=%.1f p95=%.1f max=%.1f (events=%zu)\n",
                name.c_str(), what.c_str(), mean, percentile(magnitudes, 0.5), percentile(magnitudes, 0.95),
                percentile(magnitudes, 1.0), offsets.size());
    return mean;
  };
  for (size_t p = 0; p < points.size(); ++p) {
    std::vector<double> offsets, magnitudes;
    for (double beep : beeps) {
      const double flash = nearest(flashes[p], beep);
      if (std::isnan(flash)) continue;
      offsets.push_back(beep - flash);
      magnitudes.push_back(std::fabs(beep - flash));
    }
    all.insert(all.end(), offsets.begin(), offsets.end());
    all_magnitudes.insert(all_magnitudes.end(), magnitudes.begin(), magnitudes.end());
    if (points.size() > 1) print("  tile " + std::to_string(p + 1), offsets, magnitudes);
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("viewer %s  beeps=%zu flashes=", name.c_str(), beeps.size());
  for (const std::vector<double>& f : flashes) std::printf("%zu ", f.size());
  std::printf("(left out, the screen not grabbed within 15 ms before: %d) ", unsure);
  const std::vector<double> ahead = listener.passed_ahead();
  std::printf(" monitor's heard time, answers less the estimate ms p5=%.1f p95=%.1f, samples read before they "
              "are heard ms p50=%.1f p95=%.1f  load %.2f\n",
              percentile(spread, 0.05), percentile(spread, 0.95), percentile(ahead, 0.5), percentile(ahead, 0.95),
              load[0]);
  // PLAYBACK_BENCH_EVENTS=1: every event, seconds into the measurement and
  // sound minus picture at each point (ms).
  if (const char* events = std::getenv("PLAYBACK_BENCH_EVENTS"); events != nullptr && *events == '1') {
    for (double beep : beeps) {
      std::printf("  event at %.1f s:", (beep - begin) / 1000.0);
      for (const std::vector<double>& f : flashes) std::printf(" %.1f", beep - nearest(f, beep));
      std::printf("\n");
    }
  }
  const double mean = print(points.size() > 1 ? "  every tile" : "", all, all_magnitudes);
  std::fflush(stdout);
  return mean;
}

// The reference: a desktop player (mpv) playing the flash-and-beep clip as
// a plain file at the top left of the screen, on the same display and
// sink, measured from 5 s for 40 s. It draws through OpenGL as the program
// does (software OpenGL here, which it takes only when told). Its steady bias (NAN when it could not
// be measured).
double viewer_reference(const std::string& video_output) {
  const std::string clip = std::string(RECWRITER_MEDIA_DIR) + "/flash_beep.mkv";
  const std::string name = "reference mpv (vo=" + video_output + ")";
  if (access("/usr/bin/mpv", X_OK) != 0) {
    std::printf("viewer %s: not installed (scripts/install-deps.sh installs it)\n", name.c_str());
    return NAN;
  }
  plat::Error error;
  const pid_t pid = plat::spawn_program("/usr/bin/mpv",
                                        {"--no-config", "--really-quiet", "--vo=" + video_output, "--gpu-sw=yes", "--ao=pulse",
                                         "--geometry=320x240+0+0", "--no-border", "--osc=no", "--input-terminal=no",
                                         "--no-input-default-bindings", clip},
                                        "", error);
  if (pid <= 0) {
    std::printf("viewer %s: cannot start it: %s\n", name.c_str(), error.message.c_str());
    return NAN;
  }
  const std::vector<ScreenPoint> centre{{160, 120}};
  double bias = NAN;
  // Its first flash shows that its window is up and playing.
  if (grab_flashes(centre, now_ms() + 10000)[0].empty()) {
    std::printf("viewer %s: no flash on the screen within 10 s\n", name.c_str());
  } else {
    for (const double from = now_ms() + 4000; now_ms() < from;) usleep(100 * 1000);
    bias = viewer_measure(name, centre, 40);
  }
  kill(pid, SIGTERM);
  for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) != pid; ++i) usleep(20 * 1000);
  if (waitpid(pid, nullptr, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return bias;
}

// The reference player first; its bias must read within 3 ms for our
// figures to count. Then the program, with 1 and 4 participants (G.711,
// pictures stamped), from 20 s of playing for 40 s.
void viewer_run(Display* display) {
  const char* asked = std::getenv("PLAYBACK_BENCH_MPV_VO");
  const double reference = viewer_reference(asked != nullptr && *asked != 0 ? asked : "gpu");
  const bool valid = !std::isnan(reference) && std::fabs(reference) <= 3.0;
  if (!valid) {
    std::printf("viewer: NOT VALID: the measurement reads the reference player %.1f ms off (more than 3 ms, or not "
                "measured): the player's figures below show where it stands against the reference, not as heard\n",
                reference);
  }
  for (int participants : {1, 4}) {
    const std::string name = "replayer participants=" + std::to_string(participants);
    const Playing playing = start_playing(
        display, "viewer " + name,
        sync_cluster({"viewer", participants, true, false, false, nullptr}, "flash.h264", 90), participants);
    if (playing.spots.empty()) continue;
    std::vector<ScreenPoint> points;
    for (const Spot& spot : playing.spots) {
      const WindowRect window = root_rect(display, spot.window);
      points.push_back({window.x + spot.x, window.y + spot.y});
    }
    for (const double from = playing.program->started_ms() + 20000; now_ms() < from;) usleep(100 * 1000);
    const double bias = viewer_measure(name + (valid ? "" : " (NOT VALID: the reference did not calibrate)"), points, 40);
    if (!std::isnan(reference))
      std::printf("viewer %s  bias less the reference's: %.1f ms\n", name.c_str(), bias - reference);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "no X display (DISPLAY): run under scripts/with-services.sh\n");
    return 1;
  }
  XSetErrorHandler(ignore_x_error);
  if (only.empty() || only == "seek") seek_run(display);
  if (only.empty() || only == "lipsync") {
    lipsync_run(display, true);
    lipsync_run(display, false);
  }
  if (only == "start") {
    for (int participants : {1, 4, 9}) start_run(display, participants);
  }
  if (only.empty() || only == "sync") {
    // Sender clocks apart: 7.25 s, 95.15 s behind and 2.1 s from the
    // recorder's (an offset is seen modulo the second the events repeat in).
    const SyncCase cases[] = {
        {"g711 1 participant", 1, true, false, false, nullptr},
        {"g711 1 participant, stalls", 1, true, false, true, nullptr},
        {"aac 1 participant", 1, true, true, false, nullptr},
        {"aac 1 participant, stalls", 1, true, true, true, nullptr},
        {"g711 4 participants", 4, true, false, false, nullptr},
        {"g711 4 participants, stalls", 4, true, false, true, nullptr},
        {"aac 4 participants", 4, true, true, false, nullptr},
        {"aac 4 participants, stalls", 4, true, true, true, nullptr},
        {"g711 1 participant, unstamped pictures", 1, false, false, false, nullptr},
        {"g711 4 participants, unstamped pictures", 4, false, false, false, nullptr},
        {"g711 4 participants, sender clocks apart", 4, true, false, false, "0,7250,-95150,2100"},
        {"g711 1 participant, unstamped pictures, sender clock apart", 1, false, false, false, "7250"}};
    // A second argument that names a case exactly picks that case alone.
    const bool exact = argc > 2 && std::any_of(std::begin(cases), std::end(cases), [&](const SyncCase& c) {
                         return std::strcmp(c.name, argv[2]) == 0;
                       });
    for (const SyncCase& c : cases) {
      if (argc <= 2 || (exact ? std::strcmp(c.name, argv[2]) == 0 : std::strstr(c.name, argv[2]) != nullptr))
        sync_run(display, c);
    }
  }
  if (only.empty() || only == "soundgap") sound_gap_run(display);
  if (only.empty() || only == "idle") idle_run(display);
  if (only.empty() || only == "viewer") viewer_run(display);
  if (only.empty() || only == "pausedseek") {
    paused_seek_run(display, 1);
    paused_seek_run(display, 4);
  }
  if (only.empty() || only == "load") {
    for (int participants : {1, 4, 9}) load_run(display, participants);
    load_run(display, 4, true);
  }
  XCloseDisplay(display);
  return 0;
}
