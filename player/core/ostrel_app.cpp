/*
 * Turns activation events into signals and gives the player static helpers for its restart file
 * and for other running copies of its programs. No state is kept between calls: each process
 * helper takes a fresh list from plat::own_processes_running and leaves the calling process out,
 * and record_params builds its whole line in memory before one write. Failures come back as return
 * values: false, or a process left out of the count.
 */
#include "player/core/ostrel_app.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFileInfo>
#include <QSaveFile>

#include "platform/dirs.h"
#include "platform/process.h"
#include "player/player_log.h"

bool OstrelApp::notify(QObject* receiver, QEvent* event) {
  switch (event->type()) {
    case QEvent::ApplicationActivate:
      PLAYER_LOG(1, "OstrelApp::notify", "application activate");
      emit app_activate(true);
      break;
    case QEvent::ApplicationDeactivate:
      PLAYER_LOG(1, "OstrelApp::notify", "application deactivate");
      emit app_activate(false);
      break;
    case QEvent::WindowActivate:
      emit window_activate_signal();
      break;
    default:
      break;
  }
  // Watched events go on to Qt as well; without this call they would never reach their receiver.
  // Directly connected slots have run by now.
  return QApplication::notify(receiver, event);
}

bool OstrelApp::record_params(const QString& conference_url, const QString& passwd, const QString& uuid,
                              const QString& ip_addr, const QString& directory) {
  QString dir = directory;
  if (dir.isEmpty()) {
    plat::Error error;
    dir = QString::fromStdString(plat::data_dir(error));
    if (dir.isEmpty()) {
      PLAYER_LOG(3, "OstrelApp::record_params", "no data directory: %s", error.message.c_str());
      return false;
    }
  }
  const QString path = dir + QStringLiteral("/params_temp.txt");
  PLAYER_LOG(1, "OstrelApp::record_params", "record params to temp file,file_path:%s", path.toUtf8().constData());
  // QSaveFile writes a temporary file beside the target and renames it over
  // the target on commit; its permissions are set before any byte lands.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
    PLAYER_LOG(3, "OstrelApp::record_params", "Open param temp file failed");
    return false;
  }
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  // Each field percent-encoded where a byte would split or end the line
  // (blanks, controls, "%"), so a password with a blank comes back whole.
  const auto field = [](const QString& text) {
    QByteArray out;
    for (const char c : text.toUtf8()) {
      // Unsigned, because UTF-8 bytes from 0x80 up are negative in a signed char and would pass
      // the test for blanks and controls.
      const auto b = static_cast<unsigned char>(c);
      // "a b%" becomes "a%20b%25", and a line feed, one hex digit long, is padded to "%0A". Bytes
      // above 0x7F stay as they are.
      if (b <= 0x20 || b == '%' || b == 0x7F)
        out += '%' + QByteArray::number(b, 16).rightJustified(2, '0').toUpper();
      else
        out += c;
    }
    return out;
  };
  const QByteArray line =
      field(conference_url) + ' ' + field(passwd) + ' ' + field(uuid) + ' ' + field(ip_addr) + '\n';
  // Only commit() replaces the target, so a short write that returns here leaves the previous file
  // in place.
  if (file.write(line) != line.size() || !file.commit()) {
    PLAYER_LOG(3, "OstrelApp::record_params", "Open param temp file failed");
    return false;
  }
  PLAYER_LOG(1, "OstrelApp::record_params", "write params to temp file success");
  return true;
}

int OstrelApp::kill_other_processes(const QString& process_name) {
  PLAYER_LOG(1, "OstrelApp::kill_other_processes", "start to kill other processes. process_name:%s",
             process_name.toUtf8().constData());
  // A slash could lead out of the player's own directory, so such a name ends nothing.
  if (process_name.isEmpty() || process_name.contains('/')) return 0;
  const std::string program =
      (QFileInfo(QString::fromStdString(plat::executable_path())).absolutePath() + "/" + process_name).toStdString();
  int ended = 0;
  for (pid_t pid : plat::own_processes_running(program)) {
    // Given the player's own name, the list holds this process too.
    if (static_cast<uint32_t>(pid) == plat::process_id()) continue;
    PLAYER_LOG(1, "OstrelApp::kill_other_processes", "find %s process,pid:%d,stop it now",
               process_name.toUtf8().constData(), static_cast<int>(pid));
    if (plat::end_own_process(pid, program)) ++ended;
  }
  return ended;
}

bool OstrelApp::is_old_processes_exit() {
  const std::string self = plat::executable_path();
  PLAYER_LOG(1, "OstrelApp::is_old_processes_exit", "-----app_name is:%s", self.c_str());
  for (pid_t pid : plat::own_processes_running(self)) {
    // This process runs the same program; without the skip the answer would be true each time it
    // is listed.
    if (static_cast<uint32_t>(pid) == plat::process_id()) continue;
    PLAYER_LOG(1, "OstrelApp::is_old_processes_exit", "find old process,%d", static_cast<int>(pid));
    return true;
  }
  PLAYER_LOG(2, "OstrelApp::is_old_processes_exit", "failed to find old process");
  return false;
}
