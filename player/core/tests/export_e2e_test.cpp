// End to end under Xvfb and PulseAudio: the embedded cluster
// (demo_cluster.h) with a writer-made recording of two participants, played
// by the real feed (built beside this program) through the main window,
// and the range 00:00:10-00:00:40 exported through the export dialog.
// ffprobe reads the MP4 back (video and audio, the range's 30 s at least).
// A frame from its middle must show every participant of the layout of
// that moment in its tile: the writer's camera picture, the build's test
// pattern of colour bars, judged block by block against that pattern. The
// frame is kept in test-output/player_export_middle.png for a person to
// look at.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <array>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "control/round_progress_bar.h"
#include "player/core/main_window.h"
#include "player/core/tests/demo_cluster.h"
#include "player/core/tests/gui_probe.h"
#include "player/core/tests/test_app.h"
#include "player/core/window_request_gate.h"
#include "tools/recwriter/recording_writer.h"
#include "video_export_dlg.h"
#include "video_export_state_dlg.h"

namespace {

using player_test::app;
using player_test::run_until;

constexpr int kParticipants = 2;
constexpr int kDurationS = 50;
constexpr int kRangeStartS = 10;
constexpr int kRangeEndS = 40;
constexpr int kMiddleS = (kRangeStartS + kRangeEndS) / 2;

QByteArray run(const QString& program, const QStringList& args) {
  QProcess process;
  process.start(program, args);
  process.waitForFinished(120000);
  return process.readAllStandardOutput();
}

struct Colour {
  double r = 0, g = 0, b = 0;
};

Colour mean_colour(const QImage& image, const QRect& area) {
  Colour sum;
  const QRect inside = area & image.rect();
  if (inside.isEmpty()) return sum;
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) {
      const QRgb pixel = image.pixel(x, y);
      sum.r += qRed(pixel);
      sum.g += qGreen(pixel);
      sum.b += qBlue(pixel);
    }
  }
  const double count = static_cast<double>(inside.width()) * inside.height();
  return {sum.r / count, sum.g / count, sum.b / count};
}

// The blocks a picture is judged by: one column per colour bar of the test
// pattern, rows enough to tell its bars below from its moving parts above.
constexpr int kColumns = 6;
constexpr int kRows = 4;

QRect block(const QRectF& area, int column, int row) {
  const double w = area.width() / kColumns;
  const double h = area.height() / kRows;
  return QRectF(area.x() + column * w, area.y() + row * h, w, h).toAlignedRect().adjusted(1, 1, -1, -1);
}

// The colours each block of the source picture takes over all its frames,
// with room for what scaling and two H.264 encodings change. A block of the
// bars keeps a narrow range; a black, grey or misplaced tile leaves it.
class PictureEnvelope {
 public:
  static constexpr double kTolerance = 40;

  void take(const QImage& frame, const QRectF& shown) {
    for (int row = 0; row < kRows; ++row) {
      for (int column = 0; column < kColumns; ++column) {
        const Colour c = mean_colour(frame, block(shown, column, row));
        Range& range = ranges_[row * kColumns + column];
        range.low = {std::min(range.low.r, c.r), std::min(range.low.g, c.g), std::min(range.low.b, c.b)};
        range.high = {std::max(range.high.r, c.r), std::max(range.high.g, c.g), std::max(range.high.b, c.b)};
      }
    }
  }
  // The blocks of `area` outside their range, described; empty when none.
  std::string misfits(const QImage& picture, const QRectF& area) const {
    std::string out;
    const auto fits = [](double v, double low, double high) {
      return v >= low - kTolerance && v <= high + kTolerance;
    };
    for (int row = 0; row < kRows; ++row) {
      for (int column = 0; column < kColumns; ++column) {
        const Colour c = mean_colour(picture, block(area, column, row));
        const Range& range = ranges_[row * kColumns + column];
        if (fits(c.r, range.low.r, range.high.r) && fits(c.g, range.low.g, range.high.g) &&
            fits(c.b, range.low.b, range.high.b)) {
          continue;
        }
        out += " block (" + std::to_string(column) + "," + std::to_string(row) + ") rgb " +
               std::to_string(int(c.r)) + "/" + std::to_string(int(c.g)) + "/" + std::to_string(int(c.b)) +
               " outside " + std::to_string(int(range.low.r)) + "-" + std::to_string(int(range.high.r)) + "/" +
               std::to_string(int(range.low.g)) + "-" + std::to_string(int(range.high.g)) + "/" +
               std::to_string(int(range.low.b)) + "-" + std::to_string(int(range.high.b)) + ";";
      }
    }
    return out;
  }

 private:
  struct Range {
    Colour low{255, 255, 255};
    Colour high{0, 0, 0};
  };
  std::array<Range, kColumns * kRows> ranges_;
};

// The part of a source picture a camera tile shows: the picture fills the
// tile keeping its proportions, its middle kept (cut at the top and bottom,
// or at the sides).
QRectF shown_part(QSize source, QSizeF tile) {
  const double kept_height = source.width() * tile.height() / tile.width();
  if (kept_height <= source.height()) {
    return {0, (source.height() - kept_height) / 2, double(source.width()), kept_height};
  }
  const double kept_width = source.height() * tile.width() / tile.height();
  return {(source.width() - kept_width) / 2, 0, kept_width, double(source.height())};
}

// Every frame of a camera video of the writer's media, decoded by ffmpeg.
std::vector<QImage> decode_frames(const QString& path, QSize size) {
  const QByteArray bytes = run(QStringLiteral("ffmpeg"), {"-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt",
                                                           "rgb24", "-"});
  const qsizetype frame_bytes = qsizetype(size.width()) * size.height() * 3;
  std::vector<QImage> frames;
  for (qsizetype at = 0; at + frame_bytes <= bytes.size(); at += frame_bytes) {
    frames.push_back(QImage(reinterpret_cast<const uchar*>(bytes.constData() + at), size.width(), size.height(),
                            size.width() * 3, QImage::Format_RGB888)
                         .copy());
  }
  return frames;
}

TEST(ExportEndToEnd, TheRangeBecomesAThirtySecondMp4WithEveryParticipantsTile) {
  app();
  // Without the shared document: its data window would change the layout
  // in the middle of the range.
  player_test::DemoCluster cluster(SOURCE_DIR, BUILD_DIR,
                                   {{"DEMO_PARTICIPANTS", std::to_string(kParticipants)},
                                    {"DEMO_DOCUMENT", "0"},
                                    {"DEMO_DURATION_S", std::to_string(kDurationS)}});
  ASSERT_EQ(cluster.error(), "");
  QTemporaryDir work;
  ASSERT_TRUE(work.isValid());

  window_request_gate().open();
  MainWindow::auto_play_pending = true;
  MainWindow window;
  window.show();
  window.set_conference_url(QString::fromStdString(cluster.url()));
  window.start_data_coordinator();
  ASSERT_EQ(window.dc_init_result(), 0);
  // Playing (the automatic first click) with the recorded layout shown.
  ASSERT_TRUE(run_until([&] { return !MainWindow::auto_play_pending && !gui_probe::layout(window).empty(); }, 60000));

  VideoExportDlg* dialog = window.export_dialog();
  const QString out = work.path() + "/range.mp4";
  dialog->show();
  dialog->start_field()->setText(QStringLiteral("00:00:%1").arg(kRangeStartS));
  dialog->end_field()->setText(QStringLiteral("00:00:%1").arg(kRangeEndS));
  dialog->path_field()->setText(out);
  dialog->config_btn_clicked_slot();
  VideoExportStateDlg* state = window.export_state_dialog();
  ASSERT_EQ(state->state(), 2);
  ASSERT_TRUE(window.is_exporting());
  // Progress shows while the range plays; the layout of its middle is the
  // one the middle frame must show.
  EXPECT_TRUE(run_until([&] { return state->progress_bar()->value() > 0; }, 60000));
  std::list<WindowsLayout> middle;
  ASSERT_TRUE(run_until(
      [&] {
        if (middle.empty() && gui_probe::current_secs_shown(window) >= kMiddleS) middle = gui_probe::layout(window);
        return !window.is_exporting();
      },
      120000));
  EXPECT_EQ(state->state(), 0);
  window.close_clicked_slot();

  const QString probe = QString::fromUtf8(run(QStringLiteral("ffprobe"),
                                              {"-v", "error", "-show_entries", "format=duration:stream=codec_type",
                                               "-of", "default=noprint_wrappers=1", out}));
  EXPECT_TRUE(probe.contains("codec_type=video")) << probe.toStdString();
  EXPECT_TRUE(probe.contains("codec_type=audio")) << probe.toStdString();
  const qsizetype at = probe.indexOf("duration=");
  ASSERT_GE(at, 0) << probe.toStdString();
  // The recording starts with the seek to the range's start, so the seek's
  // buffering is in it, and it stops at the first position report at or
  // after the range's end (reports come once a second).
  const double duration = probe.mid(at + 9).section('\n', 0, 0).toDouble();
  EXPECT_GE(duration, kRangeEndS - kRangeStartS - 0.5) << probe.toStdString();
  EXPECT_LE(duration, kRangeEndS - kRangeStartS + 3.0) << probe.toStdString();

  // The frame is judged from the run's own folder: copies of this program
  // running at once share the picture folder, where each only leaves its
  // frame for a person.
  const QString png = work.path() + "/middle.png";
  QProcess::execute(QStringLiteral("ffmpeg"), {"-v", "error", "-y", "-ss", QString::number(kMiddleS - kRangeStartS),
                                              "-i", out, "-frames:v", "1", png});
  const QImage frame(png);
  ASSERT_FALSE(frame.isNull()) << "no middle frame in " << out.toStdString();
  QDir().mkpath(QStringLiteral(PLAYER_PICTURE_DIR));
  frame.save(QStringLiteral(PLAYER_PICTURE_DIR) + "/player_export_middle.png");

  // Every writer participant is there from a fifth of the recording at the
  // latest to three quarters of it at the earliest: all are in the middle.
  std::vector<WindowsLayout> tiles;
  for (const WindowsLayout& item : middle) {
    if (!item.is_data) tiles.push_back(item);
  }
  ASSERT_EQ(tiles.size(), size_t(kParticipants)) << "camera windows in the layout at " << kMiddleS << " s";
  // The export's picture is the layout's canvas.
  ASSERT_GT(tiles.front().canvas_width, 0);
  EXPECT_EQ(frame.size(), QSize(tiles.front().canvas_width, tiles.front().canvas_height));
  const double sx = double(frame.width()) / tiles.front().canvas_width;
  const double sy = double(frame.height()) / tiles.front().canvas_height;

  // In a layout of several windows each camera shows its small picture.
  const recwriter::MediaPaths media = recwriter::media_paths_in(RECWRITER_MEDIA_DIR);
  const QSize source(media.small_size.width, media.small_size.height);
  const std::vector<QImage> source_frames = decode_frames(QString::fromStdString(media.small_h264), source);
  ASSERT_FALSE(source_frames.empty());
  for (const WindowsLayout& tile : tiles) {
    const QRectF area(tile.x * sx, tile.y * sy, tile.width * sx, tile.height * sy);
    PictureEnvelope envelope;
    const QRectF shown = shown_part(source, area.size());
    for (const QImage& source_frame : source_frames) envelope.take(source_frame, shown);
    EXPECT_EQ(envelope.misfits(frame, area), "") << "participant " << tile.user_id << "'s tile at " << tile.x << ","
                                                 << tile.y << " " << tile.width << "x" << tile.height;
  }
  // Above and below the tiles the canvas keeps its dark background: no
  // picture is drawn out of its place.
  int top = frame.height(), bottom = 0;
  for (const WindowsLayout& tile : tiles) {
    top = std::min(top, int(tile.y * sy));
    bottom = std::max(bottom, int((tile.y + tile.height) * sy));
  }
  for (const QRect band : {QRect(0, 0, frame.width(), top), QRect(0, bottom, frame.width(), frame.height() - bottom)}) {
    if (band.height() < 8) continue;
    const Colour c = mean_colour(frame, band.adjusted(0, 2, 0, -2));
    EXPECT_LT(std::max({c.r, c.g, c.b}), 64) << "rows " << band.top() << "-" << band.bottom() << " are not background";
  }
}

}  // namespace
