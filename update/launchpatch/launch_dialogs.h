// The update bootstrap's windows and the work they drive.
//
// CLaunchPatchDlg is the full-screen backdrop. Its main worker ends the old
// UpdSvc and player processes (ours only, by their installed programs) and
// then has the GUI thread show CMyInstall. CMyInstall's install worker
// downloads the package (mode 0), runs the installer silently (modes 0
// and 1) on an installer thread of its own while it animates the progress
// bar, and has the GUI thread show CRestartDisplay with the result code;
// mode 2 only waits and quits. CRestartDisplay's restart thread starts the
// installed player with the parameters of its last start and ends the
// program.
//
// Threads: widgets are touched on the GUI thread only; the workers hand
// every change to it as queued calls on the dialog, which are dropped when
// the dialog is gone. A dialog's destructor raises its stop flag and joins
// its threads (a running installer is left to finish on its own).
#pragma once

#include <QDialog>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "update/launchpatch/launch_config.h"
#include "update/launchpatch/player_restart.h"

class QLabel;
class QProgressBar;

// What the dialogs need from the program around them.
struct LaunchContext {
  InstalledPrograms programs;  // empty paths: nothing to end or restart
  std::string data_dir;        // where "params_temp.txt" lies
  std::string key_path;        // the public key packages are checked against
  std::string ca_file;         // CA certificates trusted for https besides the system's
  std::string update_version;  // the version packages must be signed for (as UpdSvc hands it over)
  // Ends the program with `code`; called on a worker thread, once.
  std::function<void(int code)> exit_process;
};

// The skinned base of the install and result dialogs: 700 x 280 pixels,
// centred on the screen, a dark-blue gradient skin; Escape is swallowed.
class MyBaseDialog : public QDialog {
  Q_OBJECT
 public:
  explicit MyBaseDialog(QWidget* parent = nullptr);

  // A status line: bold, white; a note line: regular, grey (0x9B9B9B).
  // The font size follows the line's height as the skin was drawn for.
  void SetStatusText(QLabel* line, const QString& text);
  void SetNoteText(QLabel* line, const QString& text);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  QLabel* MakeLine(int x, int y, int w, int h);
};

// The result dialog: shows the code's text and restarts the player.
class CRestartDisplay : public MyBaseDialog {
  Q_OBJECT
 public:
  CRestartDisplay(int code, const LaunchContext& context, QWidget* parent = nullptr);
  ~CRestartDisplay() override;

  int code() const { return code_; }
  QString status_text() const;

 private:
  void RestartThread();
  bool Wait(uint32_t ms);

  const int code_;
  const LaunchContext& context_;
  QLabel* status_ = nullptr;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by lock_
  std::thread restart_;
};

// The install dialog.
class CMyInstall : public MyBaseDialog {
  Q_OBJECT
 public:
  // `context` must outlive the dialog.
  CMyInstall(UpdateConfig config, const LaunchContext& context, QWidget* parent = nullptr);
  ~CMyInstall() override;

  // Starts the install worker; once.
  void Start();

  QProgressBar* progress() const { return progress_; }
  QString status_text() const;
  QString note_text() const;
  // The result dialog once shown (owned by this dialog), else null.
  CRestartDisplay* result_dialog() const { return result_; }

 private:
  friend class downloadctx;
  void Worker();
  int Download();
  int InstallPackage();
  // Waits `ms` or until stopped; false when stopped.
  bool Wait(uint32_t ms);
  // Queued to the GUI thread.
  void PostStatus(const QString& status, const QString& note);
  void PostRange(int maximum);
  void PostPosition(int position);
  void ShowResult(int code);

  const UpdateConfig config_;
  const LaunchContext& context_;
  QLabel* status_ = nullptr;
  QLabel* note_ = nullptr;
  QProgressBar* progress_ = nullptr;
  CRestartDisplay* result_ = nullptr;

  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;           // guarded by lock_
  bool done_ = false;           // guarded by lock_: the installer has ended
  int installer_code_ = 0;      // guarded by lock_
  std::atomic<bool> stopping_{false};
  std::thread worker_;
  std::thread installer_;
};

// The full-screen backdrop; its main worker ends the old processes.
class CLaunchPatchDlg : public QDialog {
  Q_OBJECT
 public:
  // `context` must outlive the dialog.
  CLaunchPatchDlg(UpdateConfig config, const LaunchContext& context, QWidget* parent = nullptr);
  ~CLaunchPatchDlg() override;

  // Starts the main worker; once.
  void Start();
  CMyInstall* install_dialog() const { return install_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void ShowInstall();

  const UpdateConfig config_;
  const LaunchContext& context_;
  CMyInstall* install_ = nullptr;
  std::thread worker_;
};
