// The entry of `replayer`: checks the command line, hands a second start
// over to the running player, or shows the main window and starts playback.
#include <QDateTime>
#include <QFont>
#include <QScreen>
#include <QThread>
#include <clocale>
#include <memory>

#include "base/gmhelper/gm_interval.h"
#include "log/log_sink.h"
#include "player/core/command_line.h"
#include "player/core/data_coordinator.h"
#include "player/core/main_window.h"
#include "player/core/ostrel_app.h"
#include "player/player_log.h"
#include "player/utils.h"

namespace {

constexpr const char kOlderGeneration[] = "ostrel_replayer_v1";
constexpr const char kUpdateService[] = "UpdSvc";
// The running player looks once a second; the segment stays this long.
constexpr GMInterval kHandOverHold{"player.hand_over_hold", 5000};

QByteArray now_text() {
  return QDateTime::currentDateTime().toString(QStringLiteral("yyyy.MM.dd hh:mm:ss.zzz")).toUtf8();
}

}  // namespace

int main(int argc, char** argv) {
  auto app = std::make_unique<OstrelApp>(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("replayer_v2"));
  QApplication::setFont(QFont(QStringLiteral("msyh")));
  app->setStyleSheet(load_skin_style_sheet());
  Log::open(true, "-mXAezte", false);
  // Qt 6 takes 8-bit texts as UTF-8; the C library's locale follows.
  std::setlocale(LC_ALL, "C.UTF-8");
  PLAYER_LOG(1, "main", "init textcodec");
  // Plug-ins come only from the program's own folder, by absolute path.
  const QString app_dir = QCoreApplication::applicationDirPath();
  PLAYER_LOG(1, "main", "current app path:%s", app_dir.toUtf8().constData());
  QCoreApplication::addLibraryPath(app_dir + QStringLiteral("/plugin"));
  PLAYER_LOG(2, "main", "init time:%s", now_text().constData());

  StartParams params;
  const CommandLineResult parsed = parse_command_line(app->arguments().mid(1), params);
  if (parsed != CommandLineResult::kOk) {
    show_refusal(parsed);
    return 0;
  }
  OstrelApp::kill_other_processes(QString::fromLatin1(kOlderGeneration));
  PLAYER_LOG(1, "main", "parameters analyse result:conference_url:%s passwd:xxxxx uuid:%s ip_addr:%s",
             params.conference_url.toUtf8().constData(), params.uuid.toUtf8().constData(),
             params.ip_addr.toUtf8().constData());
  const QString rozidov_id = Utils::parse_param(params.conference_url);

  auto window = std::make_unique<MainWindow>();
  window->setObjectName(QStringLiteral("MainWindow"));
  if (OstrelApp::is_old_processes_exit()) {
    PLAYER_LOG(1, "main", "create shared memory next");
    window->create_shared_memory(params.conference_url, params.passwd, params.uuid, params.ip_addr);
    QThread::msleep(kHandOverHold.ms());
    window.reset();
    return 0;
  }

  window->monitor()->start();
  OstrelApp::record_params(params.conference_url, params.passwd, params.uuid, params.ip_addr);
  window->set_rozidov_id(rozidov_id);
  window->set_ip_addr(params.ip_addr);
  window->set_conference_url(params.conference_url);
  QObject::connect(app.get(), &OstrelApp::app_activate, window.get(), &MainWindow::app_activate_slot);
  QObject::connect(app.get(), &OstrelApp::window_activate_signal, window.get(), &MainWindow::window_activate_slot);
  QObject::connect(window.get(), &MainWindow::kill_other_process_signal, app.get(),
                   &OstrelApp::kill_other_processes_slot);
  QObject::connect(window.get(), &MainWindow::record_params_signal, app.get(), &OstrelApp::record_params_slot);
  // Closing the main window ends the program, also while a message or
  // overlay window of its own is still shown.
  QObject::connect(window.get(), &QDialog::finished, app.get(), &QCoreApplication::quit);
  window->setWindowFlags(Qt::FramelessWindowHint);
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  window->move((available.width() - window->width()) / 2, (available.height() - window->height()) / 2);
  window->show();
  PLAYER_LOG(2, "main", "show window time:%s", now_text().constData());

  window->start_data_coordinator();
  window->call_GetRozidovInfo_http();
  const int code = app->exec();
  // A window closed by the window system rather than its close button
  // leaves playback running: stop it before anything goes away.
  if (DataCoordinator::instance().started()) dc_stop_play();

  window.reset();
  OstrelApp::kill_other_processes(QString::fromLatin1(kUpdateService));
  PLAYER_LOG(1, "main", "ostrel_replayer quit!");
  app.reset();
  return code;
}
