/*
 * Turns seconds into clock text and back, cuts the meeting out of an address and loads the style
 * sheet. Bad input gives a fallback value, not an error.
 */
#include "player/utils.h"

#include <QFile>
#include <QStringList>

#include "player/player_log.h"

namespace Utils {

namespace {

QString two_digits(qint64 part) {
  if (part == 0) return QStringLiteral("00");
  if (part < 10) return QStringLiteral("0") + QString::number(part);
  return QString::number(part);
}

}  // namespace

// 3725 gives 1, 2 and 5, so "01:02:05".
QString secs_to_time_str(qint64 secs) {
  const qint64 hours = secs / 3600;
  const qint64 minutes = secs % 3600 / 60;
  const qint64 seconds = secs % 3600 % 60;
  return two_digits(hours) + ":" + two_digits(minutes) + ":" + two_digits(seconds);
}

// Parts count from the left: "1:30" is one hour and thirty minutes, 5400, not ninety seconds.
qint64 time_str_to_secs(const QString& text) {
  const QStringList parts = text.split(':');
  const auto part = [&](int i) -> qint64 {
    if (i >= parts.size()) return 0;
    bool ok = false;
    const qint64 value = parts[i].toLongLong(&ok, 10);
    return ok ? value : 0;
  };
  return part(0) * 3600 + part(1) * 60 + part(2);
}

QString parse_param(const QString& url) {
  // "version/host:port/meeting": the meeting is everything after the second
  // slash, as the recording feed reads it (a further slash stays in it).
  const qsizetype first = url.indexOf('/');
  const qsizetype second = first < 0 ? -1 : url.indexOf('/', first + 1);
  // The second test catches an address that ends at its second slash, where the meeting would be
  // empty. "v/h:1/a/b" gives "a/b".
  if (second < 0 || second + 1 == url.size()) {
    PLAYER_LOG(2, "Utils::parse_param", "failed to get rozidov_id from url..");
    return QStringLiteral("unknown");
  }
  return url.mid(second + 1);
}

std::string to_std_string(const QString& text) { return text.toLocal8Bit().toStdString(); }

}  // namespace Utils

QString load_skin_style_sheet() {
  QFile file(QStringLiteral(":/skin/resource/skin_default.skin"));
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
  return QString::fromUtf8(file.readAll());
}
