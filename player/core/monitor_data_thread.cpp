#include "player/core/monitor_data_thread.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QStringList>
#include <chrono>

#include "base/gmhelper/gm_interval.h"
#include "platform/runtime_names.h"
#include "player/player_log.h"

namespace {

constexpr GMInterval kPollPeriod{"player.hand_over_poll", 1000};

}  // namespace

HandOverLock::HandOverLock() {
  plat::Error error;
  const std::string path = plat::runtime_object_path("lock", "ostrel_communication", error);
  if (path.empty()) return;
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

HandOverLock::~HandOverLock() {
  if (fd_ >= 0) close(fd_);  // closing releases the lock
}

bool set_hand_over_key(QSharedMemory& memory) {
  plat::Error error;
  const std::string path = plat::runtime_object_path("shm", "ostrel_communication", error);
  if (path.empty()) {
    PLAYER_LOG(3, "set_hand_over_key", "no runtime directory: %s", error.message.c_str());
    return false;
  }
  if (memory.isAttached()) memory.detach();
  // The native key is the file that names the segment: in our private
  // directory, where no other user can make or replace it.
  memory.setNativeKey(QString::fromStdString(path));
  return true;
}

bool MonitorDataThread::read_sharemem() {
  HandOverLock lock;
  if (!lock.held()) return false;
  // A fresh object each time: a segment object with a native key cannot be
  // attached again once it has been detached.
  memory_ = std::make_unique<QSharedMemory>();
  if (!set_hand_over_key(*memory_)) return false;
  if (!memory_->attach(QSharedMemory::ReadOnly)) {
    PLAYER_LOG(1, "MonitorDataThread::read_sharemem", "can't attach share memory");
    return false;
  }
  const qsizetype size = memory_->size();
  PLAYER_LOG(1, "MonitorDataThread::read_sharemem", "size of readed:%d", static_cast<int>(size));
  const auto* data = static_cast<const char*>(memory_->constData());
  qsizetype length = 0;
  while (length < size && data[length] != '\0') ++length;
  text_ = QString::fromUtf8(data, length);
  memory_->detach();
  return true;
}

void MonitorDataThread::poll_once() {
  if (!read_sharemem() || text_.isEmpty()) {
    data_sent = false;
    return;
  }
  const QStringList parts = text_.split(' ');
  if (parts.size() != 4) {
    data_sent = false;
    PLAYER_LOG(3, "MonitorDataThread::run", "parameters read error,num is not 4");
  } else if (!data_sent) {
    PLAYER_LOG(1, "MonitorDataThread::run", "send monitored data,conference_url:%s,pwd:xxxxx,uuid:%s,ip_addr:%s",
               parts[0].toUtf8().constData(), parts[2].toUtf8().constData(), parts[3].toUtf8().constData());
    emit send_monitored_data(parts[0], parts[1], parts[2], parts[3]);
    data_sent = true;
  }
  text_.clear();
}

MonitorDataThread::~MonitorDataThread() {
  request_stop();
  wait();
}

void MonitorDataThread::request_stop() {
  {
    std::lock_guard lock(stop_lock_);
    stop_requested_ = true;
  }
  stop_changed_.notify_all();
}

void MonitorDataThread::run() {
  for (;;) {
    poll_once();
    std::unique_lock lock(stop_lock_);
    if (stop_changed_.wait_for(lock, std::chrono::milliseconds(kPollPeriod.ms()), [this] { return stop_requested_; })) {
      return;
    }
  }
}
