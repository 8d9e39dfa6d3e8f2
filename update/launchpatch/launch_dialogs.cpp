/*
 * Shows an update as a full-screen backdrop, a progress dialog and a result dialog, with the slow
 * work on threads. The backdrop's worker ends the old processes and queues the install dialog.
 * That dialog's worker downloads or verifies the package, runs the installer on a second thread
 * and queues the result dialog, which restarts the player and asks the process to exit. The
 * threads reach widgets only through calls queued to the GUI thread. Pauses in the two dialogs end
 * early when a destructor raises the stop flag, which it does before joining.
 */
#include "update/launchpatch/launch_dialogs.h"

#include <unistd.h>

#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QScreen>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <system_error>

#include "base/gmhelper/gm_interval.h"
#include "update/launchpatch/install_process.h"
#include "update/launchpatch/package_download.h"
#include "update/updsvc/update_signature.h"

namespace {

// The pauses the user sees, so that each step can be read.
constexpr GMInterval kWorkerRetryWait{"launchpatch.worker_retry", 10000};
constexpr GMInterval kQuitWait{"launchpatch.quit_wait", 10000};
constexpr GMInterval kBeforeDownload{"launchpatch.before_download", 1000};
constexpr GMInterval kShortDownload{"launchpatch.short_download", 2000};
constexpr GMInterval kAfterShortDownload{"launchpatch.after_short_download", 1500};
constexpr GMInterval kBeforeInstallSteps{"launchpatch.before_install_steps", 1000};
constexpr GMInterval kInstallStep{"launchpatch.install_step", 30};
constexpr GMInterval kDoneCheck{"launchpatch.done_check", 1000};
constexpr GMInterval kFinishStep{"launchpatch.finish_step", 15};
constexpr GMInterval kBeforeRestart{"launchpatch.before_restart", 1000};
constexpr GMInterval kAfterRestart{"launchpatch.after_restart", 2500};

constexpr int kDialogWidth = 700;
constexpr int kDialogHeight = 280;
// The bar's scale for the install phase; during a download the range is the package size in
// kilobytes instead.
constexpr int kProgressMax = 1000;

const QString kNote = QStringLiteral("升级过程中,请不要进行其它操作,请勿断电或关机！");
const QString kFontFace = QStringLiteral("微软雅黑");

// The skins: vertical dark-blue gradients (the backdrop a little darker).
void paint_gradient(QPainter& painter, const QRect& area, QColor top, QColor bottom) {
  QLinearGradient gradient(area.topLeft(), area.bottomLeft());
  gradient.setColorAt(0, top);
  gradient.setColorAt(1, bottom);
  painter.fillRect(area, gradient);
}

// Runs `body` on `thread`; false when no thread could be made.
bool start_thread(std::thread& thread, std::function<void()> body) {
  // std::thread reports a failed start by throwing. `thread` then stays unjoinable, so the
  // destructors skip their join and the caller can take its fallback. It must not hold a running
  // thread on entry, because assigning over one terminates the program.
  try {
    thread = std::thread(std::move(body));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

// The download's progress on the install dialog's bar, in kilobytes.
class downloadctx final : public downcallinterface {
 public:
  explicit downloadctx(CMyInstall& dialog) : dialog_(dialog) {}
  // Rounds to the nearest kilobyte: 1535 bytes give 1 and 1536 give 2. The sum is made in 64 bits
  // because adding 512 to a total near the int32_t maximum would overflow.
  void OnTotal(int32_t total) override { dialog_.PostRange(int((int64_t(total) + 512) / 1024)); }
  void OnReceived(int32_t received) override { dialog_.PostPosition(received / 1024); }

 private:
  CMyInstall& dialog_;
};

// ---------------------------------------------------------------- MyBaseDialog

MyBaseDialog::MyBaseDialog(QWidget* parent) : QDialog(parent) {
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  setFixedSize(kDialogWidth, kDialogHeight);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    // The screen's own origin is added because a primary screen need not start at 0,0. At 1920 ×
    // 1080 from the origin the dialog lands at 610,400.
    const QRect area = screen->geometry();
    move(area.x() + (area.width() - kDialogWidth) / 2, area.y() + (area.height() - kDialogHeight) / 2);
  }
}

QLabel* MyBaseDialog::MakeLine(int x, int y, int w, int h) {
  auto* line = new QLabel(this);
  line->setGeometry(x, y, w, h);
  line->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  line->setWordWrap(true);
  return line;
}

namespace {

// The font for a line of height `h` at `dpi` dots per inch: t = (h × 288 −
// 576) / dpi, then (1440 / dpi) × (t / 4) twips.
QFont line_font(int h, int dpi, bool bold) {
  // Integer division truncates at each step. A 40 pixel line at 96 dpi gives t = 114, then 15 × 28
  // = 420 twips, which is 21 points; a 30 pixel line gives 315 twips, or 15.75 points.
  const int t = dpi > 0 ? (h * 288 - 576) / dpi : 0;
  const int twips = dpi > 0 ? (1440 / dpi) * (t / 4) : 0;
  QFont font(kFontFace);
  // A point is 20 twips. The minimum of 1 keeps the size positive, as QFont requires, for a very
  // low line or a dpi of 0.
  font.setPointSizeF(std::max(1, twips) / 20.0);
  font.setBold(bold);
  return font;
}

}  // namespace

// The font size follows the label's height, so the geometry must be set first, as MakeLine does.
void MyBaseDialog::SetStatusText(QLabel* line, const QString& text) {
  line->setFont(line_font(line->height(), logicalDpiY(), true));
  line->setStyleSheet(QStringLiteral("color: #FFFFFF; background: transparent;"));
  line->setText(text);
}

void MyBaseDialog::SetNoteText(QLabel* line, const QString& text) {
  line->setFont(line_font(line->height(), logicalDpiY(), false));
  line->setStyleSheet(QStringLiteral("color: #9B9B9B; background: transparent;"));
  line->setText(text);
}

void MyBaseDialog::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paint_gradient(painter, rect(), QColor(0x1B, 0x3A, 0x52), QColor(0x0C, 0x1A, 0x26));
}

void MyBaseDialog::keyPressEvent(QKeyEvent* event) {
  // Escape must not end the update half-way.
  if (event->key() == Qt::Key_Escape) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

// ---------------------------------------------------------------- CRestartDisplay

CRestartDisplay::CRestartDisplay(int code, const LaunchContext& context, QWidget* parent)
    : MyBaseDialog(parent), code_(code), context_(context) {
  status_ = MakeLine(20, 110, 660, 40);
  SetStatusText(status_, QString::fromStdString(ResultText(code)));
  if (!start_thread(restart_, [this] { RestartThread(); })) {
    // Without a thread nothing would restart the player or close this dialog, so it ends itself
    // with code 2 after 10 s. Passing `this` as context drops the timer if the dialog is destroyed
    // earlier.
    QTimer::singleShot(int(kWorkerRetryWait.ms()), this, [this] { done(2); });
  }
}

CRestartDisplay::~CRestartDisplay() {
  {
    // The flag is set under the lock so that Wait cannot miss it between testing the flag and
    // going to sleep.
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  if (restart_.joinable()) restart_.join();
}

QString CRestartDisplay::status_text() const { return status_->text(); }

// True when the full time has passed, false when the dialog is being destroyed; callers return at
// once on false.
bool CRestartDisplay::Wait(uint32_t ms) {
  std::unique_lock<std::mutex> guard(lock_);
  return !wake_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return stop_; });
}

void CRestartDisplay::RestartThread() {
  // The parameters are taken (and their file removed) whether or not a
  // player can be started: they belong to this one restart.
  std::string line;
  TakeRestartParams(context_.data_dir, line);
  if (!Wait(kBeforeRestart.ms())) return;
  RestartPlayer(context_.programs.player, SplitRestartParams(line));
  if (!Wait(kAfterRestart.ms())) return;
  // Runs on the restart thread, not the GUI thread, so the callback must cope with that.
  if (context_.exit_process) context_.exit_process(0);
}

// ---------------------------------------------------------------- CMyInstall

CMyInstall::CMyInstall(UpdateConfig config, const LaunchContext& context, QWidget* parent)
    : MyBaseDialog(parent), config_(std::move(config)), context_(context) {
  status_ = MakeLine(20, 94, 660, 40);
  progress_ = new QProgressBar(this);
  progress_->setGeometry(20, 156, 660, 8);
  progress_->setTextVisible(false);
  progress_->setStyleSheet(QStringLiteral(
      "QProgressBar { background: #102230; border: none; } QProgressBar::chunk { background: #23B9F9; }"));
  progress_->setRange(0, kProgressMax);
  progress_->setValue(1);
  note_ = MakeLine(20, 186, 660, 30);
}

CMyInstall::~CMyInstall() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  // A second flag for RunInstaller, which polls an atomic and does not wait on wake_. It sees the
  // flag within about 200 ms and leaves the installer running.
  stopping_ = true;
  wake_.notify_all();
  // The worker is joined first because it is the one that starts and joins installer_; only after
  // it has ended can installer_ be examined here without a race.
  if (worker_.joinable()) worker_.join();
  if (installer_.joinable()) installer_.join();
}

void CMyInstall::Start() {
  // A finished but unjoined thread is still joinable, so a dialog runs its update once at most.
  if (worker_.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    done_ = false;
  }
  if (!start_thread(worker_, [this] { Worker(); })) {
    QTimer::singleShot(int(kWorkerRetryWait.ms()), this, [this] { done(2); });
  }
}

QString CMyInstall::status_text() const { return status_->text(); }
QString CMyInstall::note_text() const { return note_->text(); }

bool CMyInstall::Wait(uint32_t ms) {
  std::unique_lock<std::mutex> guard(lock_);
  // The predicate tests only stop_, so the notify sent when the installer ends does not cut a
  // pause short.
  return !wake_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return stop_; });
}

void CMyInstall::PostStatus(const QString& status, const QString& note) {
  // Called from the worker. The texts are captured by value because the lambda runs later, on the
  // GUI thread.
  QMetaObject::invokeMethod(
      this,
      [this, status, note] {
        SetStatusText(status_, status);
        SetNoteText(note_, note);
      },
      Qt::QueuedConnection);
}

void CMyInstall::PostRange(int maximum) {
  QMetaObject::invokeMethod(this, [this, maximum] { progress_->setRange(0, maximum); }, Qt::QueuedConnection);
}

void CMyInstall::PostPosition(int position) {
  QMetaObject::invokeMethod(this, [this, position] { progress_->setValue(position); }, Qt::QueuedConnection);
}

void CMyInstall::ShowResult(int code) {
  QMetaObject::invokeMethod(
      this,
      [this, code] {
        // result_ is touched only on the GUI thread and so needs no lock. The first result stays;
        // later ones are ignored. The new dialog is a child of this one, which deletes it.
        if (result_ != nullptr) return;
        result_ = new CRestartDisplay(code, context_, this);
        result_->show();
      },
      Qt::QueuedConnection);
}

void CMyInstall::Worker() {
  switch (config_.mode) {
    case launch_mode::kQuitLater:
      if (Wait(kQuitWait.ms()) && context_.exit_process) context_.exit_process(0);
      return;
    case launch_mode::kDownloadAndInstall: {
      const auto began = std::chrono::steady_clock::now();
      const int code = Download();
      if (code != launch_result::kInstalled) {
        ShowResult(code);
        return;
      }
      // A download that took under 2 s is followed by a further 1.5 s pause, so that its status
      // line can be read.
      if (std::chrono::steady_clock::now() - began < std::chrono::milliseconds(kShortDownload.ms()) &&
          !Wait(kAfterShortDownload.ms()))
        return;
      break;
    }
    case launch_mode::kInstallOnly: {
      // A package handed over is run only when its signature verifies.
      std::string why;
      // Handed over as "<published name>.exe" in the version's folder.
      std::string name = config_.installer.substr(config_.installer.rfind('/') + 1);
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
      if (!update_signature::VerifyBeside(config_.installer, context_.key_path,
                                          PackageExpected(name, context_.update_version), why)) {
        std::fprintf(stderr, "LaunchPatch: %s refused: %s\n", config_.installer.c_str(), why.c_str());
        ShowResult(launch_result::kInstallerNotStarted);
        return;
      }
      break;
    }
    default:
      return;  // nothing to do; the program does not start such a run
  }
  const int code = InstallPackage();
  // The dialog is closing and the installer may still be running, so its file is left in place and
  // no result is shown.
  if (code == launch_result::kWaitFailed && stopping_) return;
  // The installer is not run twice: whatever it did, its file goes; a file
  // that was never run is not ours to delete.
  if (code != launch_result::kInstallerNotStarted && code != launch_result::kInstallerThread) {
    ::unlink(config_.installer.c_str());
    ::unlink((config_.installer + update_signature::kSuffix).c_str());
  }
  ShowResult(code);
}

int CMyInstall::Download() {
  PostStatus(QStringLiteral("正在下载升级文件..."), kNote);
  // A stop during this pause is reported as a failed download, so Worker does not go on to
  // install.
  if (!Wait(kBeforeDownload.ms())) return launch_result::kDownloadFailed;
  downloadctx sink(*this);
  const int64_t free_mb = GetFreeDiskSpaceMB(config_.installer);
  const std::string name = config_.url.substr(config_.url.rfind('/') + 1);
  return DownloadPackage(config_.url, config_.installer, free_mb, &sink, context_.key_path,
                         PackageExpected(name, context_.update_version), context_.ca_file);
}

// Runs the installer on its own thread while this one moves the bar. The bar shows elapsed time,
// not the installer's real progress. The code and done_ are set together under lock_, so whoever
// sees done_ also sees the code.
int CMyInstall::InstallPackage() {
  PostStatus(QStringLiteral("正在安装升级文件..."), kNote);
  PostRange(kProgressMax);
  int position = 1;
  PostPosition(position);
  const bool started = start_thread(installer_, [this] {
    const int code = RunInstaller(config_.installer, stopping_);
    {
      std::lock_guard<std::mutex> guard(lock_);
      installer_code_ = code;
      done_ = true;
    }
    wake_.notify_all();
  });
  if (!started) return launch_result::kInstallerThread;
  auto installer_done = [this] {
    std::lock_guard<std::mutex> guard(lock_);
    return done_;
  };
  // A steady climb to 897 while the installer starts its work...
  if (!Wait(kBeforeInstallSteps.ms())) return launch_result::kWaitFailed;
  // 299 steps of 3 from position 1 reach 898, in about 9 s. An installer that ends sooner is
  // noticed only after the climb.
  for (int step = 0; step < 299; ++step) {
    position += 3;
    PostPosition(position);
    if (!Wait(kInstallStep.ms())) return launch_result::kWaitFailed;
  }
  // ...then a swing of 20 until it has ended...
  int swing = -20;
  while (!installer_done()) {
    std::unique_lock<std::mutex> guard(lock_);
    // Wakes at once when the installer ends or the dialog stops; otherwise it times out after 1 s
    // and the bar moves between 898 and 878. Stop is tested first, so it wins when both flags are
    // set.
    if (wake_.wait_for(guard, std::chrono::milliseconds(kDoneCheck.ms()), [this] { return stop_ || done_; })) {
      if (stop_) return launch_result::kWaitFailed;
      break;
    }
    guard.unlock();
    position += swing;
    swing = -swing;
    PostPosition(position);
  }
  // ...and a quick finish.
  while (position < kProgressMax) {
    ++position;
    PostPosition(position);
    if (!Wait(kFinishStep.ms())) return launch_result::kWaitFailed;
  }
  // done_ is already set, so the thread has only its notify left to do. The join comes before the
  // lock is taken, since that thread needs the same mutex to finish its work.
  installer_.join();
  std::lock_guard<std::mutex> guard(lock_);
  return installer_code_;
}

// ---------------------------------------------------------------- CLaunchPatchDlg

CLaunchPatchDlg::CLaunchPatchDlg(UpdateConfig config, const LaunchContext& context, QWidget* parent)
    : QDialog(parent), config_(std::move(config)), context_(context) {
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) setGeometry(screen->geometry());
}

CLaunchPatchDlg::~CLaunchPatchDlg() {
  // The worker uses `this` and must end before the members go. install_ was made without a parent,
  // so Qt does not delete it and this destructor must.
  if (worker_.joinable()) worker_.join();
  delete install_;
}

void CLaunchPatchDlg::Start() {
  if (worker_.joinable()) return;
  const bool started = start_thread(worker_, [this] {
    EndProcessesByName(context_.programs.updsvc);
    EndProcessesByName(context_.programs.player);
    // Queued after both calls have returned, so the install dialog does not appear before the old
    // processes have been dealt with. Widgets must be made on the GUI thread.
    QMetaObject::invokeMethod(this, [this] { ShowInstall(); }, Qt::QueuedConnection);
  });
  if (!started) {
    // This blocks the GUI thread for 2 s, then asks for an exit with -1, as no update can run.
    QThread::msleep(2000);
    if (context_.exit_process) context_.exit_process(-1);
  }
}

void CLaunchPatchDlg::ShowInstall() {
  if (install_ != nullptr) return;
  install_ = new CMyInstall(config_, context_);
  install_->show();
  install_->Start();
}

void CLaunchPatchDlg::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paint_gradient(painter, rect(), QColor(0x12, 0x2A, 0x3E), QColor(0x05, 0x0E, 0x16));
}

void CLaunchPatchDlg::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  QAction* about = menu.addAction(QStringLiteral("关于 LaunchPatch(&A)..."));
  if (menu.exec(event->globalPos()) == about) {
    QMessageBox box(QMessageBox::Information, QStringLiteral("关于 LaunchPatch"), QStringLiteral("LaunchPatch 1.0"),
                    QMessageBox::NoButton, this);
    box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
    box.exec();
  }
}
