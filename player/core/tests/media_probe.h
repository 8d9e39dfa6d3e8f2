// The streams of a media file as ffprobe reads them, for the tests that
// check an export left a file a player opens. Header-only.
#pragma once

#include <QProcess>
#include <QString>

namespace player_test {

// One "codec_type=..." line per stream ffprobe found; empty when it opens
// nothing (or is missing).
inline QString probe_streams(const QString& path) {
  QProcess process;
  process.start(QStringLiteral("ffprobe"), {"-v", "error", "-show_entries", "stream=codec_type", "-of",
                                            "default=noprint_wrappers=1", path});
  process.waitForFinished(60000);
  return QString::fromUtf8(process.readAllStandardOutput());
}

}  // namespace player_test
