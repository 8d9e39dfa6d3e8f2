#include "player/core/monitor_data_thread.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QStringList>
#include <algorithm>
#include <chrono>
#include <thread>

#include "base/gmhelper/gm_interval.h"
#include "platform/runtime_names.h"
#include "player/player_log.h"

namespace {

// Only while the named event cannot be used; the second start's own wait
// for an answer looks a tenth of this often.
constexpr GMInterval kPollPeriod{"player.hand_over_poll", 1000};
constexpr const char* kWrittenEvent = "ostrel_communication";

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

QByteArray hand_over_text(const QString& url, const QString& pwd, const QString& uuid, const QString& address) {
  const QStringList parts{url, pwd, uuid, address};
  bool blank = false;
  for (const QString& part : parts) {
    if (part.contains(QLatin1Char('\n'))) return {};
    blank = blank || part.contains(QLatin1Char(' '));
  }
  const QByteArray text = parts.join(blank ? QLatin1Char('\n') : QLatin1Char(' ')).toUtf8();
  if (text.size() > kHandOverTextMax) return {};
  return text;
}

QStringList hand_over_parts(const QString& text) {
  const QStringList parts = text.split(text.contains(QLatin1Char('\n')) ? QLatin1Char('\n') : QLatin1Char(' '));
  return parts.size() == 4 ? parts : QStringList{};
}

void tell_hand_over_written() {
  plat::Error error;
  const std::unique_ptr<plat::NamedEvent> written = plat::NamedEvent::open(kWrittenEvent, error);
  if (!written) {
    PLAYER_LOG(1, "tell_hand_over_written", "no running player listens: %s", error.message.c_str());
    return;
  }
  written->set();
}

HandOverAnswer wait_hand_over_answer(QSharedMemory& memory, int64_t wait_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    {
      HandOverLock lock;
      if (lock.held() && memory.isAttached()) {
        const char first = *static_cast<const char*>(memory.constData());
        if (first == kHandOverTaken) return HandOverAnswer::kTaken;
        if (first == kHandOverRefused) return HandOverAnswer::kRefused;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return HandOverAnswer::kNone;
    // A short wait of the second start alone, a look at a few bytes.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max<int64_t>(1, kPollPeriod.ms() / 10)));
  }
}

bool MonitorDataThread::read_sharemem() {
  HandOverLock lock;
  if (!lock.held()) return false;
  // A fresh object each time: a segment object with a native key cannot be
  // attached again once it has been detached.
  memory_ = std::make_unique<QSharedMemory>();
  if (!set_hand_over_key(*memory_)) return false;
  if (!memory_->attach(QSharedMemory::ReadWrite)) {
    PLAYER_LOG(1, "MonitorDataThread::read_sharemem", "can't attach share memory");
    return false;
  }
  const qsizetype size = memory_->size();
  PLAYER_LOG(1, "MonitorDataThread::read_sharemem", "size of readed:%d", static_cast<int>(size));
  auto* data = static_cast<char*>(memory_->data());
  if (size < 2 || data[0] == kHandOverTaken || data[0] == kHandOverRefused) {
    memory_->detach();
    return false;  // answered already; the second start has not gone yet
  }
  qsizetype length = 0;
  while (length < size && data[length] != '\0') ++length;
  text_ = QString::fromUtf8(data, length);
  parts_ = hand_over_parts(text_);
  data[0] = parts_.isEmpty() ? kHandOverRefused : kHandOverTaken;
  data[1] = '\0';
  memory_->detach();
  return true;
}

void MonitorDataThread::poll_once() {
  // Each text is read once: reading answers it.
  if (!read_sharemem() || text_.isEmpty()) return;
  if (parts_.isEmpty()) {
    PLAYER_LOG(3, "MonitorDataThread::run", "parameters read error,num is not 4");
  } else {
    const QStringList& parts = parts_;
    PLAYER_LOG(1, "MonitorDataThread::run", "send monitored data,conference_url:%s,pwd:xxxxx,uuid:%s,ip_addr:%s",
               parts[0].toUtf8().constData(), parts[2].toUtf8().constData(), parts[3].toUtf8().constData());
    emit send_monitored_data(parts[0], parts[1], parts[2], parts[3]);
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
    if (written_) written_->set();
  }
  stop_changed_.notify_all();
}

bool MonitorDataThread::wait_for_writer(plat::NamedEvent* written) {
  if (written && written->wait(-1) != plat::NamedEvent::WaitResult::failed) {
    std::lock_guard lock(stop_lock_);
    return stop_requested_;
  }
  std::unique_lock lock(stop_lock_);
  return stop_changed_.wait_for(lock, std::chrono::milliseconds(kPollPeriod.ms()), [this] { return stop_requested_; });
}

void MonitorDataThread::run() {
  plat::NamedEvent* written = nullptr;
  {
    std::lock_guard lock(stop_lock_);
    if (stop_requested_) return;
    plat::Error error;
    written_ = plat::NamedEvent::create(kWrittenEvent, error);
    if (!written_)
      PLAYER_LOG(3, "MonitorDataThread::run", "no hand-over event, looking once a second: %s", error.message.c_str());
    written = written_.get();
  }
  for (;;) {
    // Reset before the look: a text written after the look sets it again.
    if (written) written->reset();
    poll_once();
    passes_.fetch_add(1, std::memory_order_acq_rel);
    if (wait_for_writer(written)) break;
  }
  std::lock_guard lock(stop_lock_);
  written_.reset();
}
