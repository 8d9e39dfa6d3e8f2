// MainWindow's update handling: the check thread's result decides between
// the update dialog, an error message and ending UpdSvc; the dialog's
// buttons start the update (on a thread of its own, never blocking the
// GUI thread) or end UpdSvc.
#include <QThread>
#include <QTimer>
#include <memory>

#include "control/message_button.h"
#include "mask_widget.h"
#include "player/core/check_update_thread.h"
#include "player/core/main_window.h"
#include "player/core/start_failure.h"
#include "player/player_log.h"
#include "player/update/player_update.h"
#include "update_check_dlg.h"

namespace {
const QString kUpdSvc = QStringLiteral("UpdSvc");
}

void MainWindow::start_update_check() {
  if (check_update_thread && check_update_thread->isRunning()) return;
  if (check_update_thread) check_update_thread->wait();
  PlayerUpdate& update = player_update_ != nullptr ? *player_update_ : PlayerUpdate::instance();
  check_update_thread = std::make_unique<CheckUpdateThread>(update);
  connect(check_update_thread.get(), &CheckUpdateThread::send_check_update_ret, this,
          &MainWindow::handle_check_update_ret, Qt::QueuedConnection);
  check_update_thread->start();
}

bool MainWindow::let_go_of_update_check() {
  if (!check_update_thread || check_update_thread->isFinished()) return false;
  check_update_thread->disconnect(this);
  // Left running; the process ends before it could be used again.
  (void)check_update_thread.release();
  return true;
}

void MainWindow::handle_check_update_ret(int ret) {
  PLAYER_LOG(1, "MainWindow::handle_check_update_ret", "handle check update ret:%d,dc init ret:%d", ret, dc_init_ret);
  query_ret = ret;
  if (ret == player_update::kForced || ret == player_update::kOptional) {
    PLAYER_LOG(1, "MainWindow::handle_check_update_ret", "there is update check dlg show next..");
    // The update keeps UpdSvc running: it carries the update out.
    if (dc_init_ret == -3) {
      update_dialog()->set_text(tr("版本已经无法兼容,必须更新才能播放,请立即更新"));
      update_dialog()->hide_cancle_btn(true);
    } else {
      update_dialog()->set_text(tr("检查到有新版本,是否需要更新！"));
      update_dialog()->hide_cancle_btn(false);
    }
    // The mask covers the whole window, in screen coordinates.
    mask()->set_main_window(this);
    mask()->update_geometry(mapToGlobal(QPoint(0, 0)), width(), height());
    update_dialog()->show();
    update_dialog()->raise_later(10);
    return;
  }
  if (ret == player_update::kNoAnswer) {
    PLAYER_LOG(3, "MainWindow::handle_check_update_ret", "update query error,ret:%d", ret);
    if (dc_init_ret == -3)
      say_start_failure(tr("升级查询失败,请确保网络正常！"));
    else
      PLAYER_LOG(2, "MainWindow::handle_check_update_ret", "current version could be continue avaliable.");
  } else {
    PLAYER_LOG(1, "MainWindow::handle_check_update_ret", "update query ret:%d,there is no update", ret);
    // Nothing to update to: the recording stays unplayable, and says so.
    if (dc_init_ret == kDcVersionMismatch) say_start_failure(version_failure_text(conference_url));
  }
  emit kill_other_process_signal(kUpdSvc);
}

void MainWindow::update_config_slot() {
  PLAYER_LOG(1, "MainWindow::update_config_slot", "update dlg select ret,config btn clicked");
  PlayerUpdate* update = player_update_ != nullptr ? player_update_ : &PlayerUpdate::instance();
  const int type = query_ret;
  // The request and the wait for its outcome (UpdSvc starts the updater,
  // which may take it up to half a minute) run on a thread of their own:
  // the window keeps answering. The question stays up as the progress
  // message, without its confirm button (no second request); an optional
  // update keeps its cancel button, which ends the wait.
  update_dialog()->set_text(tr("正在启动升级,请稍候..."));
  update_dialog()->confirm_button()->hide();
  update_dialog()->show();
  auto outcome = std::make_shared<int>(-1);
  // Not a child of the window: a window that goes first leaves it to end
  // its bounded wait (the link outlives the window).
  QThread* confirmation = QThread::create([update, type, outcome] { *outcome = update->start_player_update(type); });
  connect(confirmation, &QThread::finished, confirmation, &QObject::deleteLater);
  connect(confirmation, &QThread::finished, this, [this, outcome] { finish_update_confirmation(*outcome); });
  confirmation->start();
}

void MainWindow::finish_update_confirmation(int ret) {
  PLAYER_LOG(1, "MainWindow::update_config_slot", "update ret:%d,", ret);
  update_dialog()->confirm_button()->show();
  if (ret == player_update::kUpdateCancelled) {
    // The cancel ended UpdSvc; one that outlived its end's bound goes now.
    emit kill_other_process_signal(kUpdSvc);
    return;
  }
  update_dialog()->hide();
  // Only a started update closes the player: closing before would lose it.
  if (ret != 0) {
    PLAYER_LOG(3, "MainWindow::update_config_slot", "do update error,ret:%d", ret);
    emit kill_other_process_signal(kUpdSvc);
    play_error_slot(tr("升级未能启动,请稍后重试！"));
    return;
  }
  close_clicked_slot();
}

void MainWindow::update_close_slot() {
  PLAYER_LOG(1, "MainWindow::update_close_slot", "update dlg select ret,close btn clicked");
  end_update_service();
}

void MainWindow::update_cancle_slot() {
  PLAYER_LOG(1, "MainWindow::update_cancle_slot", "update dlg select ret,cancle btn clicked");
  end_update_service();
}

void MainWindow::end_update_service() {
  // A confirmation under way (the confirm button is hidden exactly while
  // one runs) is cancelled: its thread ends UpdSvc so that an updater it
  // is starting never runs, and reports (finish_update_confirmation).
  // Killing UpdSvc here instead would leave such an updater running.
  if (update_dialog()->confirm_button()->isHidden()) {
    PlayerUpdate& update = player_update_ != nullptr ? *player_update_ : PlayerUpdate::instance();
    update.cancel_update();
    return;
  }
  emit kill_other_process_signal(kUpdSvc);
}
