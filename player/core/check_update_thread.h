// CheckUpdateThread: runs one update check (PlayerUpdate, which blocks for
// seconds) off the GUI thread and reports its result by a signal, which
// the window receives queued on the GUI thread. Owned by the window, which
// waits for it before it goes (the check itself is bounded).
#pragma once

#include <QThread>

class PlayerUpdate;

class CheckUpdateThread : public QThread {
  Q_OBJECT
 public:
  // `update` must outlive the thread.
  explicit CheckUpdateThread(PlayerUpdate& update, QObject* parent = nullptr)
      : QThread(parent), update_(update) {}

 signals:
  void send_check_update_ret(int query_ret);

 protected:
  void run() override;

 private:
  PlayerUpdate& update_;
};
