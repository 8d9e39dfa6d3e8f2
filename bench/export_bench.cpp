// Export of a time range to MP4 through the player's export path, against
// the ffmpeg program composing and encoding the same streams, in the same
// run; and the player's resident memory while it exports.
//
// The recording: 4 participants, each a 1280 x 720 H.264 camera at 25 fps
// and AAC voice, 70 s, written by the recording writer into a local folder
// that the real feed (beside this program) reads. The player's main window
// plays it and exports 00:00:05-00:01:05 through its export dialog, as a
// user does: the range plays at its recorded pace while the media
// framework mixes the tiles of the recorded layout and encodes them
// (x264 veryfast/zerolatency, 2 Mbit/s, GOP 25; AAC 8 kHz mono 64 kbit/s).
//
// ffmpeg gets the same camera and voice streams (each participant's 720p
// camera and voice, looped), the same layout rectangles on the same canvas,
// and the same encoder settings, twice: paced at the recorded rate (-re,
// as the player must play the range) and as fast as it can. Counters:
// seconds (wall), cpu_s (all threads; ffmpeg's from its rusage), and
// rss_peak_MB / rss_before_MB (the player's VmRSS sampled every 100 ms
// while exporting, and before; ffmpeg's VmHWM sampled as it runs). The last line prints the
// player's time over ffmpeg's.
//
// Needs a display and a sound server: run it under the test services,
//   scripts/test-services.sh start xvfb build/services
//   scripts/test-services.sh start pulse build/services
//   scripts/with-services.sh build/services build/bench/export/export_bench
// (each run takes about a minute per benchmark; --benchmark_repetitions=1
// for one round).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "bench/export_feed_play.h"
#include "median_ratio.h"
#include "platform/spawn.h"
#include "player/core/main_window.h"
#include "player/core/tests/gui_probe.h"
#include "player/core/tests/test_app.h"
#include "player/core/window_request_gate.h"
#include "tools/recwriter/recording_writer.h"
#include "video_export_dlg.h"
#include "video_export_state_dlg.h"

namespace {

constexpr int kParticipants = 4;
constexpr int kRangeStart = 5;  // s
constexpr int kRangeSeconds = 60;

double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double rss_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// VmHWM of `pid` in MB; 0 when unreadable.
double high_water_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

bool run_until(const std::function<bool()>& ready, int cap_ms, const std::function<void()>& each = {}) {
  QElapsedTimer cap;
  cap.start();
  while (!ready() && cap.elapsed() < cap_ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    if (each) each();
  }
  return ready();
}

// The recording, the player playing it, and the layout it shows: made once.
struct Session {
  QTemporaryDir work;
  std::string voice;   // their voice (ADTS AAC)
  std::unique_ptr<MainWindow> window;
  std::list<WindowsLayout> layout;
  bool ready = false;
};

// The session once made; it stays (Qt objects of it may outlive any scope),
// only its folder goes at the end.
Session* made_session = nullptr;

Session& session() {
  static Session* made = [] {
    auto* s = new Session();
    made_session = s;
    player_test::app();
    recwriter::MediaPaths paths = recwriter::media_paths_in(RECWRITER_MEDIA_DIR);
    paths.big_h264 = EXPORT_BENCH_CAMERA;
    paths.big_size = {1280, 720};
    paths.doc_units.clear();
    s->voice = paths.aac;
    recwriter::MediaSources media;
    std::string error;
    recwriter::RecordingPlan plan;
    plan.seed = 11;
    plan.participants = kParticipants;
    plan.duration_ms = (kRangeStart + kRangeSeconds + 5) * 1000;
    plan.document = false;
    plan.whiteboard = false;
    plan.user_base = 12345000;
    const std::string root = QFile::encodeName(s->work.path() + "/rec").toStdString();
    recwriter::WrittenRecording written;
    if (!recwriter::load_media(paths, media, error) || !recwriter::write_recording(root, plan, media, written, error)) {
      std::fprintf(stderr, "recording: %s\n", error.c_str());
      return s;
    }
    if (!export_bench::play_recording_locally(s->work.path(), root)) return s;
    window_request_gate().open();
    MainWindow::auto_play_pending = true;
    s->window = std::make_unique<MainWindow>();
    s->window->show();
    s->window->set_conference_url("V2.0/127.0.0.1:1/123456");
    s->window->start_data_coordinator();
    if (s->window->dc_init_result() != 0) return s;
    s->ready = run_until([&] { return !MainWindow::auto_play_pending && !gui_probe::layout(*s->window).empty(); },
                         60000);
    if (s->ready) s->layout = gui_probe::layout(*s->window);
    return s;
  }();
  return *made;
}

QString clock_text(int seconds) {
  return QStringLiteral("%1:%2:%3")
      .arg(seconds / 3600, 2, 10, QChar('0'))
      .arg(seconds / 60 % 60, 2, 10, QChar('0'))
      .arg(seconds % 60, 2, 10, QChar('0'));
}

void BM_PlayerExport(benchmark::State& state) {
  Session& s = session();
  if (!s.ready) {
    state.SkipWithError("the player did not start playing the recording");
    return;
  }
  const QString out = s.work.path() + "/range.mp4";
  double wall = 0, cpu = 0, peak = 0, before = 0;
  for (auto _ : state) {
    QFile::remove(out);
    VideoExportDlg* dialog = s.window->export_dialog();
    dialog->show();
    dialog->start_field()->setText(clock_text(kRangeStart));
    dialog->end_field()->setText(clock_text(kRangeStart + kRangeSeconds));
    dialog->path_field()->setText(out);
    before = rss_mb();
    peak = before;
    const double cpu_start = cpu_seconds(RUSAGE_SELF);
    const auto start = std::chrono::steady_clock::now();
    dialog->config_btn_clicked_slot();
    if (!s.window->is_exporting()) {
      state.SkipWithError("the export did not start");
      return;
    }
    if (!run_until([&] { return !s.window->is_exporting(); }, (kRangeSeconds + 120) * 1000,
                   [&] { peak = std::max(peak, rss_mb()); })) {
      state.SkipWithError("the export did not end");
      return;
    }
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu = cpu_seconds(RUSAGE_SELF) - cpu_start;
    s.window->export_state_dialog()->hide();
  }
  state.counters["seconds"] = wall;
  state.counters["cpu_s"] = cpu;
  state.counters["rss_peak_MB"] = peak;
  state.counters["rss_before_MB"] = before;
}

// ffmpeg's filter graph for the recorded layout: each participant's camera
// scaled into its rectangle on the canvas, the voices mixed to 8 kHz mono.
std::string filter_graph(const std::list<WindowsLayout>& layout, int& width, int& height, int& inputs) {
  std::string graph;
  width = 1280;
  height = 720;
  int n = 0;
  for (const WindowsLayout& w : layout) {
    if (w.window_type != 1 || n >= kParticipants) continue;
    width = w.canvas_width;
    height = w.canvas_height;
    graph += "[" + std::to_string(n) + ":v]scale=" + std::to_string(w.width & ~1) + ":" +
             std::to_string(w.height & ~1) + "[t" + std::to_string(n) + "];";
    ++n;
  }
  graph += "color=black:size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=25[c0];";
  int k = 0;
  for (const WindowsLayout& w : layout) {
    if (w.window_type != 1 || k >= n) continue;
    graph += "[c" + std::to_string(k) + "][t" + std::to_string(k) + "]overlay=" + std::to_string(w.x) + ":" +
             std::to_string(w.y) + ":shortest=1[c" + std::to_string(k + 1) + "];";
    ++k;
  }
  graph += "[c" + std::to_string(k) + "]format=yuv420p[v];";
  for (int i = 0; i < n; ++i) graph += "[" + std::to_string(n + i) + ":a]";
  graph += "amix=inputs=" + std::to_string(n) + ",aresample=8000[a]";
  inputs = n;
  return graph;
}

void BM_FfmpegCompose(benchmark::State& state) {
  Session& s = session();
  if (!s.ready) {
    state.SkipWithError("no layout (the player did not start)");
    return;
  }
  const bool paced = state.range(0) != 0;
  int width = 0, height = 0, inputs = 0;
  const std::string graph = filter_graph(s.layout, width, height, inputs);
  const std::string out = QFile::encodeName(s.work.path() + "/ffmpeg.mp4").toStdString();
  std::vector<std::string> args = {"-v", "error", "-y", "-nostdin"};
  for (int i = 0; i < inputs; ++i) {
    if (paced) args.push_back("-re");
    // The same camera stream in an MP4 file: a raw stream cannot be looped.
    args.insert(args.end(), {"-stream_loop", "-1", "-i", EXPORT_BENCH_CAMERA_MP4});
  }
  for (int i = 0; i < inputs; ++i) {
    if (paced) args.push_back("-re");
    args.insert(args.end(), {"-stream_loop", "-1", "-i", s.voice});
  }
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[v]", "-map", "[a]", "-t", std::to_string(kRangeSeconds),
                           "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-b:v", "2000k", "-g",
                           "25", "-r", "25", "-c:a", "aac", "-ar", "8000", "-ac", "1", "-b:a", "64k", out});
  double wall = 0, cpu = 0, peak = 0;
  for (auto _ : state) {
    plat::Error error;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = plat::spawn_program("/usr/bin/ffmpeg", args, "", error);
    if (pid < 0) {
      state.SkipWithError(error.message.c_str());
      return;
    }
    // The child's own high-water mark: a spawned child's rusage counts the
    // parent's pages it started with.
    int status = 0;
    rusage usage{};
    peak = 0;
    for (;;) {
      const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
      if (done == pid || (done < 0 && errno != EINTR)) break;
      peak = std::max(peak, high_water_mb(pid));
      ::usleep(100000);
    }
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  state.counters["seconds"] = wall;
  state.counters["cpu_s"] = cpu;
  state.counters["rss_peak_MB"] = peak;
}

BENCHMARK(BM_PlayerExport)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_FfmpegCompose)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int code = bench::run_with_median_ratios(argc, argv, "seconds", "BM_PlayerExport", "BM_FfmpegCompose", {"1"},
                                                 "player export time over ffmpeg paced (-re)");
  if (made_session != nullptr) made_session->work.remove();
  return code;
}
