// The whole road, headless: the test starts its own embedded cluster with
// the demo recording (demo_cluster.h), then the program `replayer` on it
// under Xvfb and the PulseAudio null sink, and uses it as a person would,
// with pointer clicks (x11_pointer.h): pause and resume with the play
// button, the volume popup's slider, a click on the progress bar to seek,
// one participant enlarged by a double click and back (after which a move
// drags nothing and the next click reaches its button). It checks what the
// person would see and hear: the window titled with the meeting, the
// participants' pictures, the mixed audio on the null sink's monitor,
// pictures and sound standing still while paused, the position bar
// following the seek, the level on the monitor following the volume, and
// at the recording's end the end state (pictures still, the play picture
// on the button, no position) with the player up until its window is
// closed. Screenshots are left in test-output/e2e_*.png.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QDir>

#include "platform/spawn.h"
#include "player/core/tests/demo_cluster.h"
#include "player/core/tests/player_screen.h"
#include "player/core/tests/test_support.h"

// After every other header: Xlib's macros (None, Bool) break C++ headers.
#include "player/core/tests/player_driver.h"

namespace {

using namespace player_test;

constexpr int kDurationS = 50;
constexpr int kParticipants = 4;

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

// Reads of the monitor until `wanted` holds for one; the cap ends a broken run.
bool monitor_eventually(const std::function<bool(int)>& wanted, int& last) {
  for (int i = 0; i < 30; ++i) {
    last = monitor_peak();
    if (last >= 0 && wanted(last)) return true;
  }
  return false;
}

void save(const QImage& picture, const char* name) {
  QDir().mkpath(QStringLiteral(PLAYER_PICTURE_DIR));
  EXPECT_TRUE(picture.save(QStringLiteral(PLAYER_PICTURE_DIR "/") + QString::fromUtf8(name))) << name;
}

TEST(EndToEnd, PlaysTheDemoRecordingWithTheControlsAPersonUses) {
  // Without the shared document: its data window would be a second large
  // picture beside the participants (the document test looks at it).
  DemoCluster cluster(SOURCE_DIR, BUILD_DIR,
                      {{"DEMO_PARTICIPANTS", std::to_string(kParticipants)},
                       {"DEMO_DOCUMENT", "0"},
                       {"DEMO_DURATION_S", std::to_string(kDurationS)}});
  ASSERT_EQ(cluster.error(), "");
  Display* display = open_test_display();
  ASSERT_NE(display, nullptr);
  plat::Error error;
  const pid_t pid = start_player(cluster.url(), cluster.meta(), "e2e", error);
  ASSERT_GT(pid, 0) << error.message;
  EndAtExit end_player(pid);
  Player player(display, pid);
  ASSERT_TRUE(player.find_window());
  // The window is named after the meeting of the address, not its version.
  const std::string meeting = cluster.url().substr(cluster.url().rfind('/') + 1);
  EXPECT_TRUE(eventually([&] { return window_name(display, player.window()) == meeting; }))
      << window_name(display, player.window());

  // The test pictures are bars of many colours; the empty windows are grey.
  QImage playing;
  EXPECT_TRUE(eventually([&] {
    playing = player.picture();
    return !playing.isNull() && colour_count(centre(playing)) >= 50;
  })) << "no participant pictures";
  save(playing, "e2e_playing.png");
  const Controls controls(playing);
  const QImage pause_picture = controls.play_button(playing);

  // Every participant speaks a tone: the mix is on the monitor.
  int loud = 0;
  EXPECT_TRUE(monitor_eventually([](int peak) { return peak > 1000; }, loud)) << "no mixed audio on the monitor";

  // Pause: the pictures and the sound stand still; resume: both come back.
  player.click_at(controls.play_x(), controls.bar_y());
  EXPECT_TRUE(player.stands_still(5)) << "the pictures went on while paused";
  int peak = 0;
  EXPECT_TRUE(monitor_eventually([](int p) { return p < 100; }, peak)) << "sound while paused: " << peak;
  // The bar repaints on the window's own thread, after the playback stood
  // still: the button is looked at until it turns.
  QImage paused;
  EXPECT_TRUE(eventually([&] {
    paused = player.picture();
    return controls.play_button(paused) != pause_picture;
  })) << "the button did not turn to play";
  save(paused, "e2e_paused.png");
  const double paused_at = played_share(paused);
  player.click_at(controls.play_x(), controls.bar_y());
  EXPECT_TRUE(player.moves()) << "the pictures did not resume";
  EXPECT_TRUE(monitor_eventually([](int p) { return p > 1000; }, peak)) << "the sound did not resume: " << peak;

  // Volume: the popup's slider low, then high; the monitor's level follows.
  EXPECT_TRUE(monitor_eventually([](int p) { return p > 1000; }, loud));
  const std::vector<Window> shown_before = other_windows(display, pid, player.window());
  player.click_at(controls.volume_x(), controls.bar_y());
  // The popup: a window shown by the click, with the slider (the rows of
  // its middle column in the slider's grey or blue).
  Window popup = 0;
  int top = -1, bottom = -1;
  const auto find_slider = [&](Window candidate) {
    const QImage picture = window_picture(display, candidate);
    top = bottom = -1;
    for (int y = 0; y < picture.height(); ++y) {
      const QRgb pixel = picture.pixel(picture.width() / 2, y);
      if (near_colour(pixel, 102, 102, 102) || near_colour(pixel, 0, 122, 255)) {
        if (top < 0) top = y;
        bottom = y;
      }
    }
    return bottom - top > 20;
  };
  ASSERT_TRUE(eventually([&] {
    for (Window other : other_windows(display, pid, player.window())) {
      if (std::find(shown_before.begin(), shown_before.end(), other) == shown_before.end() && find_slider(other)) {
        popup = other;
        return true;
      }
    }
    return false;
  })) << "no volume popup with its slider";
  save(window_picture(display, popup), "e2e_volume.png");
  const int slider = bottom - top + 1;
  click(display, popup, 15, top + slider * 85 / 100);  // about 15 of 100
  int quiet = 0;
  EXPECT_TRUE(monitor_eventually([&](int p) { return p < loud / 2; }, quiet))
      << "the level did not fall: " << quiet << " after " << loud;
  click(display, popup, 15, top + slider * 5 / 100);  // about 95 of 100
  EXPECT_TRUE(monitor_eventually([&](int p) { return p > quiet * 2 && p > 1000; }, peak))
      << "the level did not rise again: " << peak << " after " << quiet;
  player.click_at(controls.volume_x(), controls.bar_y());

  // Seek: a click on the progress bar, at 60 % (30 s of 50) while the
  // position is well before it, else back at 20 % (a loaded machine may
  // take longer to get here). The windows are given back and taken again,
  // the position goes on from there, and pictures play.
  const QImage before_seek = player.picture();
  const double before_share = played_share(before_seek);
  EXPECT_GE(before_share, paused_at);
  ASSERT_LT(before_share, 0.85) << "the recording played almost to its end before the seek";
  const int target = before_share < 0.45 ? 60 : 20;
  player.click_at(controls.bar_left() + controls.bar_width() * target / 100, controls.bar_y());
  // The bar shows the click at once; beyond it only when the player's
  // positions come from the seek point (short of where it was, after a
  // seek back).
  const double past_click = (target + 2) / 100.0;
  EXPECT_TRUE(eventually([&] {
    const double share = played_share(player.picture());
    return share >= past_click && (target == 60 || share < before_share);
  })) << "the position did not follow the seek to " << target << " %: " << played_share(player.picture());
  EXPECT_TRUE(player.moves()) << "no pictures after the seek";
  save(player.picture(), "e2e_seeked.png");

  // Window modes: a double click enlarges one participant over the centre;
  // another brings the grid back.
  const QImage centre_now = centre(player.picture());
  const int centre_area = centre_now.width() * centre_now.height();
  const auto enlarged = [&] {
    int big = 0;
    for (const WindowRect& s : player.surfaces()) big += s.width * s.height > centre_area / 2 ? 1 : 0;
    return big;
  };
  std::vector<WindowRect> grid;
  ASSERT_TRUE(eventually([&] {
    grid = player.surfaces();
    return grid.size() >= 2;
  })) << "no participant windows";
  EXPECT_EQ(enlarged(), 0);
  const WindowRect main_rect = root_rect(display, player.window());
  const WindowRect& first = grid.front();
  // A single click on a participant changes nothing.
  const WindowRect& second = grid[1];
  player.click_at(second.x - main_rect.x + second.width / 2, second.y - main_rect.y + second.height / 2);
  player.click_at(first.x - main_rect.x + first.width / 2, first.y - main_rect.y + first.height / 2, 2);
  EXPECT_TRUE(eventually([&] { return enlarged() == 1 && player.surfaces().size() == 1; }))
      << "no single window after the double click";
  EXPECT_TRUE(player.moves()) << "no moving picture in the single window";
  save(player.picture(), "e2e_single.png");
  // The switch makes the feed go on from the shown position: while it
  // buffers, the player lays its shade and spinner over the centre, and
  // they take the clicks (a person waits for the spinner to go). So the
  // double click back waits for the position to move on again with nothing
  // of the player over the point.
  const int middle_x = main_rect.width / 2, middle_y = main_rect.height / 2;
  const auto covered = [&] {
    for (Window other : other_windows(display, pid, player.window())) {
      const WindowRect r = root_rect(display, other);
      const int x = main_rect.x + middle_x, y = main_rect.y + middle_y;
      if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
    }
    return false;
  };
  const double single_share = played_share(player.picture());
  EXPECT_TRUE(eventually([&] { return played_share(player.picture()) >= single_share + 0.01 && !covered(); }))
      << "the single window did not play on uncovered: " << played_share(player.picture()) << " after "
      << single_share;
  player.click_at(middle_x, middle_y, 2);
  EXPECT_TRUE(eventually([&] { return enlarged() == 0 && player.surfaces().size() >= 2; }))
      << "the grid did not come back; main window 0x" << std::hex << player.window() << std::dec << " at "
      << main_rect.x << "," << main_rect.y << "; "
      << pointer_report(display, player.window(), middle_x, middle_y)
      << "; other windows of the player:" << [&] {
           std::string list;
           for (Window other : other_windows(display, pid, player.window())) {
             const WindowRect r = root_rect(display, other);
             list += " " + std::to_string(other) + "(" + std::to_string(r.x) + "," + std::to_string(r.y) + " " +
                     std::to_string(r.width) + "x" + std::to_string(r.height) + ")";
           }
           return list;
         }();

  // The clicks in the participants' area leave no button held: a move over
  // the title bar drags no outline of the window (a window of its size)
  // along, the window stays where it is, and the next click reaches its
  // button (the volume popup shows; the move has been taken by then).
  player.move_to(main_rect.width / 2, 12);
  player.move_to(main_rect.width / 2 + 40, 20);
  const std::vector<Window> shown_before_popup = other_windows(display, pid, player.window());
  player.click_at(controls.volume_x(), controls.bar_y());
  EXPECT_TRUE(eventually([&] {
    for (Window other : other_windows(display, pid, player.window())) {
      if (std::find(shown_before_popup.begin(), shown_before_popup.end(), other) == shown_before_popup.end() &&
          find_slider(other))
        return true;
    }
    return false;
  })) << "the click after the participants' area did not reach the volume button";
  for (Window other : other_windows(display, pid, player.window())) {
    const WindowRect r = root_rect(display, other);
    EXPECT_FALSE(r.width == main_rect.width && r.height == main_rect.height)
        << "the window's outline showed at " << r.x << "," << r.y;
  }
  const WindowRect after = root_rect(display, player.window());
  EXPECT_EQ(std::make_pair(after.x, after.y), std::make_pair(main_rect.x, main_rect.y)) << "the window moved";
  player.click_at(controls.volume_x(), controls.bar_y());

  // At the end the feed's end command puts the player into its end state:
  // the pictures stand still, the button shows play, the position is gone;
  // the player waits for its window to be closed.
  EXPECT_TRUE(player.stands_still(10)) << "the pictures never stood still";
  QImage end;
  EXPECT_TRUE(eventually([&] {
    end = player.picture();
    return played_share(end) < 0.01;
  })) << "the position stayed at the end: " << played_share(end);
  EXPECT_EQ(controls.play_button(end), controls.play_button(paused)) << "the button does not show play at the end";
  save(end, "e2e_end.png");
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the player ended by itself";

  int status = 0;
  EXPECT_TRUE(close_until_ended(display, pid, player.window(), &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  XCloseDisplay(display);
  EXPECT_TRUE(cluster.stop()) << "the demo cluster did not stop";
}

}  // namespace
