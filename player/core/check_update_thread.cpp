/*
 * Runs the blocking update check on the worker thread, logs its start, outcome and end, and hands
 * the result code on by signal. run() starts no event loop, so the thread finishes as soon as it
 * returns.
 */
#include "player/core/check_update_thread.h"

#include <QDateTime>

#include "player/player_log.h"
#include "player/update/player_update.h"

void CheckUpdateThread::run() {
  const char* kTimeFormat = "yyyy.MM.dd hh:mm:ss.zzz";
  PLAYER_LOG(2, "CheckUpdateThread::run", "check for update begin time:%s",
             QDateTime::currentDateTime().toString(kTimeFormat).toUtf8().constData());
  const int ret = update_.check_player_update();
  if (ret == player_update::kNoAnswer)
    PLAYER_LOG(3, "CheckUpdateThread::run", "update query error,ret:%d", ret);
  else if (ret == player_update::kForced || ret == player_update::kOptional)
    PLAYER_LOG(1, "CheckUpdateThread::run", "update query ret:%d,do update next..", ret);
  else
    PLAYER_LOG(1, "CheckUpdateThread::run", "update query ret:%d,there is no update", ret);
  PLAYER_LOG(2, "CheckUpdateThread::run", "check for update end time:%s",
             QDateTime::currentDateTime().toString(kTimeFormat).toUtf8().constData());
  // Sent for every result, kNoAnswer included, so the receiver has to tell a failed query from no
  // update.
  emit send_check_update_ret(ret);
  PLAYER_LOG(2, "CheckUpdateThread::run", "have send udpate query ret:%d", ret);
}
