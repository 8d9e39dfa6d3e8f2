// The entry of `replayer`: checks the command line, hands a second start
// over to the running player, or shows the main window and starts playback.
#include <QDateTime>
#include <QFont>
#include <QScreen>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/gmhelper/gm_interval.h"
#include "log/log_sink.h"
#include "platform/instance_lock.h"
#include "player/core/command_line.h"
#include "player/core/data_coordinator.h"
#include "player/core/display_check.h"
#include "player/core/gl_warmup.h"
#include "player/core/main_window.h"
#include "player/core/ostrel_app.h"
#include "player/core/quit_signals.h"
#include "player/player_log.h"
#include "player/utils.h"

namespace {

constexpr const char kOlderGeneration[] = "ostrel_replayer_v1";
constexpr const char kUpdateService[] = "UpdSvc";
// The running player looks once a second; the second start waits this
// long for its answer.
constexpr GMInterval kHandOverHold{"player.hand_over_hold", 5000};
// Held by the running player for its whole life (a file lock in the
// runtime directory, released by a crash too): a second start finds the
// player it must hand over to through it.
constexpr const char kInstanceLock[] = "replayer_instance";

QByteArray now_text() {
  return QDateTime::currentDateTime().toString(QStringLiteral("yyyy.MM.dd hh:mm:ss.zzz")).toUtf8();
}

// Why a hand-over failed, for the box and for standard error.
struct HandOverFailure {
  const char* reason;      // shown
  const char* reason_log;  // on standard error
};
constexpr HandOverFailure kNotPublished{"参数过长或含有换行", "the parameters are too long or hold a line break"};
constexpr HandOverFailure kRefused{"正在运行的播放器无法识别这些参数", "the running player could not read the parameters"};
constexpr HandOverFailure kNoAnswer{"正在运行的播放器没有回应（它可能卡住了）",
                                    "the running player did not answer (it may be stalled)"};

// Tells the user that the recording could not be handed over to the
// running player, and why, in a box and on standard error.
void say_hand_over_failed(const QString& url, const HandOverFailure& why) {
  const QString text = QStringLiteral("另一个播放器正在运行，但无法把录像交给它：%1\n原因：%2\n"
                                      "请关闭正在运行的播放器后再打开这个录像")
                           .arg(url, QString::fromUtf8(why.reason));
  std::fprintf(stderr, "replayer: a player is running, but the recording could not be handed over to it: %s\n",
               why.reason_log);
  show_message(refusal_title(), text);
}

}  // namespace

int main(int argc, char** argv) {
  if (asks_for_usage(argc, argv)) {
    std::fputs(usage_text(), stdout);
    return 0;
  }
  if (const std::string problem = display_problem(); !problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return 1;
  }
  ignore_file_size_signal();
  // Before the GUI library starts its threads: only threads started after
  // the install can report a stack overflow.
  DataCoordinator::instance().install_crash_handler();
  // The feed's libraries load while the GUI library and the window start;
  // whatever way the program ends, it waits for that load (and for a start
  // begun ahead of the window) first.
  DataCoordinator::instance().load_feed_ahead();
  struct WaitFeedLoaded {
    ~WaitFeedLoaded() {
      DataCoordinator::instance().wait_start_ahead();
      DataCoordinator::instance().wait_feed_loaded();
    }
  } wait_feed_loaded;
  auto app = std::make_unique<OstrelApp>(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("replayer_v2"));
  QApplication::setFont(QFont(QStringLiteral("msyh")));
  app->setStyleSheet(load_skin_style_sheet());
  quit_on_signals(*app);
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

  plat::InstanceLock instance;
  plat::Error lock_error;
  const int lock_state = instance.acquire(kInstanceLock, lock_error);
  if (lock_state < 0) {
    // No runtime directory to meet in: play here, without a hand-over.
    PLAYER_LOG(3, "main", "no instance lock: %s", lock_error.message.c_str());
  } else if (lock_state == 1) {
    PLAYER_LOG(1, "main", "create shared memory next");
    auto window = std::make_unique<MainWindow>();
    if (!window->create_shared_memory(params.conference_url, params.passwd, params.uuid, params.ip_addr)) {
      window.reset();
      say_hand_over_failed(params.conference_url, kNotPublished);
      return 1;
    }
    const HandOverAnswer answer = window->hand_over_answer(kHandOverHold.ms());
    window.reset();
    if (answer == HandOverAnswer::kTaken) return 0;
    say_hand_over_failed(params.conference_url, answer == HandOverAnswer::kRefused ? kRefused : kNoAnswer);
    return 1;
  }

  // The first instance: the playback starts (the cluster login, the index)
  // while the window is built; what the start reports meanwhile waits for
  // the window.
  if (!params.conference_url.isEmpty()) {
    DataCoordinator::instance().start_play_ahead(MainWindow::play_callbacks(),
                                                 Utils::to_std_string(params.conference_url));
  }
  auto window = std::make_unique<MainWindow>();
  window->setObjectName(QStringLiteral("MainWindow"));
  // The OpenGL driver loads meanwhile (not earlier: its load holds the
  // dynamic loader's lock, which the window's building needs too).
  const GlWarmUp gl_warm_up;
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
  // A recording that could not be played ends the program with an error,
  // whether its message was closed or the program was ended otherwise (a
  // signal, the window closed) while it was shown.
  int code = app->exec();
  if (code == 0 && (window->ended_by_start_failure() || window->start_failed())) code = 1;
  if (MainWindow::start_running()) {
    // Closed while the cluster is still tried: nothing plays or is written
    // yet, and the start may wait seconds more for the cluster. Its thread
    // is left as it is; the process ends without the static destructors
    // it may still use.
    PLAYER_LOG(1, "main", "ended during the start");
    window.reset();
    std::fflush(nullptr);
    std::_Exit(code);
  }
  // A window closed by the window system rather than its close button
  // leaves playback running: stop it before anything goes away.
  if (DataCoordinator::instance().started()) dc_stop_play();

  // An update check still waiting (for a service that does not answer)
  // must not hold the closed player for its whole time-out.
  const bool check_running = window->let_go_of_update_check();
  window.reset();
  OstrelApp::kill_other_processes(QString::fromLatin1(kUpdateService));
  PLAYER_LOG(1, "main", "ostrel_replayer quit!");
  if (check_running) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  app.reset();
  return code;
}
