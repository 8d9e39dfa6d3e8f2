// The whole road, headless: the test starts its own embedded cluster with
// the demo recording (scripts/demo-cluster.sh: ZooKeeper, our storage
// service and the bootstrap server on free loopback ports), then the
// program `replayer` on it under Xvfb and the PulseAudio null sink. The
// participants' pictures must show in the windows (left as
// test-output/e2e_playing.png), their mixed audio must reach the null
// sink's monitor, and at the recording's end the pictures stop while the
// player stays up until its window is closed.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QDir>

#include "platform/spawn.h"
#include "player/core/tests/test_support.h"

// After every other header: Xlib's macros (None, Bool) break C++ headers.
#include "player/core/tests/x11_windows.h"

namespace {

using namespace player_test;

constexpr int kDurationS = 10;

// The demo cluster of this program, ended at exit.
class DemoCluster {
 public:
  DemoCluster() {
    char pattern[] = "/tmp/replayer-e2e-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    state_ = pattern;
    const std::string command = "DEMO_PARTICIPANTS=4 DEMO_DURATION_S=" + std::to_string(kDurationS) + " '" +
                                std::string(SOURCE_DIR) + "/scripts/demo-cluster.sh' start '" + state_ + "' '" +
                                std::string(BUILD_DIR) + "'";
    const int started = std::system(command.c_str());
    if (started != 0) {
      ADD_FAILURE() << "demo-cluster.sh start: status " << started;
      return;
    }
    // "export NAME=value" lines; the values are plain paths and addresses.
    std::ifstream env(state_ + "/demo.env");
    for (std::string line; std::getline(env, line);) {
      const size_t equals = line.find('=');
      if (line.rfind("export ", 0) != 0 || equals == std::string::npos) continue;
      const std::string name = line.substr(7, equals - 7);
      const std::string value = line.substr(equals + 1);
      if (name == "DEMO_URL") {
        url_ = value;
      } else if (name == "DEMO_META") {
        meta_ = value;
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
  }
  ~DemoCluster() {
    if (state_.empty()) return;
    const std::string stop = "'" + std::string(SOURCE_DIR) + "/scripts/demo-cluster.sh' stop '" + state_ + "'";
    if (std::system(stop.c_str()) != 0) ADD_FAILURE() << "demo cluster did not stop";
    const std::string remove = "rm -rf '" + state_ + "'";
    if (std::system(remove.c_str()) != 0) ADD_FAILURE() << "could not remove " << state_;
  }
  bool ok() const { return !url_.empty() && !meta_.empty(); }
  const std::string& url() const { return url_; }
  const std::string& meta() const { return meta_; }

 private:
  std::string state_;
  std::string url_;
  std::string meta_;
};

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The largest sample of one read of the null sink's monitor (16-bit, 48
// kHz stereo, about a second); -1 when nothing could be read.
int monitor_peak() {
  FILE* pipe = popen("timeout 5 parec --device=out.monitor --raw --format=s16le --rate=48000 --channels=2 "
                     "--latency-msec=20 2>/dev/null | head -c 192000",
                     "r");
  if (pipe == nullptr) return -1;
  std::vector<int16_t> samples(96000);
  const size_t got = fread(samples.data(), sizeof(int16_t), samples.size(), pipe);
  pclose(pipe);
  if (got == 0) return -1;
  int peak = 0;
  for (size_t i = 0; i < got; ++i) peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
  return peak;
}

// The central area of the main window: the participants' windows without
// the title and bottom bars.
QImage centre(const QImage& window) {
  return window.copy(0, window.height() / 10, window.width(), window.height() * 8 / 10);
}

TEST(EndToEnd, PlaysTheDemoRecordingWithPicturesAndSoundToItsEnd) {
  full_leak_stacks_for_programs();
  const DemoCluster cluster;
  ASSERT_TRUE(cluster.ok()) << "the demo cluster did not start";
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XSetErrorHandler(ignore_x_error);

  plat::Error error;
  const pid_t pid =
      plat::spawn_program(bin_dir() + "/replayer", {cluster.url(), "demo", "e2e", cluster.meta()}, "", error);
  ASSERT_GT(pid, 0) << error.message;
  EndAtExit end_player(pid);
  // The main window: the program's one shown top-level window.
  Window window = 0;
  ASSERT_TRUE(eventually([&] {
    const std::vector<Window> shown = other_windows(display, pid, 0);
    if (shown.size() == 1) window = shown.front();
    return window != 0;
  }));

  // The test pictures are bars of many colours; the empty windows are grey.
  QImage playing;
  EXPECT_TRUE(eventually([&] {
    playing = window_picture(display, window);
    return !playing.isNull() && colour_count(centre(playing)) >= 50;
  })) << "no participant pictures";
  QDir().mkpath(QStringLiteral(PLAYER_PICTURE_DIR));
  EXPECT_TRUE(playing.save(QStringLiteral(PLAYER_PICTURE_DIR "/e2e_playing.png")));

  // Every participant speaks a tone: the mix is on the monitor.
  int peak = 0;
  for (int i = 0; i < 10 && peak <= 1000; ++i) peak = std::max(peak, monitor_peak());
  EXPECT_GT(peak, 1000) << "no mixed audio on the monitor";

  // At the end the pictures stand still (the feed's end command pauses the
  // player), and the player waits for its window to be closed.
  QImage before = centre(window_picture(display, window));
  int unchanged = 0;
  for (int i = 0; i < 600 && unchanged < 10; ++i) {
    usleep(200 * 1000);  // a poll interval, not a synchronisation
    const QImage now = centre(window_picture(display, window));
    unchanged = (!now.isNull() && now == before) ? unchanged + 1 : 0;
    before = now;
  }
  EXPECT_GE(unchanged, 10) << "the pictures never stood still";
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the player ended by itself";

  int status = 0;
  EXPECT_TRUE(eventually([&] {
    if (waitpid(pid, &status, WNOHANG) == pid) return true;
    for (Window other : other_windows(display, pid, window)) close_window(display, other);
    close_window(display, window);
    return false;
  }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  XCloseDisplay(display);
}

}  // namespace
