// Sound against pictures in an exported MP4. A recording of one or four
// participants whose camera shows a white flash (the first 4 pictures of
// every second) and whose voice beeps at 1 kHz (the first 160 ms of every
// second; G.711, so no codec delay moves it), pictures stamped with their
// record time as a sender stamps them, is played by the player's main
// window and the range 00:00:10-00:00:40 exported through its export
// dialog, as a user does. In the file, each beep's start less its flash's
// (the decoded frames' stamps, as a player of the file shows them; positive:
// the sound comes late): p50 and p95 over the events, and of their absolute
// values. The events repeat every second: an offset is known modulo 1000 ms.
// A reporting program: it prints figures and asserts nothing.
//
// Needs a display and a sound server: run it under the test services,
//   scripts/test-services.sh start xvfb build/services
//   scripts/test-services.sh start pulse build/services
//   scripts/with-services.sh build/services build/bench/export/export_sync_bench [1|4]
// EXPORT_SYNC_EVENTS=1 lists every event's offset.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/export_feed_play.h"
#include "player/core/main_window.h"
#include "player/core/tests/gui_probe.h"
#include "player/core/tests/test_app.h"
#include "player/core/window_request_gate.h"
#include "recording/tests/av_offsets.h"
#include "tools/recwriter/recording_writer.h"
#include "video_export_dlg.h"
#include "video_export_state_dlg.h"

namespace {

constexpr int kRangeStart = 10;  // s
constexpr int kRangeEnd = 40;

bool run_until(const std::function<bool()>& ready, int cap_ms) {
  QElapsedTimer cap;
  cap.start();
  while (!ready() && cap.elapsed() < cap_ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
  return ready();
}

// Writes the recording into `work`/rec and points the feed beside this
// program at it; false (said) when either fails.
bool prepare(const QTemporaryDir& work, int participants) {
  recwriter::MediaPaths paths = recwriter::media_paths_in(RECWRITER_MEDIA_DIR);
  paths.big_h264 = std::string(RECWRITER_MEDIA_DIR) + "/flash.h264";
  // Several participants show their small pictures: the same video, its
  // packets saying its size.
  paths.small_h264 = paths.big_h264;
  paths.small_size = paths.big_size;
  paths.g711 = std::string(RECWRITER_MEDIA_DIR) + "/beep.ulaw";
  paths.aac.clear();
  paths.doc_units.clear();
  recwriter::MediaSources media;
  std::string error;
  recwriter::RecordingPlan plan;
  plan.seed = 7;
  plan.participants = participants;
  plan.duration_ms = (kRangeEnd + 10) * 1000;
  plan.document = false;
  plan.whiteboard = false;
  plan.user_base = 12345000;
  plan.picture_stamps = recwriter::RecordingPlan::PictureStamps::record_time;
  plan.join_step_ms = 1000;
  const std::string root = QFile::encodeName(work.path() + "/rec").toStdString();
  recwriter::WrittenRecording written;
  if (!recwriter::load_media(paths, media, error) || !recwriter::write_recording(root, plan, media, written, error)) {
    std::fprintf(stderr, "recording: %s\n", error.c_str());
    return false;
  }
  return export_bench::play_recording_locally(work.path(), root);
}

}  // namespace

int main(int argc, char** argv) {
  const int participants = argc > 1 ? std::atoi(argv[1]) : 1;
  player_test::app();
  QTemporaryDir work;
  if (!work.isValid() || participants < 1 || participants > 9 || !prepare(work, participants)) return 1;

  window_request_gate().open();
  MainWindow::auto_play_pending = true;
  auto window = std::make_unique<MainWindow>();
  window->show();
  window->set_conference_url("V2.0/127.0.0.1:1/123456");
  window->start_data_coordinator();
  if (window->dc_init_result() != 0 ||
      !run_until([&] { return !MainWindow::auto_play_pending && !gui_probe::layout(*window).empty(); }, 60000)) {
    std::printf("export_sync: the player did not start playing the recording\n");
    return 1;
  }
  const QString out = work.path() + "/range.mp4";
  VideoExportDlg* dialog = window->export_dialog();
  dialog->show();
  dialog->start_field()->setText(QStringLiteral("00:00:%1").arg(kRangeStart));
  dialog->end_field()->setText(QStringLiteral("00:00:%1").arg(kRangeEnd));
  dialog->path_field()->setText(out);
  dialog->config_btn_clicked_slot();
  if (!window->is_exporting() || !run_until([&] { return !window->is_exporting(); }, 180000)) {
    std::printf("export_sync: the export did not start or did not end\n");
    return 1;
  }
  window->close_clicked_slot();

  const avoffsets::Onsets onsets = avoffsets::Read(QFile::encodeName(out).toStdString(),
                                                   QFile::encodeName(work.path()).toStdString());
  if (!onsets.error.empty()) {
    std::printf("export_sync: %s\n", onsets.error.c_str());
    return 1;
  }
  const std::vector<double> offsets = avoffsets::ToneMinusFlash(onsets);
  std::vector<double> magnitudes;
  for (double o : offsets) magnitudes.push_back(std::fabs(o));
  if (std::getenv("EXPORT_SYNC_EVENTS") != nullptr) {
    for (size_t k = 0; k < offsets.size(); ++k) std::printf("  event %zu: %.1f ms\n", k, offsets[k]);
  }
  std::printf("export_sync %d participant(s): sound-minus-picture p50=%.1f p95=%.1f |offset| p50=%.1f p95=%.1f "
              "(events=%zu, flashes=%zu, beeps=%zu)\n",
              participants, avoffsets::Percentile(offsets, 0.5), avoffsets::Percentile(offsets, 0.95),
              avoffsets::Percentile(magnitudes, 0.5), avoffsets::Percentile(magnitudes, 0.95), offsets.size(),
              onsets.flashes.size(), onsets.tones.size());
  std::fflush(stdout);
  // The window's Qt objects may outlive this scope's: it stays.
  (void)window.release();
  return 0;
}
